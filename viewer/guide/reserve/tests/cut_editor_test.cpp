// The cut editor over a fake time-shift bar: rows and totals, safe names, the time editor.
#include <gtest/gtest.h>

#include <fstream>

#include "reserve/cut_editor.h"
#include "vantra/testing.h"

using namespace vantra::reserve;
namespace fs = std::filesystem;

namespace {
struct Mark {
  std::string name;
  int32_t in, out;
  int64_t pin, pout;
  int state;
  int32_t xin = 0, xout = 0;
};
struct FakeBar : IMarkBar {
  std::vector<Mark> marks;
  std::string stream;
  int GetMarkCount() override { return static_cast<int>(marks.size()); }
  std::string GetMarkName(int i) override { return marks[i].name; }
  void SetMarkName(int i, const std::string& n) override { marks[i].name = n; }
  void GetMarkSeconds(int i, int32_t* a, int32_t* b) override { *a = marks[i].in, *b = marks[i].out; }
  void SetMarkSeconds(int i, int32_t a, int32_t b) override { marks[i].in = a, marks[i].out = b; }
  void GetMarkPositions(int i, int64_t* a, int64_t* b) override { *a = marks[i].pin, *b = marks[i].pout; }
  void SetMarkPositions(int i, int64_t a, int64_t b) override { marks[i].pin = a, marks[i].pout = b; }
  void GetMarkPixels(int i, int32_t* a, int32_t* b) override { *a = marks[i].xin, *b = marks[i].xout; }
  void SetMarkPixels(int i, int32_t a, int32_t b) override { marks[i].xin = a, marks[i].xout = b; }
  int GetMarkState(int i) override { return marks[i].state; }
  int StreamLength() override { return 3600; }
  int PositionToX(int s) override { return s / 10; }
  int64_t TimeToBytes(int s) override { return int64_t{s} * 1000; }
  std::string CurrentStreamFile() override { return stream; }
};
}  // namespace

TEST(CutEditor, RowsNamesAndTimeSteps) {
  vantra::testing::TempDir dir;
  FakeBar bar;
  CutEditor ed(bar);
  ed.output_folder = dir.path();
  bar.stream = (dir / "Show.TP").string();  // the file being watched, another letter case
  std::ofstream(dir / "Taken.tp") << "x";
  bar.marks = {{"Show.tp", 60, 3661, 0, 3 << 20, 3},
               {"Taken", 10, 20, 0, 10, 3},
               {"../../etc/x", 5, 0, 0, 0, 1},
               {"", 100, 50, 0, 10, 3}};
  ed.RefreshList();
  ASSERT_EQ(ed.rows().size(), 4u);
  EXPECT_EQ(ed.rows()[0].name, "Show~");
  EXPECT_EQ(ed.rows()[0].length, "01:00:01 (3MB)");
  EXPECT_EQ(ed.rows()[1].name, "Taken~");
  EXPECT_EQ(ed.rows()[2].name, "x");  // the folder part of a name is dropped
  EXPECT_EQ(ed.rows()[2].length, "00:00:00 (0MB)");  // not complete: no length
  EXPECT_EQ(ed.rows()[3].length, "00:00:00 (0MB)");  // out before in
  EXPECT_EQ(ed.total(), "01:00:11 (3MB)");
  for (auto& m : ed.BuildCutMarks()) EXPECT_EQ(fs::path(m.name).parent_path(), dir.path());

  // Name edits: empty, the watched stream and an existing file keep the old name.
  for (const char* bad : {"  ", "show", "Taken.tp"}) EXPECT_FALSE(ed.EndNameEdit(1, bad)) << bad;
  EXPECT_EQ(bar.marks[1].name, "Taken~");
  EXPECT_TRUE(ed.EndNameEdit(1, "  Goal  "));
  EXPECT_EQ(bar.marks[1].name, "Goal");

  // The out time's up step stops one step before the stream's end; down keeps out after in.
  bar.marks[0] = {"A", 60, 3500, 60000, 3500000, 3};
  EXPECT_TRUE(ed.Step(0, true, 60, true));
  EXPECT_EQ(bar.marks[0].out, 3560);
  EXPECT_EQ(bar.marks[0].pout, 3560000);
  EXPECT_EQ(bar.marks[0].xout, 356);
  EXPECT_FALSE(ed.Step(0, true, 60, true));  // 3620 would pass 3600
  EXPECT_TRUE(ed.Step(0, true, 1, true));
  EXPECT_EQ(bar.marks[0].out, 3561);
  EXPECT_FALSE(ed.Step(0, false, 3600, true));
  EXPECT_FALSE(ed.Step(0, false, 60, false));  // in 60: 60 is not below it
  EXPECT_TRUE(ed.Step(0, false, 1, false));
  EXPECT_EQ(bar.marks[0].in, 59);
  EXPECT_EQ(bar.marks[0].pin, 59000);

  const auto marks = ed.BuildCutMarks();
  EXPECT_EQ(ed.JobOutputName(marks), dir.path() / "___A.tp");
  // More than 256 marks on the bar: only 256 are listed and sent.
  bar.marks.assign(300, {"M", 1, 2, 0, 10, 3});
  EXPECT_EQ(ed.BuildCutMarks().size(), kMaxCutMarks);
}
