// The guide's windows offscreen over a virtual clock: the now/next strip's window carries its
// class and caption, draws the strip's texts, follows keys, hides after ten quiet seconds of
// the platform clock, and a screenshot of it is written.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QFontMetricsF>
#include <QTextCursor>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <cstring>
#include <filesystem>
#include <memory>

#include "fake_main_window.h"
#include "forms/advanced_epg_form.h"
#include "forms/epg_form.h"
#include "forms/new_epg_form.h"
#include "gui_fixture.h"
#include "forms/guide_skin.h"
#include "forms/record_options_dialog.h"
#include "forms/viewer_guide.h"
#include "schedule/codes.h"
#include "win/module.h"
#include "win/seams.h"

using namespace vantra::guide;
namespace sch = vantra::schedule;

namespace {

class GuideForms : public gui::test::GuiTest {
 protected:
  GuideForms() {
    main_.SetUpEvening();
  }
  vantra::guide::testing::FakeMainWindow main_;
  sch::ScheduleDb db_;
  sch::GuideQueries q_{db_, "G082"};
  sch::ReservationStore store_{db_, main_, "G082"};
  web::TGuideImport import_{db_, q_, "G082"};
  TStreamReserver reserver_{store_, q_, import_, main_};
  TNowNextStrip strip_{main_, reserver_};
};

}  // namespace

TEST_F(GuideForms, NowNextStripWindow) {
  TAdvancedEpgForm form(strip_, nullptr);
  EXPECT_EQ(form.ClassName(), "TAdvancedEpgForm");
  EXPECT_EQ(form.Caption(), "AdvancedEpg");
  EXPECT_EQ(::FindWindow("TAdvancedEpgForm", "AdvancedEpg"), form.Handle());
  form.ShowStrip(LayoutNowNext(0, 0, 0, 0, 800, 600));
  ASSERT_TRUE(SpinUntil([&] { return form.isVisible(); }));
  EXPECT_EQ(form.height(), 120);
  EXPECT_TRUE(form.PresentLabel->text().startsWith("Now : Evening News\r\n"));
  EXPECT_TRUE(form.FollowLabel->text().startsWith("Next : Late Film\r\n"));
  EXPECT_EQ(form.Button(TNowNextStrip::kNowInfo)->CurrentFrame(), 1);
  const auto shot = home_.path() / "now-next.png";
  ASSERT_TRUE(gui::save_screenshot(QString::fromStdString(shot.string()), &form));
  EXPECT_GT(std::filesystem::file_size(shot), 0u);

  form.HandleKey(40);
  form.HandleKey(40);
  form.HandleKey(13);  // the next programme's details
  EXPECT_TRUE(form.FollowDetailLabel->isVisibleTo(&form));
  EXPECT_FALSE(form.PresentLabel->isVisibleTo(&form));
  // Ten quiet seconds of the platform clock hide it.
  for (int i = 0; i < 9; ++i) {
    clock_.advance_ms(1000);
    ASSERT_TRUE(SpinUntil([&] { return strip_.quiet_ticks() == i + 1; })) << i;
  }
  EXPECT_TRUE(form.isVisible());
  clock_.advance_ms(1000);
  EXPECT_TRUE(SpinUntil([&] { return !form.isVisible(); }));
}

