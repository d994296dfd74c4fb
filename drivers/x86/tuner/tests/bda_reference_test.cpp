// osk88bda's Australian and Taiwanese rules against the published terrestrial channel tables
// (dtv-scan-tables): every listed centre is tuned where it is listed, with its bandwidth.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "x86tuner/bda.h"

namespace fs = std::filesystem;

namespace {

// Each "[name]" block that gives both FREQUENCY and BANDWIDTH_HZ (Hz).
std::map<uint32_t, uint32_t> Channels(const fs::path& file) {
  std::map<uint32_t, uint32_t> out;
  std::ifstream in(file);
  std::string key, eq;
  uint64_t frequency = 0, bandwidth = 0, value = 0;
  auto flush = [&] {
    if (frequency && bandwidth) out[uint32_t(frequency)] = uint32_t(bandwidth);
    frequency = bandwidth = 0;
  };
  while (in >> key) {
    if (key.front() == '[') flush();
    if (key != "FREQUENCY" && key != "BANDWIDTH_HZ") continue;
    if (!(in >> eq >> value) || eq != "=") break;
    (key == "FREQUENCY" ? frequency : bandwidth) = value;
  }
  flush();
  return out;
}

TEST(BdaReference, PublishedAustralianAndTaiwaneseChannelsTuneAsListed) {
  const fs::path dir = "/usr/share/dvb/dvb-t";
  ASSERT_TRUE(fs::exists(dir)) << "dtv-scan-tables is missing";
  for (const auto& [prefix, country] : {std::pair{"au-", "Australia"}, std::pair{"tw-", "Taiwan"}}) {
    const auto rule = x86tuner::bda::ApplyCountry({}, country);
    size_t checked = 0;
    for (const auto& f : fs::directory_iterator(dir)) {
      if (f.path().filename().string().rfind(prefix, 0) != 0) continue;
      for (const auto& [hz, bandwidth] : Channels(f.path())) {
        const uint32_t khz = rule.australia ? x86tuner::bda::AdjustAustralianUhf(hz / 1000) : hz / 1000;
        EXPECT_EQ(khz * 1000, hz) << f.path();
        EXPECT_EQ(x86tuner::bda::SelectBandwidth(rule, false, true, khz) * 1000000u, bandwidth) << f.path() << " " << hz;
        ++checked;
      }
    }
    EXPECT_GT(checked, 5u) << prefix;
  }
}

}  // namespace
