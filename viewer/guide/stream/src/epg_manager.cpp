/*
 * Collects an ATSC guide as transports that hold channels that hold events. UpdateEpgCh has to run
 * first, because UpdateEpgItem drops a block whose transport key or program number it cannot find.
 * A new event pushes out stored ones that start or end inside it, while a repeat of a stored event
 * is itself dropped. Engine counts are limited to the array sizes before any record is read.
 */
#include "stream/epg_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vantra::guide {

namespace {

std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Date-times compared as whole milliseconds.
int64_t Millis(TDateTime t) { return std::llround(t * 86400000.0); }

TEpgChannelItem MakeChannel(int key, const psi::VirtualChannelEntry& e) {
  TEpgChannelItem c;
  c.entryKey = key;
  c.majorNumber = e.major;
  c.sourceId = e.program_number;
  c.programNumber = e.program_number;
  c.stationName = FieldText(e.name, sizeof e.name);
  return c;
}

}  // namespace

// A result of 0 means no valid start, and UpdateEpgItem skips such records.
TDateTime TEpgManager::EventStart(const SYSTEMTIME& s) {
  if (s.wYear == 0 || s.wMonth == 0 || s.wDay == 0) return 0;
  const auto date = schedule::EncodeDate(s.wYear, s.wMonth, s.wDay);
  const auto time = schedule::EncodeTime(s.wHour, s.wMinute, s.wSecond);
  if (!date || !time || s.wMilliseconds > 999) return 0;
  return *date + *time + s.wMilliseconds / 86400000.0;
}

TDateTime TEpgManager::DurationOf(uint32_t seconds) {
  const uint32_t sec = seconds % 60;
  uint32_t minutes = seconds / 60;
  uint32_t hours = minutes / 60;
  minutes %= 60;
  uint32_t days = 0;
  if (hours >= 24) {
    // Only the hours are capped, at 30 days; minutes and seconds remain. 0xFFFFFFFF seconds
    // therefore gives 30 days, 28 minutes and 15 seconds.
    hours = std::min<uint32_t>(hours, 720);
    days = hours / 24;
    hours %= 24;
  }
  return days + ((hours * 60 + minutes) * 60 + sec) * schedule::kOneSecond;
}

// Event blocks carry a source id while stored channels are matched by program number, so this
// table links the two. The first match wins.
int TEpgManager::ProgramNumberOfSource(const psi::VirtualChannelBlock& block, uint32_t source_id, int fallback) {
  const uint32_t n = std::min<uint32_t>(block.count, std::size(block.entries));
  for (uint32_t k = 0; k < n; ++k)
    if (block.entries[k].source_id == source_id) return block.entries[k].program_number;
  return fallback;
}

void TEpgManager::UpdateEpgCh(int key, int display_channel, const psi::VirtualChannelBlock& block) {
  std::vector<const psi::VirtualChannelEntry*> open;
  const uint32_t n = std::min<uint32_t>(block.count, std::size(block.entries));
  for (uint32_t k = 0; k < n; ++k)
    if (block.entries[k].access_controlled == 0) open.push_back(&block.entries[k]);
  // A table with only scrambled channels must not create an empty transport.
  if (open.empty()) return;

  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const TEpgTransport& t) { return t.majorch == key; });
  if (it == entries_.end()) {
    TEpgTransport t;
    t.majorch = key;
    t.displayChannel = display_channel;
    t.progCount = static_cast<int>(open.size());
    for (const auto* e : open) t.channels.push_back(MakeChannel(key, *e));
    entries_.push_back(std::move(t));
    // Sorting moves the elements, so `it` and positions found earlier no longer fit; the function
    // returns without using them.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const TEpgTransport& a, const TEpgTransport& b) { return a.displayChannel < b.displayChannel; });
    ++entry_count_;
    return;
  }
  for (const auto* e : open) {
    auto c = std::find_if(it->channels.begin(), it->channels.end(),
                          [&](const TEpgChannelItem& c) { return c.programNumber == e->program_number; });
    if (c == it->channels.end()) {
      it->channels.push_back(MakeChannel(key, *e));
      continue;
    }
    // A zero major number or an empty name carries no news, so the stored value stays.
    if (e->major != 0) c->majorNumber = e->major;
    std::string name = FieldText(e->name, sizeof e->name);
    if (!name.empty()) c->stationName = std::move(name);
  }
}

void TEpgManager::UpdateEpgItem(const psi::EventBlock& block, int key, int program_number) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const TEpgTransport& t) { return t.majorch == key; });
  if (it == entries_.end()) return;
  auto c = std::find_if(it->channels.begin(), it->channels.end(),
                        [&](const TEpgChannelItem& c) { return c.programNumber == program_number; });
  if (c == it->channels.end()) return;

  const uint32_t n = std::min<uint32_t>(block.num_events, std::size(block.events));
  // The whole block is counted up front, then one is taken off for each duplicate and each event
  // pushed out. Records without a valid start stay counted.
  c->eventCounter += static_cast<int>(n);
  auto& events = c->events;
  for (uint32_t i = 0; i < n; ++i) {
    const auto& r = block.events[i];
    const TDateTime start = EventStart(r.start);
    if (start == 0) continue;
    TEpgEvent e{r.event_id, start, start + DurationOf(r.length_seconds), FieldText(r.title, sizeof r.title)};
    const int64_t s = Millis(e.startTime), f = Millis(e.end);
    bool duplicate = false;
    // Walking backwards lets erase shift only elements already visited, so no stored event is
    // skipped.
    for (size_t k = events.size(); k-- > 0;) {
      const auto& old = events[k];
      const int64_t os = Millis(old.startTime), of = Millis(old.end);
      if (old.EventId == e.EventId || (os == s && of == f)) {
        --c->eventCounter;
        duplicate = true;
        break;
      }
      // The comparisons are strict, so back-to-back events both stay. A stored 19:00 to 22:00
      // event also survives a new one from 20:00 to 21:00, as neither of its ends lies inside.
      if ((os > s && os < f) || (of > s && of < f)) {
        events.erase(events.begin() + static_cast<std::ptrdiff_t>(k));
        --c->eventCounter;
      }
    }
    if (!duplicate) events.push_back(std::move(e));
  }
}

void TEpgManager::Clear() {
  entry_count_ = 0;
  entries_.clear();
}

}  // namespace vantra::guide
