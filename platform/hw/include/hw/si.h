// The small DVB section rewriter of the broadcast source: CRC-32/MPEG, MJD+BCD times, and the
// rewrite of time and date, time offset and event information sections (times moved, ids
// replaced, CRC recomputed). Sections come from captures: everything is bounds-checked and a
// malformed section is left as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace hw::si {

constexpr uint8_t kTdt = 0x70, kTot = 0x73, kEitPfActual = 0x4E, kEitPfOther = 0x4F;

uint32_t crc32_mpeg(const uint8_t* data, size_t length);

// 40-bit MJD + BCD hh:mm:ss field <-> seconds since 1970-01-01 UTC. decode fails on bad BCD.
std::optional<int64_t> decode_utc(const uint8_t* p5);
void encode_utc(int64_t unix_seconds, uint8_t* p5);

struct Rewrite {
  int64_t shift_seconds = 0;  // added to TDT/TOT time and EIT start times
  std::optional<uint8_t> table_id;  // EIT: new table id (other -> actual)
  std::optional<uint16_t> service_id, transport_stream_id, original_network_id;  // EIT
};

// Rewrites one whole section (from table_id to the end of its CRC) in place. Returns false,
// leaving it unchanged, when it is not a well-formed TDT, TOT or EIT.
bool rewrite_section(std::vector<uint8_t>& section, const Rewrite& r);

// UTC of a TDT or TOT section.
std::optional<int64_t> section_utc(const std::vector<uint8_t>& section);
// Start of the first event of an EIT present/following section number 0 (the present event)
// and the section's service id; nothing when absent or malformed or the start is undefined.
struct PresentEvent {
  uint16_t service_id = 0;
  int64_t start = 0;
};
std::optional<PresentEvent> present_event(const std::vector<uint8_t>& section);

}  // namespace hw::si
