// Fuzz target: the MPEG file scan over any bytes (its blocks, start codes cut at block ends,
// the limit); the answer is always one of the format codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "players/ps_player.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const players::MpegScan s = players::ScanMpegBytes(data, size);
  switch (s.code) {
    case 0: case 5: case 6: case 7: case 8: case 9: case 11: case 12: break;
    default: std::abort();
  }
  if (s.ownFile != 0 && s.ownFile != 1) std::abort();
  return 0;
}
