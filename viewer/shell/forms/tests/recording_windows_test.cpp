// The main window's recording and editing windows against the stand-in engine on virtual time:
// the alarm window the scheduled and manual recordings drive, the device side the multi-device
// scheduler tunes and stops through, the reserved list and cut editor it opens, and the
// settings key and changes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "fake_engine_fixture.h"
#include "gui/application.h"
#include "gui/window_widget.h"
#include "schedule/guide.h"
#include "schedule/codes.h"
#include "schedule/recorded.h"
#include "schedule/reservations.h"
#include "shell/forms.h"
#include "shell/menu_link.h"
#include "shell/record_files.h"
#include "win/messages.h"

using namespace vantra::shell;
using Layout = vantra::reserve::AlarmLogic::Layout;

namespace {

int g_argc = 1;
char g_name[] = "shell_recording_windows_test";
char* g_argv[] = {g_name, nullptr};
constexpr double kSecond = 1.0 / 86400;

class RecordingWindowsTest : public FakeEngineFixture {
 protected:
  void SetUp() override {
    FakeEngineFixture::SetUp();
    app_ = std::make_unique<gui::Application>(g_argc, g_argv, gui::Platform::Offscreen);
    // The engine's motion follows the commands as a player's does.
    e_->script = [this, instances = 0](int32_t, int32_t cmd, intptr_t param) mutable -> std::optional<int32_t> {
      if (cmd == pvr::PVR_GET_INSTANCE) {
        *reinterpret_cast<int32_t*>(param) = instances++;
        return 0;
      }
      if (cmd == pvr::PVR_PLAY_AND_RECORD) e_->motion = 3;
      if (cmd == pvr::PVR_RECORD) e_->motion = 4;
      if (cmd == pvr::PVR_STOP) e_->motion = 0;
      if (cmd == pvr::PVR_PLAY) e_->motion = 1;
      return std::nullopt;
    };
    ASSERT_EQ(pvr_.Activate(), 0);
    main_ = std::make_unique<TMainForm>(pvr_);
    main_->Controller().InfoBox = [this](const std::string& t, const std::string&, int) { boxes_.push_back(t); };
    main_->AlarmLink().AskAnswer = [this](const std::string& t, int, bool) {
      asked_.push_back(t);
      return answer_;
    };
  }
  void TearDown() override {
    main_.reset();
    app_.reset();
    FakeEngineFixture::TearDown();
  }
  void Run(int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      clock_.advance_ms(100);
      main_->AlarmLink().Pump();
    }
  }
  vantra::reserve::TAlarmForm& Window() { return main_->AlarmLink().AlarmWindow(); }
  size_t RecordedRows() {
    vantra::schedule::ScheduleDb db;
    vantra::schedule::RecordedStore recorded(db);
    recorded.LoadRecordedList();
    return recorded.list().size();
  }
  std::string InsertReservation(double start, double end, const char* title) {
    const std::string code = vantra::schedule::MakeGCode("M082", 'M', 0, start, end, 0);
    vantra::schedule::ScheduleDb db;
    vantra::schedule::ReservationStore store(db, main_->AlarmLink());
    EXPECT_GT(store.InsertReservation(0, code, 0, true, "Video", title, 0x600, end, start), 0);
    return code;
  }

  // A recording reservation on device `dev` (channel and programme in its code).
  void InsertOn(int dev, int channel, int program, double start, double end, const char* title) {
    vantra::schedule::ScheduleDb db;
    vantra::schedule::ReservationStore store(db, main_->AlarmLink());
    EXPECT_GT(store.InsertReservation(dev, vantra::schedule::MakeGCode("M082", 'M', channel, start, end, program), 0,
                                      true, "CH", title, 0x600, end, start),
              0)
        << title;
  }
  // One second of the multi-device scheduler's window: its alarm tick every tenth second.
  void SchedulerSecond(int s) {
    clock_.advance_ms(1000);
    main_->AlarmLink().Pump();
    auto& window = main_->ReserveRec().Window();
    if (s % 10 == 0) window.AlarmTimer.OnTimer();
    window.SecondTimer.OnTimer();
  }

