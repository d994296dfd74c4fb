// Chanseeker on the simulated ATSC card of the device host, with the real engine: a scan by
// air finds exactly the channels where the default scenario has 8-VSB carriers, as Debian's
// dtv-scan-tables list the US channel centres (channels 2 to 69 in order; a carrier belongs to
// the centre it lies within half a megahertz of), and stores that list; the strength test on a
// channel found shows the board's strength, SNR text and colour.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "chanseeker/checker.h"
#include "registry/reg_key.h"
#include "vantra/devhost.h"
#include "vantra/testing.h"
#include "win/module.h"

namespace vt = vantra::testing;
namespace fs = std::filesystem;
using namespace vantra::chanseeker;

namespace {

// The centre frequencies (Hz) of the published list, in its order.
std::vector<uint64_t> UsCentres() {
  std::vector<uint64_t> hz;
  std::ifstream in("/usr/share/dvb/atsc/us-ATSC-center-frequencies-8VSB");
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("FREQUENCY = ");
    if (at != std::string::npos) hz.push_back(std::stoull(line.substr(at + 12)));
  }
  return hz;
}

// The frequencies (Hz) of the scenario's 8-VSB carriers.
std::vector<uint64_t> VsbCarriers(const fs::path& scenario) {
  std::vector<uint64_t> out;
  std::ifstream in(scenario);
  uint64_t hz = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[carrier]", 0) == 0) hz = 0;
    if (line.rfind("frequency = ", 0) == 0) {
      const double v = std::stod(line.substr(12));
      hz = uint64_t(line.find("MHz") != std::string::npos ? v * 1e6 : v);
    }
    if (line.rfind("kind = 8vsb", 0) == 0 && hz) out.push_back(hz);
  }
  return out;
}

}  // namespace

TEST(ChanseekerOnBoard, AirScanStoresThePublishedChannelsOfTheScenariosCarriers) {
  const std::vector<uint64_t> centres = UsCentres();
  if (centres.size() != 68) GTEST_SKIP() << "dtv-scan-tables not installed";
  vt::TempHome home;
  const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
  ASSERT_TRUE(plugins);
  ASSERT_EQ(vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " --all " + vt::shell_quote(plugins) + " >/dev/null 2>&1"), 0);
  vantra::registry::RegKey(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", true).WriteString("Country", "USA");
  vt::DeviceHost host;
  ASSERT_TRUE(host.Start({"--board", std::string(VANTRA_BINARY_DIR) + "/bin/boards/cx88-atsc.board"}));
  // The engine library from the build's program folder, as beside the programs.
  win::Seam<std::vector<fs::path>()>::Scoped folders(win::seams::module_folders(), [] {
    return std::vector<fs::path>{fs::path(VANTRA_BINARY_DIR) / "bin"};
  });

  std::string expected(kListChannels, '0');
  for (uint64_t carrier : VsbCarriers(fs::path(VANTRA_BINARY_DIR) / "bin/scenarios/default.scenario"))
    for (size_t i = 0; i < centres.size(); ++i)
      if (carrier > centres[i] - 500000 && carrier < centres[i] + 500000) expected[2 + i] = '1';
  ASSERT_NE(expected, std::string(kListChannels, '0')) << "no 8-VSB carrier on a published centre";

  vantra::shell::TPvr pvr;
  SignalChecker c(pvr);
  std::vector<std::string> boxes;
  c.ShowMessage = [&](const std::string& text, const std::string&) { boxes.push_back(text); };
  ASSERT_TRUE(c.Create(nullptr));
  ASSERT_TRUE(c.air);
  c.ScanChButtonClick();
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (pvr.ScanNow() && std::chrono::steady_clock::now() < end) {
    pvr.PollTimer();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(pvr.ScanNow()) << "the scan did not end";
  EXPECT_EQ(c.lists[kDigitalAir], expected) << c.status;

  // The strength test on the first channel found: the board's strength and SNR each second,
  // coloured by the strength.
  ASSERT_FALSE(c.combo.empty());
  c.ChannelComboChange(0);
  c.StrengthButtonClick();
  ASSERT_TRUE(c.testing);
  for (int run = 0; run < 3; ++run) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    c.StatusTimerTimer();
  }
  EXPECT_GT(c.gauge, 0);
  EXPECT_EQ(c.gauge_color, StrengthColor(c.gauge));
  EXPECT_NE(c.snr, "0.0");
  EXPECT_EQ(c.status, "  3 runs (Low signals=0)");
  c.StrengthButtonClick();
  EXPECT_FALSE(c.testing);
  for (const auto& b : boxes) ADD_FAILURE() << b;
  c.SaveSettings();
}
