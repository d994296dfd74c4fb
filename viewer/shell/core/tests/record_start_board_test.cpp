// The viewer's engine binding and main-window logic on the simulated default card, through the
// real engine library and the device host: a viewer that started without playing (as the tray
// starts it for a reservation) records the start channel's programme, not whatever the engine
// was created on. The file is read by ffprobe and compared with the channel's capture.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell_core.h"
#include "vantra/devhost.h"
#include "vantra/testing.h"
#include "win/module.h"

using namespace vantra::shell;
namespace fs = std::filesystem;
namespace vt = vantra::testing;

namespace {

struct QuietHost : IShellHost {};

// ffprobe's programme numbers and video codec of a transport stream.
struct Probe {
  std::vector<int> programmes;
  std::string videoCodec;
};

Probe ProbeFile(const fs::path& file) {
  Probe p;
  std::string out;
  vt::run("ffprobe -v error -show_entries program=program_num -of csv=p=0 " + vt::shell_quote(file.string()), &out);
  std::smatch m;
  const std::regex number("(\\d+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), number); it != std::sregex_iterator(); ++it)
    p.programmes.push_back(std::stoi((*it)[1]));
  out.clear();
  vt::run("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 " +
              vt::shell_quote(file.string()),
          &out);
  if (std::regex_search(out, m, std::regex("([a-z0-9]+)"))) p.videoCodec = m[1];
  return p;
}

class RecordStartOnBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::have_program("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
    ASSERT_TRUE(plugins);
    ASSERT_EQ(vt::run(vt::shell_quote(std::string(BIN_DIR) + "/vantra-register") + " --all " + vt::shell_quote(plugins) +
                      " >/dev/null 2>&1"),
              0);
    ASSERT_TRUE(host_.Start({"--board", std::string(BIN_DIR) + "/boards/default.board"}));
  }
  void TearDown() override { host_.Stop(); }

  // Pumps the logic's timers on the real clock for `ms`.
  void Run(TShellCore& core, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      core.Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  vt::TempHome home_;
  vt::DeviceHost host_;
  win::Seam<std::vector<fs::path>()>::Scoped folders_{win::seams::module_folders(),
                                                      [] { return std::vector<fs::path>{BIN_DIR}; }};
};

}  // namespace

// Started on digital channel 8 (the MPEG-2 carrier) with no play: the start's channel tick,
// then a recording without picture, as a reservation's start runs it.
TEST_F(RecordStartOnBoard, RecordingWithoutPlayCarriesTheStartChannelsProgramme) {
  const Probe capture = ProbeFile(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  ASSERT_FALSE(capture.programmes.empty());
  ASSERT_FALSE(capture.videoCodec.empty());

  TPvr pvr;
  ASSERT_EQ(pvr.Activate(), 0);
  pvr.SetCountryCode(61);
  pvr.SetSignalType(signalAir);
  pvr.SetChannel2Go(5008);
  TChManager tv;
  QuietHost host;
  TShellCore core(pvr, tv, host);
  core.SetStartChannel(5008, 0);
  core.CompleteStartup();
  Run(core, 1500);
  ASSERT_FALSE(core.ChannelChangePending());

  const fs::path file = home_.path() / "reservation.tp";
  ASSERT_TRUE(pvr.StartRecord(file.string()));
  EXPECT_TRUE(pvr.IsRecording());
  std::error_code ec;
  for (int i = 0; i < 400 && fs::file_size(file, ec) < 188u * 4000; ++i) Run(core, 50);
  pvr.Stop();
  ASSERT_GE(fs::file_size(file, ec), 188u * 4000) << "the recording stayed short";
  const Probe got = ProbeFile(file);
  EXPECT_EQ(got.videoCodec, capture.videoCodec);
  ASSERT_FALSE(got.programmes.empty());
  EXPECT_EQ(got.programmes.front(), capture.programmes.front());
}