  std::unique_ptr<gui::Application> app_;
  TPvr pvr_;
  std::unique_ptr<TMainForm> main_;
  std::vector<std::string> boxes_, asked_;
  bool answer_ = true;
};

}  // namespace

// The countdown shows before the start, progress while it records (the program may not end
// then), and the window goes when the runner ends the recording at its end time.
TEST_F(RecordingWindowsTest, ScheduledRecordingCountsDownShowsProgressAndCloses) {
  pvr_.Play();
  const double now = vantra::schedule::NowLocal();
  const double start = now + 30 * kSecond, end = start + 20 * kSecond;
  InsertReservation(start, end, "evening news");
  main_->ReloadReservations();
  EXPECT_FALSE(Window().isVisible());
  Run(22);
  ASSERT_TRUE(Window().isVisible());
  EXPECT_EQ(Window().logic.layout, Layout::Countdown);
  EXPECT_EQ(Window().windowTitle().toStdString(), "Start recording in . . .");
  Run(18);
  ASSERT_EQ(e_->Count(pvr::PVR_PLAY_AND_RECORD) + e_->Count(pvr::PVR_RECORD), 1u);
  ASSERT_TRUE(Window().isVisible());
  EXPECT_EQ(Window().logic.layout, Layout::Progress);
  EXPECT_EQ(Window().windowTitle().toStdString().rfind("Recording progress ", 0), 0u);
  EXPECT_GT(Window().logic.percent, 0);
  EXPECT_LT(Window().logic.percent, 100);
  EXPECT_FALSE(main_->AlarmLink().Alarm().CanProgramBeTerminated());
  Run(20);
  EXPECT_FALSE(pvr_.IsRecording());
  EXPECT_FALSE(Window().isVisible());
  EXPECT_EQ(RecordedRows(), 1u);
}

