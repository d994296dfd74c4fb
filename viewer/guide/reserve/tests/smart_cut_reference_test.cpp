// The cutter binding with the real cutter library: marks on a broadcast capture cut into files
// named after the marks, each equal to the 188-aligned bytes of its range, read by ffprobe.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "convert_testing.h"
#include "reserve/smart_cut.h"
#include "win/debug.h"

namespace vt = vantra::testing;
namespace fs = std::filesystem;
using namespace vantra::reserve;

TEST(SmartCutReference, RealCutterCutsMarksIntoNamedFiles) {
  vt::TempHome home;
  vt::TempDir dir;
  ASSERT_TRUE(convert_testing::RegisterPlugins());
  win::set_message_box_handler(nullptr);
  const std::string capture = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  const auto all = vt::read_file(capture);
  const int64_t size = static_cast<int64_t>(all.size());

  TSmartCut cut(REAL_CUTTER_DIR);
  ASSERT_EQ(cut.Activate(), 0);
  EXPECT_EQ(cut.loaded_path().filename(), "OskaCut.so");
  cut.SetInputFile(capture);
  cut.SetOutputFile((dir / "___First.tp").string());
  // The middle third, and a mark running past the stream's end (cut at its last byte).
  const std::vector<CutMark> marks = {{size / 3, 2 * size / 3, true, "First.tp"},
                                      {size - 188 * 50, size + 5000, true, "Tail.tp"}};
  ASSERT_EQ(cut.StartCut(marks, size), 0);
  const auto t0 = std::chrono::steady_clock::now();
  while (cut.busy() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The poll timer, ten times a second, on the time that really passed.
    cut.Poll(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 86400);
  }
  ASSERT_FALSE(cut.busy());
  ASSERT_TRUE(cut.error().empty()) << cut.error();
  ASSERT_EQ(cut.outputs(), (std::vector<fs::path>{dir / "First.tp", dir / "Tail.tp"}));
  const std::pair<int64_t, int64_t> ranges[] = {{size / 3, 2 * size / 3}, {size - 188 * 50, size - 1}};
  for (size_t i = 0; i < 2; ++i) {
    const int64_t from = ranges[i].first - ranges[i].first % 188, to = (ranges[i].second + 1) - (ranges[i].second + 1) % 188;
    const std::vector<uint8_t> want(all.begin() + from, all.begin() + std::min(to, size));
    const auto got = vt::read_file(cut.outputs()[i]);
    EXPECT_TRUE(got == want) << cut.outputs()[i] << " " << got.size() << " bytes, " << want.size() << " wanted";
  }
  if (vt::have_program("ffprobe")) {
    EXPECT_EQ(convert_testing::ProbeFirst("-select_streams v:0 -show_entries stream=codec_name -of csv=p=0",
                                          (dir / "First.tp").string()),
              "mpeg2video");
  }
}
