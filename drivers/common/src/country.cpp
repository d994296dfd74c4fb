#include "drvcommon/country.h"

#include <cctype>
#include <string>

namespace drvcommon {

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