TEST_F(GuideForms, GridGuideWindow) {
  TEpgManager manager;
  auto vcb = std::make_unique<vantra::psi::VirtualChannelBlock>();
  std::memset(vcb.get(), 0, sizeof *vcb);
  for (int c = 0; c < 2; ++c) {
    auto& e = vcb->entries[vcb->count++];
    std::snprintf(e.name, sizeof e.name, "KX%d", c);
    e.major = 7;
    e.program_number = static_cast<uint16_t>(c + 1);
  }
  manager.UpdateEpgCh(5007, 7, *vcb);
  for (int c = 0; c < 2; ++c) {
    auto eb = std::make_unique<vantra::psi::EventBlock>();
    std::memset(eb.get(), 0, sizeof *eb);
    eb->num_events = 2;
    eb->events[0].event_id = 1;
    eb->events[0].start = {2026, 3, 0, 14, 19, 30, 0, 0};
    eb->events[0].length_seconds = 7200;
    std::strcpy(eb->events[0].title, c == 0 ? "Evening programme with a long title" : "Match");
    eb->events[1].event_id = 2;
    eb->events[1].start = {2026, 3, 0, 14, 21, 30, 0, 0};
    eb->events[1].length_seconds = 3600;
    std::strcpy(eb->events[1].title, "Late");
    manager.UpdateEpgItem(*eb, 5007, c + 1);
  }
  main_.tuned_key = 5007;
  sch::RecordedStore recorded(db_);
  TGridGuide grid(manager, main_, store_, recorded);
  TNewEpgForm form(grid, nullptr);
  EXPECT_EQ(::FindWindow("TNewEpgForm", "NewEpgForm"), form.Handle());
  main_.calls.clear();
  form.ShowGrid();
  ASSERT_TRUE(SpinUntil([&] { return form.isVisible(); }));
  // The live picture moves into the preview, the controller hides while the grid shows.
  EXPECT_EQ(main_.calls, (std::vector<std::string>{"controller hidden", "preview 38,52 320x180"}));
  EXPECT_EQ(main_.preview_parent, form.Handle());
  ASSERT_EQ(form.CellLabels().size(), grid.cells().size());
  EXPECT_EQ(form.CellLabels()[0]->text().toStdString(), CellText("Evening programme with a long title", 450));
  EXPECT_EQ(form.CellLabels()[0]->width(), 450);
  // Moving over a cell shows its tooltip memo under it; leaving removes it.
  {
    QMouseEvent move(QEvent::MouseMove, QPointF(20, 10), QPointF(20, 10), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(form.CellLabels()[0], &move);
    ASSERT_NE(form.MemoTitle(), nullptr);
    EXPECT_EQ(form.MemoTitle()->objectName(), "MemoTitle");
    EXPECT_TRUE(form.MemoTitle()->toPlainText().startsWith("TITLE :  Evening programme"));
    EXPECT_EQ(form.MemoTitle()->y(), form.CellLabels()[0]->y() + kRowHeight);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(form.CellLabels()[0], &leave);
    EXPECT_EQ(form.MemoTitle(), nullptr);
  }
  EXPECT_EQ(form.TitleLabel->text().toStdString(), WindowedTitleLabel("Evening programme with a long title"));
  const auto shot = home_.path() / "grid.png";
  ASSERT_TRUE(gui::save_screenshot(QString::fromStdString(shot.string()), &form));
  form.HandleKey(39);
  EXPECT_EQ(form.TitleLabel->text(), "TITLE : Late\r\n");
  form.HandleKey(13);  // Late has not begun: the reserve button takes the focus
  EXPECT_EQ(grid.focused_button(), TGridGuide::kReserveButton);
  EXPECT_EQ(form.ReserveButton->CurrentFrame(), 2);
  form.HandleKey(39);  // record is disabled (not on now): the view button
  EXPECT_EQ(grid.focused_button(), TGridGuide::kViewButton);
  form.HandleKey(37);
  form.HandleKey(13);  // pressed: reserved
  EXPECT_EQ(store_.list().size(), 1u);
  main_.calls.clear();
  form.HandleKey(27);
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(main_.calls, (std::vector<std::string>{"preview back", "controller shown", "channel list"}));
  // A change of input source clears the grid until it is built again.
  form.ClearGuide();
  EXPECT_TRUE(form.CellLabels().empty());
  EXPECT_TRUE(grid.cells().empty());
  EXPECT_TRUE(form.TitleLabel->text().isEmpty());
  form.ShowGrid();
  EXPECT_EQ(form.CellLabels().size(), grid.cells().size());
  EXPECT_FALSE(form.CellLabels().empty());
}

namespace {
// The table cell of a 90-minute film at 21:00 on the fixture's day, on the first station.
TableCell FilmCell(const sch::TGuideItem& film) {
  TableCell cell;
  cell.column = 0;
  cell.start = sch::EncodeDateTime({2026, 3, 14, 21, 0, 0});
  cell.end = cell.start + 90 * sch::kOneMinute;
  cell.start_hour = 21;
  cell.item = film;
  cell.channel = 5012;
  cell.channel_name = "KX";
  return cell;
}

struct Answer : IRecordingOptions {
  Result Ask(const TableCell&, bool, sch::Attribute& a) override {
    a = {1, 0, 0};
    return Result::Ok;
  }
};

// An hour-long programme of the guide database on a day of March 2026.
void AddProgram(sch::GuideQueries& q, int channel, int day, int h, const std::string& title, const std::string& genre) {
  sch::TGuideItem i;
  const auto start = sch::EncodeDateTime({2026, 3, day, h, 0, 0});
  i.code = sch::MakeGCode("G082", 'G', channel, start, start + 1.0 / 24, 0);
  i.title = title;
  i.genre = genre;
  q.InsertProgram(i);
}

// The guide window over the stations MBC (11) and KX (12), shown.
struct ShownGuide {
  ShownGuide(vantra::guide::testing::FakeMainWindow& main, sch::GuideQueries& q, sch::ReservationStore& store)
      : table(main, store, options), form(main, q, table, WatchdogActions{}) {
    form.SetStations({{11, "MBC"}, {12, "KX"}});
    form.show();
  }
  void Click(const char* n) { form.Button(n)->OnClick(form.Button(n)); }
  Answer options;
  TGuideTable table;
  TEpgForm form;
};
}  // namespace

TEST_F(GuideForms, GuideWindowPagesTableAndWatchdog) {
  sch::TGuideItem news;
  news.code = "G0820011000020260314200000010000";
  news.title = "Evening News";
  news.director = "Ann";
  news.cast1 = "Bo";
  news.summary = "The day's news.";
  q_.InsertProgram(news);
  sch::TGuideItem film = news;
  film.code = "G0820012000020260314210000013000";
  film.title = "Late Film";
  film.summary = "A film about 50% of everything.";
  q_.InsertProgram(film);
  Answer options;
  TGuideTable table(main_, store_, options);
  int closed = 0;
  WatchdogActions actions;
  actions.close_guide = [&] { ++closed; };
  TEpgForm form(main_, q_, table, actions);
  EXPECT_EQ(::FindWindow("TEpgForm", "EpgForm"), form.Handle());
  form.show();
  ASSERT_TRUE(SpinUntil([&] { return form.isVisible(); }));
  form.ShowListPage(0, q_.MakeDayQuery(sch::EncodeDateTime({2026, 3, 14, 0, 0, 0})));
  ASSERT_EQ(form.MainListView->topLevelItemCount(), 2);
  // On the day list a row's detail follows the keys, not a selection by the mouse.
  form.MainListView->setCurrentItem(form.MainListView->topLevelItem(1));
  EXPECT_TRUE(form.SummaryMemo->toPlainText().isEmpty());
  QTest::keyClick(form.MainListView, Qt::Key_Up);
  EXPECT_EQ(form.SummaryMemo->toPlainText().toStdString(), "[Castings] Ann, Bo\n\nThe day's news.");
  form.SearchEdit->setText("50%");
  form.SearchPrograms();
  ASSERT_EQ(form.MainListView->topLevelItemCount(), 1);
  EXPECT_EQ(form.MainListView->topLevelItem(0)->text(0), "Late Film");
  form.MainListView->setCurrentItem(form.MainListView->topLevelItem(0));
  {
    const QString memo = form.SummaryMemo->toPlainText();
    QTextCursor at(form.SummaryMemo->document());
    at.setPosition(memo.indexOf("50%") + 1);
    EXPECT_TRUE(at.charFormat().fontUnderline());
    EXPECT_EQ(at.charFormat().foreground().color(), QColor(0, 0, 255));
    at.setPosition(memo.indexOf("film") + 1);
    EXPECT_FALSE(at.charFormat().fontUnderline());
  }

  // The table view: a click on the programme opens its pop-up; Reserve records it.
  main_.tuner = false;
  form.ShowTable({FilmCell(film)});
  form.ClickTable(40, 40);
  ASSERT_TRUE(form.CellPopup->isVisibleTo(&form));
  ASSERT_TRUE(form.ReserveCheckBox->isEnabled());
  form.ReserveCheckBox->click();
  EXPECT_EQ(store_.list().size(), 1u);
  EXPECT_EQ(form.ReserveCheckBox->text(), "Correct");
  EXPECT_EQ(form.SummaryMemo->toPlainText().toStdString(), "[Castings] Ann, Bo\n\nA film about 50% of everything.");
  const auto shot = home_.path() / "guide.png";
  ASSERT_TRUE(gui::save_screenshot(QString::fromStdString(shot.string()), &form));

  // Thirty idle ticks of ten seconds close the window.
  for (int i = 0; i < 29; ++i) {
    clock_.advance_ms(10000);
    ASSERT_TRUE(SpinUntil([&] { return form.watchdog().idle_ticks() == i + 1; })) << i;
  }
  EXPECT_TRUE(form.isVisible());
  clock_.advance_ms(10000);
  EXPECT_TRUE(SpinUntil([&] { return !form.isVisible(); }));
  EXPECT_EQ(closed, 1);
}

// Title lines of the table view measured by Qt, checked against Pillow's ImageFont.getlength
// with the same font file: each line fits the 130 pixels, and one more character would not.
TEST_F(GuideForms, TitleWrappingAgreesWithPillow) {
  std::string font_file;
  if (vantra::testing::run("fc-match -f '%{file}' sans", &font_file) != 0 || font_file.empty())
    GTEST_SKIP() << "fontconfig has no font";
  const char* python = "/usr/bin/python3";
  if (vantra::testing::run(std::string(python) + " -c 'import PIL'") != 0) GTEST_SKIP() << "python3-pil not installed";
  const int id = QFontDatabase::addApplicationFont(QString::fromStdString(font_file));
  ASSERT_GE(id, 0);
  QFont font(QFontDatabase::applicationFontFamilies(id).value(0));
  font.setPixelSize(12);
  font.setHintingPreference(QFont::PreferNoHinting);
  const QFontMetricsF fm(font);
  const auto measure = [&fm](const std::string& s) {
    return static_cast<int>(std::ceil(fm.horizontalAdvance(QString::fromStdString(s))));
  };
  const std::vector<std::string> titles = {"The Evening News with the Weather and Sport of the Day",
                                           "Documentary: Wildlife of the Northern Mountains in Winter",
                                           "WWWWWWWWWWWWWWWWWWWWWWWWWW iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii"};
  std::string script = "from PIL import ImageFont\nf = ImageFont.truetype(" + vantra::testing::shell_quote(font_file) +
                       ", 12)\nimport sys\nfor line in sys.stdin.read().split('\\n'):\n  print(f.getlength(line))\n";
  for (const auto& title : titles) {
    const auto lines = WrapTitle(title, measure);
    ASSERT_GE(lines.size(), 2u) << title;
    std::string input;
    for (size_t i = 0; i < lines.size(); ++i) {
      input += lines[i] + "\n";
      if (i + 1 < lines.size()) input += lines[i] + lines[i + 1].substr(0, 1) + "\n";
    }
    input.pop_back();
    const auto in_file = home_.path() / "lines.txt";
    std::ofstream(in_file) << input;
    std::string out;
    ASSERT_EQ(vantra::testing::run(std::string(python) + " -c " + vantra::testing::shell_quote(script) + " < " +
                                       vantra::testing::shell_quote(in_file.string()),
                                   &out),
              0);
    std::istringstream widths(out);
    for (size_t i = 0; i < lines.size(); ++i) {
      double w = 0;
      widths >> w;
      EXPECT_NEAR(w, fm.horizontalAdvance(QString::fromStdString(lines[i])), 1.0) << lines[i];
      EXPECT_LT(w, 130 + 1.0) << lines[i];
      if (i + 1 < lines.size()) {
        double longer = 0;
        widths >> longer;
        EXPECT_GE(longer, 130 - 1.0) << lines[i];
      }
    }
  }
}

namespace {
bool SameImage(const QImage& a, const QImage& b) {
  return a.size() == b.size() && a.convertToFormat(QImage::Format_RGB32) == b.convertToFormat(QImage::Format_RGB32);
}
}  // namespace

TEST_F(GuideForms, SkinPackPageButtonsAndEducationGroup) {
  // The pack the build made beside the programs holds the skin's own pictures; without it the
  // window draws the same ones.
  win::Seam<std::vector<std::filesystem::path>()>::Scoped folders(
      win::seams::module_folders(), [] { return std::vector<std::filesystem::path>{VANTRA_BINARY_DIR "/bin"}; });
  {
    skin::Skin packed;
    ASSERT_TRUE(packed.from_pack());
    for (const auto& pic : skin::Pictures()) {
      const QImage from_pack = packed.Picture(pic.name), drawn = skin::Art(pic.name);
      ASSERT_FALSE(from_pack.isNull()) << pic.name;
      if (!pic.jpeg) EXPECT_TRUE(SameImage(from_pack, drawn)) << pic.name;
      else EXPECT_EQ(from_pack.size(), drawn.size()) << pic.name;
    }
    // The weekday glyphs of four days from a Friday: Fri, Sat, Sun, Mon at 156 i + 101.
    const QImage header = skin::DayHeader(packed, 6), glyphs = packed.Picture(skin::kWeekDays);
    const int days[] = {6, 7, 1, 2};
    for (int i = 0; i < 4; ++i)
      EXPECT_TRUE(SameImage(header.copy(156 * i + 101, 5, skin::kGlyphWidth, skin::kGlyphHeight),
                            glyphs.copy(skin::kGlyphWidth * (days[i] - 1), 0, skin::kGlyphWidth, skin::kGlyphHeight)))
          << i;
  }
  win::Seam<std::vector<std::filesystem::path>()>::Scoped none(win::seams::module_folders(),
                                                               [] { return std::vector<std::filesystem::path>{}; });
  EXPECT_FALSE(skin::Skin().from_pack());
  EXPECT_TRUE(SameImage(skin::Skin().Picture("epgbtn_search"), skin::Art("epgbtn_search")));

  Answer options;
  TGuideTable table(main_, store_, options);
  TEpgForm form(main_, q_, table, WatchdogActions{});
  form.show();
  ASSERT_TRUE(SpinUntil([&] { return form.isVisible(); }));
  ASSERT_NE(form.Button("SearchButton"), nullptr);
  EXPECT_EQ(form.Button("NoSuchButton"), nullptr);
  auto shown = [&](const char* n) { return form.Button(n)->isVisibleTo(&form); };
  form.SetPageControls(1);  // genres
  EXPECT_TRUE(shown("MovieButton"));
  EXPECT_FALSE(shown("ScrollLeftButton"));
  EXPECT_FALSE(shown("PlaybackButton"));
  form.SetPageControls(5);  // recorded files
  EXPECT_FALSE(shown("MovieButton"));
  EXPECT_TRUE(shown("PlaybackButton"));
  EXPECT_TRUE(shown("DeleteButton"));
  EXPECT_EQ(form.Button("RecListButton")->ColumnIndex(), 1);
  EXPECT_EQ(form.Button("DeleteButton")->x(), 585);
  form.SetPageControls(6);
  EXPECT_EQ(form.Button("EpgListButton")->ColumnIndex(), 2);
  EXPECT_FALSE(shown("PlaybackButton"));
  EXPECT_EQ(form.Button("DeleteButton")->x(), 389);

  // Eight stations: the education group shows the second four, and a click lands there.
  std::vector<TableCell> cells;
  for (int column = 0; column < 8; ++column) {
    TableCell c;
    c.column = column;
    c.start = sch::EncodeDateTime({2026, 3, 14, 21, 0, 0});
    c.end = c.start + 30 * sch::kOneMinute;
    c.start_hour = 21;
    c.item.title = "Station " + std::to_string(column);
    c.item.code = sch::MakeGCode("G082", 'G', 5011 + column, c.start, c.end, 0);
    c.channel = 5011 + column;
    c.channel_name = "ST" + std::to_string(column);
    cells.push_back(c);
  }
  form.ShowTable(cells);
  EXPECT_TRUE(shown("EducationListButton"));
  form.ClickTable(40, 40);
  EXPECT_EQ(table.selected(), 0);
  form.EducationListButtonClick();
  EXPECT_TRUE(form.Button("EducationListButton")->Activated());
  form.ClickTable(40 + 156, 40);
  EXPECT_EQ(table.selected(), 5);
  const auto shot = home_.path() / "guide-skin.png";
  ASSERT_TRUE(gui::save_screenshot(QString::fromStdString(shot.string()), &form));
  form.EducationListButtonClick();
  form.ClickTable(40 + 156, 40);
  EXPECT_EQ(table.selected(), 1);
}

// The time table's header names every station of the station table, with or without
// programmes: the first strip from the first station, the second from the fifth.
TEST_F(GuideForms, StationHeaderStripsNameEveryStation) {
  Answer options;
  TGuideTable table(main_, store_, options);
  TEpgForm form(main_, q_, table, WatchdogActions{});
  EXPECT_EQ(form.GetGuideVersion(), "3.1.7");  // the version text after "Rev "
  form.SetStations({{11, "MBC"}, {12, "KX"}, {13, "C3"}});
  EXPECT_TRUE(SameImage(form.station_strips()[0], form.station_strips()[1]));  // four or fewer
  form.SetStations({{11, "MBC"}, {12, "KX"}, {13, "C3"}, {14, "C4"}, {15, "C5"}, {16, "C6"}});
  EXPECT_EQ(form.station_strips()[0].width(), 6 * 156 + 30);
  EXPECT_EQ(form.station_strips()[1].width(), 6 * 156 + 30);
  EXPECT_FALSE(SameImage(form.station_strips()[0].copy(30, 0, 156, 30), form.station_strips()[1].copy(30, 0, 156, 30)));
  // A station without a channel reads "ch x" where the others name theirs.
  skin::Skin sk;
  auto strip = [&](int channel) { return skin::StationHeaderStrip(sk, {{channel, "A"}}, 0, 82, form.font()); };
  EXPECT_FALSE(SameImage(strip(0).copy(130, 0, 56, 30), strip(11).copy(130, 0, 56, 30)));
  EXPECT_TRUE(SameImage(strip(0).copy(30, 0, 100, 30), strip(11).copy(30, 0, 100, 30)));

  // Only MBC has a programme; KX's column header still carries its name.
  form.SetStations({{11, "MBC"}, {12, "KX"}});
  TableCell c;
  c.column = 0;
  c.start = sch::EncodeDateTime({2026, 3, 14, 21, 0, 0});
  c.end = c.start + 30 * sch::kOneMinute;
  c.start_hour = 21;
  c.item.title = "News";
  c.item.code = sch::MakeGCode("G082", 'G', 11, c.start, c.end, 0);
  form.ShowTable({c});
  const QImage shown = form.TitleImage->pixmap().toImage().convertToFormat(QImage::Format_RGB32);
  int white = 0;
  for (int y = 2; y < 28; ++y)
    for (int x = 32 + 156 + 4; x < 32 + 156 + 150; ++x) white += shown.pixel(x, y) == qRgb(255, 255, 255);
  EXPECT_GT(white, 10);
  EXPECT_FALSE(form.Button("ScrollUpButton")->isEnabled());  // one hour row: nothing to scroll
  EXPECT_FALSE(form.Button("ScrollDownButton")->isEnabled());

  // Hours 4 to 23 run past the image: at 20:00 (the present hour) only up scrolls; at the
  // first row only down.
  std::vector<TableCell> day;
  for (int h = 4; h < 24; ++h) {
    c.start = sch::EncodeDateTime({2026, 3, 14, h, 0, 0});
    c.end = c.start + 30 * sch::kOneMinute;
    c.start_hour = h;
    c.item.code = sch::MakeGCode("G082", 'G', 11, c.start, c.end, 0);
    day.push_back(c);
  }
  form.ShowTable(day);
  EXPECT_TRUE(form.Button("ScrollUpButton")->isEnabled());
  EXPECT_FALSE(form.Button("ScrollDownButton")->isEnabled());
  for (int i = 0; i < 20; ++i) form.ScrollList(-1);
  EXPECT_FALSE(form.Button("ScrollUpButton")->isEnabled());
  EXPECT_TRUE(form.Button("ScrollDownButton")->isEnabled());
  // The education group's button on the day list shows the time table of the group.
  form.ShowListPage(0, q_.MakeDayQuery(sch::EncodeDateTime({2026, 3, 14, 0, 0, 0})));
  EXPECT_FALSE(form.TitleImage->isVisibleTo(&form));
  form.EducationListButtonClick();
  EXPECT_TRUE(form.TitleImage->isVisibleTo(&form));
  EXPECT_TRUE(table.education_group());

  // Shown again below the main window's bottom edge, the guide moves up to 30; not while the
  // video fills the screen.
  form.ShowGuide();  // the first call only loads
  form.move(100, 400);
  main_.main_bottom = 600;
  main_.full_screen = true;
  form.ShowGuide();
  EXPECT_TRUE(SpinUntil([&] { return form.isVisible(); }));
  EXPECT_EQ(form.y(), 400);
  main_.full_screen = false;
  form.ShowGuide();
  EXPECT_TRUE(SpinUntil([&] { return form.y() == 30; })) << form.y();
}

TEST_F(GuideForms, ViewerGuideOpensTheStripOrTheWindowAndReportsTheTitles) {
  auto owned = std::make_unique<TViewerGuide>(main_, main_, db_, 82);  // large: on the heap
  TViewerGuide& guide = *owned;
  guide.dvb_epg() = main_.epg;  // the fixture's two events of service 7
  const auto layout = LayoutNowNext(0, 0, 0, 0, 800, 600);
  EXPECT_EQ(guide.EpgKey(false, 7, layout), TViewerGuide::Opened::kGuideWindow);  // not a DVB system
  EXPECT_TRUE(guide.guide_form().isVisible());
  guide.guide_form().hide();
  EXPECT_EQ(guide.EpgKey(true, 8, layout), TViewerGuide::Opened::kGuideWindow);  // no events for it
  guide.guide_form().hide();
  EXPECT_EQ(guide.StripStateJson(),
            R"({"following":"","following_label":"No Information","present":"","present_label":"No Information",)"
            R"("visible":false})");
  EXPECT_EQ(guide.EpgKey(true, 7, layout), TViewerGuide::Opened::kStrip);
  ASSERT_TRUE(SpinUntil([&] { return guide.strip_form().isVisible(); }));
  EXPECT_EQ(guide.StripStateJson(),
            R"({"following":"Late Film","following_label":"Next : Late Film","present":"Evening News",)"
            R"("present_label":"Now : Evening News","visible":true})");
}

TEST_F(GuideForms, ListButtonsShowTablesAndPagesFromTheDatabase) {
  AddProgram(q_, 11, 14, 20, "MBC news", "News");
  AddProgram(q_, 12, 14, 21, "KX film", "Movie");
  AddProgram(q_, 11, 15, 9, "MBC morning", "Drama");
  ShownGuide guide(main_, q_, store_);
  auto& form = guide.form;
  auto& table = guide.table;
  ASSERT_TRUE(SpinUntil([&] { return form.isVisible(); }));
  auto click = [&](const char* n) { guide.Click(n); };
  // The borderless window moves when its background is dragged.
  {
    const QPoint before = form.pos();
    QTest::mousePress(form.windowHandle(), Qt::LeftButton, {}, QPoint(5, 300));
    QTest::mouseMove(form.windowHandle(), QPoint(45, 330));
    EXPECT_TRUE(SpinUntil([&] { return form.pos() == before + QPoint(40, 30); })) << form.pos().x() << "," << form.pos().y();
    // (The release is given where the pointer now is over the moved window.)
    QTest::mouseRelease(form.windowHandle(), Qt::LeftButton, {}, QPoint(5, 300));
  }
  click("EpgListButton");  // today's whole table
  EXPECT_EQ(form.shown_date(), sch::EncodeDateTime({2026, 3, 14, 0, 0, 0}));
  ASSERT_EQ(table.cells().size(), 2u);
  EXPECT_EQ(table.cells()[0].item.title, "MBC news");
  EXPECT_EQ(table.cells()[1].column, 1);
  click("ChListButton");  // MBC over four days, in display order (by hour, then day)
  ASSERT_EQ(table.cells().size(), 2u);
  EXPECT_EQ(table.cells()[0].item.title, "MBC morning");
  EXPECT_EQ(table.cells()[0].column, 1);
  EXPECT_EQ(table.cells()[1].column, 0);
  click("ScrollRightButton");  // the next station: KX
  EXPECT_EQ(form.current_station(), 1);
  ASSERT_EQ(table.cells().size(), 1u);
  EXPECT_EQ(table.cells()[0].item.title, "KX film");
  click("ScrollRightButton");  // wraps to MBC
  EXPECT_EQ(form.current_station(), 0);
  // Another day: shown when the guide holds it, refused with the error box when not.
  main_.calls.clear();
  EXPECT_TRUE(form.ChangeGuideDate(true, sch::EncodeDateTime({2026, 3, 15, 0, 0, 0})));
  EXPECT_EQ(form.DateLabel->text(), "2026.3.15");
  ASSERT_EQ(table.cells().size(), 1u);
  EXPECT_EQ(table.cells()[0].item.title, "MBC morning");
  EXPECT_FALSE(form.ChangeGuideDate(true, sch::EncodeDateTime({2026, 3, 20, 0, 0, 0})));
  EXPECT_EQ(form.shown_date(), sch::EncodeDateTime({2026, 3, 15, 0, 0, 0}));
  ASSERT_FALSE(main_.calls.empty());
  EXPECT_EQ(main_.calls.back(), "box VantraHDTV Error 12 Internet is not available");
  form.DateLabel->click();
  EXPECT_TRUE(form.Calendar->isVisible());
  EXPECT_EQ(form.Calendar->selectedDate(), QDate(2026, 3, 15));
  emit form.Calendar->clicked(QDate(2026, 3, 14));
  EXPECT_FALSE(form.Calendar->isVisible());
  form.DateLabel->click();  // a click on the background closes it again
  ASSERT_TRUE(form.Calendar->isVisible());
  QTest::mouseClick(form.windowHandle(), Qt::LeftButton, {}, QPoint(5, 560));
  EXPECT_TRUE(SpinUntil([&] { return !form.Calendar->isVisible(); }));
  EXPECT_EQ(form.shown_date(), sch::EncodeDateTime({2026, 3, 14, 0, 0, 0}));
  click("MovieButton");
  EXPECT_EQ(form.ListPage(), 1);
  ASSERT_EQ(form.MainListView->topLevelItemCount(), 1);
  EXPECT_EQ(form.MainListView->topLevelItem(0)->text(0), "KX film");
  EXPECT_EQ(form.MainListView->topLevelItem(0)->text(2), "KX");  // the station's name in the CH column
  // The main window's channel selects what its station runs now; -1 selects nothing.
  form.SelectStation(5011);
  ASSERT_TRUE(form.selection().has_value());
  EXPECT_EQ(form.selection()->item.title, "MBC news");
  form.SelectStation(-1);
  EXPECT_FALSE(form.selection().has_value());
  EXPECT_TRUE(form.Button("DramaButton")->isVisibleTo(&form));
}

// The search scope follows the page: the genre page searches its genre, the station table
// its station, the search page the list it was left from; the button waits for a word.
TEST_F(GuideForms, SearchFollowsThePageItSearches) {
  AddProgram(q_, 11, 14, 21, "MBC star news", "News");
  AddProgram(q_, 12, 14, 22, "KX star film", "Movie");
  AddProgram(q_, 12, 14, 23, "KX star talk", "News");
  ShownGuide guide(main_, q_, store_);
  auto& form = guide.form;
  ASSERT_TRUE(SpinUntil([&] { return form.isVisible(); }));
  auto click = [&](const char* n) { guide.Click(n); };
  auto titles = [&] {
    std::vector<std::string> t;
    for (int i = 0; i < form.MainListView->topLevelItemCount(); ++i)
      t.push_back(form.MainListView->topLevelItem(i)->text(0).toStdString());
    std::sort(t.begin(), t.end());
    return t;
  };
  auto search = [&](const char* word) {
    form.SearchEdit->clear();
    EXPECT_FALSE(form.Button("SearchButton")->isEnabled());
    form.SearchEdit->setText(word);
    EXPECT_TRUE(form.Button("SearchButton")->isEnabled());
    QTest::keyClick(form.SearchEdit, Qt::Key_Return);
  };
  click("NewsButton");
  EXPECT_EQ(form.ListPage(), 1);
  search("star");
  EXPECT_EQ(titles(), (std::vector<std::string>{"KX star talk", "MBC star news"}));
  EXPECT_EQ(form.ListPage(), 1);  // the genre page stays
  click("ChListButton");          // MBC's four days
  form.DateLabel->click();        // the station table keeps its date
  EXPECT_FALSE(form.Calendar->isVisible());
  search("star");
  EXPECT_EQ(titles(), (std::vector<std::string>{"MBC star news"}));
  EXPECT_EQ(form.ListPage(), 4);
  EXPECT_TRUE(form.Button("EpgListButton")->isEnabled());
  // From the search page: back to the whole guide, and nothing once the reservation list was
  // the last list shown.
  search("film");
  EXPECT_EQ(titles(), (std::vector<std::string>{"KX star film"}));
  form.SetPageControls(6);
  search("talk");
  EXPECT_EQ(titles(), (std::vector<std::string>{"KX star film"}));
  form.DateLabel->click();  // nor does a file page open the calendar
  EXPECT_FALSE(form.Calendar->isVisible());
}

// The recorded and reservation pages of the guide window: rows from the stores, the Delete
// key and button telling the tray, a correction through the viewer's correction dialog,
// playback of the recordings that hold data, "Save as" without overwriting, the manual
// reservation entry and the close back to the table.
TEST_F(GuideForms, RecordedAndReservationPagesFromTheGuideWindow) {
  auto at = [](int d, int h) { return sch::EncodeDateTime({2026, 3, d, h, 0, 0}); };
  for (const char* name : {"B", "A", "C"})
    store_.AddManualReservation('M', true, 1, 1, 5011, at(15, 0), (name[0] - 'A' + 10) / 24.0,
                                (name[0] - 'A' + 11) / 24.0, {6, 0, 0}, name, "KXYZ", "-1", "-1");
  sch::RecordedStore recorded(db_);
  const auto full = home_.path() / "full.tp", missing = home_.path() / "gone.tp";
  std::ofstream(full) << "ts";
  std::filesystem::resize_file(full, 600 * 1024);
  for (const auto& f : {full, missing}) {
    sch::TReserveItem r = store_.list()[0];
    r.ReserveFName = f.string();
    r.etcStr = "Ann/Bo///Late news of 50% and 50%.";
    recorded.AddRecordedRow(r, main_.now);
  }
  Answer options;
  TGuideTable table(main_, store_, options);
  TEpgForm form(main_, q_, table, WatchdogActions{});
  form.SetRecordedStore(recorded);
  form.show();
  ASSERT_TRUE(SpinUntil([&] { return form.isVisible(); }));
  auto click = [&](const char* n) { form.Button(n)->OnClick(form.Button(n)); };
  auto row = [&](int r, int c) { return form.MainListView->topLevelItem(r)->text(c).toStdString(); };

  click("ReserveListButton");
  EXPECT_EQ(form.ListPage(), 6);
  EXPECT_EQ(form.Button("EpgListButton")->ColumnIndex(), 2);
  ASSERT_EQ(form.MainListView->topLevelItemCount(), 3);
  emit form.MainListView->header()->sectionClicked(1);  // by name
  EXPECT_EQ(row(0, 1), "A");
  EXPECT_EQ(row(2, 1), "C");
  // Rows 1 and 3 by the Delete key: exactly those go, and the tray hears of it.
  main_.calls.clear();
  form.MainListView->clearSelection();
  form.MainListView->topLevelItem(0)->setSelected(true);
  form.MainListView->topLevelItem(2)->setSelected(true);
  QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
  QApplication::sendEvent(form.MainListView, &del);
  store_.LoadReservations();
  ASSERT_EQ(store_.list().size(), 1u);
  EXPECT_EQ(store_.list()[0].ReservePgName, "B");
  EXPECT_NE(std::find(main_.calls.begin(), main_.calls.end(), "tray 6044"), main_.calls.end());

  // A double click corrects the reservation through the dialog; the tray gets list command 2.
  form.RunModal = [](gui::Form& f) {
    auto& d = dynamic_cast<vantra::reserve::TViewerCorrectRecordForm&>(f);
    d.EditTitle->setText("B2");
    d.ComboStartTimeHour->setCurrentIndex(15);
    d.OkButtonClick();
    return d.ModalResult();
  };
  form.MainListView->topLevelItem(0)->setSelected(true);
  form.OpenSelectedRow();
  EXPECT_EQ(store_.list()[0].Start_Time, sch::EncodeDateTime({2026, 3, 15, 15, 0, 0}));
  EXPECT_EQ(row(0, 1), "B2");
  EXPECT_EQ(main_.calls.back(), "tray list 2");

  // The recorded page: the recording with data plays, the missing one is named in the box.
  // The selected recording's own picture (its code + ".bmp" in the record folder) sits left
  // of the memo.
  main_.record_folder = home_.path().string();
  {
    QImage own(10, 10, QImage::Format_RGB32);
    own.fill(Qt::red);
    ASSERT_TRUE(own.save(QString::fromStdString((home_.path() / (store_.list()[0].GCode + ".bmp")).string())));
  }
  click("RecListButton");
  EXPECT_EQ(form.ListPage(), 5);
  ASSERT_EQ(form.MainListView->topLevelItemCount(), 2);
  ASSERT_TRUE(form.SideImage->isVisibleTo(&form));
  EXPECT_EQ(form.SideImage->pixmap().toImage().pixel(50, 40), qRgb(255, 0, 0));
  EXPECT_EQ(form.SummaryMemo->x(), 145);
  EXPECT_TRUE(form.SummaryMemo->toPlainText().startsWith("[Castings] Ann, Bo"));
  const int full_row = row(0, 4) == "Exist" ? 0 : 1;
  EXPECT_EQ(row(1 - full_row, 4), "None");
  main_.calls.clear();
  form.MainListView->selectAll();
  click("PlaybackButton");
  ASSERT_EQ(main_.calls.size(), 2u);
  EXPECT_EQ(main_.calls[0], "box VantraHDTV Error 12 '" + missing.string() + "' is unable to playback.");
  EXPECT_EQ(main_.calls[1], "play " + full.string());
  EXPECT_FALSE(form.isVisible());
  form.show();
  EXPECT_TRUE(form.Button("PlaybackButton")->isEnabled());
  EXPECT_TRUE(form.Button("DeleteButton")->isEnabled());
  // While the main window plays back, neither playing nor deleting is offered.
  form.SetPlaybackDeleteState(false, true);
  EXPECT_FALSE(form.Button("PlaybackButton")->isEnabled());
  EXPECT_FALSE(form.Button("DeleteButton")->isEnabled());
  main_.calls.clear();
  click("PlaybackButton");
  EXPECT_TRUE(main_.calls.empty());
  form.SetPlaybackDeleteState(false, false);

  // "Save as": the name asked for, the extension kept; a missing file asks nothing.
  int asked = 0;
  form.AskSaveAsName = [&](const std::string&) {
    ++asked;
    return (home_.path() / "renamed.show.mpg").string();
  };
  form.MainListView->clearSelection();
  form.MainListView->topLevelItem(1 - full_row)->setSelected(true);
  click("SaveAsButton");
  EXPECT_EQ(asked, 0);
  form.MainListView->clearSelection();
  form.MainListView->topLevelItem(full_row)->setSelected(true);
  click("SaveAsButton");
  EXPECT_EQ(asked, 1);
  const auto renamed = home_.path() / "renamed.show.tp";
  EXPECT_TRUE(std::filesystem::exists(renamed));
  EXPECT_FALSE(std::filesystem::exists(full));
  EXPECT_EQ(main_.calls.back(), "info VantraHDTV Info 12 Save As '" + renamed.string() + "' done.");

  // The manual reservation entry, not while the main device records.
  main_.calls.clear();
  main_.recording = true;
  click("ManualRecButton");
  main_.recording = false;
  click("ManualRecButton");
  EXPECT_EQ(main_.calls, std::vector<std::string>{"reserved list entry"});

  click("ConfirmButton");
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.ListPage(), 0);
  // The main window's first showing only loads today's table; the next one shows it.
  form.ShowGuide();
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(form.TitleImage->isVisibleTo(&form));
  form.ShowGuide();
  EXPECT_TRUE(form.isVisible());
}

