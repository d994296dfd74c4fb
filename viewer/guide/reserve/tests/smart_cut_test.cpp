// The cutter binding against a stand-in library that logs every command and writes the job
// it is sent, and against the real cutter when it is built.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "reserve/smart_cut.h"
#include "vantra/testing.h"

using namespace vantra::reserve;
namespace fs = std::filesystem;

namespace {
// A file that cannot be opened reads as an empty string, so a missing log or job shows up as a
// failed comparison or search and not as an exception.
std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
struct Env {
  vantra::testing::TempDir dir;
  Env(const char* script) {
    setenv("FAKE_CUTTER_LOG", (dir / "log").c_str(), 1);
    setenv("FAKE_CUTTER_JOB", (dir / "job").c_str(), 1);
    setenv("FAKE_CUTTER_SCRIPT", script, 1);
  }
};
}  // namespace

TEST(SmartCut, MissingLibraryAndFallbackName) {
  vantra::testing::TempDir empty;
  TSmartCut none(empty.path());
  EXPECT_THROW(none.Activate(), DllLoadError);
  // The folder holds only the fallback name: that one is bound, by its absolute path.
  Env env("1:100:1");
  TSmartCut cut(FAKE_CUTTER_DIR);
  EXPECT_EQ(cut.Activate(), 0);
  EXPECT_EQ(cut.loaded_path(), fs::path(FAKE_CUTTER_DIR) / "LumacastCutter.so");
}

TEST(SmartCut, OneFileJobSegmentsAndNamedOutputs) {
  // Each comma-separated answer holds a segment, a percentage and the reply to the question
  // whether the job is done. Four answers end the job within the four polls below.
  Env env("1:50:0,2:95:0,3:96:0,4:100:1");
  const fs::path d = env.dir.path();
  TSmartCut cut(FAKE_CUTTER_DIR);
  ASSERT_EQ(cut.Activate(), 0);
  std::vector<int> events;
  cut.OnEvent = [&](int k) { events.push_back(k); };
  cut.SetInputFile("/rec/show.tp");
  // The folder has a dot of its own, while the extension that mark "C" receives has to come from
  // the file name.
  cut.SetOutputFile((d / "out.dir" / "___A.tp").string());
  fs::create_directories(d / "out.dir");
  std::ofstream(d / "out.dir" / "D.tp") << "existing";  // a file with a mark's name stays
  // Five marks give four segments: the incomplete "skip.tp" is dropped, "../B.tp" loses its folder
  // part, and 99999 is cut to 49999 in a stream of 50000 bytes.
  std::vector<CutMark> marks = {{0, 1000, true, "A.tp"},      {500, 600, false, "skip.tp"},
                                {2000, 3000, true, "../B.tp"}, {4000, 99999, true, "C"},
                                {5000, 6000, true, "D.tp"}};
  ASSERT_EQ(cut.StartCut(marks, 50000), 0);
  EXPECT_TRUE(cut.busy());

  // The block the cutter got, field by field at its fixed offsets.
  const std::string job = ReadAll(d / "job");
  ASSERT_EQ(job.size(), sizeof(CutJob));
  // The fields are copied out with memcpy because the job is a plain character buffer, which gives
  // no guarantee of alignment for wider integers.
  auto u32 = [&](size_t off) { uint32_t v; std::memcpy(&v, job.data() + off, 4); return v; };
  auto i64 = [&](size_t off) { int64_t v; std::memcpy(&v, job.data() + off, 8); return v; };
  EXPECT_EQ(u32(0), 1u);
  EXPECT_STREQ(job.data() + 4, "/rec/show.tp");
  EXPECT_EQ(u32(65544), 4u);
  const int64_t want[4][2] = {{0, 1000}, {2000, 3000}, {4000, 49999}, {5000, 6000}};
  for (int i = 0; i < 4; ++i) {
    // A segment record takes 24 bytes, with its start at 0 and its end at 8, so segment 2 starts
    // at 65552 + 48 = 65600. The output name at 71696 follows 256 such records: 65552 + 256 * 24.
    EXPECT_EQ(i64(65552 + 24 * i), want[i][0]);
    EXPECT_EQ(i64(65560 + 24 * i), want[i][1]);  // out beyond the stream: its last byte
  }
  EXPECT_EQ(std::string(job.data() + 71696), (d / "out.dir" / "___A.tp").string());
  EXPECT_NE(ReadAll(d / "log").find("start 1 1 4"), std::string::npos);

  // Poll takes its time in days, so s / 86400.0 is second s. The limit on s makes a job that never
  // ends fail the test instead of hanging it.
  for (int s = 1; s <= 4 && cut.busy(); ++s) cut.Poll(s / 86400.0);
  EXPECT_FALSE(cut.busy());
  EXPECT_EQ(events.back(), TSmartCut::kFinished);
  // 95 never asks whether the job is done; 96 and 100 do.
  const std::string log = ReadAll(d / "log");
  size_t asks = 0;
  for (size_t p = log.find("done?"); p != std::string::npos; p = log.find("done?", p + 1)) ++asks;
  EXPECT_EQ(asks, 2u);
  std::vector<fs::path> expect = {d / "out.dir" / "A.tp", d / "out.dir" / "B.tp", d / "out.dir" / "C.tp",
                                  d / "out.dir" / "D (1).tp"};
  EXPECT_EQ(cut.outputs(), expect);
  for (auto& p : expect) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(ReadAll(d / "out.dir" / "D.tp"), "existing");
  // B.tp is the third mark but the second segment sent, number 1 counted from zero, so this
  // catches names paired with the wrong segments after a mark is dropped.
  EXPECT_EQ(ReadAll(d / "out.dir" / "B.tp"), "segment 1");
}

