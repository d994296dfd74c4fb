#include "drvcommon/country.h"

namespace drvcommon {

TunePlan plan_tune(uint32_t country, uint32_t hz, uint32_t bandwidth_mhz) {
  TunePlan p{hz, bandwidth_mhz, 0};
  const bool vhf = hz < 300000000;
  switch (country) {
    case kAustralia:
      // 7 MHz channels; UHF centres sit half a megahertz below the whole-megahertz
      // frequencies people enter, and some services are offset by +125 kHz.
      p.bandwidth_mhz = 7;
      if (!vhf && hz % 1000000 == 0) p.hz = hz - 500000;
      if (p.hz % 500000 == 0) p.retry_hz = p.hz + 125000;
      break;
    case kGermany:
      p.bandwidth_mhz = vhf ? 7 : 8;
      break;
    case kTaiwan:
      p.bandwidth_mhz = 6;
      break;
    default:
      break;
  }
  return p;
}

}  // namespace drvcommon
