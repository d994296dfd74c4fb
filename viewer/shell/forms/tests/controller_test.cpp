// The controller's widgets on Qt's offscreen platform against the stand-in engine: clicks,
// keys, the wheel, remote keys without focus, the bar's drag and the master menu.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "panel_fixture.h"
#include "schedule/codes.h"
#include "schedule/recorded.h"
#include "schedule/reservations.h"
#include "shell/controller.h"
#include "shell/forms.h"

using namespace vantra::shell;

namespace {

// Adds to the panel fixture an engine that reacts to commands, and keeps the rates it was sent and
// the keys the panel passed on to its host.
class ControllerTest : public PanelFixture {
 protected:
  // The engine answers motion, rate and pause the way a player does.
  void Script() override {
    e_->script = [this](int32_t, int32_t cmd, intptr_t param) -> std::optional<int32_t> {
      if (cmd == pvr::PVR_SET_RATE) {
        e_->rate = static_cast<int32_t>(param);
        rates_.push_back(e_->rate);
      }
      // Pause swaps the motions in pairs: 2 and 6 for a file, 1 and 5 for live, so a second pause
      // undoes the first. Any other motion becomes 5.
      if (cmd == pvr::PVR_PAUSE) e_->motion = e_->motion == 6 ? 2 : e_->motion == 2 ? 6 : e_->motion == 5 ? 1 : 5;
      return std::nullopt;
    };
  }
  void SetUp() override {
    PanelFixture::SetUp();
    // A fatal assertion leaves just the function it stands in, so the base's failure must be
    // checked here before the panel is used.
    if (HasFatalFailure()) return;
    panel_->OtherKey = [this](KeyAction a) {
      other_.push_back(a);
      return true;
    };
    Show();
  }
  // A file playing: engine source "file", motion 2.
  void FilePlaying() {
    e_->Prop<int32_t>(prop::Source, 3);
    e_->motion = 2;
    e_->Prop<int32_t>(prop::StreamLength, 600000);
    // The controls learn of the new state through this call; it has to follow the changes to the
    // engine's fields.
    panel_->Controls().OnMotionChanged(pvr_.Motion());
  }
  void Click(Btn b) {
    QTest::mouseClick(panel_->Button(b), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    QCoreApplication::processEvents();
  }

  std::vector<int32_t> rates_;
  std::vector<KeyAction> other_;
};

}  // namespace

TEST_F(ControllerTest, ButtonsActOnlyWhenEnabled) {
  // Live without time-shift: the transport is off and a click on it reaches nothing.
  e_->motion = 1;
  panel_->Controls().OnMotionChanged(pvr_.Motion());
  ASSERT_FALSE(panel_->Button(Btn::Forward)->isEnabled());
  Click(Btn::Forward);
  EXPECT_TRUE(rates_.empty());
  FilePlaying();
  ASSERT_TRUE(panel_->Button(Btn::Forward)->isEnabled());
  EXPECT_TRUE(panel_->Button(Btn::Forward)->Activated());
  for (int i = 0; i < 3; ++i) Click(Btn::Forward);
  // The third click falls back to the first speed, because a file has two. The display text below
  // belongs to that last step.
  EXPECT_EQ(rates_, (std::vector<int32_t>{4000, 8000, 4000}));
  EXPECT_EQ(panel_->LastOsd, "FF 4X");
  Click(Btn::Pause);
  EXPECT_EQ(e_->Count(pvr::PVR_PAUSE), 1u);
}

TEST_F(ControllerTest, KeysWheelAndRemoteWithoutFocus) {
  FilePlaying();
  // PgUp: 4000, 8000, 4000 on a file.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(panel_->KeyDown(33, Qt::NoModifier));
  // The key runs through the same speeds as the button does.
  EXPECT_EQ(rates_, (std::vector<int32_t>{4000, 8000, 4000}));
  // Keys of other windows and the wheel go out through the host.
  panel_->KeyDown('E', Qt::ControlModifier);
  // A turn of -120 is one wheel notch towards the user, which the panel passes on as channel down.
  QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(panel_.get(), &wheel);
  EXPECT_EQ(other_, (std::vector<KeyAction>{KeyAction::Guide, KeyAction::ChannelDown}));
  // The remote's record key: no widget has the focus, the key still reaches the table.
  e_->Prop<int32_t>(prop::Source, 0);
  e_->motion = 1;
  e_->Prop<uint8_t>(prop::IsDigitalMode, 1);
  panel_->Controls().OnMotionChanged(pvr_.Motion());
  // A focused widget could receive the key by itself and hide a fault in the remote's own path, so
  // the focus is removed and checked.
  if (QApplication::focusWidget()) QApplication::focusWidget()->clearFocus();
  ASSERT_EQ(QApplication::focusWidget(), nullptr);
  std::vector<RecordDialogRequest> asked;
  // Answers in place of the record dialog, so no window waits for a user. The empty answer is
  // enough, as just the number of requests is checked.
  panel_->DialogAnswer = [&](const RecordDialogRequest& r) {
    asked.push_back(r);
    return std::optional<RecordDialogResult>{};
  };
  EXPECT_TRUE(panel_->RemoteKey(5194));
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_TRUE(panel_->RemoteKey(5198));
  EXPECT_EQ(other_.back(), KeyAction::Guide);
  // A code the panel has no action for is reported as not handled.
  EXPECT_FALSE(panel_->RemoteKey(5180));
  // While recording the wheel does nothing.
  e_->motion = 3;
  pvr_.Motion();
  // Earlier keys are still in the list, so its length is compared and not its emptiness.
  const size_t n = other_.size();
  QApplication::sendEvent(panel_.get(), &wheel);
  EXPECT_EQ(other_.size(), n);
}

TEST_F(ControllerTest, BarReleaseSeeksInTheFile) {
  FilePlaying();
  // The same 600 seconds as the 600000 ms stream length that FilePlaying sets.
  panel_->Controls().OnStreamPosition(600, 0);
  controls::TTimeShiftBar* bar = panel_->TimeShiftBar();
  ASSERT_EQ(bar->PauseSeconds(), 600);
  // Drag the slider from the start to the right end of the track and let go.
  const int y = bar->TrackTop() + 4;
  QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, QPoint(bar->InnerWidth(), y));
  QTest::mouseMove(bar, QPoint(bar->TrackRight() - 60, y));
  QTest::mouseMove(bar, QPoint(bar->TrackRight(), y));
  QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, QPoint(bar->TrackRight(), y));
  QCoreApplication::processEvents();
  size_t seeks = 0;
  int64_t last = -1;
  // Dragging may seek more than once, so the whole call log is searched and the last position
  // kept. The size check makes sure that four bytes are there to copy.
  for (const auto& c : e_->calls)
    if (c.command == pvr::PVR_SET_INFO && c.id == prop::StreamPosition && c.payload.size() >= 4) {
      int32_t ms;
      std::memcpy(&ms, c.payload.data(), 4);
      last = ms;
      ++seeks;
    }
  ASSERT_GE(seeks, 1u);
  // Positions are sent in milliseconds: 600000 is the end of the file, and 580 to 620 seconds are
  // accepted.
  EXPECT_NEAR(last / 1000.0, 600, 20);
  EXPECT_FALSE(panel_->Controls().Bar().dragging);
}

