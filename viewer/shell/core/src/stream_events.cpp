/*
 * Converts a parsed block of guide events into the DVB record layout, with dates, times and
 * lengths as packed BCD and text cut to the record's fields. The output is zeroed first, then
 * filled in order from the events whose start lies within plain calendar and clock ranges; the
 * count is written last, when the number kept is known.
 */
#include "shell/stream_events.h"

#include <algorithm>
#include <cstring>

namespace vantra::shell {

namespace {
// Puts the lowest decimal digit in the lowest four bits: 2024 with 4 digits gives 0x2024. Higher
// digits are dropped.
uint32_t Bcd(uint32_t v, int digits) {
  uint32_t out = 0;
  for (int i = 0; i < digits; ++i, v /= 10) out |= (v % 10) << (4 * i);
  return out;
}

// A text field of the engine's block, terminated within its size.
void CopyText(char* dst, size_t dst_size, const char* src, size_t src_size) {
  const size_t n = std::min(strnlen(src, src_size), dst_size - 1);
  std::memcpy(dst, src, n);
  dst[n] = 0;
}
}  // namespace

bool IsConvertedDvbBlock(const psi::EventBlock& block) { return block.version == 0 && block.original_network_id != 0; }

void DvbBlockFromEventBlock(const psi::EventBlock& in, psi::DvbEventBlock& out) {
  std::memset(&out, 0, sizeof out);
  out.transport_stream_id = in.transport_stream_id;
  out.original_network_id = in.original_network_id;
  out.service_id = in.source_id;
  const uint32_t count = std::min<uint32_t>(in.num_events, std::size(out.events));
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const psi::EventEntry& e = in.events[i];
    const SYSTEMTIME& s = e.start;
    // A skipped event does not advance n, so the records stay contiguous.
    if (s.wYear == 0 || s.wYear > 9999 || s.wMonth < 1 || s.wMonth > 12 || s.wDay < 1 || s.wDay > 31 || s.wHour > 23 ||
        s.wMinute > 59 || s.wSecond > 59)
      continue;
    psi::DvbEventRecord& r = out.events[n++];
    r.event_id = e.event_id;
    r.start_date = Bcd(s.wYear, 4) << 16 | Bcd(s.wMonth, 2) << 8 | Bcd(s.wDay, 2);
    r.start_time = Bcd(s.wHour, 2) << 16 | Bcd(s.wMinute, 2) << 8 | Bcd(s.wSecond, 2);
    const uint32_t len = e.length_seconds;
    // Hours stop at 99 to fit two digits; 5400 s gives 0x013000.
    r.duration = Bcd(std::min<uint32_t>(len / 3600, 99), 2) << 16 | Bcd(len / 60 % 60, 2) << 8 | Bcd(len % 60, 2);
    CopyText(r.name, sizeof r.name, e.title, sizeof e.title);
    CopyText(r.text, sizeof r.text, e.description, sizeof e.description);
  }
  out.num_events = n;
}

}  // namespace vantra::shell