// The recording options dialog behind the table view's boxes: a new reservation starts at the
// default quality, a reserved cell shows its own stored options, Cancel changes nothing and
// only Remove deletes; a scheduled watch cannot choose a keep period.
TEST_F(GuideForms, RecordingOptionsDialogFromTheTableView) {
  TRecordOptionsDialog dialog([&] { return main_.now; });
  TGuideTable table(main_, store_, dialog);
  TEpgForm form(main_, q_, table, WatchdogActions{});
  dialog.SetAnchor(form.CellPopup);
  sch::TGuideItem film;
  film.code = "G0820012000020260314210000013000";
  film.title = "Late Film";
  main_.tuner = false;
  form.show();
  form.ShowTable({FilmCell(film)});

  struct Seen {
    int quality = -1, keep = -1;
    bool keep_enabled = true, removable = false;
    QStringList repeats;
  } seen;
  int answer = gui::mrOk;
  dialog.RunModal = [&](vantra::reserve::TRecordForm& f) {
    seen.quality = f.RecQualityCombo->currentIndex();
    seen.keep = f.KeepDurationCombo->currentIndex();
    seen.keep_enabled = f.KeepDurationCombo->isEnabled();
    seen.removable = !f.RemoveButton->isHidden();
    seen.repeats.clear();
    for (int i = 0; i < f.RecPeriodCombo->count(); ++i) seen.repeats << f.RecPeriodCombo->itemText(i);
    f.RecQualityCombo->setCurrentIndex(3);
    f.KeepDurationCombo->setCurrentIndex(1);
    f.RecPeriodCombo->setCurrentIndex(1);  // "Every Day"
    return answer;
  };
  form.ClickTable(40, 40);
  form.ReserveCheckBox->click();
  EXPECT_EQ(seen.quality, 6);
  EXPECT_FALSE(seen.removable);
  // A Saturday evening still to come: once, daily, weekly and the weekend entry.
  EXPECT_EQ(seen.repeats, (QStringList{"Once", "Every Day", "Every week", "Every Weekend"}));
  ASSERT_EQ(store_.list().size(), 1u);
  const sch::Attribute stored = sch::UnpackAttribute(store_.list()[0].Attribute);
  EXPECT_EQ(stored.quality, 3);
  EXPECT_EQ(stored.keep, 1);
  EXPECT_EQ(stored.repeat, 1);

  // Correcting: the stored options are shown; Cancel leaves the reservation as it was.
  answer = gui::mrCancel;
  form.ReserveCheckBox->click();
  EXPECT_EQ(seen.quality, 3);
  EXPECT_EQ(seen.keep, 1);
  EXPECT_TRUE(seen.removable);
  store_.LoadReservations();
  ASSERT_EQ(store_.list().size(), 1u);
  EXPECT_EQ(sch::UnpackAttribute(store_.list()[0].Attribute).quality, 3);
  // Remove deletes it.
  answer = gui::mrAbort;
  form.ReserveCheckBox->click();
  store_.LoadReservations();
  EXPECT_TRUE(store_.list().empty());
  EXPECT_EQ(form.ReserveCheckBox->text(), "Reserve");

  // A scheduled watch: the keep period is not offered.
  answer = gui::mrOk;
  form.WatchCheckBox->click();
  EXPECT_FALSE(seen.keep_enabled);
  store_.LoadReservations();
  ASSERT_EQ(store_.list().size(), 1u);
  EXPECT_FALSE(store_.list()[0].IsRecord);

  // On air on the tuner: the box tunes to the programme's channel and the guide makes way.
  main_.tuner = true;
  main_.now = FilmCell(film).start + 10 * sch::kOneMinute;
  form.ShowTable({FilmCell(film)});
  form.ClickTable(40, 40);
  ASSERT_EQ(form.ReserveCheckBox->text(), "OnAir");
  main_.calls.clear();
  form.ReserveCheckBox->click();
  EXPECT_EQ(main_.calls, std::vector<std::string>{"tune 5012/1"});
  EXPECT_FALSE(form.isVisible());
}

