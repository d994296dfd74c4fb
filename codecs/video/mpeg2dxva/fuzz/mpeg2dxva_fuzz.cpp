// Decode over arbitrary data through the connector into a small software accelerator, which
// checks every record and buffer it is handed and refuses what does not fit. The first byte
// picks the configuration row (host residual or coefficients), the second the skip flags; the
// rest is cut at each picture start into Decode calls.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dxva/accelerator.h"
#include "mpeg2dxva/mpeg2dxva.h"

using namespace vantra::mpeg2dxva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int kRows[] = {0, 1, 3, 6, 7, 8};
  vantra::dxva::AcceleratorSettings s;
  s.width = 64;
  s.height = 64;
  s.surfaces = 2 + data[0] % 4;
  s.pairs = 1 + (data[0] >> 4) % 3;
  s.control_bytes = 512;
  s.residual_bytes = 8192;
  s.accepted_rows = {kRows[data[0] % 6]};
  vantra::dxva::Accelerator accel(s);
  auto* conn = CreateIDxvaConnector();
  auto* dec = CreateIMpeg2Dxva();
  if (conn && dec && conn->Connect(&accel, 64, 64) == S_OK && dec->Init(conn) == 1) {
    const uint32_t flags = (data[1] & 3) | (data[1] & 4 ? SkipLevelFlags(2) : 0);
    data += 2;
    size -= 2;
    size_t start = 0;
    auto feed = [&](size_t end) {
      // Each call gets a copy of exactly its bytes, so reads past the end are caught.
      std::vector<uint8_t> unit(data + start, data + end);
      dec->Decode(unit.data(), static_cast<int32_t>(unit.size()), 1, static_cast<uint32_t>(start), 0, flags);
      DecodedPicture p;
      while (dec->GetPicture(&p)) {
      }
      start = end;
    };
    for (size_t i = 1; i + 3 < size; ++i)
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] == 0 || data[i + 3] == 0xB3))
        feed(i);
    if (start < size) feed(size);
  }
  if (dec) CloseIMpeg2Dxva(dec);
  if (conn) CloseIDxvaConnector(conn);
  return 0;
}
