// The accelerator's decoding service over arbitrary calls: the input is a series of commands
// (lock a row, begin or end a frame, fill a buffer, Execute descriptions) with their bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dxva/accelerator.h"

using namespace vantra::dxva;

// Replays the input against one small accelerator, so the locked configuration, open frame and
// buffer contents carry over between commands. Byte 0 picks worker mode; after it, each command is
// a selector byte and its operands, in any order. Results are dropped, except GetBuffer's, which
// guards the copy.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AcceleratorSettings s;
  s.width = s.height = 48;
  s.surfaces = 3;
  s.pairs = 2;
  s.control_bytes = 512;
  s.residual_bytes = 2048;
  s.worker = size > 0 && (data[0] & 1);
  Accelerator acc(s);
  size_t at = 1;
  // Yields 0 past the end, so a cut-off command still runs, with zero operands.
  auto byte = [&]() -> uint32_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    switch (byte() % 5) {
      case 0: {
        DecodeConfig q;
        q.function = kLockQuery;
        q.flags = Mpeg2ConfigRow(static_cast<int>(byte() % 9));
        auto in = q.serialize();
        std::array<uint8_t, DecodeConfig::kSize> out{};
        acc.Execute(kLockQuery, in, out, {});
        break;
      }
      case 1:
        // With three surfaces, 3 is out of range.
        acc.BeginFrame(byte() % 4);
        break;
      case 2:
        acc.EndFrame(byte() % 4);
        break;
      case 3: {
        const uint32_t type = 1 + byte() % 3, index = byte() % 3;
        std::span<uint8_t> b;
        if (acc.GetBuffer(type, index, &b) != S_OK) break;
        // Braced lists evaluate left to right, so size - at already excludes the length byte.
        const size_t n = std::min<size_t>({byte() * 16, b.size(), size - at});
        std::copy(data + at, data + at + n, b.begin());
        at += n;
        break;
      }
      default: {
        const size_t count = byte() % 4;
        std::vector<uint8_t> in(count * BufferDescription::kSize);
        std::vector<BufferInfo> infos;
        for (size_t i = 0; i < count; ++i) {
          // Offsets reach 1020 and sizes 4080, so a description can overrun the 512-byte control
          // buffer.
          BufferDescription d{1 + byte() % 3, byte() % 3, byte() * 4, byte() * 16, 0, byte()};
          d.write(in.data() + i * BufferDescription::kSize);
          infos.push_back({d.type, d.index, d.offset, d.size});
        }
        uint8_t status[4];
        acc.Execute(kExecutePictureDecoding, in, status, infos);
      }
    }
  }
  return 0;
}