// What the guide window does for the main window: guide-channel entries for the stations past
// the header's first five, the skip of the alarm restore on close, the repaint over full-screen
// video, the channel steps, the time table's sideways scrolling, the station picture, the
// return to today and the reload of the marks after a change elsewhere.
TEST_F(GuideForms, GuideWindowServesTheMainWindow) {
  AddProgram(q_, 11, 14, 20, "MBC news", "News");
  AddProgram(q_, 12, 14, 20, "KX quiz", "Show");
  AddProgram(q_, 12, 15, 9, "KX morning", "Drama");
  const std::vector<GuideStation> six = {{11, "MBC"}, {12, "KX"}, {13, "C3"}, {14, "C4"}, {15, "C5"}, {16, "C6"}};
  auto entries = [&] {
    std::vector<std::string> e;
    for (const auto& c : main_.calls)
      if (c.rfind("epg channel ", 0) == 0) e.push_back(c.substr(12));
    return e;
  };
  ShownGuide guide(main_, q_, store_);
  auto& form = guide.form;
  ASSERT_TRUE(SpinUntil([&] { return form.isVisible(); }));
  main_.calls.clear();
  form.SetStations(six);
  EXPECT_EQ(entries(), std::vector<std::string>{"C6 16"});  // only past the fifth
  main_.calls.clear();
  main_.atv_only = true;
  form.SetStations({{11, "MBC"}, {0, "None"}, {12, "KX"}});
  EXPECT_EQ(entries(), (std::vector<std::string>{"MBC 11", "KX 12"}));  // every one with a channel
  main_.atv_only = false;
  form.SetStations(six);

  // The main window's channel steps wrap at 136 and select what the new station runs now.
  form.SelectStation(5011);
  form.StepStation(1);
  EXPECT_EQ(form.current_channel(), 12);
  ASSERT_TRUE(form.selection().has_value());
  EXPECT_EQ(form.selection()->item.title, "KX quiz");
  form.SelectStation(0);
  form.StepStation(-1);
  EXPECT_EQ(form.current_channel(), 135);
  // Over full-screen video the guide's area is repainted, while today has guide data.
  main_.calls.clear();
  form.SelectStationAndRepaint(5011);
  main_.full_screen = true;
  form.SelectStationAndRepaint(5011);
  EXPECT_EQ(main_.calls, std::vector<std::string>{"repaint video"});
  main_.full_screen = false;

  // The time table scrolls sideways one station at a time while stations lie beyond an edge:
  // six stations are 966 pixels of header, 624 shown.
  guide.Click("WholeListButton");
  auto left = form.Button("ScrollLeftButton"), right = form.Button("ScrollRightButton");
  EXPECT_FALSE(left->isEnabled());
  EXPECT_TRUE(right->isEnabled());
  guide.Click("ScrollRightButton");
  EXPECT_EQ(guide.table.origin(), 188);
  form.ClickTable(40, 40);  // the first column shown is now KX's
  ASSERT_GE(guide.table.selected(), 0);
  EXPECT_EQ(guide.table.cells()[static_cast<size_t>(guide.table.selected())].item.title, "KX quiz");
  for (int origin : {344, 344}) {
    guide.Click("ScrollRightButton");
    EXPECT_EQ(guide.table.origin(), origin);
  }
  EXPECT_FALSE(right->isEnabled());
  EXPECT_TRUE(left->isEnabled());
  for (int i = 0; i < 3; ++i) guide.Click("ScrollLeftButton");
  EXPECT_EQ(guide.table.origin(), 32);
  EXPECT_FALSE(left->isEnabled());

  // The station picture and name only above the channel table.
  EXPECT_FALSE(form.ChBtnImage->isVisibleTo(&form));
  guide.Click("ChListButton");
  EXPECT_TRUE(form.ChBtnImage->isVisibleTo(&form));
  EXPECT_EQ(form.Label1->text(), "MBC");
  guide.Click("ScrollRightButton");
  EXPECT_EQ(form.Label1->text(), "KX");
  guide.Click("GenreListButton");
  EXPECT_FALSE(form.Label1->isVisibleTo(&form));

  // "EPG list" comes back to today's whole table from another day.
  ASSERT_TRUE(form.ChangeGuideDate(true, sch::EncodeDateTime({2026, 3, 15, 0, 0, 0})));
  guide.Click("EpgListButton");
  EXPECT_EQ(form.shown_date(), sch::EncodeDateTime({2026, 3, 14, 0, 0, 0}));
  EXPECT_TRUE(form.TitleImage->isVisibleTo(&form));
  EXPECT_FALSE(form.ShowInfoLabel->isVisibleTo(&form));

  // Closing lets the main window skip its alarm restore once; "Exit" also ends the wish to
  // be shown.
  form.ShowGuide();  // the first call only loads
  form.ShowGuide();
  EXPECT_TRUE(form.meant_visible());
  main_.calls.clear();
  guide.Click("ConfirmButton");
  EXPECT_EQ(main_.calls, std::vector<std::string>{"skip alarm restore"});
  EXPECT_FALSE(form.meant_visible());
  // The version text is the main window's when shown.
  main_.version = "Rev 4.0.2";
  form.show();
  EXPECT_TRUE(SpinUntil([&] { return form.isVisible(); }));
  EXPECT_EQ(form.GetGuideVersion(), "4.0.2");
}

