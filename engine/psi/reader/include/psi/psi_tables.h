// The table state both section readers share: the section reader over the system sections
// filter (its own thread reads the sections) and the PSI parser filter (the demultiplexer
// pushes them). It parses sections with its own CPsiProcessor, keeps the blocks the players
// read, maps the tuned programme's PIDs on the demultiplexer and queues PSI event codes.
//
// Sections arrive on one thread while the engine reads blocks and changes the selection on
// another: every entry point takes the object's lock, so a block is never copied half-made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "psi/blocks.h"
#include "psi/demux_control.h"
#include "psi/processor.h"
#include "psi/reader_blocks.h"
#include "win/types.h"

namespace vantra::psi {

// Local time minus UTC in minutes, from the system's own zone rules (information code 40).
int32_t LocalUtcOffsetMinutes();

class CPsiTables {
 public:
  enum class Host {
    kSectionReader,  // PMT, VCT, STT, MGT and EIT sections are requested by the reader's thread
    kParserFilter,   // the demultiplexer pushes every section mapped on its "psi" pin
  };
  // A section the reader's thread is to read next (PID, table id, wait in 10 ms units).
  using RequestFn = std::function<void(uint16_t pid, uint8_t table_id, uint32_t wait)>;
  // A graph event raised by the filter.
  using GraphEventFn = std::function<void(long code)>;

  explicit CPsiTables(Host host);
  ~CPsiTables();
  CPsiTables(const CPsiTables&) = delete;
  CPsiTables& operator=(const CPsiTables&) = delete;

  void SetRequestSink(RequestFn fn);
  void SetGraphEventSink(GraphEventFn fn);
  // Takes the demultiplexer control (made on the graph by the host).
  void SetDemuxControl(std::unique_ptr<CDemuxControl> demux);
  bool HasDemuxControl() const;

  // Run state: 0 stopped, 1 running, 2 paused. Sections are parsed only while running.
  void SetRunState(int state);
  int RunState() const;
  // Drops the announcements and the blocks they would hand out (taken again on their repeat).
  void EmptyQueue();
  // Filter Run: gives the processor the system information and resets its ATSC part.
  void PrepareForRun();
  // Filter Stop: delivery enabled, AV block and stream table cleared.
  void ClearOnStop();
  bool ScanMode() const;
  bool Dvb() const;
  uint32_t Modulation() const;
  // Clears the PMT-seen flag and delivers (end of a scan-mode cycle of the reader).
  void EndScanCycle();

  // One complete section; 0 always (the result the hosts pass on).
  int Parse(const uint8_t* data, size_t length);

  // The first 32-bit word at `p` is cleared first; result always 0.
  int GetInfo(uint32_t code, void* p);
  // Codes above 72 do nothing; result always 0.
  int SetInfo(uint32_t code, void* p);

  // Keeps PIDs mapped once mapped and leaves the audio/video pins alone (a setting of the
  // filter's host; DVB operation clears it).
  void SetKeepPidsMapped(bool keep);

 private:
  void Push(uint8_t code);
  // Announces the event block just made, keeping a copy until the client reads it.
  void PushEventBlock();
  // Drops the oldest block not yet read and lets its sections be taken again.
  void DropOldestBlock();
  // As many as the announcement queue holds codes: every announced block can still be read.
  static constexpr size_t kPendingEventBlocks = 64;
  void Deliver();
  void RebuildProgramList();
  int RefreshStreamInfo(uint16_t program, AvBlock& av, StreamTable& st);
  void PmtRequests(bool unmap);
  void EitRequests(bool unmap);
  void SetAvPids(uint16_t requested);
  int MapAv(const AvBlock& av);
  bool Scrambled(uint16_t video, uint16_t audio) const;
  int MergeVirtualChannels();
  int RefreshServicesInfo();
  void SelectProgram(uint16_t program);
  void ChangeChannel(uint32_t channel);
  void CheckCaptions();
  void FillElementaryPids(ElementaryPidList& list);
  void FillVideoPids(uint32_t* array);
  void ClearAll();
  bool KeepsPidsMapped() const { return host_ == Host::kParserFilter && keepPidsMapped_; }

  const Host host_;
  mutable std::recursive_mutex m_;
  std::unique_ptr<CPsiProcessor> proc_;
  std::unique_ptr<CDemuxControl> demux_;
  RequestFn request_;
  GraphEventFn graphEvent_;

  struct Blocks;
  std::unique_ptr<Blocks> b_;

  uint8_t queue_[64] = {};
  uint32_t queueRead_ = 0, queueCount_ = 0;
  HANDLE notify_ = nullptr;
  bool deliver_ = true;
  int runState_ = 0;
  uint32_t country_ = 0, playerKind_ = 3, dvb_ = 0, modulation_ = 4;
  uint16_t selected_ = 0, preferred_ = 0;
  uint32_t userAudio_ = 0;
  uint16_t lastVideo_, lastAudio_;
  bool scan_ = false, pmtSeen_ = false, forceAudioRemap_ = false, keepPidsMapped_ = false;
  uint32_t withStreams_ = 0;
  uint32_t rfChannel_ = 0;
};

}  // namespace vantra::psi
