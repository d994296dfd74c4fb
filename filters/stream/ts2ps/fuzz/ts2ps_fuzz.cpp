// Fuzz target: arbitrary bytes through the TS-to-PS core, with PIDs and sample cuts taken
// from the input; the output must always be whole packs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ts2ps/ts2ps_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  ts2ps::CTs2PsCore core;
  uint32_t pcr = 0x100 + (data[0] & 3), video = 0x100 + ((data[0] >> 2) & 3), audio = 0x100 + ((data[0] >> 4) & 3);
  core.SetPids(pcr, video, audio);
  std::vector<uint8_t> out;
  size_t step = 1 + data[1] * 11;
  for (size_t pos = 2; pos < size; pos += step) core.Convert(data + pos, std::min(step, size - pos), out);
  core.Flush(out);
  // Every pack begins with a pack start code and ends where its PES says.
  size_t pos = 0;
  while (pos < out.size()) {
    if (pos + 14 > out.size() || out[pos + 3] != 0xBA) std::abort();
    pos += 14;
    // A pack header always has a PES after it (a system header may come between).
    if (pos + 6 > out.size()) std::abort();
    if (out[pos + 3] == 0xBB) pos += 6 + ((out[pos + 4] << 8) | out[pos + 5]);
    if (pos + 6 > out.size()) std::abort();
    pos += 6 + ((out[pos + 4] << 8) | out[pos + 5]);
  }
  if (pos != out.size()) std::abort();
  return 0;
}