// The marks reread after a change elsewhere: an outdated mark goes with its recording (inside
// the record folder only), a repeating one is kept for the next import, and nothing is
// touched while the alarm runs.
TEST_F(GuideForms, ReloadedMarksPurgeOutdatedOnesAndKeepRepeats) {
  const auto folder = home_.path() / "rec";
  std::filesystem::create_directories(folder);
  const auto recording = folder / "old.tp", outside = home_.path() / "outside.tp";
  std::ofstream(recording) << "ts";
  std::ofstream(outside) << "ts";
  auto mark = [&](int day, const char* title, sch::Attribute a, const std::filesystem::path& url) {
    sch::TGuideItem i;
    const auto start = sch::EncodeDateTime({2026, 3, day, 20, 0, 0});
    i.code = sch::MakeGCode("G082", 'G', 11, start, start + 1.0 / 24, 0);
    i.title = title;
    i.attribute = sch::PackAttribute(a);
    i.url = url.string();
    q_.InsertProgram(i);
  };
  mark(9, "Old", {6, 2, 0}, recording);      // kept 3 days: outdated on the 14th
  mark(9, "Far", {6, 2, 0}, outside);        // outdated too, its file outside the folder stays
  mark(13, "Daily", {6, 0, 2}, {});          // repeating
  mark(13, "Recent", {6, 2, 0}, {});         // still within its 3 days
  main_.record_folder = folder.string();
  main_.display_channel = 5012;
  auto owned = std::make_unique<TViewerGuide>(main_, main_, db_, 82);
  auto& form = owned->guide_form();

  main_.alarm_idle = false;
  owned->LoadReservedMarks();
  EXPECT_EQ(q_.Open(q_.MakeMarkedAllQuery()).size(), 4u);
  EXPECT_TRUE(owned->import().repeat_slots().empty());
  EXPECT_EQ(form.current_channel(), 5012);

  main_.alarm_idle = true;
  main_.calls.clear();
  owned->LoadReservedMarks();
  std::vector<std::string> left;
  for (const auto& it : q_.Open(q_.MakeMarkedAllQuery())) left.push_back(it.title);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Daily", "Recent"}));
  EXPECT_FALSE(std::filesystem::exists(recording));
  EXPECT_TRUE(std::filesystem::exists(outside));
  ASSERT_EQ(owned->import().repeat_slots().size(), 1u);
  EXPECT_EQ(owned->import().repeat_slots()[0].title, "Daily");
  ASSERT_FALSE(main_.calls.empty());
  EXPECT_EQ(main_.calls.back().rfind("info VantraHDTV Info 12 Out of dated '", 0), 0u) << main_.calls.back();
  EXPECT_EQ(form.shown_date(), sch::EncodeDateTime({2026, 3, 14, 0, 0, 0}));
}

