#include <gtest/gtest.h>

#include "drvcommon/country.h"

using namespace drvcommon;

// What a commit tunes, by country name (any case), network and the bandwidth the network
// provider asked for (0: none).
TEST(CountryRules, CentresBandwidthsAndRetries) {
  struct Case {
    const char* country;
    Network network;
    uint32_t khz, requested, want_khz, want_bw, retry;
  } cases[] = {
      {"Australia", Network::Dvbt, 530000, 0, 529500, 7, 0},      // European channel 28 onto AU 28
      {"AUSTRALIA", Network::Dvbt, 522166, 0, 522666, 7, 0},      // the offset is kept
      {"australia", Network::Dvbt, 858000, 0, 816500, 7, 0},      // k = 42, the last
      {"Australia", Network::Dvbt, 866000, 0, 866000, 7, 0},      // k = 43: unchanged
      {"Australia", Network::Dvbt, 529500, 0, 529500, 7, 0},      // already an Australian centre
      {"Australia", Network::Dvbt, 522168, 0, 522168, 7, 0},      // 168 kHz off: not a European centre
      {"Australia", Network::Dvbt, 191500, 0, 191500, 7, 191625},  // VHF channel 8, offset service
      {"Australia", Network::Dvbt, 233500, 0, 233500, 7, 233625},
      {"Australia", Network::Dvbt, 177500, 0, 177500, 7, 0},      // below the retried band
      {"Australia", Network::Dvbt, 191625, 0, 191625, 7, 0},      // not a channel centre
      {"Australia", Network::Dvbt, 191500, 8, 191500, 8, 191625},  // the provider's bandwidth wins
      {"Australia", Network::Atsc, 530000, 0, 530000, 6, 0},      // the mapping is DVB-T only
      {"germany", Network::Dvbt, 226500, 0, 226500, 7, 0},        // VHF channel 12
      {"Germany", Network::Dvbt, 474000, 0, 474000, 8, 0},        // UHF channel 21
      {"TAIWAN", Network::Dvbt, 533000, 0, 533000, 6, 0},
      {"France", Network::Dvbt, 226500, 0, 226500, 8, 0},         // every other country: 8 MHz
      {"", Network::Atsc, 629028, 9, 629028, 6, 0},               // 9 MHz is not a channel bandwidth
      {"Australia", Network::Dvbs, 10719000, 0, 10719000, 0, 0},
  };
  for (const auto& c : cases) {
    TunePlan p = plan_tune(country_rule(c.country), c.network, c.khz, c.requested);
    EXPECT_EQ(p.khz, c.want_khz) << c.country << " " << c.khz;
    EXPECT_EQ(p.bandwidth_mhz, c.want_bw) << c.country << " " << c.khz;
    EXPECT_EQ(p.retry_khz, c.retry) << c.country << " " << c.khz;
  }
}

TEST(CountryRules, BdaModulationsToLibraryCodes) {
  const std::pair<int32_t, uint32_t> cases[] = {{1, 6}, {2, 7}, {3, 0}, {11, 1}, {20, 5}, {23, 3}, {-1, 3}, {4, 3}};
  for (auto [bda, code] : cases) EXPECT_EQ(library_modulation(bda), code) << bda;
}

TEST(CountryRules, AnalogStandardsByDiallingCode) {
  const std::pair<int32_t, uint32_t> cases[] = {
      {82, 0x1},  {1, 0x1},      {81, 0x2},   {44, 0x100}, {55, 0x200}, {598, 0x400}, {86, 0x20},
      {20, 0x1000}, {7, 0x2000}, {33, 0x40000}, {49, 0x10}, {263, 0x10}, {999, 0},  {-1, 0}, {0, 0}};
  for (auto [code, standard] : cases) EXPECT_EQ(analog_standard(code), standard) << code;
}
