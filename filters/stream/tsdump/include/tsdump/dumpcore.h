// What the TS recorder does with the transport stream it receives, apart from the filter
// around it: the single recording (whole stream, or the listed PIDs with a PAT cut down to
// the one programme), programme recordings into files of their own, the scrambling check,
// and the first and last PCR of a recording.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tsdump/capfilemgr.h"
#include "tsdump/oskadump.h"
#include "tsdump/packetaligner.h"

namespace tsdump {

constexpr size_t kMaxPrograms = 64;
constexpr size_t kMaxListedPids = 64;

// Rewrites a PAT packet so that its section names only the programme whose PMT is on
// `pmtPid` (section length 13, fresh CRC, 0xFF after it). E_FAIL, packet untouched, when the
// section is not a whole valid PAT within the packet or names no such programme.
HRESULT SynthesizeSinglePat(uint8_t* packet, uint16_t pmtPid);

class CDumpCore {
 public:
  // Graph events the filter sends: EC_RECORD_DISK_LOW, or an error code with the failure.
  using EventSink = std::function<void(long code, HRESULT hr)>;
  static constexpr long kErrorEvent = 0x03;  // EC_ERRORABORT: the recording stopped on a failure

  CDumpCore();
  ~CDumpCore();
  void SetEventSink(EventSink sink) { events_ = std::move(sink); }

  CCapFileMgr& FileMgr() { return mgr_; }
  const CCapFileMgr& FileMgr() const { return mgr_; }

  // The single recording: opens fresh files (first PCR forgotten) or closes them.
  HRESULT OpenRecording();
  void CloseRecording();
  bool Recording() const { return recording_; }
  void SetRecording(bool on) { recording_ = on; }

  void SetPidFilter(bool on) { pidFilter_ = on; }
  void SetProgramPids(const IDUMP_PROGRAM_PID& rec);
  void SetScrambleCheck(bool on) { scrambleCheck_ = on; }
  void SetPcrPid(uint32_t pid) { pcrPid_ = pid < 0x2000 ? static_cast<int>(pid) : -1; }

  // Programme recordings. Add fails when the number is above 0xFFFF, the table is full or
  // the file cannot be made; Remove of an unknown number changes nothing.
  HRESULT AddProgram(const IDUMP_PROGRAM_RECORD& rec);
  void RemoveProgram(uint32_t programNumber);
  void RemoveAllPrograms();
  size_t ProgramCount() const { return programs_.size(); }

  // One received sample. Bad bytes are skipped; a failure is a failed write, which has
  // stopped the recording it belongs to and was sent as an error event.
  HRESULT Receive(const uint8_t* data, size_t len);

  const std::array<uint8_t, 256>& ScrambleStatus() const { return scramble_; }
  uint32_t FirstPcr() const { return firstPcr_; }
  uint32_t LastPcr() const { return lastPcr_; }
  // Values of the programme removed last; TakeRemovedLastPcr forgets them.
  uint32_t RemovedFirstPcr() const { return removedFirst_; }
  uint32_t TakeRemovedLastPcr();

 private:
  struct Program;
  void Notify(long code, HRESULT hr) {
    if (events_) events_(code, hr);
  }
  HRESULT WriteSingle(const uint8_t* data, size_t len);
  void KeepPacket(const uint8_t* p);
  void CheckScrambling(const uint8_t* p);
  void ProgramsPacket(const uint8_t* p);
  void ProgramPat(const uint8_t* p);
  void ProgramPacket(Program& prog, const uint8_t* p);
  void FlushProgram(Program& prog);

  CCapFileMgr mgr_;
  EventSink events_;
  bool recording_ = false;
  bool pidFilter_ = false;
  bool scrambleCheck_ = false;
  int pcrPid_ = -1;
  uint32_t pidCount_ = 0;
  std::array<uint16_t, kMaxListedPids> pids_{};
  std::bitset<8192> keep_;
  std::array<uint8_t, 256> scramble_{};
  bool pcrSeen_ = false;
  uint32_t firstPcr_ = 0;
  uint32_t lastPcr_ = 0;
  PacketAligner aligner_;  // the unfinished packet between samples, for every mode that picks packets
  std::vector<uint8_t> out_;  // packets kept from one sample, written at once
  std::vector<std::unique_ptr<Program>> programs_;
  uint32_t removedFirst_ = 0;
  uint32_t removedLast_ = 0;
};

}  // namespace tsdump
