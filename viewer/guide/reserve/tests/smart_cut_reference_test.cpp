// The cutter binding with the real cutter library: marks on a broadcast capture and on a
// stream ffmpeg makes cut into files named after the marks, each equal to the 188-aligned
// bytes of its range, read by ffprobe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "convert_testing.h"
#include "reserve/smart_cut.h"
#include "win/debug.h"

namespace vt = vantra::testing;
namespace fs = std::filesystem;
using namespace vantra::reserve;

namespace {

// Runs the cut of `marks` from `input` into `folder` on the poll timer's pace; the outputs.
std::vector<fs::path> Cut(const std::string& input, const fs::path& folder, const std::vector<CutMark>& marks,
                          int64_t size, std::string* error) {
  TSmartCut cut(REAL_CUTTER_DIR);
  if (cut.Activate() != 0) return {};
  cut.SetInputFile(input);
  cut.SetOutputFile((folder / "___cut.tp").string());
  if (cut.StartCut(marks, size) != 0) return {};
  const auto t0 = std::chrono::steady_clock::now();
  while (cut.busy() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cut.Poll(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 86400);
  }
  *error = cut.busy() ? "still busy" : cut.error();
  return cut.outputs();
}

// Continuity errors ffmpeg's demuxer reports while reading every packet of a file.
int ContinuityErrors(const fs::path& file) {
  std::string out;
  vt::run("ffprobe -v debug -show_packets " + vt::shell_quote(file.string()) +
              " 2>&1 >/dev/null | grep -c 'Continuity check failed'",
          &out);
  return std::atoi(out.c_str());
}

}  // namespace

// A constant-rate stream ffmpeg makes (ten seconds of MPEG-2 video and MP2 sound): each mark's
// output holds the bytes of its range, ffprobe reads video and audio packets from it with no
// continuity error, and its duration is the range's share of the stream within a second.
TEST(SmartCutReference, MarksOfAStreamMadeByFfmpeg) {
  if (!vt::have_program("ffmpeg") || !vt::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg not installed";
  vt::TempHome home;
  vt::TempDir dir;
  ASSERT_TRUE(convert_testing::RegisterPlugins());
  win::set_message_box_handler(nullptr);
  const fs::path source = dir / "lavfi.ts";
  ASSERT_EQ(vt::run("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000"
                    " -t 10 -c:v mpeg2video -b:v 1M -minrate 1M -maxrate 1M -bufsize 500k -c:a mp2 -b:a 128k"
                    " -muxrate 1600k -f mpegts " + vt::shell_quote(source.string())),
            0);
  const auto all = vt::read_file(source);
  const int64_t size = static_cast<int64_t>(all.size());
  ASSERT_GT(size, 188 * 1000);
  double total = 0;
  ASSERT_EQ(std::sscanf(convert_testing::ProbeFirst("-show_entries format=duration -of csv=p=0", source.string()).c_str(),
                        "%lf", &total),
            1);
  // A file with a stretch of packets left out shows the continuity check works.
  {
    std::vector<uint8_t> gap(all.begin(), all.begin() + 188 * 2000);
    gap.insert(gap.end(), all.begin() + 188 * 2100, all.begin() + 188 * 4000);
    vt::write_file(dir / "gap.ts", gap);
    EXPECT_GT(ContinuityErrors(dir / "gap.ts"), 0);
  }

  const std::vector<CutMark> marks = {{size / 5, size / 2, true, "Part one.tp"},
                                      {6 * size / 10, 9 * size / 10, true, "Part two.tp"}};
  std::string error;
  const auto outputs = Cut(source.string(), dir.path(), marks, size, &error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(outputs, (std::vector<fs::path>{dir / "Part one.tp", dir / "Part two.tp"}));
  for (size_t i = 0; i < marks.size(); ++i) {
    const int64_t from = marks[i].in - marks[i].in % 188, to = (marks[i].out + 1) - (marks[i].out + 1) % 188;
    const std::vector<uint8_t> want(all.begin() + from, all.begin() + to);
    EXPECT_TRUE(vt::read_file(outputs[i]) == want) << outputs[i];
    for (const char* kind : {"v:0", "a:0"}) {
      const std::string packets = convert_testing::ProbeFirst(
          std::string("-count_packets -select_streams ") + kind + " -show_entries stream=nb_read_packets -of csv=p=0",
          outputs[i].string());
      EXPECT_GT(std::atoi(packets.c_str()), 10) << outputs[i] << " " << kind;
    }
    EXPECT_EQ(ContinuityErrors(outputs[i]), 0) << outputs[i];
    double duration = 0;
    ASSERT_EQ(std::sscanf(convert_testing::ProbeFirst("-show_entries format=duration -of csv=p=0", outputs[i].string()).c_str(),
                          "%lf", &duration),
              1);
    EXPECT_NEAR(duration, total * static_cast<double>(to - from) / static_cast<double>(size), 1.0) << outputs[i];
  }
}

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
