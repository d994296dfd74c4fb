// The tray's windows offscreen on the virtual clock: the editor's refresh and insert (through
// the run driver's request too), refusals shown, the list's sort and delete, the correction
// dialog and the power-action window's choices.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <ctime>

#include "forms.h"
#include "gui_fixture.h"
#include "schedule/datetime.h"
#include "schedule/recorded.h"
#include "schedule/reservations.h"
#include "settings/pvr_registry.h"
#include "settings/shared_values.h"
#include "tray_test_support.h"
#include "win/messages.h"
#include "win/shell.h"

namespace vantra::tray::test {
namespace {

// Drives the tray's windows through their own widgets and then checks what reached the database,
// the viewer and the user. The fixture puts a real schedule database in the test's home, with a
// TrayDatabase and the reservation window on top; a fake viewer keeps the messages posted to it
// and shown_ keeps the texts the window would put in a box. Tests press buttons or send run driver
// requests, then read the rows back with Stored(). Expected times rest on the virtual clock, which
// starts at 20:57 UTC, so a test that needs another hour must move the clock and refresh the
// editor.
class TrayForms : public gui::test::GuiTest {
 protected:
  // The window is already built, over an empty database, when this body runs. The zone and clock
  // must be set and the lists written before RefreshEditor, which takes its proposals from all of
  // them.
  TrayForms() {
    setenv("TZ", "UTC", 1);
    tzset();
    SetNow(2026, 3, 4, 20, 57);  // a Wednesday
    // The second value of a channel row is the id of its device, so "Second" has CH 13 alone. The
    // number and the flag after the name decide the proposed title: 5009 with 1 gives DTV9, 13
    // with 0 gives ATV13.
    schedule::RecordedStore(db_).WriteDeviceAndChannelLists(
        {{1, "Main", true, false, true, false}, {2, "Second", false, false, false, false}},
        {{10, 1, "CH 9 [SBS]", 5009, 1, false, false, "AIR"},
         {11, 1, "CH 12 [KBS]", 12, 0, false, true, "AIR"},
         {12, 2, "CH 13 [EBS]", 13, 0, false, true, "AIR"}});
    window_.ShowMessage = [this](const std::string& m) { shown_.push_back(m); };
    window_.RefreshEditor(schedule::NowLocal());
    viewer_.running = true;
  }
  // The zone belongs to the whole process, so it is taken back for the tests that run after this
  // one.
  ~TrayForms() override {
    unsetenv("TZ");
    tzset();
  }
  // timegm reads the fields as UTC, which equals local time here because the constructor sets TZ
  // to UTC. Unix seconds become 100 ns FILETIME ticks, and the constant moves the origin from 1970
  // to 1601.
  void SetNow(int y, int mo, int d, int h, int mi) {
    std::tm t{};
    t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi;
    clock_.set_system_time(int64_t{timegm(&t)} * 10'000'000 + win::kFiletimeUnixEpoch);
  }
  // Reads the table itself and not the window's grid, so a row shown but not stored would be
  // noticed.
  std::vector<schedule::TReserveItem> Stored() { return schedule::ReadReserveList(db_.connection(), nullptr); }
  // False means either that the request did not parse or that the editor refused it; the two are
  // not told apart.
  bool Insert(const std::string& request) {
    auto e = ParseHarnessEdit(request);
    return e && window_.HarnessInsert(*e);
  }