// A manual recording shows in the window; FINISH keeps it, CANCEL asks (No keeps recording,
// Yes stops it and files nothing).
TEST_F(RecordingWindowsTest, ManualRecordingWindowFinishesOrCancels) {
  struct Case {
    const char* name;
    bool cancel, answer;
    bool recordingAfter;
    size_t rows;
  };
  const Case cases[] = {
      {"finish", false, true, false, 1},
      {"cancel declined", true, false, true, 0},
      {"cancel confirmed", true, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    asked_.clear();
    pvr_.Play();
    ASSERT_TRUE(main_->Controller().Controls().StartManualRecording(true, "clip", 5));
    Run(1);
    ASSERT_TRUE(Window().isVisible());
    EXPECT_TRUE(Window().logic.instant);
    EXPECT_NE(Window().windowTitle().toStdString().find("clip"), std::string::npos);
    answer_ = c.answer;
    QTest::mouseClick(c.cancel ? Window().CancelButton : Window().OkButton, Qt::LeftButton);
    Run(1);
    EXPECT_EQ(asked_.size(), c.cancel ? 1u : 0u);
    EXPECT_EQ(pvr_.IsRecording(), c.recordingAfter);
    EXPECT_EQ(Window().isVisible(), c.recordingAfter);
    EXPECT_EQ(RecordedRows(), c.rows);
    if (c.recordingAfter) main_->Controller().Controls().StopMainRecording(false);
    std::filesystem::remove_all(vantra::schedule::ScheduleDatabasePath());
  }
}

// The scheduler's device calls: only the main device has a binding; tuning it away from what
// is watched asks (No refuses); a recording not kept is deleted inside the record folder only.
TEST_F(RecordingWindowsTest, DeviceSideTunesAskingAndDeletesOnlyInsideTheRecordFolder) {
  TAlarmLink& link = main_->AlarmLink();
  vantra::schedule::TReserveItem item;
  item.GCode = vantra::schedule::MakeGCode("M082", 'M', 0, 1, 2, 0);
  item.IsRecord = true;
  item.ReserveFName = "late show";
  EXPECT_EQ(link.FindDeviceIndex(main_->Controller().Controls().DeviceId), 0);
  EXPECT_FALSE(link.TuneDeviceForRecord(item, 1, 40, 0));
  pvr_.Play();
  answer_ = false;
  EXPECT_FALSE(link.TuneDeviceForRecord(item, 0, 40, 0));
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_NE(asked_[0].find("late show"), std::string::npos);
  answer_ = true;
  EXPECT_TRUE(link.TuneDeviceForRecord(item, 0, 40, 0));
  EXPECT_EQ(asked_.size(), 2u);

  const std::filesystem::path folder = link.DeviceRecordPath(0);
  std::filesystem::create_directories(folder);
  const std::filesystem::path inside = folder / "late show.tp";
  const std::filesystem::path outside = std::filesystem::path(std::getenv("VANTRA_HOME")) / "elsewhere.tp";
  for (const auto& p : {inside, outside}) std::ofstream(p) << "x";
  ASSERT_TRUE(link.StartDeviceRecording(0, inside));
  EXPECT_TRUE(pvr_.IsRecording());
  link.StopDeviceRecording(0, false, true, inside.string());
  EXPECT_FALSE(pvr_.IsRecording());
  EXPECT_FALSE(std::filesystem::exists(inside));
  link.StopDeviceRecording(0, false, true, outside.string());
  EXPECT_TRUE(std::filesystem::exists(outside));
  std::filesystem::remove(outside);
}

// Alt+R opens the reserved list with the stored reservations; the Cut button on a played
// stream opens the cut editor with the bar's marks, and a cut without the cutter library is
// told, not started.
TEST_F(RecordingWindowsTest, ReservedListAndCutEditorOpenFromTheMainWindow) {
  const double start = vantra::schedule::NowLocal() + 3600 * kSecond;
  InsertReservation(start, start + 600 * kSecond, "film");
  TSubChannel kx;
  kx.name = "KX";
  kx.programNumber = 1;
  kx.code = 5011;
  main_->Channels().AddSubChannel(kx);
  ASSERT_TRUE(main_->Controller().KeyDown('R', Qt::AltModifier));
  QCoreApplication::processEvents();
  // The list window is the main window's child window named as the tray's list looks for it.
  HWND list = FindWindow("TRecordListForm", "Recording Scheduler");
  ASSERT_NE(list, nullptr);
  // It offers the main window's channels for a new reservation.
  auto& window = main_->AlarmLink().ShowReservedList();
  ASSERT_EQ(window.ChannelCombo->count(), 1);
  EXPECT_TRUE(window.ChannelCombo->itemText(0).endsWith("[KX]"));
  // Recordings played from the guide window go to the controller's playback list.
  const auto recording = home_.path() / "film.tp";
  std::ofstream(recording) << "ts";
  main_->Guide().PlayRecordings({recording.string()});
  EXPECT_EQ(main_->Controller().Controls().PlayList().Files(), std::vector<std::string>{recording.string()});

  e_->Prop<int32_t>(prop::Source, 3);
  e_->motion = 2;
  e_->Prop<int32_t>(prop::StreamLength, 600000);
  main_->Controller().Controls().OnMotionChanged(pvr_.Motion());
  auto& bar = *main_->Controller().TimeShiftBar();
  bar.SetStreamLength(600);
  bar.SetMarkIn(60, 1000000);
  bar.SetMarkOut(120, 2000000);
  auto* cut = main_->Controller().Button(Btn::Cut);
  ASSERT_TRUE(cut->OnClick);
  cut->OnClick(cut);
  vantra::reserve::TCutForm* form = main_->Cut().Window();
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->CutListView->topLevelItemCount(), 1);
  std::vector<std::string> told;
  main_->Cut().OnMessage = [&told](const std::string& t, const std::string&, int) { told.push_back(t); };
  EXPECT_FALSE(main_->Cut().StartCut());
  EXPECT_EQ(told.size(), 1u);
  EXPECT_TRUE(form->idle);
}

