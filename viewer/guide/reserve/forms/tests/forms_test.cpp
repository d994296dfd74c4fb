// The reservation windows offscreen: each form shows its plain class's state and passes its
// controls' values back to it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <fstream>

#include "fake_devices.h"
#include "gui_fixture.h"
#include "reserveforms/forms.h"
#include "schedule_test_support.h"

using namespace vantra::reserve;
namespace sch = vantra::schedule;
using sch::schedtest::At;

namespace {

// Records the calls the forms make on their host as short words in log, so a test can compare both
// what was called and in which order. A test sets now and end by hand, and the forms read them
// back through Now and RunningEnd. SetAlarmTimerMode and GetNextReserved leave no entry in the
// log.
struct Host : IRecordingHost, IListHost {
  std::vector<std::string> log;
  sch::TDateTime now = 0, end = 0;
  void FinishCurrentReservation() override { log.push_back("finish"); }
  void ReloadNextReservation() override { log.push_back("reload"); }
  // Only the store flag reaches the log; the second flag is dropped, so no test here can tell its
  // two values apart.
  void StopMainRecording(bool store, bool) override { log.push_back(store ? "stop store" : "stop delete"); }
  void SetAlarmTimerMode(int, bool) override {}
  void ExtendRecording(sch::TDateTime) override { log.push_back("extend"); }
  void StopSubRecording(bool store) override { log.push_back(store ? "sub store" : "sub delete"); }
  sch::TDateTime RunningEnd() override { return end; }
  // The answer is fixed to No, so a form that asks before it stops a recording has to carry on.
  bool AskYesNo(const std::string&, const std::string&, int) override { log.push_back("ask"); return false; }
  void TimedMessageBox(const std::string& text, const std::string&, int) override { log.push_back(text); }
  void GetNextReserved(const std::string&) override {}
  void PostTrayListCommand(int) override { log.push_back("tray"); }
  void PostTrayReserveChanged() override { log.push_back("tray changed"); }
  std::string CleanProgramName(const std::string& t) override { return t; }
  sch::TDateTime Now() override { return now; }
};

class ReserveForms : public gui::test::GuiTest {
 protected:
  Host host_;
};

}  // namespace