TEST_F(ControllerTest, MasterMenuFollowsTheRules) {
  MenuFacts f;
  f.recording = true;
  f.previewOnly = true;
  QMenu* m = panel_->MasterMenu(f);
  // Captures m by reference, so after each rebuild the same helper searches the new menu.
  auto item = [&](const char* name) { return m->findChild<QAction*>(name); };
  ASSERT_NE(item("ItemTimeShift"), nullptr);
  // While recording, time-shift is shown as on but cannot be switched.
  EXPECT_FALSE(item("ItemTimeShift")->isEnabled());
  EXPECT_TRUE(item("ItemTimeShift")->isChecked());
  EXPECT_FALSE(item("ItemCutModePlayback")->isVisible());
  // The space at the end is part of the caption.
  EXPECT_EQ(item("ItemEpg")->text(), "Recording Scheduler ");
  f.recording = false;
  m = panel_->MasterMenu(f);
  EXPECT_TRUE(item("ItemTimeShift")->isEnabled());
  // Each submenu holds its items in order, with the rules' states; its head follows the
  // rules too (no analog tuner: no deinterlacing).
  for (const MasterSubmenu& sub : MasterSubmenus()) {
    QMenu* menu = panel_->MasterSubmenuOf(sub.name);
    ASSERT_NE(menu, nullptr) << sub.name;
    EXPECT_EQ(menu->menuAction()->objectName().toStdString(), sub.name);
    std::vector<std::string> held;
    for (QAction* a : menu->actions()) held.push_back(a->objectName().toStdString());
    // Comparing whole lists checks the order and also finds missing or extra items.
    EXPECT_EQ(held, std::vector<std::string>(sub.items.begin(), sub.items.end())) << sub.name;
  }
  EXPECT_FALSE(item("ItemAnalogDeinterlace")->isVisible());
  EXPECT_TRUE(item("ItemDeinterlaceNone")->isChecked());
  f.sleepChoice = 4;
  m = panel_->MasterMenu(f);
  // Choice 4 checks the item numbered 4 and leaves "off" at 0 unchecked.
  EXPECT_TRUE(item("ItemSleep4")->isChecked());
  EXPECT_FALSE(item("ItemSleep0")->isChecked());
  EXPECT_EQ(m->findChildren<QMenu*>().size(), MasterSubmenus().size());  // none left from before
}

