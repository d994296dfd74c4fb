// Fuzz target: arbitrary bytes through the TS recorder's single recording (PID filter on,
// PAT rewriting, PCR) and programme recordings, in samples cut where the input says.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tsdump/dumpcore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  tsdump::CDumpCore core;
  core.FileMgr().SetPath("/dev/null");
  core.SetPidFilter(data[0] & 1);
  IDUMP_PROGRAM_PID pids{4, {0, static_cast<uint16_t>(0x20 + (data[1] & 0x1F)), 0x21, 0x22}};
  core.SetProgramPids(pids);
  core.SetPcrPid(0x21);
  IDUMP_PROGRAM_RECORD rec{};
  rec.programNumber = data[2];
  std::strcpy(rec.fileName, "/dev/null");
  core.AddProgram(rec);
  core.SetRecording(true);
  core.OpenRecording();
  size_t step = 1 + data[3] * 7;
  for (size_t pos = 4; pos < size; pos += step) core.Receive(data + pos, std::min(step, size - pos));
  core.CloseRecording();
  core.RemoveAllPrograms();
  if (size >= 4 + 188) {
    uint8_t packet[188];
    std::memcpy(packet, data + 4, 188);
    tsdump::SynthesizeSinglePat(packet, static_cast<uint16_t>(data[1] << 4));
  }
  return 0;
}
