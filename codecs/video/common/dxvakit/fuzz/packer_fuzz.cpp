// The packer over arbitrary macroblocks and coefficient lists into small buffers of one or two
// pairs, in every configuration the input's first byte picks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dxvakit/packer.h"

using namespace vantra::dxvakit;

namespace {

class NullSink : public BufferSink {
 public:
  // Two buffers a pair. Their 3200 bytes exceed 3072, the largest residual reserve, as
  // ReserveMbSpace fails unless the buffer is larger than the request.
  explicit NullSink(int pairs) : bufs_(static_cast<size_t>(2 * pairs), std::vector<uint8_t>(3200)) {}
  int pairs() const override { return static_cast<int>(bufs_.size() / 2); }
  std::span<uint8_t> buffer(uint32_t type, int index) override {
    return bufs_[static_cast<size_t>(2 * index) + (type == kBufferResidual ? 1 : 0)];
  }
  HRESULT relock(int) override { return S_OK; }
  // Not being E_PENDING, this ends the packer's wait for an idle pair at the first poll.
  HRESULT query_render_status(uint32_t, int) override { return S_OK; }
  HRESULT execute(uint32_t, std::span<const uint8_t>, std::span<uint8_t>, std::span<const BufferInfo>) override {
    return S_OK;
  }

 private:
  std::vector<std::vector<uint8_t>> bufs_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Bits 0 to 4 fill PackConfig in field order and bit 5 asks for a second pair: 0x25 means two
  // pairs, coefficients sent, four-grouped.
  const uint8_t flags = data[0];
  NullSink sink(flags & 0x20 ? 2 : 1);
  Packer packer(sink, PackConfig{(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0, (flags & 8) != 0,
                                 (flags & 0x10) != 0});
  packer.ResetBufferRecords();
  size_t at = 1;
  // Past the end of the input it yields 0, so a macroblock begun on the last bytes is still
  // completed.
  auto byte = [&]() -> int { return at < size ? data[at++] : 0; };
  while (at < size) {
    if (packer.ReserveMbSpace(Packer::kControlReserve, packer.residual_reserve()) != S_OK) continue;
    MbState s;
    s.address = byte() | byte() << 8;
    s.type = byte();
    s.motion_type = byte() & 3;
    s.dct_type = byte() & 1;
    s.cbp = byte() & 63;
    s.scan_method = byte() & 3;
    s.intra_picture = byte() & 1;
    // The first component reaches -38400 to 38100, beyond int16, which exercises the clamp in the
    // control record.
    for (auto& v : s.vectors) v[0] = static_cast<int8_t>(byte()) * 300, v[1] = static_cast<int8_t>(byte());
    BlockCoef list[70];
    for (int b = 0; b < 6; ++b) {
      const int n = byte() % 70;
      // Indices run from -64 to 191 and values from -2560 to 2540, so both the index check and the
      // saturation are reached.
      for (int k = 0; k < n; ++k) list[k] = {byte(), byte() - 64, static_cast<int8_t>(byte()) * 20};
      s.coef_count[b] = n;
      if (s.type & kTypeIntra)
        packer.PackIntraBlock(list, n, s);
      else
        packer.PackInterBlock(list, n, s);
    }
    if (s.type & kTypeIntra)
      packer.WriteIntraMbControl(s);
    else
      packer.WriteInterMbControl(s);
  }
  packer.FlushBufferPairs();
  return 0;
}
