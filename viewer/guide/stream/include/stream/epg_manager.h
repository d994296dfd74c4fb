// The ATSC stream guide: per tuned RF channel (its channel code) the unscrambled virtual
// channels of the channel table, and per virtual channel the events of the event-information
// blocks, with duplicates and overlapped events pruned. The grid guide reads it in stored
// order. It lives in memory only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "psi/blocks.h"
#include "schedule/datetime.h"

namespace vantra::guide {

using schedule::TDateTime;

struct TEpgEvent {
  int EventId = 0;
  TDateTime startTime = 0;
  TDateTime end = 0;
  std::string title;  // at most 256 bytes
};

// One virtual channel of a transport entry.
struct TEpgChannelItem {
  int entryKey = 0;
  int majorNumber = 0;
  int sourceId = 0;  // holds the programme number, as programNumber does
  int programNumber = 0;
  std::string stationName;  // at most 40 bytes
  int eventCounter = 0;     // events offered, less duplicates and overlapped ones
  std::vector<TEpgEvent> events;
};

struct TEpgTransport {
  int majorch = 0;  // the channel code of the tuned RF channel
  int displayChannel = 0;
  int progCount = 0;  // unscrambled virtual channels when the entry was made
  std::vector<TEpgChannelItem> channels;
};

class TEpgManager {
 public:
  void UpdateEpgCh(int key, int display_channel, const psi::VirtualChannelBlock& block);
  void UpdateEpgItem(const psi::EventBlock& block, int key, int program_number);
  void Clear();

  int EntryCount() const { return entry_count_; }
  // Sorted by display channel ascending.
  const std::vector<TEpgTransport>& Entries() const { return entries_; }

  // The programme number of the channel-table entry carrying `source_id`, else `fallback`.
  static int ProgramNumberOfSource(const psi::VirtualChannelBlock& block, uint32_t source_id, int fallback);
  // The start of an event record; 0 when its date is not valid (year, month or day 0, a day
  // the month does not have).
  static TDateTime EventStart(const SYSTEMTIME& start);
  // Seconds as days plus time of day, hours capped at 720.
  static TDateTime DurationOf(uint32_t seconds);

 private:
  int entry_count_ = 0;
  std::vector<TEpgTransport> entries_;
};

}  // namespace vantra::guide
