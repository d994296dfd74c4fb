// The guide window's list pages: filing rows from a test database, their texts, sorting, and
// the search scope by page.
#include <gtest/gtest.h>

#include "guide/list_page.h"
#include "schedule/codes.h"
#include "vantra/testing.h"

using namespace vantra::guide;
namespace sch = vantra::schedule;

namespace {

// Builds a guide item from the four fields the tests vary, leaving the others at their defaults.
// Such items go either straight into a TGuideList, whose rows are then checked, or through
// GuideQueries into a test database that the page searches read back. The code string carries
// channel and time: in the "News" code, 0011 is channel 11, followed by 20260314, the start 200000
// and the length 010000, one hour.
sch::TGuideItem Item(const std::string& code, const std::string& title, int32_t attr, const std::string& genre) {
  sch::TGuideItem g;
  g.code = code;
  g.title = title;
  g.attribute = attr;
  g.genre = genre;
  return g;
}

// Keeps the current row order, so one comparison checks a whole sort.
std::vector<std::string> Titles(const TGuideList& l) {
  std::vector<std::string> t;
  for (const auto& r : l.rows()) t.push_back(r.item.title);
  return t;
}

}  // namespace

TEST(ListPage, RowsTextsAndSorting) {
  const TDateTime now = sch::EncodeDateTime({2026, 3, 14, 21, 0, 0});
  TGuideList l;
  EXPECT_TRUE(l.AddGuideRow(1, Item("G0820011000020260314200000010000", "News", 3, "Show Talk"), now, 3));
  EXPECT_TRUE(l.AddGuideRow(2, Item("G0820009000020260314235930000020", "Brief", 0, "Hobby Cooking"), now, 3));
  EXPECT_TRUE(l.AddGuideRow(3, Item("G0820012000020260315200000010000", "Drama", 5, "Drama"), now, 3));
  // A code that cannot be read makes AddGuideRow return false and file nothing, which is why three
  // rows remain after four calls.
  EXPECT_FALSE(l.AddGuideRow(4, Item("bad", "Dropped", 0, ""), now, 3));
  ASSERT_EQ(l.rows().size(), 3u);
  EXPECT_EQ(l.rows()[0].reserved, 1);
  EXPECT_EQ(l.rows()[1].reserved, 0);
  EXPECT_EQ(l.rows()[2].reserved, 2);
  EXPECT_EQ(l.rows()[0].item.genre, "Show/Talk");
  EXPECT_EQ(l.rows()[1].item.genre, "Hobby/Cooking");
  // "Brief" starts at 23:59:30 and lasts 20 seconds. Its start is shown as 23:59 with the seconds
  // dropped, while its end, 23:59:50, appears as 00:00.
  const auto t = l.RowTexts(1, true, {});
  EXPECT_EQ(t, (std::vector<std::string>{"Brief", "Hobby/Cooking", "9", " (03/ 14/ Sat)", "23:59~00:00"}));
  EXPECT_EQ(CenteredCaption("Program", 448), std::string(32, ' ') + "Program");
  // A column too narrow for padding gets the caption unchanged.
  EXPECT_EQ(CenteredCaption("CH", 12), "CH");

  EXPECT_TRUE(l.SortByColumn(0, 0));
  EXPECT_EQ(Titles(l), (std::vector<std::string>{"Brief", "Drama", "News"}));
  EXPECT_TRUE(l.SortByColumn(0, 0));  // twice: reversed
  EXPECT_EQ(Titles(l), (std::vector<std::string>{"News", "Drama", "Brief"}));
  EXPECT_FALSE(l.SortByColumn(1, 1));  // the genre page keeps its order by genre column
  EXPECT_FALSE(l.SortByColumn(2, 5));
  // The entries name only the part before the slash, so Hobby places the row filed as
  // "Hobby/Cooking".
  l.SetGenreOrder({"Drama", "Hobby", "Show"});
  EXPECT_TRUE(l.SortByColumn(1, 3));
  EXPECT_EQ(Titles(l), (std::vector<std::string>{"Drama", "Brief", "News"}));
  // The same column number means something else on this page: the rows come out by channel, 9, 11,
  // 12, and not by title.
  EXPECT_TRUE(l.SortByColumn(2, 0));
  EXPECT_EQ(Titles(l), (std::vector<std::string>{"Brief", "News", "Drama"}));
}

