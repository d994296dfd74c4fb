/*
 * Holds a DVB guide for one transport stream at a time and answers lookups by service. AddEvents
 * empties the guide when a block names another transport, then finds or creates the service and
 * stores the records that ConvertEvent accepts. Each list is left sorted by start time, and the
 * lookups rely on that: GetNowNext takes the following element as next, and GetLastTwoEvents reads
 * the tail.
 */
#include "stream/dvb_epg.h"

#include <algorithm>
#include <cstring>

namespace vantra::guide {

namespace {

std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

// Works from the highest digit down: 0x2026 with four digits builds 2, 20, 202, 2026. A nibble
// above 9 gives nullopt, and bits above the requested digits are ignored.
std::optional<int> TDvbEpg::ReadBcd(uint32_t value, int digits) {
  int result = 0;
  for (int i = digits - 1; i >= 0; --i) {
    const uint32_t d = (value >> (4 * i)) & 0xF;
    if (d > 9) return std::nullopt;
    result = result * 10 + static_cast<int>(d);
  }
  return result;
}

std::optional<TDvbEpgEvent> TDvbEpg::ConvertEvent(const psi::DvbEventRecord& r) {
  const auto year = ReadBcd(r.start_date >> 16, 4);
  const auto month = ReadBcd((r.start_date >> 8) & 0xFF, 2);
  const auto day = ReadBcd(r.start_date & 0xFF, 2);
  const auto hour = ReadBcd((r.start_time >> 16) & 0xFF, 2);
  const auto minute = ReadBcd((r.start_time >> 8) & 0xFF, 2);
  const auto second = ReadBcd(r.start_time & 0xFF, 2);
  const auto dh = ReadBcd((r.duration >> 16) & 0xFF, 2);
  const auto dm = ReadBcd((r.duration >> 8) & 0xFF, 2);
  const auto ds = ReadBcd(r.duration & 0xFF, 2);
  if (!year || !month || !day || !hour || !minute || !second || !dh || !dm || !ds) return std::nullopt;
  const auto date = schedule::EncodeDate(*year, *month, *day);
  const auto time = schedule::EncodeTime(*hour, *minute, *second);
  if (!date || !time || *dm > 59 || *ds > 59) return std::nullopt;
  TDvbEpgEvent e;
  e.EventId = r.event_id;
  e.Start = *date + *time;
  // A duration counts days, so 25 hours become 1 day plus 3600 seconds. Hours may go up to 99,
  // since they are a length and not a time of day.
  e.Duration = (*dh / 24) + (((*dh % 24) * 60 + *dm) * 60 + *ds) * schedule::kOneSecond;
  e.Value1 = r.reserved2;
  e.Value2 = r.parental_rating;
  e.Title = FieldText(r.name, sizeof r.name);
  e.Text = FieldText(r.text, sizeof r.text);
  return e;
}

void TDvbEpg::AddEvents(const psi::DvbEventBlock& block) {
  if (block.transport_stream_id != transport_key_) {
    services_.clear();
    transport_key_ = block.transport_stream_id;
  }
  auto it = std::find_if(services_.begin(), services_.end(),
                         [&](const TDvbEpgService& s) { return s.Key == block.service_id; });
  if (it == services_.end()) {
    // The push_back may reallocate the vector and invalidate the iterator, so it is taken again.
    services_.push_back({block.service_id, {}});
    it = services_.end() - 1;
  }
  auto& events = it->Events;
  const uint32_t n = std::min<uint32_t>(block.num_events, std::size(block.events));
  for (uint32_t i = 0; i < n; ++i) {
    const auto& r = block.events[i];
    // The first record with an id wins, also within one block, because accepted events join the
    // list being searched.
    if (std::any_of(events.begin(), events.end(), [&](const TDvbEpgEvent& e) { return e.EventId == r.event_id; }))
      continue;
    if (auto e = ConvertEvent(r)) events.push_back(std::move(*e));
  }
  if (events.size() >= 2) {
    std::stable_sort(events.begin(), events.end(), [](const TDvbEpgEvent& a, const TDvbEpgEvent& b) {
      return a.Start != b.Start ? a.Start < b.Start : a.EventId < b.EventId;
    });
  }
}

// The pointer leads into services_, so it holds only until AddEvents next changes that vector.
const TDvbEpgService* TDvbEpg::Find(uint32_t key) const {
  for (const auto& s : services_)
    if (s.Key == key) return &s;
  return nullptr;
}

bool TDvbEpg::GetNowNext(uint32_t service_key, TDvbEpgEvent& now, TDvbEpgEvent& next, TDateTime time) const {
  now.Title.clear();
  next.Title.clear();
  const TDvbEpgService* s = Find(service_key);
  if (s == nullptr) return false;
  for (size_t i = 0; i < s->Events.size(); ++i) {
    const auto& e = s->Events[i];
    // The end is exclusive: an event ending at 21:00 is no longer running at 21:00. Where events
    // overlap, the earliest start wins.
    if (e.Start <= time && time < e.Start + e.Duration) {
      now = e;
      if (i + 1 < s->Events.size()) next = s->Events[i + 1];
      return true;
    }
  }
  return false;
}

bool TDvbEpg::GetLastTwoEvents(uint32_t service_key, TDvbEpgEvent& now, TDvbEpgEvent& next) const {
  const TDvbEpgService* s = Find(service_key);
  if (s == nullptr || s->Events.empty()) return false;
  next = s->Events.back();
  now = s->Events.size() >= 2 ? s->Events[s->Events.size() - 2] : s->Events.back();
  return true;
}

int TDvbEpg::GetEventCount(uint32_t service_key) const {
  const TDvbEpgService* s = Find(service_key);
  return s == nullptr ? 0 : static_cast<int>(s->Events.size());
}

}  // namespace vantra::guide