// Walks through three windows in turn: the record options, the alarm with its countdown and
// progress, and the second recording's window. They share host_, so later checks look at the last
// log entry or clear the log first.
TEST_F(ReserveForms, RecordOptionsAndAlarmWindows) {
  TRecordForm rec;
  // The start minute 37 shows as ": 35", so the combo holds coarser steps than the reservation.
  // The last number of the triple, 5, selects Mon-Fri, and the middle one is what the keep combo
  // changes below.
  rec.Fill("News", 5011, At(2030, 3, 11, 20, 37), At(2030, 3, 11, 21), At(2030, 3, 6), MakeTriple(7, 1, 5));
  EXPECT_EQ(rec.RecPeriodCombo->count(), 5);
  EXPECT_EQ(rec.RecPeriodCombo->currentText(), "Mon-Fri");
  EXPECT_EQ(rec.RecQualityCombo->currentText(), "High");
  EXPECT_EQ(rec.RecStartMinCombo->currentText(), ": 35");
  // A duration out of range is put back to 60, not to the 23 minutes that lie between the filled
  // start 20:37 and end 21:00.
  rec.RecDurationCombo->setCurrentText("20000");
  EXPECT_EQ(rec.RecDurationCombo->currentText(), "60");
  // Only the middle number follows this combo: (7, 1, 5) becomes (7, 2, 5).
  rec.KeepDurationCombo->setCurrentIndex(2);
  EXPECT_EQ(rec.Triple(), MakeTriple(7, 2, 5));

  const sch::TDateTime start = At(2030, 3, 11, 20), end = At(2030, 3, 11, 21);
  host_.end = end;
  // Seventy seconds before the start, which the countdown shows as 01:10 in minutes and seconds.
  host_.now = start - 70 * sch::kOneSecond;
  // The clock is a lambda that reads host_.now at each call, so the test moves the form's time
  // just by assigning that field.
  TAlarmForm alarm(host_, [this] { return host_.now; });
  alarm.ShowCountdown(true, start);
  EXPECT_TRUE(alarm.isVisible());
  EXPECT_EQ(alarm.DigitLabel->text(), "01:10");
  EXPECT_FALSE(alarm.OkButton->isVisible());
  alarm.SetScheduledInfo("/down/News.tp", start, end);
  // Fifteen minutes of a one-hour recording. Progress shows hours too, 00:15:00, unlike the
  // countdown's two fields.
  alarm.UpdateProgress(true, 15 * sch::kOneMinute, end - start);
  EXPECT_EQ(alarm.DigitLabel->text(), "00:15:00");
  EXPECT_EQ(alarm.windowTitle(), "Recording progress /down/News.tp");
  // Closing by the window asks; the answer No keeps the window and the recording.
  host_.now = start + 15 * sch::kOneMinute;
  alarm.close();
  EXPECT_TRUE(alarm.isVisible());
  EXPECT_EQ(host_.log, (std::vector<std::string>{"ask"}));
  // Keys: Left from FINISH reaches the minutes, Down picks the next, Left and Enter extend.
  alarm.HandleKey(AlarmKey::Left);
  alarm.HandleKey(AlarmKey::Down);
  EXPECT_EQ(alarm.ExtensionTimeCombo->currentText(), "10");
  alarm.HandleKey(AlarmKey::Left);
  alarm.HandleKey(AlarmKey::Enter);
  EXPECT_EQ(host_.log.back(), "extend");
  // The button ends the recording and stores it, while closing the window above led only to the
  // question.
  alarm.OkButton->click();
  EXPECT_FALSE(alarm.isVisible());
  EXPECT_EQ(host_.log.back(), "stop store");

  TMultiRecForm multi(host_, [this] { return host_.now; });
  // The length is given in minutes: 90 becomes 1Hr30Min in the label.
  multi.SetRecordInfo("/down/pip.tp", 90, true, true);
  multi.StartProgress(host_.now, 90 * sch::kOneMinute);
  EXPECT_TRUE(multi.isVisible());
  EXPECT_EQ(multi.DurationLabel->text(), "(Duration:1Hr30Min)");
  multi.close();
  EXPECT_TRUE(multi.isVisible());  // no system buttons: closing leaves it to the main window
  multi.OkButtonClick();
  EXPECT_FALSE(multi.isVisible());
  EXPECT_EQ(host_.log.back(), "sub store");

  // The record timer on the platform clock: a two-minute recording finishes by itself.
  host_.log.clear();
  const sch::TDateTime t0 = host_.now;
  multi.SetRecordInfo("/down/pip.tp", 2, false, false);
  multi.StartProgress(t0, 2 * sch::kOneMinute);
  // The recording lasts 120 seconds; the five further rounds leave room for the last tick. The
  // loop ends as soon as the form hides itself.
  for (int s = 1; s <= 125 && multi.isVisible(); ++s) {
    // The host's time moves before the platform clock, so a timer fired by the advance already
    // reads the new second.
    host_.now = t0 + s * sch::kOneSecond;
    clock_.advance_ms(1000);
    // Waits until this second's text is on the label or the form has closed. Without the wait the
    // loop could run ahead of the timer events, and the label would skip seconds.
    SpinUntil([&] { return multi.DigitLabel->text() == QString::fromStdString(ElapsedText(s)) || !multi.isVisible(); });
  }
  EXPECT_FALSE(multi.isVisible());
  // The log was cleared before the start, so this single entry shows that the form stopped the
  // recording once and by itself.
  EXPECT_EQ(host_.log, (std::vector<std::string>{"sub store"}));
}