// Each row pairs a page kind and its state with the expected controls. An offset of 32 leaves 32 +
// 624 = 656 below the width of 1000, so scrolling right stays enabled. Shown and enabled are
// separate answers: kind 1 hides both scroll buttons and still reports them enabled.
TEST(ListPage, PageControlsByKind) {
  struct Case {
    int kind;
    PageState state;
    int column;
    bool left, right, left_on, right_on, lists, genres, files, del;
  } cases[] = {
      {0, {false, 7, 32, 1000}, 0, true, true, false, true, true, false, false, false},
      {0, {false, 7, 400, 1000}, 0, true, true, true, false, true, false, false, false},  // 400 + 624 >= 1000
      {0, {true, 0, 32, 1000}, 0, true, true, false, false, true, false, false, false},   // no stations
      {0, {true, 3, 32, 0}, 0, true, true, true, true, true, false, false, false},
      {1, {false, 7, 200, 1000}, 0, false, false, true, true, true, true, false, false},
      {3, {}, 0, false, false, false, false, true, false, false, false},
      {4, {}, 0, false, false, false, false, false, false, false, false},
      {5, {}, 1, false, false, false, false, false, false, true, true},
      {6, {}, 2, false, false, false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    const PageControls p = SetPageControls(c.kind, c.state);
    EXPECT_EQ(p.list_buttons_column, c.column) << c.kind;
    EXPECT_EQ(p.scroll_left, c.left) << c.kind;
    EXPECT_EQ(p.scroll_right, c.right) << c.kind;
    // The offset is printed too, because several cases share kind 0.
    EXPECT_EQ(p.scroll_left_enabled, c.left_on) << c.kind << " offset " << c.state.table_offset;
    EXPECT_EQ(p.scroll_right_enabled, c.right_on) << c.kind << " offset " << c.state.table_offset;
    EXPECT_EQ(p.lists, c.lists) << c.kind;
    // Has no column of its own in the table, as it must equal the lists flag.
    EXPECT_EQ(p.education_and_manual, c.lists) << c.kind;
    EXPECT_EQ(p.genre_buttons, c.genres) << c.kind;
    EXPECT_EQ(p.file_buttons, c.files) << c.kind;
    EXPECT_EQ(p.delete_button, c.del) << c.kind;
    // The layout is the page kind where the delete button is shown, so 5 for kind 5, and -1
    // elsewhere.
    EXPECT_EQ(p.delete_layout, c.del ? c.kind : -1) << c.kind;
  }
}

TEST(ListPage, SearchScopeByPage) {
  vantra::testing::TempHome home;
  sch::ScheduleDb db;
  sch::GuideQueries q(db, "G082");
  // All three titles contain the searched "50%", so only the scope of the page can tell them
  // apart. This one runs from 20:00 to 21:00 and ends exactly at the now used below, which already
  // counts as past.
  q.InsertProgram(Item("G0820011000020260314200000010000", "Past mark 50%", 3, "News"));
  q.InsertProgram(Item("G0820011000020260315200000010000", "Future mark 50%", 3, "News"));
  q.InsertProgram(Item("G0820012000020260315210000010000", "Plain 50%", 0, "News"));
  const TDateTime now = sch::EncodeDateTime({2026, 3, 14, 21, 0, 0});
  auto titles = [&](const sch::GuideQuery& g) {
    std::vector<std::string> t;
    for (const auto& r : q.Open(g)) t.push_back(r.title);
    return t;
  };
  EXPECT_EQ(titles(MakePageSearch(q, 5, 0, "50%", 0, now, 0)), (std::vector<std::string>{"Past mark 50%"}));
  EXPECT_EQ(titles(MakePageSearch(q, 6, 0, "50%", 0, now, 0)), (std::vector<std::string>{"Future mark 50%"}));
  // The last argument limits the search to channel 12, which only "Plain 50%" is on.
  EXPECT_EQ(titles(MakePageSearch(q, 0, 0, "50%", 0, now, 12)), (std::vector<std::string>{"Plain 50%"}));
  EXPECT_EQ(titles(MakePageSearch(q, 4, 1, "50%", 0, now, 0)), (std::vector<std::string>{"Past mark 50%"}));
  // A scope the page does not have, or an empty search text, yields empty SQL instead of a query
  // matching everything.
  EXPECT_TRUE(MakePageSearch(q, 4, 2, "50%", 0, now, 0).sql.empty());
  EXPECT_TRUE(MakePageSearch(q, 0, 0, "", 0, now, 0).sql.empty());
}