namespace {
struct NoListHost : vantra::reserve::IListHost {
  void TimedMessageBox(const std::string&, const std::string&, int) override {}
  void GetNextReserved(const std::string&) override {}
  void PostTrayListCommand(int) override {}
  void PostTrayReserveChanged() override {}
  std::string CleanProgramName(const std::string& t) override { return t; }
  sch::TDateTime Now() override { return sch::NowLocal(); }
};
}  // namespace

// The recording options dialog and the reserved list carry skinned buttons: plain faces of
// their captions until the skin is loaded, then the skin's strips (the reserved list's OK
// strip by its mode); a skin without the pictures leaves the plain faces.
TEST_F(GuideForms, ReservationFormsTakeTheirButtonStripsFromTheSkin) {
  win::Seam<std::vector<std::filesystem::path>()>::Scoped folders(
      win::seams::module_folders(), [] { return std::vector<std::filesystem::path>{VANTRA_BINARY_DIR "/bin"}; });
  skin::Skin packed;
  ASSERT_TRUE(packed.from_pack());
  auto owned = std::make_unique<TViewerGuide>(main_, main_, db_, 82);
  ASSERT_TRUE(owned->skin_module());
  vantra::reserve::TRecordForm& options = owned->record_options().form();
  EXPECT_TRUE(SameImage(options.OkButton->Bitmap(), packed.Picture("recbtn_ok")));
  EXPECT_TRUE(SameImage(options.CancelButton->Bitmap(), packed.Picture("recbtn_cancel")));
  EXPECT_EQ(options.OkButton->size(), QSize(70, 24));  // one of its three frames

  NoListHost host;
  vantra::reserve::TRecordListForm list(store_, host);
  const QImage plain_ok = list.OkButton->Bitmap(), plain_edit = list.EditButton->Bitmap();
  ASSERT_FALSE(plain_ok.isNull());
  list.LoadSkin(nullptr);  // no skin: the plain faces stay
  EXPECT_TRUE(SameImage(list.EditButton->Bitmap(), plain_edit));
  list.LoadSkin(owned->skin_module());
  const std::pair<controls::TBmButton*, const char*> strips[] = {{list.InsertButton, "RESERVE_LIST_INSERT"},
                                                                {list.DeleteButton, "RESERVE_LIST_DELETE"},
                                                                {list.EditButton, "RESERVE_LIST_EDIT"},
                                                                {list.OkButton, "RESERVE_LIST_OK"}};
  for (const auto& [button, name] : strips) EXPECT_TRUE(SameImage(button->Bitmap(), packed.Picture(name))) << name;
  list.list_mode = false;
  list.ShowEntries();
  EXPECT_TRUE(SameImage(list.OkButton->Bitmap(), packed.Picture("RESERVE_LIST_CANCEL")));
  // A click on a skinned button does what the plain one did.
  list.show();
  ASSERT_TRUE(SpinUntil([&] { return list.isVisible(); }));
  list.OkButton->OnClick(list.OkButton);
  EXPECT_FALSE(list.isVisible());
}