  // Declaration order matters from here on: data_ is built on db_, and window_ on data_, viewer_
  // and correction_, so each must come after what it uses and is destroyed before it.
  schedule::ScheduleDb db_{home_.path() / "Epg2List.db"};
  FakeViewer viewer_;
  TrayDatabase data_{db_, nullptr, 82};
  forms::CorrectionDialog correction_;
  forms::ReservationWindow window_{data_, viewer_, 82, correction_};
  std::vector<std::string> shown_;
};

TEST_F(TrayForms, RefreshProposesTheNextMarkOnTheFirstChannel) {
  EXPECT_EQ(window_.ClassName(), "TTitanepgListForm");
  EXPECT_EQ(window_.device->count(), 2);
  EXPECT_TRUE(window_.device->isEnabled());
  EXPECT_EQ(window_.channel->currentText(), "CH 9 [SBS]");
  // The main device offers its external inputs after its channels.
  EXPECT_EQ(window_.channel->itemText(window_.channel->count() - 1), "S-Video");
  EXPECT_EQ(window_.title->text(), "DTV9");
  // The index is the hour from 0 to 23, while the text is on the 12-hour clock: 20:57 moves up to
  // 21:00, index 21, "09 PM".
  EXPECT_EQ(window_.hour->currentIndex(), 21);
  EXPECT_EQ(window_.hour->currentText(), "09 PM");
  EXPECT_EQ(window_.minute->currentText(), "00");
  EXPECT_EQ(window_.date->date(), QDate(2026, 3, 4));
  EXPECT_EQ(window_.cycle->currentText(), "Once");
  EXPECT_TRUE(window_.is_record->isEnabled());

  window_.device->setCurrentIndex(1);  // no external inputs, not a main device
  EXPECT_EQ(window_.channel->count(), 1);
  EXPECT_EQ(window_.title->text(), "ATV13");
  EXPECT_FALSE(window_.is_record->isEnabled());

  window_.device->setCurrentIndex(0);
  // click() toggles the box and emits clicked, as a user's press does; setChecked would emit
  // toggled alone.
  window_.is_record->click();  // watch only: one minute, the device fixed
  EXPECT_EQ(window_.duration->currentText(), "1");
  EXPECT_FALSE(window_.device->isEnabled());
  EXPECT_FALSE(window_.duration->isEnabled());
  window_.cycle->setCurrentIndex(5);
  EXPECT_FALSE(window_.date->isEnabled());

  // Three minutes before midnight the next mark is 00:00, so the date has to move on with the
  // hour.
  SetNow(2026, 3, 4, 23, 57);
  window_.RefreshEditor(schedule::NowLocal());
  EXPECT_EQ(window_.hour->currentIndex(), 0);
  EXPECT_EQ(window_.date->date(), QDate(2026, 3, 5));
}

TEST_F(TrayForms, InsertPressedStoresAndRefusalsAreShown) {
  // Nothing was edited, so the row holds the proposal: 21:00 for 60 minutes. The channel name is
  // stored as the part in brackets, "SBS" from "CH 9 [SBS]".
  window_.insert_button->OnClick(window_.insert_button);
  ASSERT_TRUE(shown_.empty()) << shown_[0];
  auto rows = Stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ReservePgName, "DTV9");
  EXPECT_EQ(rows[0].ReserveChName, "SBS");
  EXPECT_EQ(rows[0].Attribute, 1536);
  EXPECT_EQ(rows[0].Start_Time, schedule::EncodeDateTime({2026, 3, 4, 21, 0, 0}));
  EXPECT_EQ(rows[0].End_Time, schedule::EncodeDateTime({2026, 3, 4, 22, 0, 0}));
  // One post for one insert; the running tray handles this same message as a change of the
  // reservations.
  EXPECT_EQ(viewer_.posted, (std::vector<Sent>{{WM_TRAY_SYSTEM_MODE, 0, 0}}));
  EXPECT_EQ(window_.list->rowCount(), 1);
  EXPECT_EQ(window_.list->item(0, 4)->text(), "21:00~22:00");

