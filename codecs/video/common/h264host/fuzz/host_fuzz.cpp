// Random byte streams through the H.264 host layer into a small accelerator.
#include <cstddef>
#include <cstdint>

#include "dxva/accelerator.h"
#include "h264host/host.h"

// Feeds the input as H.264 access units, in order, to a host whose submit callback runs each
// picture through a 64x64 accelerator; both are built anew per call, so no decoder state passes
// between inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantra::dxva::AcceleratorSettings s;
  s.codec = vantra::dxva::AcceleratorCodec::H264;
  s.width = s.height = 64;
  s.surfaces = 8;
  s.pairs = 1;
  vantra::dxva::Accelerator acc(s);
  vantra::dxva::DecodeConfig q;
  q.flags = vantra::dxva::H264ConfigRow();
  const auto in = q.serialize();
  std::array<uint8_t, vantra::dxva::DecodeConfig::kSize> out{};
  acc.Execute(vantra::dxva::kLockQuery, in, out, {});
  vantra::h264host::Host host(
      8, [&](const vantra::h264host::CodedPicture& p) { return vantra::h264host::SubmitToAccelerator(acc, p); },
      [](const vantra::h264host::OutputPicture&) {});
  // Access units split at every 00 00 01 09 (delimiter).
  size_t start = 0;
  // Writing the bound as i + 3 keeps sizes under 4 from wrapping; delimiters at 0 and 10 of 20
  // bytes give units [0,10) and [10,20).
  for (size_t i = 0; i + 3 < size; ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 9 && i > start) {
      // The extra zero of a four-byte start code ends up here, where SplitNals trims it.
      host.decode({data + start, i - start});
      start = i;
    }
  // The tail has no delimiter after it; without any cut it is the whole input, possibly empty.
  host.decode({data + start, size - start});
  host.drain();
  return 0;
}
