/*
 * Expands the list in tables.inc into channel, satellite and transponder records once, on first
 * use, and hands them out as read-only spans. CTuneSpace picks a channel table from them by
 * country code and falls back on a generic one chosen by bandwidth. The two database functions
 * pack satellite and transponder records into a caller's flat block, a 16-bit count followed
 * directly by the records, and return 0 for a null block and 1 otherwise.
 */
#include "tuners/channel_tables.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tuners {
namespace {

// Fills the field with pad first, cuts the text at size - 1 and puts the zero right behind it, so
// pad bytes remain after the terminator. With size 8 and a blank pad, "Sat" becomes S, a, t, a
// zero and four blanks. size must be at least 1.
void CopyText(char* to, size_t size, const char* from, char pad) {
  std::memset(to, pad, size);
  size_t n = std::min(std::strlen(from), size - 1);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

struct Tables {
  std::array<ChannelTable, 20> channels{};
  std::array<SatelliteRecord, kSatelliteCount> satellites{};
  std::array<TransponderRecord, kTransponderRoom> transponders{};

  Tables() {
    // Starts at -1 because TABLE increments before use, so the first table lands in slot 0. ENTRY
    // writes through t and must follow the TABLE it belongs to.
    int table = -1;
    int transponder = 0;
    ChannelTable* t = nullptr;
#define TABLE(name_, country_, cable_, bw_, lo_, hi_, c0, c1, c2, c3, count_)  \
  t = &channels[++table];                                                     \
  CopyText(t->name, sizeof t->name, name_, '\0');                             \
  t->country = country_;                                                      \
  t->cable = cable_;                                                          \
  t->bandwidth = bw_;                                                         \
  t->lowest = lo_;                                                            \
  t->highest = hi_;                                                           \
  t->candidates[0] = c0;                                                      \
  t->candidates[1] = c1;                                                      \
  t->candidates[2] = c2;                                                      \
  t->candidates[3] = c3;                                                      \
  t->count = count_;
#define ENTRY(n, label_, f, alt, bw_, altbw)                          \
  CopyText(t->entries[n].label, sizeof t->entries[n].label, label_, '\0'); \
  t->entries[n].frequency = f;                                         \
  t->entries[n].alternative = alt;                                     \
  t->entries[n].bandwidth = bw_;                                       \
  t->entries[n].altBandwidth = altbw;
#define END_TABLE()
#define SATELLITE(number_, name_, position_)                                               \
  satellites[number_ - 1].position = position_;                                             \
  CopyText(satellites[number_ - 1].name, sizeof satellites[number_ - 1].name, name_, ' '); \
  satellites[number_ - 1].number = number_;
#define TRANSPONDER(mhz, ks, sat, flags_) \
  transponders[transponder++] = TransponderRecord{0, 0, mhz, ks, sat, flags_};
#include "../data/tables.inc"
#undef TABLE
#undef ENTRY
#undef END_TABLE
#undef SATELLITE
#undef TRANSPONDER
  }
};

const Tables& Data() {
  static const Tables tables;
  return tables;
}

}  // namespace

std::span<const ChannelTable> BuiltInChannelTables() { return Data().channels; }
std::span<const SatelliteRecord> BuiltInSatellites() { return Data().satellites; }
std::span<const TransponderRecord> BuiltInTransponders() { return Data().transponders; }

CTuneSpace::CTuneSpace() { SetCountryCode(61); }

// Country 0 and unlisted codes take the fallback; a default bandwidth of 7 gives slot 18. air_ and
// defaultBandwidth_ count as they stand at the call.
void CTuneSpace::SetCountryCode(int32_t country) {
  country_ = country;
  auto tables = BuiltInChannelTables();
  size_t pick = tables.size();
  for (size_t i = 0; i < tables.size(); ++i) {
    if (tables[i].country == country && country != 0) {
      pick = i;
      // The cable record follows the air record of the countries that have one.
      if ((country == 82 || country == 1) && air_ == 0) ++pick;
      break;
    }
  }
  if (pick == tables.size()) {
    // Unknown countries take the generic table of the default bandwidth.
    pick = defaultBandwidth_ == 6 ? 17 : defaultBandwidth_ == 7 ? 18 : 19;
  }
  table_ = tables[pick];
}

int32_t GetSatelliteDatabase(void* block) {
  if (!block) return 0;
  auto* out = static_cast<uint8_t*>(block);
  std::memset(out, 0, kSatelliteBlockSize);
  uint16_t count = kSatelliteCount;
  std::memcpy(out, &count, 2);
  std::memcpy(out + 2, BuiltInSatellites().data(), sizeof(SatelliteRecord) * kSatelliteCount);
  return 1;
}

int32_t GetTransponderDatabase(void* block, std::span<const TransponderRecord> table) {
  if (!block) return 0;
  auto* out = static_cast<uint8_t*>(block);
  // The caller passes the satellite number in byte 10 of the same block, so it must be read before
  // the clearing and set again before each call. A number outside 1 to 50 gives a count of 0 but
  // still returns 1.
  uint8_t satellite = out[10];
  std::memset(out, 0, kTransponderBlockSize);
  uint16_t count = 0;
  if (satellite >= 1 && satellite <= 50) {
    for (const auto& r : table) {
      if (count == kTranspondersPerBlock) break;
      if (r.frequencyMhz == 0 || r.satellite != satellite) continue;
      std::memcpy(out + 2 + sizeof(TransponderRecord) * count, &r, sizeof r);
      ++count;
    }
  }
  std::memcpy(out, &count, 2);
  return 1;
}

}  // namespace tuners
