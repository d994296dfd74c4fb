// The tuners' built-in channel-frequency tables (one record per country and reception kind),
// the channel table object that holds the current one, and the built-in satellite and
// transponder lists the viewer reads to fill its DVB-S settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tuners {

// One channel of a table, indexed by channel number.
struct ChannelEntry {
  char label[8];           // "6", "9A", "C21"
  int32_t frequency;       // kHz, 0 = no channel
  int32_t alternative;     // kHz, 0 = none
  int32_t fineTune;        // kHz, filled at run time
  int16_t bandwidth;       // MHz of the frequency
  int16_t altBandwidth;    // MHz of the alternative
  int16_t useAlternative;  // set at run time by the lock search
  uint16_t reserved;
};
static_assert(sizeof(ChannelEntry) == 28);

// Entries a table has room for: the cable tables count 141 (channels 0 to 140).
inline constexpr int kChannelRoom = 141;

struct ChannelTable {
  char name[32];
  int32_t country;
  int32_t cable;
  int32_t bandwidth;  // default bandwidth in MHz
  int32_t lowest;
  int32_t highest;
  int32_t candidates[4];  // fine-tune candidate offsets in kHz, 0 = unused
  int32_t count;          // entries in use
  ChannelEntry entries[kChannelRoom];
};
static_assert(offsetof(ChannelTable, entries) == 72);

// The 20 built-in tables, in their fixed order.
std::span<const ChannelTable> BuiltInChannelTables();

// The current channel table, selected by country code and the air flag.
class CTuneSpace {
 public:
  CTuneSpace();
  // Selects and copies the record of a country; resets every run-time field.
  void SetCountryCode(int32_t country);
  int32_t CountryCode() const { return country_; }
  // 1 = air, 0 = cable; takes effect at the next SetCountryCode.
  void SetAirFlag(int32_t air) { air_ = air; }
  int32_t AirFlag() const { return air_; }
  int32_t DefaultBandwidth() const { return defaultBandwidth_; }

  // kHz of a channel (the alternative when its flag is set), 0 when there is none.
  int32_t Frequency(int32_t channel) const {
    const ChannelEntry* e = Entry(channel);
    return !e ? 0 : e->useAlternative ? e->alternative : e->frequency;
  }
  // MHz of the same choice, 0 beyond the count.
  int32_t Bandwidth(int32_t channel) const {
    const ChannelEntry* e = Entry(channel);
    return !e ? 0 : e->useAlternative ? e->altBandwidth : e->bandwidth;
  }
  // The entry of a channel for run-time fields, null beyond the count (and the room).
  ChannelEntry* Entry(int32_t channel) {
    return channel < 0 || channel >= table_.count || channel >= kChannelRoom ? nullptr : &table_.entries[channel];
  }
  const ChannelEntry* Entry(int32_t channel) const { return const_cast<CTuneSpace*>(this)->Entry(channel); }
  const ChannelTable& Table() const { return table_; }

 private:
  ChannelTable table_{};
  int32_t air_ = 1;
  int32_t country_ = 0;
  int32_t defaultBandwidth_ = 8;
};

// Satellite list record (22 bytes).
struct SatelliteRecord {
  uint16_t position;  // tenths of a degree eastward, 0 to 3599
  char name[14];      // NUL-terminated, space-padded
  uint16_t word1;
  uint8_t number;  // 1 to 50
  uint8_t bandType;
  uint16_t word2;
};
static_assert(sizeof(SatelliteRecord) == 22);

// Transponder list record (10 bytes).
struct TransponderRecord {
  uint16_t networkId;
  uint16_t streamId;
  uint16_t frequencyMhz;  // 0 = unused record
  uint16_t symbolRate;    // ksymbol/s
  uint8_t satellite;
  uint8_t flags;  // polarisation in bits 0-1 (V, H, L, R), code rate in bits 4-7
};
static_assert(sizeof(TransponderRecord) == 10);

inline constexpr int kSatelliteCount = 51;
inline constexpr int kTransponderRoom = 968;
inline constexpr size_t kSatelliteBlockSize = 1410;
inline constexpr size_t kTransponderBlockSize = 1282;
inline constexpr int kTranspondersPerBlock = 128;

std::span<const SatelliteRecord> BuiltInSatellites();        // 51 records, the last empty
std::span<const TransponderRecord> BuiltInTransponders();    // room of 968, unused at the end

// Fills a caller's 1410-byte block with a 16-bit count and the satellite list; 0 for null.
int32_t GetSatelliteDatabase(void* block);
// Reads the satellite number from byte 10 of the caller's 1282-byte block, then fills it with
// a 16-bit count and that satellite's records (at most 128); 0 for null.
int32_t GetTransponderDatabase(void* block, std::span<const TransponderRecord> table = BuiltInTransponders());

}  // namespace tuners