// Covers the reserved list from entry to deletion, then the correction dialog, the recording query
// and the folder choice, each with input that has to be refused or replaced.
TEST_F(ReserveForms, ListCorrectionAndSmallDialogs) {
  sch::ScheduleDb db;
  sch::schedtest::FakeMainWindow main;
  sch::ReservationStore store(db, main);
  // Both fakes keep their own time, so they are set together to the same noon.
  host_.now = main.now = At(2030, 3, 6, 12);
  TRecordListForm list(store, host_);
  list.ShowEntries();
  // The hour combo's index is the hour itself. The start offered is 12:05, five minutes after the
  // present time.
  EXPECT_EQ(list.StartHourCombo->currentIndex(), 12);
  EXPECT_EQ(list.StartMinCombo->currentText(), "05");
  // Checking this box sets the duration to 1. It is unchecked again before 60 is entered, so that
  // the reservation gets the full hour.
  list.IsRecord->setChecked(true);
  EXPECT_EQ(list.DurationCombo->currentText(), "1");
  list.IsRecord->setChecked(false);
  list.DurationCombo->setCurrentText("60");
  list.StartMinCombo->setCurrentText("00");
  list.TitleEdit->setText("Match");
  list.DateTimePicker->setDate(QDate(2030, 3, 9));  // a Saturday
  list.StartHourCombo->setCurrentIndex(20);
  list.CycleCombo->setCurrentIndex(5);              // Mon-Fri: moved to the Monday
  // The result is the new reservation's code; an empty one would mean that nothing was added.
  EXPECT_FALSE(list.InsertButtonClick(1, 5011, 1, "KXYZ").empty());
  ASSERT_EQ(list.RecordListView->topLevelItemCount(), 1);
  // The date entered was 9 March; with Mon-Fri chosen the first start is 11 March at 20:00.
  EXPECT_EQ(store.list()[0].Start_Time, At(2030, 3, 11, 20));
  EXPECT_EQ(list.RecordListView->topLevelItem(0)->text(6), "Mon-Fri");
  list.RecordListView->topLevelItem(0)->setSelected(true);
  // Works on the selected rows and has to remove the reservation from the store as well as its row
  // from the view.
  list.DeleteButtonClick();
  EXPECT_EQ(list.RecordListView->topLevelItemCount(), 0);
  EXPECT_EQ(store.GetReservationCount(), 0);

  TViewerCorrectRecordForm corr;
  // ComboEndTimeMin holds a length in minutes, not a minute of the hour: 20:00 to 21:00 gives 60.
  // Device number 1 is shown counted from one, as "2) Board".
  corr.SetReserveInfo(0, true, At(2030, 3, 6, 20), At(2030, 3, 6, 21), "News", "KXYZ", 1, "Board");
  EXPECT_EQ(corr.ComboEndTimeMin->currentText(), "60");
  EXPECT_EQ(corr.CurReserveInfo->toPlainText(),
            "  Recording Device  :  2) Board\n  Recording Channel :  KXYZ\n  Recording Type    :  Scheduled Recording");
  // 1500 minutes is more than the 1440 of a day. The dialog refuses it with a text in ErrorLabel,
  // and the same dialog then accepts 90.
  corr.ComboEndTimeMin->setCurrentText("1500");
  EXPECT_FALSE(corr.OkButtonClick());
  EXPECT_FALSE(corr.ErrorLabel->text().isEmpty());
  corr.ComboEndTimeMin->setCurrentText("90");
  EXPECT_TRUE(corr.OkButtonClick());
  EXPECT_TRUE(corr.values.changed);

  TRecQueryForm query;
  // The colon turns into a dash and the slash is dropped, so "a:b/c" becomes "a-bc" and cannot
  // name a folder. A length that is not a number becomes 60 minutes.
  query.FileNameEdit->setText("a:b/c");
  query.RecMinCombo->setCurrentText("abc");
  query.OkButtonClick();
  EXPECT_EQ(query.file_name, "a-bc");
  EXPECT_EQ(query.minutes, 60);

  TDirSelectForm dir(1000000);
  dir.SetDirectory(home_.path());
  // Only the beginning is compared, since the free space differs between machines.
  EXPECT_TRUE(dir.StatusBar1->text().startsWith("Free space of drive /"));
}