// The settings key goes to the program's settings windows; changed settings reach the
// controller's options.
TEST_F(RecordingWindowsTest, SettingsKeyAndChangedSettingsReachTheMainWindow) {
  int opened = 0;
  main_->OnSettingsKey = [&opened] { ++opened; };
  EXPECT_TRUE(main_->Controller().KeyDown('M', Qt::NoModifier));
  EXPECT_EQ(opened, 1);
  vantra::settings::Settings s;
  s.ints["DirectRecord"] = 1;
  s.ints["AdvancedOSD"] = 1;
  s.strings["RecordPath"] = "/tmp/nowhere-in-particular";
  main_->SettingsChanged({"DirectRecord"}, s);
  EXPECT_TRUE(main_->Controller().Controls().Options().IsDirectRecord);
  EXPECT_EQ(main_->Controller().Controls().Options().RecordPath, "/tmp/nowhere-in-particular");
  EXPECT_TRUE(main_->Controller().AdvancedOsd);
}

// With the advanced OSD the settings key shows the on-screen menu; the remote's menu key (5119)
// leaves it (its choices are kept, as its Close page does), and does nothing while no menu
// shows.
TEST_F(RecordingWindowsTest, RemoteMenuKeyLeavesTheOnScreenMenuWithItsChoices) {
  vantra::settings::SettingsEnvironment env;
  vantra::settings::Settings s;
  s.ints["AdvancedOSD"] = 1;
  TChannelTables tables;
  vantra::optionform::TOptionForm options(pvr_, s, env, tables, main_->Channels(), {}, main_.get());
  TMenuLink link(options, s, *main_);
  main_->RemoteAction(5119, 0);  // no menu yet
  ASSERT_EQ(link.Menu(), nullptr);
  ASSERT_TRUE(main_->Controller().KeyDown('M', Qt::ControlModifier));
  ASSERT_NE(link.Menu(), nullptr);
  EXPECT_TRUE(link.Menu()->isVisible());
  EXPECT_TRUE(link.Menu()->Menu().Visible());
  main_->RemoteAction(5119, 0);
  EXPECT_FALSE(link.Menu()->isVisible());
  EXPECT_FALSE(link.Menu()->Menu().Visible());
  main_->RemoteAction(5119, 0);  // already gone: nothing
  EXPECT_FALSE(link.Menu()->isVisible());
}

// With the PIP on a second device, its recording carries the PIP channel, keeps the program
// from ending while it runs, and the second-device window finishes it at its end and files it.
TEST_F(RecordingWindowsTest, SecondDeviceRecordsThePipChannelAndFinishesAtItsEnd) {
  TSubRecordLink& sub = main_->SubRecording();
  EXPECT_FALSE(sub.StartSubRecording("pip clip", 1));  // no second device shows
  TPipLink& pip = main_->Pip();
  pip.Devices = 2;
  main_->Core().SetStartChannel(5008, 3);
  main_->Core().RememberLastChannel(5006, 1);
  ASSERT_TRUE(pip.StartPip());
  ASSERT_TRUE(sub.StartSubRecording("pip clip", 1));
  EXPECT_FALSE(sub.StartSubRecording("another", 1));  // one at a time
  EXPECT_TRUE(sub.Window().isVisible());
  EXPECT_NE(sub.Current().file.find("pip clip"), std::string::npos);
  const auto cc = ChannelOfCode(sub.Current().gcode);
  ASSERT_TRUE(cc);
  EXPECT_EQ(cc->channel, pip.PipChannel().code);
  EXPECT_FALSE(main_->AlarmLink().Alarm().CanProgramBeTerminated());
  for (int i = 0; i < 62 && sub.Recording(); ++i) {
    clock_.advance_ms(1000);
    sub.Window().RecordTimer.OnTimer();
  }
  EXPECT_FALSE(sub.Recording());
  EXPECT_FALSE(sub.Window().isVisible());
  ASSERT_FALSE(boxes_.empty());
  EXPECT_NE(boxes_.back().find("(PIP) "), std::string::npos);
  EXPECT_EQ(RecordedRows(), 1u);
}