  window_.insert_button->OnClick(window_.insert_button);  // the same period again
  EXPECT_EQ(shown_, (std::vector<std::string>{kMsgOverlap}));
  // 20:00 lies before the clock's 20:57, so this start has passed.
  window_.hour->setCurrentIndex(20);
  window_.insert_button->OnClick(window_.insert_button);
  EXPECT_EQ(shown_.back(), kMsgPassedHours);
  EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(TrayForms, ADatabaseErrorIsShownAndTheWindowGoesOn) {
  // Without its table the insert throws inside the button's handler, and the text shown must name
  // the table.
  db_.connection().Exec("DROP TABLE ReserveList");
  window_.insert_button->OnClick(window_.insert_button);  // raises inside: caught, shown
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_NE(shown_[0].find("ReserveList"), std::string::npos) << shown_[0];
  // The result tells whether the action ran through. The tray's timers rely on it to show a
  // lasting error once and to arm the box again after a success. A null second argument is allowed
  // and shows nothing.
  EXPECT_TRUE(forms::RunGuarded([] {}, nullptr));
  EXPECT_FALSE(forms::RunGuarded([] { throw std::runtime_error("x"); }, nullptr));
}

TEST_F(TrayForms, RunDriverRequestsFillPressAndDelete) {
  // The cases share one database and run in order: the fourth is refused because the first has
  // stored 22:10 to 22:40 and 22:20 falls inside it. The later ones fail on an hour out of range,
  // an unknown key, a repeated key, a date that does not exist and a word where watch takes a
  // digit.
  struct Case {
    const char* request;
    bool stored;
  } cases[] = {
      {"channel=CH 12 [KBS]\ntitle=Drive\nhour=22\nminute=10\nduration=30\n", true},
      {"device=Second\nchannel=CH 13 [EBS]\ndate=2026-03-07\nhour=9\ncycle=Weekly\n", true},
      {"device=Second\nchannel=CH 9 [SBS]\n", false},        // not a channel of that device
      {"channel=CH 12 [KBS]\nhour=22\nminute=20\n", false},  // overlaps Drive
      {"channel=CH 12 [KBS]\ndate=2026-03-03\nhour=22\n", false},  // passed
      {"channel=CH 12 [KBS]\nhour=25\n", false},
      {"channel=CH 12 [KBS]\nshell=rm\n", false},
      {"channel=CH 12 [KBS]\nchannel=CH 9 [SBS]\n", false},
      {"date=2026-02-30\n", false},
      {"watch=yes\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Insert(c.request), c.stored) << c.request;
  EXPECT_TRUE(shown_.empty());  // refusals are logged, never a box
  auto rows = Stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ReservePgName, "Drive");
  EXPECT_EQ(rows[0].Start_Time, schedule::EncodeDateTime({2026, 3, 4, 22, 10, 0}));
  EXPECT_EQ(rows[0].End_Time, schedule::EncodeDateTime({2026, 3, 4, 22, 40, 0}));
  EXPECT_EQ(rows[1].DevId, 2);
  // The repeat is added to 1536, the value of a single recording: Weekly adds 2, and Weekend adds
  // 6 in the correction test.
  EXPECT_EQ(rows[1].Attribute, 1538);

  EXPECT_FALSE(window_.HarnessDelete("Nothing"));
  EXPECT_TRUE(window_.HarnessDelete("Drive"));
  rows = Stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].DevId, 2);
  EXPECT_EQ(ParseHarnessDelete("title=Drive\n"), "Drive");
  // A delete request is exactly one title with text in it; an empty title or a further key gives
  // no value at all.
  EXPECT_EQ(ParseHarnessDelete("title=\n"), std::nullopt);
  EXPECT_EQ(ParseHarnessDelete("title=a\nx=b"), std::nullopt);
}

TEST_F(TrayForms, ListSortsAsTextAndDeletesTheSelectedRow) {
  ASSERT_TRUE(Insert("channel=CH 12 [KBS]\ntitle=beta\nhour=22\n"));
  ASSERT_TRUE(Insert("channel=CH 9 [SBS]\ntitle=Alpha\nhour=23\n"));
  ASSERT_TRUE(Insert("device=Second\nchannel=CH 13 [EBS]\ntitle=gamma\nwatch=0\nhour=21\n"));
  auto titles = [&] {
    std::vector<std::string> t;
    for (int i = 0; i < window_.list->rowCount(); ++i) t.push_back(window_.list->item(i, 1)->text().toStdString());
    return t;
  };
  window_.SortBy(1);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  // Sorting by the same column again turns the order round; the type column below is the
  // exception.
  window_.SortBy(1);
  EXPECT_EQ(titles(), (std::vector<std::string>{"gamma", "beta", "Alpha"}));
  window_.SortBy(0);
  window_.SortBy(0);  // the type column stays ascending
  EXPECT_EQ(window_.list->item(0, 0)->text(), "Rec");

  EXPECT_FALSE(window_.DeleteSelected());  // nothing selected
  // Coming from another column the order starts ascending again, although this column was last
  // descending, so row 1 is "beta".
  window_.SortBy(1);
  window_.list->selectRow(1);
  bool refreshed = false;
  window_.AfterDelete = [&] { refreshed = true; };
  // The three inserts have posted too; clearing leaves the delete's own message to compare.
  viewer_.posted.clear();
  ASSERT_TRUE(window_.DeleteSelected());
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(viewer_.posted, (std::vector<Sent>{{WM_TRAY_SYSTEM_MODE, 0, 0}}));
  EXPECT_EQ(titles(), (std::vector<std::string>{"Alpha", "gamma"}));
  EXPECT_EQ(Stored().size(), 2u);
}

TEST_F(TrayForms, ThePartnerPageIsOfferedForCountryOneFromItsSettings) {
  EXPECT_TRUE(window_.partner_button->isHidden());
  EXPECT_TRUE(window_.partner_line->isHidden());
  // The country code is given at construction, so a second window with code 1 is needed beside the
  // fixture's 82.
  forms::ReservationWindow usa{data_, viewer_, 1, correction_};
  EXPECT_FALSE(usa.partner_button->isHidden());
  EXPECT_FALSE(usa.partner_line->isHidden());
  usa.ShowMessage = [this](const std::string& m) { shown_.push_back(m); };
  std::vector<std::string> opened;
  // Takes the place of the call that opens a document, so the address is collected and no browser
  // starts.
  win::Seam<bool(const std::string&)>::Scoped keep(win::seams::open_document(), [&](const std::string& target) {
    opened.push_back(target);
    return true;
  });
  settings::TPvrRegistry key(HKEY_CURRENT_USER, settings::kDataKey);
  EXPECT_FALSE(usa.PartnerButtonClick());  // not set up: said, nothing opened
  EXPECT_EQ(shown_.size(), 1u);
  // A setting cannot steer the address elsewhere.
  for (const char* host : {"evil.example/x?", "-x.example", "a b", "host:80x"}) {
    key.WriteString("PartnerHost", host);
    // The id is a valid one, which leaves the host as the reason for each refusal.
    key.WriteString("PartnerSiteId", "123");
    EXPECT_FALSE(usa.PartnerButtonClick()) << host;
  }
  key.WriteString("PartnerHost", "listings.example:8080");
  // Now the host is good, with a numeric port, and the id is refused for its letter.
  key.WriteString("PartnerSiteId", "12x");
  EXPECT_FALSE(usa.PartnerButtonClick());
  key.WriteString("PartnerSiteId", "4711");
  EXPECT_TRUE(usa.PartnerButtonClick());
  // A single entry also proves that none of the refused attempts opened anything.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://listings.example:8080/index.asp?siteid=4711"}));
}

TEST_F(TrayForms, DeleteEnterAndEscapeKeys) {
  ASSERT_TRUE(Insert("channel=CH 12 [KBS]\ntitle=First\nhour=22\n"));
  ASSERT_TRUE(Insert("channel=CH 9 [SBS]\ntitle=Second\nhour=23\n"));
  window_.show();
  window_.activateWindow();
  window_.list->setFocus();
  QApplication::processEvents();
  if (QApplication::focusWidget() != window_.list) GTEST_SKIP() << "no keyboard focus on this platform";
  auto press = [&](Qt::Key key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    // Keys go to the widget that has the focus, and Qt passes a key that widget ignores on to its
    // parents, so the form can see it too.
    QWidget* to = QApplication::focusWidget();
    QApplication::sendEvent(to ? to : static_cast<QWidget*>(&window_), &down);
  };
  window_.list->selectRow(0);
  press(Qt::Key_Delete);
  EXPECT_EQ(Stored().size(), 1u);
  EXPECT_EQ(window_.list->rowCount(), 1);
  // Delete typed into the title deletes nothing.
  window_.title->setFocus();
  // A row is selected again while the focus stays in the title, so the focus alone keeps it from
  // being deleted.
  window_.list->selectRow(0);
  QApplication::processEvents();
  press(Qt::Key_Delete);
  EXPECT_EQ(Stored().size(), 1u);
  press(Qt::Key_Escape);
  EXPECT_FALSE(window_.isVisible());
  window_.show();
  window_.activateWindow();
  window_.list->setFocus();
  QApplication::processEvents();
  press(Qt::Key_Return);
  EXPECT_FALSE(window_.isVisible());
}

TEST_F(TrayForms, CorrectionDialogRewritesOrLeavesTheRow) {
  ASSERT_TRUE(Insert("channel=CH 12 [KBS]\ntitle=Late\nhour=23\nminute=30\n"));
  window_.list->selectRow(0);
  // Unchanged values answer Cancel: nothing is stored, nobody is told.
  viewer_.posted.clear();
  // EditSelected blocks in the dialog's modal loop, so the answer must be queued before the call.
  // The dialog is filled from the stored row: 23:30 to 00:30 still reads as 60 minutes across
  // midnight.
  Soon([&] {
    EXPECT_EQ(correction_.hour->currentIndex(), 23);
    EXPECT_EQ(correction_.minute->currentText(), "30");
    EXPECT_EQ(correction_.duration->currentText(), "60");
    EXPECT_TRUE(correction_.info->toPlainText().contains("Recording Device  : Main"));
    correction_.ok->click();
  });
  // True although the dialog was cancelled; the outcome has to be read from ModalResult.
  ASSERT_TRUE(window_.EditSelected());
  EXPECT_EQ(correction_.ModalResult(), gui::mrCancel);
  EXPECT_TRUE(viewer_.posted.empty());

  Soon([&] {
    correction_.title->setText("Later");
    correction_.cycle->setCurrentText("Weekend");  // Wednesday moves to Saturday
    correction_.ok->click();
  });
  ASSERT_TRUE(window_.EditSelected());
  auto rows = Stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ReservePgName, "Later");
  // 4 March 2026 is a Wednesday, so Weekend moves the start to Saturday the 7th and keeps 23:30.
  EXPECT_EQ(rows[0].Start_Time, schedule::EncodeDateTime({2026, 3, 7, 23, 30, 0}));
  EXPECT_EQ(rows[0].Attribute, 1536 + 6);
  EXPECT_EQ(viewer_.posted, (std::vector<Sent>{{WM_TRAY_SYSTEM_MODE, 0, 0}}));
  EXPECT_EQ(window_.list->item(0, 5)->text(), "Weekend");
}