// Runs the reservation page and the recorded page over one shared tree view. After a change the
// lists are loaded again, to show that the change was stored and not just made on screen.
TEST_F(ReserveForms, GuidePagesSortDeleteAndSaveAs) {
  sch::ScheduleDb db;
  sch::schedtest::FakeMainWindow main;
  sch::ReservationStore store(db, main);
  sch::RecordedStore recorded(db);
  main.now = At(2030, 3, 6, 12);
  // The letter sets the hour, as a fraction of a day: A runs from 10:00 to 11:00, B from 11:00 and
  // C from 12:00, so the slots don't overlap. They are added as B, A, C to give the sort something
  // to do.
  for (const char* name : {"B", "A", "C"})
    store.AddManualReservation('M', true, 1, 1, 5011, At(2030, 3, 7), (name[0] - 'A' + 10) / 24.0,
                               (name[0] - 'A' + 11) / 24.0, {6, 0, 0}, name, "KXYZ", "-1", "-1");
  QTreeWidget view;
  // Two rows are selected together further down, which needs a mode that permits several.
  view.setSelectionMode(QAbstractItemView::ExtendedSelection);
  TEpgListPages pages(store, recorded, &view, [&] { return main.now; });
  pages.ShowReservationPage();
  pages.SortCurrentPage(1);
  ASSERT_EQ(view.topLevelItemCount(), 3);
  EXPECT_EQ(view.topLevelItem(0)->text(1), "A");
  view.topLevelItem(0)->setSelected(true);
  view.topLevelItem(2)->setSelected(true);
  // Sorted by title the rows are A, B, C; rows 0 and 2 are selected, so A and C go and B stays.
  EXPECT_EQ(pages.DeleteSelectedRows(), 2);
  // Reads the reservations again, so the count below comes from what was saved.
  store.LoadReservations();
  ASSERT_EQ(store.GetReservationCount(), 1);
  EXPECT_EQ(store.list()[0].ReservePgName, "B");

  // Correcting the selected reservation from the page: the new start is stored.
  pages.ShowReservationPage();
  view.topLevelItem(0)->setSelected(true);
  TReserveItem sel;
  ASSERT_TRUE(pages.SelectedReservation(&sel));
  RecordCorrection values;
  values.SetReserveInfo(0, true, sel.Start_Time, sel.End_Time, sel.ReserveFName);
  // Start hour 15, minute 0 and a length of 30 minutes: B moves from 11:00 to 15:00 and gets the
  // title B2.
  ASSERT_TRUE(values.Ok("B2", 15, "0", "30", 0));
  EXPECT_TRUE(pages.CorrectSelected(values, host_));
  EXPECT_EQ(store.list()[0].Start_Time, At(2030, 3, 7, 15));
  EXPECT_EQ(view.topLevelItem(0)->text(1), "B2");

  // A recording renamed by "Save as": the extension kept, the row rewritten.
  const auto file = home_.path() / "show.tp";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the row that refers to it is added. The page shows "Exist" only if it finds the file.
  std::ofstream(file) << "ts";
  TReserveItem item = store.list()[0];
  item.ReserveFName = file.string();
  recorded.AddRecordedRow(item, main.now);
  pages.ShowRecordedPage();
  ASSERT_EQ(view.topLevelItemCount(), 1);
  EXPECT_EQ(view.topLevelItem(0)->text(4), "Exist");
  view.topLevelItem(0)->setSelected(true);
  // Only the last extension is replaced by the recording's own: "renamed.show.mpg" becomes
  // "renamed.show.tp", and the inner ".show" stays part of the name.
  EXPECT_TRUE(pages.SaveAs(home_.path() / "renamed.show.mpg"));
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "renamed.show.tp"));
  recorded.LoadRecordedList();
  EXPECT_EQ(recorded.list()[0].RecordFName, (home_.path() / "renamed.show.tp").string());
}