// A new signal chosen as the input releases the second device: its recording stops and is
// filed, its binding goes with the PIP.
TEST_F(RecordingWindowsTest, InputChangeStopsAndFilesTheSecondDevicesRecording) {
  TPipLink& pip = main_->Pip();
  pip.Devices = 2;
  main_->Core().SetStartChannel(5008, 3);
  main_->Core().RememberLastChannel(5006, 1);
  main_->Core().CompleteStartup();
  e_->Prop<int32_t>(prop::SignalType, 1);
  ASSERT_TRUE(pip.StartPip());
  ASSERT_TRUE(main_->SubRecording().StartSubRecording("pip clip", 1));
  main_->SetMainInputSource(2);  // cable
  EXPECT_FALSE(main_->SubRecording().Recording());
  EXPECT_EQ(pip.Sub(), nullptr);
  EXPECT_FALSE(pip.IsPipOn());
  EXPECT_EQ(RecordedRows(), 1u);
}

// The guide window asks the main window where it is and what its version is, and its close
// leaves the main window's next paint without the alarm restore.
TEST_F(RecordingWindowsTest, GuideLinkAnswersTheMainWindowsPlaceAndVersion) {
  auto& link = main_->Guide();
  main_->VersionText = "Ver. 2.01.05";
  EXPECT_EQ(link.VersionText(), "Ver. 2.01.05");
  EXPECT_EQ(link.MainWindowBottom(), -1);  // not shown: no place
  main_->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return main_->isVisible(); }));
  EXPECT_EQ(link.MainWindowBottom(), main_->frameGeometry().bottom() + 1);
  EXPECT_FALSE(link.GetIsFullScreen());
  main_->WindowState().SetFullScreen(true);
  EXPECT_TRUE(link.GetIsFullScreen());
  main_->WindowState().SetFullScreen(false);
  EXPECT_FALSE(link.GetIsFullScreen());
  EXPECT_FALSE(link.TakeSkipAlarmRestore());
  link.Guide().guide_form().CloseGuide();
  EXPECT_TRUE(link.TakeSkipAlarmRestore());
  EXPECT_FALSE(link.TakeSkipAlarmRestore());  // once
  // The marks reload removes recordings only inside the main device's record folder, and
  // only while the alarm rests.
  EXPECT_EQ(link.RecordFolder(), RecordFolderOf(main_->Controller().Controls().Options()).string());
  EXPECT_FALSE(link.RecordFolder().empty());
  EXPECT_TRUE(link.IsAlarmTimerIdle());
}

namespace {

// Guide marks on the viewer's database: a recording mark of five days ago, kept for three
// days, which the guide's reload of its marks removes.
class GuideMarksTest : public RecordingWindowsTest {
 protected:
  vantra::schedule::GuideQueries Queries(vantra::schedule::ScheduleDb& db) {
    return vantra::schedule::GuideQueries(db, vantra::schedule::GuidePrefix(pvr_.CountryCode()));
  }
  void AddOutdatedMark() {
    vantra::schedule::ScheduleDb db;
    auto q = Queries(db);
    vantra::schedule::TGuideItem i;
    const double start = std::floor(vantra::schedule::NowLocal()) - 5 + 20.0 / 24;
    i.code = vantra::schedule::MakeGCode(vantra::schedule::GuidePrefix(pvr_.CountryCode()), 'G', 11, start,
                                         start + 1.0 / 24, 0);
    i.title = "old film";
    i.attribute = vantra::schedule::PackAttribute({6, 2, 0});
    q.InsertProgram(i);
  }
  size_t Marks() {
    vantra::schedule::ScheduleDb db;
    auto q = Queries(db);
    return q.Open(q.MakeMarkedAllQuery()).size();
  }
  bool Settled() {
    return QTest::qWaitFor([&] { return !main_->Guide().Guide().ReloadPending(); });
  }
};

}  // namespace

