// The channel tables against the channel lists of the dtv-scan-tables package: the US lists
// hold centre frequencies (video carrier + 1,750 kHz, the broadcast list with its +28,615 Hz
// pilot offset), the DVB-T lists every frequency a transmitter uses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tuners/channel_tables.h"

namespace tuners {
namespace {

namespace fs = std::filesystem;
const fs::path kRoot = "/usr/share/dvb";

struct Listed {
  int64_t hz = 0;
  int64_t bandwidthHz = 0;
};

std::vector<Listed> ReadList(const fs::path& path) {
  std::vector<Listed> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    auto eq = line.find('=');
    if (line.find('[') != std::string::npos) out.emplace_back();  // "[CHANNEL]", "[UHF 21]"
    if (eq == std::string::npos || out.empty()) continue;
    std::string key = line.substr(0, eq);
    key.erase(0, key.find_first_not_of(" \t"));
    key.erase(key.find_last_not_of(" \t") + 1);
    int64_t value = std::atoll(line.c_str() + eq + 1);
    if (key == "FREQUENCY") out.back().hz = value;
    if (key == "BANDWIDTH_HZ") out.back().bandwidthHz = value;
  }
  return out;
}

const ChannelTable& Table(int index) { return BuiltInChannelTables()[size_t(index)]; }

TEST(ScanTables, UsBroadcastCentresAreCarrierPlusPilotOffset) {
  auto list = ReadList(kRoot / "atsc/us-ATSC-center-frequencies-8VSB");
  if (list.empty()) GTEST_SKIP() << "dtv-scan-tables not installed";
  std::set<int64_t> ours;
  for (const auto& e : Table(14).entries)
    if (e.frequency) ours.insert(int64_t(e.frequency) * 1000 + 1750000 + 28615);
  std::set<int64_t> theirs;
  for (const auto& l : list) theirs.insert(l.hz);
  EXPECT_EQ(ours, theirs);
}

TEST(ScanTables, UsCableCentresAreCarrierPlus1750) {
  auto list = ReadList(kRoot / "atsc/us-Cable-Standard-center-frequencies-QAM256");
  if (list.empty()) GTEST_SKIP() << "dtv-scan-tables not installed";
  // The list runs from channel 2 to 158 in channel order; channel 1 is not in it. Our table
  // keeps whole kHz, so the plan's +12.5 kHz carriers compare by the truncated centre.
  const auto& table = Table(15);
  ASSERT_GE(list.size(), 135u);
  for (int channel = 2; channel <= 136; ++channel) {
    SCOPED_TRACE(channel);
    EXPECT_EQ(list[size_t(channel - 2)].hz / 1000, table.entries[channel].frequency + 1750);
  }
  EXPECT_EQ(table.entries[1].frequency, 73250);
  EXPECT_EQ(Table(7).entries[42].frequency, table.entries[42].frequency);  // Korea cable = US plan
}

// Frequencies of the lists that no raster channel explains, by file prefix.
const std::map<std::string, std::set<int64_t>> kOffRaster = {
    // Australian analog-era carriers and a few 2 kHz-low or 25 kHz-high entries.
    {"au", {198525000, 534250000, 555250000, 572500000, 576250000, 585498000, 613498000, 618250000,
            627498000, 709250000, 730250000}},
};

struct Country {
  const char* prefix;
  int table;
};

TEST(ScanTables, DvbtListsAreChannelsOrChannelsPlusCandidates) {
  if (!fs::exists(kRoot / "dvb-t")) GTEST_SKIP() << "dtv-scan-tables not installed";
  const Country countries[] = {{"au", 0}, {"de", 4}, {"fi", 2}, {"fr", 3}, {"it", 5},
                               {"nl", 9}, {"es", 10}, {"se", 11}, {"uk", 13}, {"tw", 12}};
  for (const auto& c : countries) {
    const auto& table = Table(c.table);
    // Hz to bandwidth MHz. Candidates are whole kHz for a sixth of a MHz (166.67 kHz), which the
    // lists write as 166 or 167 kHz: a candidate matches within 1 kHz.
    std::map<int64_t, int> known;
    std::map<int64_t, int> nearby;
    for (int n = 0; n < table.count; ++n) {
      const auto& e = table.entries[n];
      for (auto [khz, mhz] : {std::pair{e.frequency, e.bandwidth}, std::pair{e.alternative, e.altBandwidth}}) {
        if (!khz) continue;
        known[int64_t(khz) * 1000] = mhz;
        for (int cand : table.candidates)
          if (cand) nearby[int64_t(khz + cand) * 1000] = mhz;
      }
    }
    int files = 0, checked = 0;
    for (const auto& f : fs::directory_iterator(kRoot / "dvb-t")) {
      std::string name = f.path().filename().string();
      if (name.rfind(std::string(c.prefix) + "-", 0) != 0) continue;
      ++files;
      for (const auto& l : ReadList(f.path())) {
        if (!l.hz) continue;
        auto off = kOffRaster.find(c.prefix);
        if (off != kOffRaster.end() && off->second.count(l.hz)) continue;
        ++checked;
        int mhz = 0;
        if (auto it = known.find(l.hz); it != known.end()) {
          mhz = it->second;
        } else if (auto near = nearby.lower_bound(l.hz - 1000); near != nearby.end() && near->first <= l.hz + 1000) {
          mhz = near->second;
        }
        if (!mhz) {
          ADD_FAILURE() << name << ": " << l.hz << " Hz is no channel of " << table.name;
          continue;
        }
        if (l.bandwidthHz) {
          EXPECT_EQ(l.bandwidthHz, int64_t(mhz) * 1000000) << name << " " << l.hz;
        }
      }
    }
    EXPECT_GT(files, 0) << c.prefix;
    EXPECT_GT(checked, 0) << c.prefix;
  }
}

}  // namespace
}  // namespace tuners