// Drives a whole cut through the form: two marks give two files, a second cut has to avoid their
// names, and Cancel ends it midway.
TEST_F(ReserveForms, CutFormCutsThroughTheCutter) {
  // Two fixed marks whose values follow from the index: 0 to 50 and 100 to 150 seconds, with
  // matching byte positions at 1000 bytes a second. Only the names can be changed.
  struct Bar : IMarkBar {
    int GetMarkCount() override { return 2; }
    std::string names[2] = {"First", "Second"};
    std::string GetMarkName(int i) override { return names[i]; }
    void SetMarkName(int i, const std::string& n) override { names[i] = n; }
    void GetMarkSeconds(int i, int32_t* a, int32_t* b) override { *a = i * 100, *b = i * 100 + 50; }
    void SetMarkSeconds(int, int32_t, int32_t) override {}
    void GetMarkPositions(int i, int64_t* a, int64_t* b) override { *a = i * 100000, *b = i * 100000 + 50000; }
    void SetMarkPositions(int, int64_t, int64_t) override {}
    void GetMarkPixels(int, int32_t* a, int32_t* b) override { *a = *b = 0; }
    void SetMarkPixels(int, int32_t, int32_t) override {}
    // State 3 stands for a mark with both its in and out time set.
    int GetMarkState(int) override { return 3; }
    int StreamLength() override { return 600; }
    int PositionToX(int s) override { return s; }
    int64_t TimeToBytes(int s) override { return s * 1000; }
    std::string CurrentStreamFile() override { return "/rec/show.tp"; }
  } bar;
  // The fake cutter is steered through the environment, so this has to be set before the cut
  // starts. The other two variables are removed so that values left by another test have no
  // effect.
  setenv("FAKE_CUTTER_SCRIPT", "1:50:0,2:100:1", 1);
  unsetenv("FAKE_CUTTER_JOB");
  unsetenv("FAKE_CUTTER_LOG");
  TSmartCut cutter(FAKE_CUTTER_DIR);
  ASSERT_EQ(cutter.Activate(), 0);
  TCutForm form(bar, cutter);
  std::vector<std::string> boxes;
  // Collects the messages, so the test can check that one came and what it said.
  form.OnMessage = [&](const std::string& text, const std::string&, int) { boxes.push_back(text); };
  form.editor.output_folder = home_.path();
  form.RefreshList();
  ASSERT_EQ(form.CutListView->topLevelItemCount(), 2);
  // The second mark starts at 100 seconds, shown as 00:01:40.
  EXPECT_EQ(form.CutListView->topLevelItem(1)->text(1), "00:01:40");
  EXPECT_TRUE(form.CutButtonClick("/rec/show.tp", 1000000));
  EXPECT_FALSE(form.CutButton->isEnabled());
  // The cutter moves on only when polled, with the time passed in. The limit of three rounds keeps
  // a cut that never finishes from hanging the test; the checks below would then fail.
  for (int s = 1; s <= 3 && cutter.busy(); ++s) cutter.Poll(s * sch::kOneSecond);
  EXPECT_TRUE(form.idle);
  EXPECT_TRUE(form.CutButton->isEnabled());
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "First.tp"));
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "Second.tp"));
  EXPECT_EQ(boxes, (std::vector<std::string>{"Cutting done."}));
  // The next cut's names step aside from the files just made; Cancel stops it.
  form.RefreshList();
  EXPECT_EQ(form.CutListView->topLevelItem(0)->text(0), "First~");
  setenv("FAKE_CUTTER_SCRIPT", "1:10:0", 1);
  ASSERT_TRUE(form.CutButtonClick("/rec/show.tp", 1000000));
  // Cancel has to take effect at once: the cutter is idle and the cut button enabled with no
  // further Poll.
  form.CancelButton->click();
  EXPECT_FALSE(cutter.busy());
  EXPECT_TRUE(form.CutButton->isEnabled());
}

// Runs two recordings on two devices with ticks given by hand, then one more on the form's own
// timers.
TEST_F(ReserveForms, SchedulerPanelsFollowTheSlots) {
  sch::ScheduleDb db;
  sch::schedtest::FakeMainWindow main;
  main.caps = {0x06, 0x06};
  sch::ReservationStore store(db, main);
  sch::RecordedStore recorded(db);
  vantra::reserve::testing::FakeDevices devices;
  // Puts the recordings in the test's own folder.
  devices.folder = home_.path();
  ReserveRecScheduler sched(store, recorded, devices);
  TReserveRecForm form(sched, [&] { return main.now; });
  form.AlarmTimer.SetEnabled(false);  // driven by hand first, by its timers below
  form.SecondTimer.SetEnabled(false);
  const sch::TDateTime start = At(2030, 5, 6, 20);
  main.now = start - sch::kOneMinute;
  // Both devices record the same two minutes, 20:00 to 20:02, so two panels have to show at once.
  for (int dev : {1, 2})
    store.AddManualReservation('M', true, dev, 1, 5010 + dev, At(2030, 5, 6), 20.0 / 24, 20.0 / 24 + 2 * sch::kOneMinute,
                               {6, 0, 0}, dev == 1 ? "News" : "Film", "KXYZ", "-1", "-1");
  // The order matters: the alarm tick arms the reservations 20 seconds ahead, the second tick at
  // 20:00 starts them, and Sync then brings the slots' state to the panels. With the timers off,
  // nothing else calls Sync.
  sched.AlarmTick(start - 20 * sch::kOneSecond);
  sched.SecondTick(start);
  form.Sync();
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.height(), 165 + 95);
  EXPECT_TRUE(form.panels()[1].box->isVisible());
  EXPECT_EQ(form.panels()[1].box->y(), 137);
  EXPECT_EQ(form.panels()[0].file->text(), "News.tp");
  EXPECT_EQ(form.panels()[1].device->ScrollMessage(), "Board 2");
  // After one minute the recordings still have a minute to go; the tick at two minutes ends them,
  // and the next Sync hides the form.
  sched.SecondTick(start + sch::kOneMinute);
  form.Sync();
  sched.SecondTick(start + 2 * sch::kOneMinute);
  form.Sync();
  EXPECT_FALSE(form.isVisible());

  // On the platform clock: a reservation a minute ahead is armed by the 10-second tick,
  // started and stopped by the second tick, and filed.
  const sch::TDateTime later = At(2030, 5, 6, 21);
  store.AddManualReservation('M', true, 1, 1, 5020, At(2030, 5, 6), 21.0 / 24, 21.0 / 24 + sch::kOneMinute, {6, 0, 0},
                             "Late", "KXYZ", "-1", "-1");
  // Each second waits for the second tick to have run (the alarm tick comes every tenth).
  int ticks = 0;
  // Keeps the form's own handler before the counting one replaces it; the new handler calls it, so
  // the form works as before.
  auto second = form.SecondTimer.OnTimer;
  form.SecondTimer.OnTimer = [&] {
    ++ticks;
    second();
  };
  form.AlarmTimer.SetEnabled(true);
  form.SecondTimer.SetEnabled(true);
  bool seen = false;
  // Starts 40 seconds early, which gives the ten-second alarm tick several chances to arm the
  // reservation, and goes on 10 seconds past the end of the one-minute recording.
  for (int s = -40; s <= 70; ++s) {
    main.now = later + s * sch::kOneSecond;
    // Taken before the clock moves; otherwise a tick that ran during the advance would be missed
    // and the wait would fail.
    const int before = ticks;
    clock_.advance_ms(1000);
    ASSERT_TRUE(SpinUntil([&] { return ticks > before; })) << s;
    // Once true it stays true, so a form shown at any second counts even though it is hidden again
    // by the end.
    seen = seen || form.isVisible();
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(form.isVisible());
  recorded.LoadRecordedList();
  // News and Film from the first half, and Late from this one.
  EXPECT_EQ(recorded.list().size(), 3u);
}