// Reservations changed outside the guide (the reserved list, the tray's 6044, the alarm
// advancing one, a recording filed) make an open guide reload its marks once the event is
// done; a hidden guide reloads them when shown again. The guide's own changes tell the tray
// and re-read the main window's list, and leave the guide as it is.
TEST_F(GuideMarksTest, GuideMarksFollowReservationChangesMadeOutsideIt) {
  TAlarmLink& alarm = main_->AlarmLink();
  vantra::guide::TViewerGuide& guide = main_->Guide().Guide();
  main_->ReloadReservations();
  ASSERT_TRUE(Settled());
  guide.ShowGuideWindow();
  ASSERT_TRUE(QTest::qWaitFor([&] { return guide.guide_form().isVisible(); }));
  const struct {
    const char* source;
    std::function<void()> change;
  } cases[] = {
      {"reserved list", [&] { alarm.PostTrayReserveChanged(); }},
      {"tray", [&] { main_->ReloadReservations(); }},
      {"alarm", [&] { alarm.AdvanceReservation(vantra::schedule::TReserveItem{}, vantra::schedule::NowLocal()); }},
      {"recording filed", [&] { alarm.AddRecordedRow(CurrentRecording{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    AddOutdatedMark();
    boxes_.clear();
    c.change();
    EXPECT_EQ(Marks(), 1u);  // not inside the change itself
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Marks(), 0u);
    ASSERT_FALSE(boxes_.empty());
    EXPECT_EQ(boxes_.back().rfind("Out of dated '", 0), 0u) << boxes_.back();
  }
  // Several changes close together: one reload.
  AddOutdatedMark();
  boxes_.clear();
  alarm.PostTrayReserveChanged();
  main_->ReloadReservations();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(boxes_.size(), 1u);

  AddOutdatedMark();
  main_->Guide().PostTrayReserveChanged();  // the guide's own change
  ASSERT_TRUE(Settled());
  EXPECT_EQ(Marks(), 1u);

  guide.guide_form().CloseGuide();
  alarm.PostTrayReserveChanged();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(Marks(), 1u);
  guide.ShowGuideWindow();
  EXPECT_EQ(Marks(), 0u);
}

// The guide's stations past the fifth become "Add Epg Channel" items of the master menu with
// their RF numbers; choosing one gives the station the requested channel in the table of the
// current signal type and in the guide.
TEST_F(RecordingWindowsTest, EpgChannelMenuListsTheGuidesStationsAndAssignsTheRequestedChannel) {
  TGuideLink& link = main_->Guide();
  ASSERT_EQ(link.EpgChannelCaptions(), (std::vector<std::string>{"CH  21  -  (EBS+1)", "CH  25  -  (OUN)"}));
  const bool air = pvr_.IsAirSignal();
  ASSERT_EQ(link.EpgStations(air).size(), 2u);
  EXPECT_TRUE(link.EpgStations(!air).empty());
  // A station registered again is renamed in place; a too long name is cut to 40 characters.
  link.AddEpgChannelMenuItem("OUN", 5025);
  link.AddEpgChannelMenuItem(std::string(50, 'x'), 30);
  ASSERT_EQ(link.EpgChannelCaptions().size(), 3u);
  EXPECT_EQ(link.EpgChannelCaptions()[1], "CH  25  -  (OUN)");
  EXPECT_EQ(link.EpgStations(air)[1].channel, 5025);
  EXPECT_EQ(link.EpgStations(air)[2].name, std::string(40, 'x'));

  QMenu* menu = main_->PopupMasterMenu(QPoint(10, 10));
  ASSERT_TRUE(menu);
  QAction* item = menu->findChild<QAction*>("ItemAddEpgChannel");
  ASSERT_TRUE(item);
  ASSERT_TRUE(item->menu());
  const auto actions = item->menu()->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text().toStdString(), "CH  21  -  (EBS+1)");
  menu->hide();

  main_->Core().SetStartChannel(5008, 3);
  actions[1]->trigger();
  EXPECT_EQ(link.EpgChannelCaptions()[1], "CH   8  -  (OUN)");
  EXPECT_EQ(link.EpgStations(air)[1].channel, 5008);
  const auto& stations = link.Guide().guide_form().stations();
  const auto oun = std::find_if(stations.begin(), stations.end(), [](const auto& s) { return s.name == "OUN"; });
  ASSERT_NE(oun, stations.end());
  EXPECT_EQ(oun->channel, 5008);
  link.AssignEpgChannel(7);  // beyond the items: nothing
  EXPECT_EQ(link.EpgChannelCaptions().size(), 3u);
}

// With more than one device the multi-device scheduler, not the main window's alarm, records
// the reservations: three at the same time on the main, the second and a third device start in
// three slots with their panels (the third on a binding of its own, readied with the settings'
// part and its stored sound input), stop at their ends and are filed. A slot's start makes the
// guide reload its marks.
TEST_F(RecordingWindowsTest, ThreeDevicesRecordTheirReservationsInThreeSlotsAndFileThem) {
  TPipLink& pip = main_->Pip();
  pip.Devices = 3;
  std::vector<int> readied;
  pip.ConfigureBinding = [&readied](TPvr&, int device) { readied.push_back(device); };
  pip.DeviceMixerIndex = [](int device) { return device == 2 ? 5 : -1; };
  main_->Core().SetStartChannel(5008, 3);
  main_->Core().RememberLastChannel(5006, 1);
  const double now = vantra::schedule::NowLocal();
  const double start = now + 20 * kSecond, end = start + 20 * kSecond;
  InsertOn(0, 0, 0, start, end, "main news");
  InsertOn(1, 5006, 1, start, end, "second film");
  InsertOn(2, 5010, 1, start, end, "third show");
  main_->ReloadReservations();
  // Reservations go to every device; the guide offers them all.
  EXPECT_EQ(main_->AlarmLink().DeviceCount(), 3);
  EXPECT_EQ(main_->Guide().DeviceIds(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(main_->Guide().SecondDeviceId(), 1);
  TReserveRecLink& rr = main_->ReserveRec();
  auto& window = rr.Window();
  EXPECT_FALSE(main_->AlarmLink().Alarm().CanProgramBeTerminated());  // they start within 5 minutes
  const auto& slotList = rr.Scheduler().slot_list();
  bool reloadSeen = false;
  for (int s = 1; s <= 45; ++s) {
    SchedulerSecond(s);
    reloadSeen = reloadSeen || main_->Guide().Guide().ReloadPending();
    if (s == 30) {
      EXPECT_EQ(rr.Scheduler().UsedSlots(), 3);
      EXPECT_TRUE(slotList[0].started && slotList[1].started && slotList[2].started);
      EXPECT_EQ(slotList[0].DeviceIndex + slotList[1].DeviceIndex + slotList[2].DeviceIndex, 3);
      EXPECT_TRUE(window.isVisible());
      EXPECT_EQ(window.height(), 165 + 2 * 95);  // three panels
      const QRect work = window.screen()->availableGeometry();
      EXPECT_EQ(window.frameGeometry().bottomRight(), work.bottomRight());
      EXPECT_TRUE(window.panels()[0].box->isVisibleTo(&window));
      EXPECT_TRUE(window.panels()[1].box->isVisibleTo(&window));
      EXPECT_TRUE(window.panels()[2].box->isVisibleTo(&window));
      EXPECT_TRUE(pvr_.IsRecording());
      ASSERT_TRUE(pip.MultiCard(2));
      EXPECT_TRUE(pip.MultiCard(2)->IsRecording());
      EXPECT_EQ(pip.MultiCard(2)->AudioMixerIndex(), 5);
      EXPECT_NE(std::find(readied.begin(), readied.end(), 2), readied.end());
      EXPECT_EQ(pip.MultiCard(1), nullptr);  // the second device records on the PIP's binding
      ASSERT_TRUE(pip.Sub());
      EXPECT_TRUE(pip.Sub()->IsRecording());
      EXPECT_EQ(pip.PipChannel().code, 5006);
      EXPECT_TRUE(rr.Recording());
      EXPECT_FALSE(main_->AlarmLink().Alarm().CanProgramBeTerminated());
    }
  }
  EXPECT_TRUE(reloadSeen);
  EXPECT_TRUE(main_->AlarmLink().Alarm().CanProgramBeTerminated());
  EXPECT_FALSE(Window().isVisible());  // the main window's alarm stayed out of it
  EXPECT_EQ(rr.Scheduler().UsedSlots(), 0);
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(pvr_.IsRecording());
  EXPECT_FALSE(pip.MultiCard(2)->IsRecording());
  EXPECT_EQ(RecordedRows(), 3u);
  EXPECT_TRUE(main_->AlarmLink().Store().list().empty());
  EXPECT_TRUE(std::none_of(boxes_.begin(), boxes_.end(),
                           [](const std::string& b) { return b.find("cannot be tuned") != std::string::npos; }));
}

// The tray's forced terminate (a system shutdown follows) stops the second device's recording
// and files it; the plain terminate leaves it recording.
TEST_F(RecordingWindowsTest, ForcedTerminateStopsAndFilesTheSecondDevicesRecording) {
  TPipLink& pip = main_->Pip();
  pip.Devices = 2;
  main_->Core().SetStartChannel(5008, 3);
  main_->Core().RememberLastChannel(5006, 1);
  ASSERT_TRUE(pip.StartPip());
  TSubRecordLink& sub = main_->SubRecording();
  ASSERT_TRUE(sub.StartSubRecording("pip clip", 30));
  answer_ = false;
  gui::PlatformWindowWidget tray(nullptr, "TVantraHdtvTray", "VIVA Tray");
  main_->WndProc(WM_HDTV_PROGRAM_TERMINATE, 0, 0);
  EXPECT_TRUE(sub.Recording());
  EXPECT_EQ(RecordedRows(), 0u);
  main_->WndProc(WM_HDTV_PROGRAM_TERMINATE, 1, 0);
  EXPECT_FALSE(sub.Recording());
  EXPECT_EQ(RecordedRows(), 1u);
}

// An open reserved list shows what the tray wrote once its 6044 is taken, and what the guide
// reserved.
TEST_F(RecordingWindowsTest, OpenReservedListFollowsTheTrayAndTheGuide) {
  auto& list = main_->AlarmLink().ShowReservedList();
  ASSERT_TRUE(QTest::qWaitFor([&] { return list.isVisible(); }));
  ASSERT_EQ(list.RecordListView->topLevelItemCount(), 0);
  const double start = vantra::schedule::NowLocal() + 3600 * kSecond;
  InsertReservation(start, start + 600 * kSecond, "late film");
  main_->ReloadReservations();
  EXPECT_EQ(list.RecordListView->topLevelItemCount(), 1);
  InsertReservation(start + 1800 * kSecond, start + 2400 * kSecond, "night film");
  main_->Guide().PostTrayReserveChanged();
  EXPECT_EQ(list.RecordListView->topLevelItemCount(), 2);
}

// Another input releases the second device: the scheduler's recording on it stops and is
// filed.
TEST_F(RecordingWindowsTest, InputChangeStopsAndFilesTheSchedulersSecondDeviceRecording) {
  main_->Pip().Devices = 2;
  main_->Core().SetStartChannel(5008, 3);
  main_->Core().CompleteStartup();
  e_->Prop<int32_t>(prop::SignalType, 1);
  const double start = vantra::schedule::NowLocal() + 20 * kSecond;
  InsertOn(1, 5006, 1, start, start + 600 * kSecond, "second film");
  main_->ReloadReservations();
  for (int s = 1; s <= 40; ++s) SchedulerSecond(s);
  ASSERT_TRUE(main_->ReserveRec().Recording());
  main_->SetMainInputSource(2);  // cable
  EXPECT_FALSE(main_->ReserveRec().Recording());
  EXPECT_EQ(main_->Pip().Sub(), nullptr);
  EXPECT_EQ(RecordedRows(), 1u);
}
