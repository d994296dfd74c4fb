// The run harness under a real X server: the viewer (stand-in engine) in real windows, a shot
// it takes on request and its JSON against what the server shows right after. Each window sits where xwininfo places it,
// and `xwd -root` read by ffmpeg equals the harness grab inside the display window outside
// the video panel. A drag on the display window's frame by xdotool resizes the real window.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness_request.h"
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

// Starts the viewer (its program $1, its output folder $2) and waits up to four minutes for its
// first picture (a loaded machine has taken over two). A viewer that could not reach the X
// server (seen once on a loaded machine, the server up for the tools a moment later) is
// started again, at most twice; any other exit ends the wait and the test's checks fail.
constexpr const char* kStartViewer =
    "n=0; while :; do\n"
    "  \"$1\" --window >\"$2/viewer.log\" 2>&1 & v=$!\n"
    "  i=0; while [ ! -f \"$2/live.png\" ] && kill -0 $v 2>/dev/null && [ $i -lt 2400 ]; do sleep 0.1; i=$((i+1)); done\n"
    "  if [ ! -f \"$2/live.png\" ] && ! kill -0 $v 2>/dev/null && [ $n -lt 2 ] &&\n"
    "     grep -q 'could not connect to display' \"$2/viewer.log\"; then n=$((n+1)); sleep 1; continue; fi\n"
    "  break\n"
    "done\n";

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
         << kStartViewer <<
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
    for (int i = 0; i < 5400 && !fs::exists(out / name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  waitFile("ready");
  if (HWND harness = FindWindow(vantra::shell::kHarnessClass, vantra::shell::kHarnessCaption)) {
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

// The display window's bottom-right frame corner dragged by xdotool on the real X window:
// the picture keeps 16:9 and the engine hears the new video rectangle (2068); dragged back
// past its top-left, the window stops at 180 x 90.
TEST(RunHarnessUnderX, FrameDragByXdotoolKeepsAspectAndMinimum) {
  for (const char* tool : {"xdotool", "xwininfo"})
    if (!vantra::testing::have_program(tool)) GTEST_SKIP() << tool << " is installed by scripts/setup";
  vantra::testing::TempHome home;
  const fs::path out = home.path() / "out", rects = home.path() / "rects.txt";
  fs::create_directories(out);
  setenv("VANTRA_PLUGIN_DIR", FAKE_ENGINE_DIR, 1);
  setenv("VANTRA_RUN_HARNESS", "1", 1);
  setenv("VANTRA_RUN_OUT", out.c_str(), 1);
  setenv("VANTRA_FAKE_ENGINE_RECTS", rects.c_str(), 1);
  const fs::path script = home.path() / "drag.sh";
  {
    std::ofstream s(script);
    // drag DX DY: presses on the display window's bottom-right corner, moves by DX DY and lets
    // go; geo prints the window's place (x y width height) as the server has it.
    s << "\"$(dirname \"$1\")/vantra-devhost\" >\"$2/devhost.log\" 2>&1 & h=$!\n"
         "i=0; while ! grep -q 'devices up' \"$2/devhost.log\" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
         << kStartViewer <<
         "geo() { xwininfo -name HDTVDisplay | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} "
         "/Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}'; }\n"
         // Two moves (the second one pixel on) so the drag ends on a move; the screen's origin
         // bounds the target.
         "drag() { set -- $(geo) \"$1\" \"$2\"; cx=$(($1 + $3 - 1)); cy=$(($2 + $4 - 1));\n"
         "  tx=$((cx + $5)); ty=$((cy + $6)); [ $tx -ge 0 ] || tx=0; [ $ty -ge 0 ] || ty=0;\n"
         "  xdotool mousemove $cx $cy mousedown 1 sleep 0.3 mousemove $tx $ty sleep 0.3 "
         "mousemove $((tx + 1)) $((ty + 1)) sleep 0.3 mouseup 1; sleep 1; }\n"
         "geo >\"$2/before.txt\"\n"
         "drag 300 100; geo >\"$2/grown.txt\"; wc -l <\"$3\" >\"$2/grown-rects.txt\" 2>/dev/null\n"
         "drag -2000 -2000; geo >\"$2/least.txt\"\n"
         "touch \"$2/dragged\"\n"
         "wait $v\n"
         "kill $h; wait $h\n";
  }
  std::thread x([&] {
    vantra::testing::run(vantra::testing::xvfb_run("1280x720x24") + "sh " + shell_quote(script.string()) + " " +
                         shell_quote(VIEWER_PROGRAM) + " " + shell_quote(out.string()) + " " +
                         shell_quote(rects.string()));
  });
  for (int i = 0; i < 6000 && !fs::exists(out / "dragged"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (HWND viewer = FindWindow(kViewerMainWindow.class_name, kViewerMainWindow.caption))
    PostMessage(viewer, WM_REMOTE_COMMAND, 0, 5171);
  x.join();
  unsetenv("VANTRA_FAKE_ENGINE_RECTS");
  ASSERT_TRUE(fs::exists(out / "dragged")) << Slurp(out / "viewer.log");

  const auto place = [&](const char* name) {
    std::istringstream in(Slurp(out / name));
    std::array<int, 4> g{-1, -1, -1, -1};
    in >> g[0] >> g[1] >> g[2] >> g[3];
    return g;
  };
  const auto before = place("before.txt"), grown = place("grown.txt"), least = place("least.txt");
  // Grown from its corner, the top-left staying put, the picture inside at 16:9.
  EXPECT_GT(grown[2], before[2]);
  EXPECT_EQ(grown[0], before[0]);
  EXPECT_EQ(grown[1], before[1]);
  std::vector<std::array<int, 4>> sent;
  {
    std::istringstream in(Slurp(rects));
    for (std::array<int, 4> r; in >> r[0] >> r[1] >> r[2] >> r[3];) sent.push_back(r);
  }
  const size_t sentByGrow = size_t(std::atoi(Slurp(out / "grown-rects.txt").c_str()));
  ASSERT_GE(sentByGrow, 1u);
  ASSERT_LE(sentByGrow, sent.size());
  const auto& r = sent[sentByGrow - 1];
  const int w = r[2] - r[0], h = r[3] - r[1];
  EXPECT_EQ(w, (h / 9) * 16) << w << " x " << h;
  // The rectangle is the picture inside the grown window's frame (a few pixels each side).
  EXPECT_GT(grown[2] - w, 0);
  EXPECT_LE(grown[2] - w, 8);
  EXPECT_GT(grown[3] - h, 0);
  EXPECT_LE(grown[3] - h, 8);
  // Dragged far past its top-left: the least window.
  EXPECT_EQ(least[2], 180);
  EXPECT_EQ(least[3], 90);
}

}  // namespace