// The reserved list's device and channel choice: the devices shown with more than one, the
// chosen device's channels with the one tuned now selected and its default title, a
// reservation made on the chosen device and channel, edited by Enter and deleted by Delete.
TEST_F(ReserveForms, ReservedListChoosesDeviceAndChannel) {
  sch::ScheduleDb db;
  sch::schedtest::FakeMainWindow main;
  sch::ReservationStore store(db, main);
  host_.now = main.now = At(2030, 3, 6, 12);
  TRecordListForm list(store, host_);
  // Stands in for the channel search. The argument is the third value of a device below: type 2,
  // the Stick, has one channel, and other types have two.
  list.ChannelsOf = [](int signal_type) {
    if (signal_type == 2) return std::vector<ListSubChannel>{{"DMB", 0, 0, 1, 5012, 0, 0}};
    return std::vector<ListSubChannel>{{"MBC", 11, 1, 1, 5016, 0, 4}, {"KX", 0, 0, 0, 7, 0, 0}};
  };
  list.context.country = 82;
  // Matches the code of the channel KX, so that channel is selected and the title becomes ATV7.
  // The code, the channels and the devices are set before ShowEntries, which fills the controls
  // from them.
  list.current_code = 7;
  list.SetDevices({{1, "Board", 1, true, true, true, true, false}, {3, "Stick", 2, false, false, false, false, false}});
  list.ShowEntries();
  EXPECT_TRUE(list.DeviceCombo->isVisibleTo(&list));
  // The number shown is the position in the list counted from one, not the device's id, which is 3
  // here.
  EXPECT_EQ(list.DeviceCombo->itemText(1), "2)Stick");
  ASSERT_EQ(list.ChannelCombo->count(), 4);  // two channels and the main board's two inputs
  EXPECT_EQ(list.ChannelCombo->currentText(), "CH  7 [KX]");
  EXPECT_EQ(list.TitleEdit->text(), "ATV7");
  EXPECT_TRUE(list.IsRecord->isEnabled());
  // Choosing the device fills the channel list again: its one channel, without the main board's
  // inputs.
  list.DeviceCombo->setCurrentIndex(1);
  ASSERT_EQ(list.ChannelCombo->count(), 1);
  EXPECT_FALSE(list.IsRecord->isEnabled());  // watching is for the main device
  list.StartHourCombo->setCurrentIndex(20);
  list.StartMinCombo->setCurrentText("00");
  list.DurationCombo->setCurrentText("30");
  // Called without arguments it takes the device and channel from the combos, and the reservation
  // gets the id 3, not the combo's index 1.
  const std::string code = list.InsertButtonClick();
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(code[0], 'D');  // a T-DMB reservation
  ASSERT_EQ(store.list().size(), 1u);
  EXPECT_EQ(store.list()[0].DevId, 3);
  EXPECT_EQ(store.list()[0].ReserveChName, "DMB");
  // Times are fractions of a day in floating point, so the 30 minutes are compared to within a
  // second.
  EXPECT_NEAR(store.list()[0].End_Time - store.list()[0].Start_Time, 30 * sch::kOneMinute, sch::kOneSecond);

  // Takes the place of the modal loop, which would wait for a user. It sets the hour to 21,
  // presses OK and returns the dialog's result. The cast to a reference throws if some other form
  // is opened, which fails the test.
  list.RunModal = [](gui::Form& f) {
    auto& d = dynamic_cast<TViewerCorrectRecordForm&>(f);
    d.ComboStartTimeHour->setCurrentIndex(21);
    d.OkButtonClick();
    return d.ModalResult();
  };
  list.RecordListView->topLevelItem(0)->setSelected(true);
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  // sendEvent delivers the key at once and does not take ownership, so the event can live on the
  // stack and the result can be checked on the next line.
  QApplication::sendEvent(list.RecordListView, &enter);
  EXPECT_EQ(store.list()[0].Start_Time, At(2030, 3, 6, 21));
  list.RecordListView->topLevelItem(0)->setSelected(true);
  QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
  QApplication::sendEvent(list.RecordListView, &del);
  EXPECT_EQ(store.GetReservationCount(), 0);
  EXPECT_EQ(list.RecordListView->topLevelItemCount(), 0);
}

