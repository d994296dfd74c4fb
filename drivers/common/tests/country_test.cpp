#include <gtest/gtest.h>

#include "drvcommon/country.h"

using namespace drvcommon;

// Centres and bandwidths as the published terrestrial channel tables give them.
TEST(CountryRules, CentresBandwidthsAndRetries) {
  struct Case {
    uint32_t country, hz, bw, want_hz, want_bw, retry;
  } cases[] = {
      {kAustralia, 530000000, 8, 529500000, 7, 529625000},          // UHF channel 28
      {kAustralia, 529500000, 0, 529500000, 7, 529625000},          // already a centre
      {kAustralia, 191500000, 0, 191500000, 7, 191625000},  // VHF channel 8, offset service
      {kAustralia, 177500000, 0, 177500000, 7, 177625000},
      {kGermany, 226500000, 8, 226500000, 7, 0},             // VHF channel 12
      {kGermany, 474000000, 7, 474000000, 8, 0},             // UHF channel 21
      {kTaiwan, 533000000, 8, 533000000, 6, 0},
      {1, 627250000, 6, 627250000, 6, 0},                    // others keep what was asked
  };
  for (const auto& c : cases) {
    TunePlan p = plan_tune(c.country, c.hz, c.bw);
    EXPECT_EQ(p.hz, c.want_hz) << c.country << " " << c.hz;
    EXPECT_EQ(p.bandwidth_mhz, c.want_bw) << c.country << " " << c.hz;
    EXPECT_EQ(p.retry_hz, c.retry) << c.country << " " << c.hz;
  }
}
