// The DVB stream guide: per service (programme number) the events the engine hands over in
// blocks of up to 32, sorted by start. The main window feeds it and asks it for the
// programme on now and the next one. It lives in memory only and is emptied whenever a block
// of another transport arrives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "psi/blocks.h"
#include "schedule/datetime.h"

namespace vantra::guide {

using schedule::TDateTime;

struct TDvbEpgEvent {
  uint32_t EventId = 0;
  TDateTime Start = 0;
  TDateTime Duration = 0;  // whole days plus time of day
  uint32_t Value1 = 0, Value2 = 0;  // passed through from the engine's record unchanged
  std::string Title;  // at most 64 bytes of the block
  std::string Text;   // at most 256 bytes of the block
};

struct TDvbEpgService {
  uint32_t Key = 0;  // programme number
  std::vector<TDvbEpgEvent> Events;
};

class TDvbEpg {
 public:
  // Stores one engine block. Records whose BCD date, time or duration do not encode a real
  // moment are skipped; the event count is bounded by the block's capacity.
  void AddEvents(const psi::DvbEventBlock& block);
  // The first event covering `time` and the one after it in the list (next stays with an
  // empty title when there is none).
  bool GetNowNext(uint32_t service_key, TDvbEpgEvent& now, TDvbEpgEvent& next, TDateTime time) const;
  // The last event as next and the one before it as now (the same one when there is one).
  bool GetLastTwoEvents(uint32_t service_key, TDvbEpgEvent& now, TDvbEpgEvent& next) const;
  int GetEventCount(uint32_t service_key) const;

  uint32_t TransportKey() const { return transport_key_; }
  const std::vector<TDvbEpgService>& Services() const { return services_; }

  // One event record as this guide keeps it; nullopt when its BCD fields are not valid.
  static std::optional<TDvbEpgEvent> ConvertEvent(const psi::DvbEventRecord& record);
  // A BCD value of `digits` 4-bit digits, most significant first; nullopt on a non-digit.
  static std::optional<int> ReadBcd(uint32_t value, int digits);

 private:
  const TDvbEpgService* Find(uint32_t key) const;

  uint32_t transport_key_ = 0;
  std::vector<TDvbEpgService> services_;
};

}  // namespace vantra::guide