TEST_F(ControllerTest, HarnessBarDragAndPositionText) {
  FilePlaying();
  panel_->Controls().OnStreamPosition(600, 0);
  ASSERT_TRUE(panel_->BarDrag(300));
  // One drag must give exactly one seek, with no extra writes on the way.
  ASSERT_EQ(e_->Count(pvr::PVR_SET_INFO, prop::StreamPosition), 1u);
  // The engine's position is set by hand to where the drag went: 300000 ms is 300 seconds, shown
  // as 00:05:00.
  e_->Prop<int32_t>(prop::StreamPosition, 300000);
  panel_->Controls().OnStreamPosition(600, 300);
  EXPECT_EQ(panel_->Controls().PositionLedText(), "00:05:00");
  EXPECT_EQ(panel_->StreamPosition(), 300);
  panel_->hide();
  // A hidden panel refuses the drag.
  EXPECT_FALSE(panel_->BarDrag(10));
}

TEST_F(ControllerTest, ReservationFromTheDatabaseRecordsAndIsFiled) {
  // The main window brings its own controller for the same engine, so the fixture's panel goes
  // first.
  panel_.reset();
  // Replaces the fixture's script: each command sets the motion it leads to, so that recording and
  // stopping can be seen by the player.
  e_->script = [this](int32_t, int32_t cmd, intptr_t) -> std::optional<int32_t> {
    if (cmd == pvr::PVR_PLAY_AND_RECORD) e_->motion = 3;
    if (cmd == pvr::PVR_RECORD) e_->motion = 4;
    if (cmd == pvr::PVR_STOP) e_->motion = 0;
    if (cmd == pvr::PVR_PLAY) e_->motion = 1;
    return std::nullopt;
  };
  TMainForm main(pvr_);
  std::vector<std::string> boxes;
  // Collects the messages instead of showing them.
  main.Controller().InfoBox = [&](const std::string& t, const std::string&, int) { boxes.push_back(t); };
  pvr_.Play();
  // A one-time reservation 30 s ahead, 20 s long, written as the tray writes it.
  const double now = vantra::schedule::NowLocal(), second = 1.0 / 86400;
  const double start = now + 30 * second, end = start + 20 * second;
  const std::string code = vantra::schedule::MakeGCode("M082", 'M', 0, start, end, 0);
  {
    // The inner block ends this database object and its store before the main window loads the
    // list, so the reservation has to arrive through the database.
    vantra::schedule::ScheduleDb db;
    vantra::schedule::ReservationStore store(db, main.AlarmLink());
    ASSERT_GT(store.InsertReservation(0, code, 0, true, "Video", "evening news", 0x600, end, start), 0);
  }
  main.ReloadReservations();
  ASSERT_EQ(main.AlarmLink().Alarm().NextRec().GCode, code);
  auto run = [&](int seconds) {
    // Ten steps of 100 ms make a second. Pumping after each lets the timers fire in turn, where
    // one big jump would pass start and end together.
    for (int i = 0; i < seconds * 10; ++i) {
      clock_.advance_ms(100);
      main.AlarmLink().Pump();
    }
  };
  run(35);
  // At 35 seconds the start at 30 has passed. Either command may begin the recording, so the two
  // counts are added.
  ASSERT_EQ(e_->Count(pvr::PVR_PLAY_AND_RECORD) + e_->Count(pvr::PVR_RECORD), 1u);
  EXPECT_TRUE(main.Controller().Controls().CurRec().file.find("evening news") != std::string::npos);
  // Brings the time to 55 seconds, past the end at 50.
  run(20);
  EXPECT_FALSE(pvr_.IsRecording());
  ASSERT_FALSE(boxes.empty());
  EXPECT_NE(boxes.back().find("recording done!"), std::string::npos);
  vantra::schedule::ScheduleDb db;
  vantra::schedule::RecordedStore recorded(db);
  // Read through a new store, so the check covers what was written and not what the main window
  // holds in memory.
  recorded.LoadRecordedList();
  ASSERT_EQ(recorded.list().size(), 1u);
  EXPECT_EQ(recorded.list()[0].GCode, code);
  // The one-time reservation is gone from the list.
  vantra::schedule::ReservationStore store(db, main.AlarmLink());
  store.LoadReservations();
  EXPECT_EQ(store.GetReservationCount(), 0);
}
