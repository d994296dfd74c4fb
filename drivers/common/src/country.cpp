#include "drvcommon/country.h"

#include <cctype>
#include <string>

namespace drvcommon {
namespace {

struct CountryStandard {
  int32_t code;
  uint32_t standard;
};

// Dialling code to analog standard; the first match counts.
constexpr CountryStandard kCountryTable[] = {
    {1, 0x1}, {44, 0x100}, {49, 0x10}, {81, 0x2}, {34, 0x10}, {355, 0x10}, {213, 0x10}, {54, 0x400},
    {374, 0x2000}, {61, 0x10}, {43, 0x10}, {994, 0x2000}, {973, 0x10}, {375, 0x2000}, {32, 0x10}, {501, 0x1},
    {591, 0x1}, {55, 0x200}, {673, 0x10}, {359, 0x2000}, {2, 0x1}, {56, 0x1}, {57, 0x1}, {506, 0x1},
    {385, 0x10}, {420, 0x20}, {45, 0x10}, {593, 0x1}, {20, 0x1000}, {503, 0x1}, {372, 0x10}, {298, 0x10},
    {358, 0x10}, {33, 0x40000}, {995, 0x2000}, {30, 0x10}, {502, 0x1}, {504, 0x1}, {852, 0x100}, {36, 0x10},
    {354, 0x10}, {91, 0x10}, {62, 0x10}, {981, 0x1000}, {964, 0x1000}, {353, 0x100}, {972, 0x10}, {39, 0x10},
    {962, 0x10}, {7, 0x2000}, {254, 0x10}, {965, 0x10}, {371, 0x10}, {961, 0x10}, {218, 0x10}, {41, 0x10},
    {370, 0x10}, {352, 0x10}, {853, 0x100}, {389, 0x10}, {60, 0x10}, {52, 0x1}, {33, 0x40000}, {212, 0x1000},
    {31, 0x10}, {64, 0x10}, {505, 0x1}, {47, 0x10}, {968, 0x10}, {92, 0x10}, {507, 0x1}, {595, 0x400},
    {51, 0x1}, {63, 0x1}, {48, 0x20}, {351, 0x10}, {86, 0x20}, {974, 0x10}, {40, 0x20}, {7, 0x2000},
    {966, 0x10}, {381, 0x10}, {65, 0x10}, {421, 0x10}, {386, 0x10}, {27, 0x100}, {82, 0x1}, {46, 0x10},
    {41, 0x10}, {963, 0x1000}, {886, 0x1}, {7, 0x2000}, {66, 0x10}, {216, 0x1000}, {90, 0x10}, {971, 0x10},
    {380, 0x2000}, {598, 0x400}, {7, 0x2000}, {58, 0x1}, {84, 0x2000}, {967, 0x10}, {263, 0x10}};

}  // namespace

uint32_t analog_standard(int32_t dialling_code) {
  for (const auto& c : kCountryTable)
    if (c.code == dialling_code) return c.standard;
  return 0;
}

CountryRule country_rule(std::string_view name) {
  std::string upper;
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
  return rule.sevenMhzFrom <= khz && khz < rule.eightMhzFrom ? 7 : 8;
}

uint32_t australian_uhf(uint32_t khz) {
  if (khz < 522000) return khz;
  const uint32_t k = (khz - 521832) / 8000;
  if (k > 42) return khz;
  const int64_t offset = int64_t(khz) - 522000 - 8000 * int64_t(k);
  if (offset <= -168 || offset >= 168) return khz;
  return uint32_t(522500 + 7000 * int64_t(k) + offset);
}

uint32_t australian_vhf_retry(uint32_t khz) {
  return khz >= 191500 && khz <= 233500 && khz % 1000 == 500 ? khz + 125 : 0;
}

TunePlan plan_tune(const CountryRule& rule, Network network, uint32_t khz, uint32_t requested_mhz) {
  const bool au = rule.australia && network == Network::Dvbt;
  TunePlan p;
  p.khz = au ? australian_uhf(khz) : khz;
  p.bandwidth_mhz = requested_mhz >= 6 && requested_mhz <= 8 ? requested_mhz : rule_bandwidth(rule, network, p.khz);
  p.retry_khz = au ? australian_vhf_retry(p.khz) : 0;
  return p;
}

uint32_t library_modulation(int32_t bda) {
  switch (bda) {
    case 1: return 6;   // 16-QAM
    case 2: return 7;   // 32-QAM
    case 3: return 0;   // 64-QAM
    case 11: return 1;  // 256-QAM
    case 20: return 5;  // QPSK
    default: return 3;  // 8-VSB and everything else
  }
}

}  // namespace drvcommon