TEST_F(TrayForms, DeviceChooserClosesWithTheMarkedChoiceAfterItsCountdown) {
  DeviceChooser chooser;
  chooser.AddDevice(3, "1) Card A");
  chooser.AddDevice(7, "2) Card B");
  chooser.Mark(0);
  std::string caption;
  // Answered from inside its modal loop once it shows.
  std::function<void()> drive = [&] {
    auto* form = forms::ShownDeviceChooser();
    // The form exists only once the modal loop has started; until then the step queues itself
    // again.
    if (!form) return Soon(drive);
    caption = form->findChild<QPushButton*>("SelectButton")->text().toStdString();
    form->findChildren<QRadioButton*>()[1]->setChecked(true);  // the user picks the second
    // The countdown runs on the platform clock: a second at a time, each tick awaited.
    for (int s = 0; s < 30 && !chooser.closed() && chooser.seconds_left() >= 0; ++s) {
      // The next second is given only after the form has counted this one. The limit of 30 is well
      // above the countdown's 10 and ends the loop if the form does not close.
      const int left = chooser.seconds_left();
      clock_.advance_ms(1000);
      SpinUntil([&] { return chooser.seconds_left() != left || chooser.closed(); });
    }
  };
  Soon(drive);
  EXPECT_TRUE(forms::RunDeviceChooser(chooser));
  EXPECT_EQ(caption, "Select.....10");
  // The result is the device id and not the position: index 1 is Card B with id 7, so the user's
  // pick replaced the mark set on index 0.
  EXPECT_EQ(chooser.GetDeviceId(chooser.SelectedIndex()), 7);
  EXPECT_EQ(forms::ShownDeviceChooser(), nullptr);
}

