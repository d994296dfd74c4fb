// The run harness under a real X server: the viewer (stand-in engine) in real windows, a shot
// it takes on request and its JSON against what the server shows right after. Each window sits where xwininfo places it,
// and `xwd -root` read by ffmpeg equals the harness grab inside the display window outside
// the video panel.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "ipc/ipc.h"
#include "vantra/testing.h"
#include "win/messages.h"
#include "win/window.h"

namespace fs = std::filesystem;
using vantra::testing::shell_quote;

namespace {

std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int Field(const std::string& text, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(name + R"(:\s+(-?\d+))"))) return -1;
  return std::stoi(m[1]);
}

TEST(RunHarnessUnderX, WindowsWhereTheServerHasThemAndTheSamePixels) {
  if (!vantra::testing::have_program("xwd") || !vantra::testing::have_program("xwininfo"))
    GTEST_SKIP() << "x11-apps and x11-utils are installed by scripts/setup";
  vantra::testing::TempHome home;
  const fs::path out = home.path() / "out";
  fs::create_directories(out);
  setenv("VANTRA_PLUGIN_DIR", FAKE_ENGINE_DIR, 1);
  setenv("VANTRA_RUN_HARNESS", "1", 1);
  setenv("VANTRA_RUN_OUT", out.c_str(), 1);
  const fs::path script = home.path() / "grab.sh";
  {
    std::ofstream s(script);
    // A device host of the test's own, stopped at the end (a viewer that finds none starts
    // one that outlives it).
    s << "\"$(dirname \"$1\")/vantra-devhost\" >\"$2/devhost.log\" 2>&1 & h=$!\n"
         "i=0; while ! grep -q 'devices up' \"$2/devhost.log\" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
         "\"$1\" --window >\"$2/viewer.log\" 2>&1 & v=$!\n"
         "i=0; while [ ! -f \"$2/live.png\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
         "touch \"$2/ready\"\n"
         // The server's picture right after the harness's own shot of the moment.
         "i=0; while [ ! -f \"$2/xcheck.png\" ] && [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done\n"
         "xwd -root -silent >\"$2/root.xwd\"\n"
         "xwininfo -name HDTVDisplay >\"$2/display.txt\"\n"
         "touch \"$2/grabbed\"\n"
         "wait $v\n"
         "kill $h; wait $h\n";
  }
  std::thread x([&] {
    vantra::testing::run(vantra::testing::xvfb_run("800x600x24") + "sh " + shell_quote(script.string()) + " " +
                         shell_quote(VIEWER_PROGRAM) + " " + shell_quote(out.string()));
  });
  const auto waitFile = [&](const char* name) {
    for (int i = 0; i < 1200 && !fs::exists(out / name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  waitFile("ready");
  if (HWND harness = FindWindow("TVantraRunHarness", "VantraHDTV Run Harness")) {
    std::string name = "xcheck";
    COPYDATASTRUCT cd{0x56520001, static_cast<DWORD>(name.size()), name.data()};
    SendMessage(harness, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd));
  }
  waitFile("grabbed");
  // The viewer ends by the remote's exit code, whatever the checks say.
  HWND viewer = FindWindow(kViewerMainWindow.class_name, kViewerMainWindow.caption);
  if (viewer) PostMessage(viewer, WM_REMOTE_COMMAND, 0, 5171);
  x.join();
  ASSERT_TRUE(fs::exists(out / "grabbed")) << Slurp(out / "viewer.log");
  ASSERT_TRUE(fs::exists(out / "xcheck.json")) << Slurp(out / "viewer.log");

  const std::string json = Slurp(out / "xcheck.json"), info = Slurp(out / "display.txt");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(json, m, std::regex(R"re("class": "TDisplayForm", "caption": "HDTVDisplay", "rect": \{"left": (\d+), "top": (\d+), "width": (\d+), "height": (\d+)\})re")))
      << json;
  const int left = std::stoi(m[1]), top = std::stoi(m[2]), width = std::stoi(m[3]), height = std::stoi(m[4]);
  EXPECT_EQ(Field(info, "Absolute upper-left X"), left) << info;
  EXPECT_EQ(Field(info, "Absolute upper-left Y"), top) << info;
  EXPECT_EQ(Field(info, "Width"), width) << info;
  EXPECT_EQ(Field(info, "Height"), height) << info;
  ASSERT_TRUE(std::regex_search(json, m, std::regex(R"re("videoPanel": \{"left": (\d+), "top": (\d+), "width": (\d+), "height": (\d+)\})re")));
  const std::string panel = "drawbox=x=" + std::to_string(std::stoi(m[1]) - left) + ":y=" +
                            std::to_string(std::stoi(m[2]) - top) + ":w=" + m[3].str() + ":h=" + m[4].str() +
                            ":color=black:t=fill";
  const std::string crop = "crop=" + std::to_string(width) + ":" + std::to_string(height) + ":" +
                           std::to_string(left) + ":" + std::to_string(top);
  std::string said;
  ASSERT_EQ(vantra::testing::run("ffmpeg -nostdin -v error -i " + shell_quote((out / "xcheck.png").string()) + " -i " +
                                     shell_quote((out / "root.xwd").string()) + " -filter_complex " +
                                     shell_quote("[0]format=rgb24," + crop + "," + panel + "[a];[1]format=rgb24," + crop +
                                                 "," + panel + "[b];[a][b]psnr=stats_file=-") +
                                     " -f null - 2>&1",
                                 &said),
            0)
      << said;
  EXPECT_NE(said.find("psnr_avg:inf"), std::string::npos) << said;
}

}  // namespace
