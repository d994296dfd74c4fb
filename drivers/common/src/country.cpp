/*
 * Works out tuning parameters from a country: analog standard and sound de-emphasis, channel
 * width, a corrected frequency and a second frequency to try. The analog path looks a dialling
 * code up in a table. The digital path turns a country name into a CountryRule, which plan_tune
 * combines with the network and frequency through the helpers above it. Nothing here keeps state;
 * frequencies are in kHz and bandwidths in MHz.
 */
#include "drvcommon/country.h"

#include <cctype>
#include <string>

namespace drvcommon {
namespace {

struct CountryStandard {
  int32_t code;
  uint32_t standard;
  uint32_t deemphasis;  // FM de-emphasis code of the TV sound: 1 (50 us) or 2 (75 us)
};

// Dialling code to analog standard and sound de-emphasis; the first match counts.
constexpr CountryStandard kCountryTable[] = {
    {1, 0x1, 2}, {44, 0x100, 1}, {49, 0x10, 1}, {81, 0x2, 2}, {34, 0x10, 1}, {355, 0x10, 1}, {213, 0x10, 2},
    {54, 0x400, 1}, {374, 0x2000, 2}, {61, 0x10, 1}, {43, 0x10, 1}, {994, 0x2000, 2}, {973, 0x10, 1},
    {375, 0x2000, 2}, {32, 0x10, 1}, {501, 0x1, 2}, {591, 0x1, 2}, {55, 0x200, 1}, {673, 0x10, 2}, {359, 0x2000, 1},
    {2, 0x1, 2}, {56, 0x1, 2}, {57, 0x1, 2}, {506, 0x1, 2}, {385, 0x10, 2}, {420, 0x20, 1}, {45, 0x10, 1},
    {593, 0x1, 2}, {20, 0x1000, 1}, {503, 0x1, 2}, {372, 0x10, 2}, {298, 0x10, 2}, {358, 0x10, 1}, {33, 0x40000, 1},
    {995, 0x2000, 2}, {30, 0x10, 1}, {502, 0x1, 2}, {504, 0x1, 2}, {852, 0x100, 1}, {36, 0x10, 1}, {354, 0x10, 1},
    {91, 0x10, 1}, {62, 0x10, 1}, {981, 0x1000, 1}, {964, 0x1000, 2}, {353, 0x100, 1}, {972, 0x10, 1}, {39, 0x10, 1},
    {962, 0x10, 1}, {7, 0x2000, 2}, {254, 0x10, 1}, {965, 0x10, 2}, {371, 0x10, 2}, {961, 0x10, 2}, {218, 0x10, 2},
    {41, 0x10, 2}, {370, 0x10, 2}, {352, 0x10, 1}, {853, 0x100, 2}, {389, 0x10, 2}, {60, 0x10, 1}, {52, 0x1, 2},
    {33, 0x40000, 1}, {212, 0x1000, 1}, {31, 0x10, 1}, {64, 0x10, 1}, {505, 0x1, 2}, {47, 0x10, 1}, {968, 0x10, 2},
    {92, 0x10, 1}, {507, 0x1, 2}, {595, 0x400, 1}, {51, 0x1, 2}, {63, 0x1, 2}, {48, 0x20, 1}, {351, 0x10, 1},
    {86, 0x20, 1}, {974, 0x10, 2}, {40, 0x20, 1}, {7, 0x2000, 1}, {966, 0x10, 1}, {381, 0x10, 1}, {65, 0x10, 1},
    {421, 0x10, 2}, {386, 0x10, 2}, {27, 0x100, 1}, {82, 0x1, 2}, {46, 0x10, 1}, {41, 0x10, 1}, {963, 0x1000, 2},
    {886, 0x1, 2}, {7, 0x2000, 2}, {66, 0x10, 1}, {216, 0x1000, 1}, {90, 0x10, 1}, {971, 0x10, 1}, {380, 0x2000, 2},
    {598, 0x400, 1}, {7, 0x2000, 2}, {58, 0x1, 2}, {84, 0x2000, 2}, {967, 0x10, 2}, {263, 0x10, 1}};

}  // namespace

uint32_t analog_standard(int32_t dialling_code) {
  const AnalogCountry c = analog_country(dialling_code);
  return c.standard;
}

AnalogCountry analog_country(int32_t dialling_code) {
  // Row order matters because some codes repeat: 41 gets de-emphasis 2 from its first row although
  // a later row holds 1.
  for (const auto& c : kCountryTable)
    if (c.code == dialling_code) return {c.standard, c.deemphasis};
  return {};
}

CountryRule country_rule(std::string_view name) {
  std::string upper;
  // The cast is needed because toupper is undefined for negative char values.
  for (char c : name.substr(0, 40)) upper.push_back(char(std::toupper(static_cast<unsigned char>(c))));
  CountryRule r;
  if (upper == "AUSTRALIA") {
    r.australia = true;
    r.sevenMhzFrom = 0;
    r.eightMhzFrom = 900000;
  } else if (upper == "GERMANY") {
    r.sevenMhzFrom = 0;
    r.eightMhzFrom = 470000;
  } else {
    r.sixMhz = upper == "TAIWAN";
  }
  return r;
}

uint32_t rule_bandwidth(const CountryRule& rule, Network network, uint32_t khz) {
  if (network == Network::Dvbs) return 0;
  if (network == Network::Atsc || rule.sixMhz) return 6;
  // The upper end is exclusive: under the German rule 469999 gives 7 and 470000 gives 8.
  return rule.sevenMhzFrom <= khz && khz < rule.eightMhzFrom ? 7 : 8;
}

// Moves a channel from an 8 MHz raster starting at 522000 to a 7 MHz raster starting at 522500,
// keeping a small offset. For 530166, k is 1 and offset 166, which gives 529666. Frequencies on
// the 7 MHz raster end in 500, too far from the 8 MHz one to match, so they pass unchanged.
uint32_t australian_uhf(uint32_t khz) {
  if (khz < 522000) return khz;
  // Starting 168 below the first channel lets a slightly low frequency count for the channel above
  // it: 529900 gives k 1 and offset -100.
  const uint32_t k = (khz - 521832) / 8000;
  if (k > 42) return khz;
  const int64_t offset = int64_t(khz) - 522000 - 8000 * int64_t(k);
  if (offset <= -168 || offset >= 168) return khz;
  return uint32_t(522500 + 7000 * int64_t(k) + offset);
}

// Zero means there is no second frequency; 191500, for example, gives 191625.
uint32_t australian_vhf_retry(uint32_t khz) {
  return khz >= 191500 && khz <= 233500 && khz % 1000 == 500 ? khz + 125 : 0;
}

TunePlan plan_tune(const CountryRule& rule, Network network, uint32_t khz, uint32_t requested_mhz) {
  const bool au = rule.australia && network == Network::Dvbt;
  TunePlan p;
  p.khz = au ? australian_uhf(khz) : khz;
  // Must follow the assignment of p.khz, since the rule is applied to the corrected frequency. A
  // requested width outside 6 to 8 falls back to the rule.
  p.bandwidth_mhz = requested_mhz >= 6 && requested_mhz <= 8 ? requested_mhz : rule_bandwidth(rule, network, p.khz);
  p.retry_khz = au ? australian_vhf_retry(p.khz) : 0;
  return p;
}

uint32_t library_modulation(int32_t bda) {
  switch (bda) {
    case 1: return 6;   // 16-QAM
    case 2: return 7;   // 32-QAM
    // Zero is a real result here, not a failure mark.
    case 3: return 0;   // 64-QAM
    case 11: return 1;  // 256-QAM
    case 20: return 5;  // QPSK
    default: return 3;  // 8-VSB and everything else
  }
}

}  // namespace drvcommon