TEST_F(TrayForms, PowerWindowStoresCheckedChoices) {
  FakePower backend;
  ReservationModel model;
  PowerActions power(model, viewer_, backend, false);
  // Loaded before the form is built, the order the tray itself uses.
  power.Load();
  forms::TerminateForm form(power, false);
  std::vector<std::string> said;
  form.ShowMessage = [&](const std::string& m) { said.push_back(m); };
  EXPECT_EQ(form.Caption(), "VantraHDTV Agent");
  // isVisibleTo answers for a form that is not on screen, where isVisible would be false for every
  // button.
  EXPECT_FALSE(form.shutdown_group->button(4)->isVisibleTo(&form));  // no wake-up clock
  EXPECT_FALSE(form.shutdown_group->button(3)->isVisibleTo(&form));

  form.start_group->button(1)->setChecked(true);
  form.terminate_group->button(4)->click();
  EXPECT_TRUE(form.terminate_minutes->isEnabled());
  form.terminate_minutes->setEditText("90");
  form.shutdown_group->button(1)->click();
  EXPECT_TRUE(form.shutdown_minutes->isEnabled());
  EXPECT_FALSE(form.shutdown_choice->isEnabled());
  form.shutdown_minutes->setEditText("abc");  // refused before anything changes
  EXPECT_FALSE(form.OkClick(schedule::NowLocal()));
  ASSERT_EQ(said.size(), 1u);
  // The valid start choice was not stored either: one bad number refuses the whole window, and the
  // controls fall back to the stored values. That is why all choices are made again below.
  EXPECT_EQ(settings::shared::ReadPowerSettings().StartProgramMode, 0);
  EXPECT_EQ(form.start_group->checkedId(), 0);

  form.start_group->button(1)->setChecked(true);
  form.terminate_group->button(4)->click();
  form.terminate_minutes->setEditText("90");
  form.shutdown_group->button(1)->click();
  form.shutdown_minutes->setEditText("30");
  ASSERT_TRUE(form.OkClick(schedule::NowLocal()));
  const auto s = settings::shared::ReadPowerSettings();
  EXPECT_EQ(s.StartProgramMode, 1);
  EXPECT_EQ(s.ProgramTerminateMode, 4);
  EXPECT_EQ(s.ProgramTerminateIndex, 90);
  EXPECT_EQ(s.SystemShutdowmMode, 1);
  EXPECT_EQ(s.SystemShutdowmIndex, 30);
  // 30 minutes after the clock's 20:57.
  EXPECT_EQ(power.shutdown_target(), schedule::EncodeDateTime({2026, 3, 4, 21, 27, 0}));

  form.start_group->button(2)->setChecked(true);
  form.CancelClick();  // the stored choices come back
  EXPECT_EQ(form.start_group->checkedId(), 1);
  EXPECT_EQ(form.terminate_minutes->currentText(), "90");
}

}  // namespace
}  // namespace vantra::tray::test