// While rows are filed the list and tool buttons carry the busy mark and the table ignores the
// pointer; after every filing only "WholeListButton" keeps its mark, which lets the pointer
// over a finished table select the cell under it, whose pop-up a press then opens.
TEST_F(GuideForms, BusyMarksHoldTheTableHoverUntilATableIsFinished) {
  AddProgram(q_, 11, 14, 20, "MBC news", "News");
  AddProgram(q_, 12, 14, 20, "KX quiz", "Movie");
  store_.AddManualReservation('M', true, 1, 1, 5011, sch::EncodeDateTime({2026, 3, 15, 0, 0, 0}), 10 / 24.0, 11 / 24.0,
                              {6, 0, 0}, "Manual", "KXYZ", "-1", "-1");
  sch::RecordedStore recorded(db_);
  main_.tuner = false;
  ShownGuide guide(main_, q_, store_);
  auto& form = guide.form;
  auto& table = guide.table;
  form.SetRecordedStore(recorded);
  ASSERT_TRUE(SpinUntil([&] { return form.isVisible(); }));
  const std::vector<std::string> marked = {
      "EpgListButton",    "RecListButton",     "ReserveListButton", "SearchButton",     "ManualRecButton",
      "ScrollLeftButton", "ScrollRightButton", "ScrollUpButton",    "ScrollDownButton", "WholeListButton",
      "ChListButton",     "MyChListButton",    "GenreListButton",   "ConfirmButton",    "EducationListButton"};
  const std::string busy(15, '1'), finished = "000000000100000";
  auto marks = [&] {
    std::string m;
    for (const auto& n : marked) m += std::to_string(form.ButtonTag(n));
    return m;
  };
  auto pointer = [&](QEvent::Type type, int x, int y) {
    QMouseEvent e(type, QPointF(x, y), QPointF(x, y), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                  type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form.TitleImage, &e);
  };
  constexpr int kFirstColumn = 40, kSecondColumn = 32 + 156 + 8, kRow = 40;
  EXPECT_EQ(form.ButtonTag("DeleteButton"), -1);  // not a marked button

  // Before any filing: cells laid out without one are not hovered.
  EXPECT_EQ(marks(), std::string(15, '0'));
  table.Layout({FilmCell(sch::TGuideItem{})}, [](const std::string& s) { return static_cast<int>(s.size()) * 6; });
  ASSERT_EQ(table.CellAt(kFirstColumn, kRow), 0);
  pointer(QEvent::MouseMove, kFirstColumn, kRow);
  EXPECT_EQ(table.selected(), -1);

  // During each filing every mark is 1 and a pointer over the table moves nothing; after it
  // only "WholeListButton" is marked.
  std::vector<std::string> seen;
  int moved_while_busy = 0;
  bool in_hook = false;
  main_.on_now = [&] {
    if (in_hook) return;
    in_hook = true;
    seen.push_back(marks());
    if (seen.back() == busy) {
      const int before = table.selected();
      pointer(QEvent::MouseMove, before == 0 ? kSecondColumn : kFirstColumn, kRow);
      if (table.selected() != before) ++moved_while_busy;
    }
    in_hook = false;
  };
  const std::vector<std::pair<const char*, std::function<void()>>> fills = {
      {"whole table", [&] { guide.Click("WholeListButton"); }},
      {"channel table", [&] { guide.Click("ChListButton"); }},
      {"genre page", [&] { guide.Click("MovieButton"); }},
      {"search", [&] { form.SearchEdit->setText("news"), form.SearchPrograms(); }},
      {"reservation page", [&] { guide.Click("ReserveListButton"); }},
      {"today's table", [&] { guide.Click("EpgListButton"); }},
  };
  for (const auto& [name, fill] : fills) {
    seen.clear();
    pointer(QEvent::MouseMove, kSecondColumn, kRow);  // a selection for the busy hover to move
    fill();
    EXPECT_NE(std::find(seen.begin(), seen.end(), busy), seen.end()) << name;
    EXPECT_EQ(marks(), finished) << name;
  }
  main_.on_now = nullptr;
  EXPECT_EQ(moved_while_busy, 0);

  // Over the finished table the pointer selects the cell under it; a press opens its pop-up,
  // a move onto another cell closes it, a second press on the selected cell closes it too.
  ASSERT_EQ(table.cells().size(), 2u);
  pointer(QEvent::MouseMove, kSecondColumn, kRow);
  ASSERT_GE(table.selected(), 0);
  EXPECT_EQ(table.cells()[static_cast<size_t>(table.selected())].item.title, "KX quiz");
  EXPECT_FALSE(form.CellPopup->isVisibleTo(&form));
  pointer(QEvent::MouseButtonPress, kSecondColumn, kRow);
  EXPECT_TRUE(form.CellPopup->isVisibleTo(&form));
  pointer(QEvent::MouseMove, kFirstColumn, kRow);
  EXPECT_EQ(table.cells()[static_cast<size_t>(table.selected())].item.title, "MBC news");
  EXPECT_FALSE(form.CellPopup->isVisibleTo(&form));
  pointer(QEvent::MouseButtonPress, kFirstColumn, kRow);
  EXPECT_TRUE(form.CellPopup->isVisibleTo(&form));
  pointer(QEvent::MouseButtonPress, kFirstColumn, kRow);
  EXPECT_FALSE(form.CellPopup->isVisibleTo(&form));
}
