// Country rules of digital terrestrial tuning: the channel bandwidth a country uses in a
// band, the centre a requested frequency maps to, and the second frequency tried when the
// first does not lock (offset channels). Countries by international dialling code.
#pragma once

#include <cstdint>

namespace drvcommon {

struct TunePlan {
  uint32_t hz = 0;
  uint32_t bandwidth_mhz = 0;  // 0: keep the caller's
  uint32_t retry_hz = 0;       // 0: no second try
};

constexpr uint32_t kAustralia = 61, kGermany = 49, kTaiwan = 886;

TunePlan plan_tune(uint32_t country, uint32_t hz, uint32_t bandwidth_mhz);

}  // namespace drvcommon