TEST(SmartCut, BadAnswersAndSilenceEndTheJob) {
  // In order: a percentage above 100, segment 9 in a job of two, a negative percentage, and a
  // valid 10 percent that never reaches the end.
  const char* scripts[] = {"1:150:0", "9:10:0", "1:-3:0", "1:10:0"};
  for (const char* script : scripts) {
    Env env(script);
    TSmartCut cut(FAKE_CUTTER_DIR);
    ASSERT_EQ(cut.Activate(), 0);
    int errors = 0;
    cut.OnError = [&](int) { ++errors; };
    cut.SetInputFile("/rec/show.tp");
    cut.SetOutputFile((env.dir / "cut.tp").string());
    ASSERT_EQ(cut.StartCut({{0, 10, true, "x"}, {10, 20, true, "y"}}, 100), 0);
    // Time passes only through the argument, so up to 100 seconds of silence are played without
    // waiting.
    for (int s = 1; s <= 100 && cut.busy(); ++s) cut.Poll(s / 86400.0);
    EXPECT_FALSE(cut.busy()) << script;
    // Exactly one error is expected, so a job that reports again on a later poll fails too.
    EXPECT_EQ(errors, 1) << script;
    EXPECT_FALSE(cut.error().empty());
  }
}

TEST(SmartCut, RefusedJobsSendNothing) {
  Env env("1:100:1");
  TSmartCut cut(FAKE_CUTTER_DIR);
  ASSERT_EQ(cut.Activate(), 0);
  cut.SetInputFile("/rec/show.tp");
  cut.SetOutputFile((env.dir / "cut.tp").string());
  EXPECT_NE(cut.StartCut({{0, 10, false, "x"}}, 100), 0);                 // nothing complete
  // One mark more than the 256 records the job block has room for.
  EXPECT_NE(cut.StartCut(std::vector<CutMark>(257, {0, 10, true, "x"}), 100), 0);
  EXPECT_NE(cut.StartCut({{50, 10, true, "x"}}, 100), 0);                 // in after out
  cut.SetInputFile(std::string(300, 'a'));
  EXPECT_NE(cut.StartCut({{0, 10, true, "x"}}, 100), 0);                  // name too long
  // The valid input name is put back so that the next refusal can only come from the output name,
  // which has no extension.
  cut.SetInputFile("/rec/show.tp");
  cut.SetOutputFile((env.dir / "nodot").string());
  EXPECT_NE(cut.StartCut({{0, 10, true, "x"}}, 100), 0);
  EXPECT_EQ(ReadAll(env.dir / "log").find("start"), std::string::npos);
}