// The cut editor's own editing: a name typed into the list (kept only when it overwrites
// nothing), the time editor over the in or out time of a set end with its step by field,
// Delete on a mark, the prefix and the output folder from the folder dialog.
TEST_F(ReserveForms, CutFormEditsNamesTimesAndFolder) {
  // A bar that can be edited. The three vectors share one index: mark 0 runs from 100 to 200
  // seconds with both ends set, and mark 1 has only its in time, 300, with state 1. The log takes
  // deletions and prefixes.
  struct Bar : IMarkBar {
    std::vector<std::string> names = {"First", "Second"};
    std::vector<std::pair<int32_t, int32_t>> secs = {{100, 200}, {300, 0}};
    std::vector<int> states = {3, 1};
    std::vector<std::string> log;
    int GetMarkCount() override { return static_cast<int>(names.size()); }
    std::string GetMarkName(int i) override { return names[i]; }
    void SetMarkName(int i, const std::string& n) override { names[i] = n; }
    void GetMarkSeconds(int i, int32_t* a, int32_t* b) override { *a = secs[i].first, *b = secs[i].second; }
    void SetMarkSeconds(int i, int32_t a, int32_t b) override { secs[i] = {a, b}; }
    void GetMarkPositions(int i, int64_t* a, int64_t* b) override { *a = secs[i].first * 1000, *b = secs[i].second * 1000; }
    void SetMarkPositions(int, int64_t, int64_t) override {}
    void GetMarkPixels(int, int32_t* a, int32_t* b) override { *a = *b = 0; }
    void SetMarkPixels(int, int32_t, int32_t) override {}
    int GetMarkState(int i) override { return states[i]; }
    int StreamLength() override { return 7200; }
    int PositionToX(int s) override { return s; }
    int64_t TimeToBytes(int s) override { return s * 1000; }
    std::string CurrentStreamFile() override { return "/rec/show.tp"; }
    // Removes the entry from all three vectors, since a mark's name, times and state are found by
    // the same index.
    void DeleteMark(int i) override {
      log.push_back("delete " + std::to_string(i));
      names.erase(names.begin() + i), secs.erase(secs.begin() + i), states.erase(states.begin() + i);
    }
    void SetPrefixName(const std::string& p) override { log.push_back("prefix " + p); }
  } bar;
  TSmartCut cutter(FAKE_CUTTER_DIR);
  TCutForm form(bar, cutter);
  form.editor.output_folder = home_.path();
  // PressList finds column and row from pixel positions, so the form is given a size and shown
  // before the rows are measured.
  form.resize(470, 300);
  form.show();
  ASSERT_TRUE(SpinUntil([&] { return form.isVisible(); }));
  form.RefreshList();
  ASSERT_EQ(form.CutListView->topLevelItemCount(), 2);

  // Names: an existing file's name is refused, a free one taken.
  std::ofstream(home_.path() / "Taken.tp") << "x";
  // Setting the text stands for typing in the list. Taken.tp exists in the output folder, so the
  // bar keeps "First".
  form.CutListView->topLevelItem(0)->setText(0, "Taken");
  EXPECT_EQ(bar.names[0], "First");
  // The spaces around the name are removed, both on the bar and in the row itself.
  form.CutListView->topLevelItem(0)->setText(0, "  Goal  ");
  EXPECT_EQ(bar.names[0], "Goal");
  EXPECT_EQ(form.CutListView->topLevelItem(0)->text(0), "Goal");

  // The time editor over the first mark's out time, on the seconds; up adds a second, the
  // minutes field a minute, down on the hours cannot pass the in time.
  const QRect row0 = form.CutListView->visualItemRect(form.CutListView->topLevelItem(0));
  // The x value picks the column: 260 is the out time (mode 2), 180 the in time (mode 1), and 400
  // the length, which leaves the editor closed (mode 0).
  form.PressList(260, row0.center().y());
  ASSERT_EQ(form.time_mode(), 2);
  EXPECT_TRUE(form.TimeEdit->isVisibleTo(&form));
  // 200 seconds is 3 minutes 20. The editor opens on the seconds, so Up makes it 201.
  EXPECT_EQ(form.TimeEdit->text(), "00:03:20");
  EXPECT_EQ(form.step(), 1);
  form.UpButton->click();
  EXPECT_EQ(bar.secs[0].second, 201);
  EXPECT_EQ(form.TimeEdit->text(), "00:03:21");
  QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
  // Left goes from the seconds to the minutes, so the next Up adds 60: 201 becomes 261.
  QApplication::sendEvent(form.TimeEdit, &left);
  EXPECT_EQ(form.step(), 60);
  QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
  QApplication::sendEvent(form.TimeEdit, &up);
  EXPECT_EQ(bar.secs[0].second, 261);
  form.SelectField(0);
  EXPECT_EQ(form.step(), 3600);
  // 261 less 3600 would lie before the in time of 100. The step is refused as a whole and 261
  // stays; it is not cut down to 100.
  form.DownButton->click();
  EXPECT_EQ(bar.secs[0].second, 261);
  // The second mark has only its in time: its out time opens nothing, its in time does.
  const QRect row1 = form.CutListView->visualItemRect(form.CutListView->topLevelItem(1));
  form.PressList(260, row1.center().y());
  EXPECT_EQ(form.time_mode(), 0);
  EXPECT_FALSE(form.TimeEdit->isVisibleTo(&form));
  form.PressList(180, row1.center().y());
  EXPECT_EQ(form.time_mode(), 1);
  form.PressList(400, row1.center().y());  // the length column closes it
  EXPECT_EQ(form.time_mode(), 0);

  // Delete removes the selected mark on the bar.
  form.CutListView->setCurrentItem(form.CutListView->topLevelItem(1));
  QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
  QApplication::sendEvent(form.CutListView, &del);
  EXPECT_EQ(form.CutListView->topLevelItemCount(), 1);
  form.PrefixEdit->setText("Match");
  // Setting the prefix in one go passes it to the bar once, after the deletion.
  EXPECT_EQ(bar.log, (std::vector<std::string>{"delete 1", "prefix Match"}));

  // The folder: a folder that no longer exists falls back to the record folder, the
  // dialog's choice is taken.
  form.editor.output_folder = home_.path() / "gone";
  form.record_folder = home_.path();
  std::filesystem::path offered;
  // The path goes both ways: it comes in as the folder to start from and goes out as the choice,
  // and true means accepted. The chosen "cuts" does not exist on disk and is still taken.
  form.ChooseFolder = [&](std::filesystem::path& f) {
    offered = f;
    f = home_.path() / "cuts";
    return true;
  };
  form.PathButton->click();
  EXPECT_EQ(offered, home_.path());
  EXPECT_EQ(form.editor.output_folder, home_.path() / "cuts");
  EXPECT_EQ(form.OutputFolderEdit->text().toStdString(), (home_.path() / "cuts").string());
}
