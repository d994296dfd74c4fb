// Country rules of digital terrestrial tuning, from the machine's "Country" setting (a name,
// any case): the channel bandwidth a country uses in a band, the Australian mapping of
// European UHF channel centres onto the 7 MHz raster, and the second frequency tried when an
// Australian VHF channel does not lock (services offset by +125 kHz).
#pragma once

#include <cstdint>
#include <string_view>

namespace drvcommon {

// Network types of a BDA tuner.
enum class Network : uint32_t { None = 0, Dvbt = 1, Dvbs = 2, Atsc = 3 };

struct CountryRule {
  bool australia = false;
  bool sixMhz = false;                // every channel 6 MHz
  uint32_t sevenMhzFrom = 900000;     // kHz: 7 MHz channels in [sevenMhzFrom, eightMhzFrom)
  uint32_t eightMhzFrom = 0;
};

// The rule of a country name ("Australia", "GERMANY", "taiwan", ...; others: 8 MHz).
CountryRule country_rule(std::string_view name);
// The country a terrestrial board assumes when the setting cannot be read.
inline constexpr std::string_view kDefaultCountry = "AUSTRALIA";

// Channel bandwidth (MHz) of `khz` on `network` under `rule`; 0 for satellite.
uint32_t rule_bandwidth(const CountryRule& rule, Network network, uint32_t khz);
// European UHF channel centres (522 + 8k MHz, k 0-42, within 168 kHz) onto the Australian
// channel of the same number (522.5 + 7k MHz), keeping the offset; others unchanged.
uint32_t australian_uhf(uint32_t khz);
// The +125 kHz retry of an Australian VHF channel centre (191.5-233.5 MHz), 0 when none.
uint32_t australian_vhf_retry(uint32_t khz);

struct TunePlan {
  uint32_t khz = 0;
  uint32_t bandwidth_mhz = 0;  // 0: none (satellite)
  uint32_t retry_khz = 0;      // 0: no second try
};

// What a commit of `khz` tunes: the requested bandwidth when it is a channel bandwidth (6, 7
// or 8 MHz), else the country's.
TunePlan plan_tune(const CountryRule& rule, Network network, uint32_t khz, uint32_t requested_mhz);

// The analog video standard (KS standard bit) of a country by its dialling code, as the TV
// tuner takes it; 0 for a code not in the table.
uint32_t analog_standard(int32_t dialling_code);
// The same row with the FM de-emphasis code of its TV sound; all 0 for a code not in the table.
struct AnalogCountry {
  uint32_t standard = 0, deemphasis = 0;
};
AnalogCountry analog_country(int32_t dialling_code);

// The chip library's modulation code of a BDA modulation type.
uint32_t library_modulation(int32_t bda);

}  // namespace drvcommon
