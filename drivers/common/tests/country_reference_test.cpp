// The country rules against the published terrestrial channel tables (dtv-scan-tables):
// every listed centre is kept as it is and gets the listed bandwidth.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "drvcommon/country.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
  uint32_t hz = 0, bandwidth = 0;
};

std::vector<Entry> read_table(const fs::path& p) {
  std::vector<Entry> out;
  std::ifstream f(p);
  std::string line;
  Entry e;
  auto flush = [&] {
    if (e.hz && e.bandwidth) out.push_back(e);
    e = {};
  };
  while (std::getline(f, line)) {
    if (line.find('[') != std::string::npos) flush();
    std::istringstream in(line);
    std::string key, eq;
    uint64_t v = 0;
    if (!(in >> key >> eq >> v) || eq != "=") continue;
    if (key == "FREQUENCY") e.hz = uint32_t(v);
    if (key == "BANDWIDTH_HZ") e.bandwidth = uint32_t(v);
  }
  flush();
  return out;
}

}  // namespace

TEST(CountryRulesReference, PublishedTablesKeepTheirCentresAndBandwidths) {
  const fs::path dir = "/usr/share/dvb/dvb-t";
  if (!fs::exists(dir)) GTEST_SKIP() << "dtv-scan-tables not installed";
  struct {
    const char* prefix;
    const char* country;
  } countries[] = {{"au-", "Australia"}, {"de-", "Germany"}, {"tw-", "Taiwan"}};
  for (const auto& c : countries) {
    size_t checked = 0;
    for (const auto& f : fs::directory_iterator(dir)) {
      if (f.path().filename().string().rfind(c.prefix, 0) != 0) continue;
      for (const Entry& e : read_table(f.path())) {
        const drvcommon::TunePlan p =
            drvcommon::plan_tune(drvcommon::country_rule(c.country), drvcommon::Network::Dvbt, e.hz / 1000, 0);
        EXPECT_EQ(p.khz * 1000, e.hz) << f.path();
        EXPECT_EQ(p.bandwidth_mhz * 1000000u, e.bandwidth) << f.path() << " " << e.hz;
        ++checked;
      }
    }
    EXPECT_GT(checked, 5u) << c.prefix;
  }
}
