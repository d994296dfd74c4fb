// The controller's logic against a small device stand-in: rates, positions, the bar, the A-B
// repeat, button states per motion, playback lists, snapshots and manual recording.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "fake_control_device.h"
#include "settings/pvr_registry.h"
#include "shell/controls.h"
#include "shell/record_files.h"
#include "vantra/testing.h"
#include "win/clock.h"
#include "win/files.h"
#include "win/seams.h"

using namespace vantra::shell;
namespace fs = std::filesystem;

using namespace vantra::shell::fakes;

namespace {

class ControlsTest : public ::testing::Test {
 protected:
  ControlsTest() : clock_scope_(clock_) {}
  // Live time-shift on a digital tuner, all buttons enabled by a first motion change.
  void LivePreview() {
    dev_.preview = true;
    c_.OnMotionChanged(dev_.motion);
  }
  win::VirtualClock clock_;
  win::ScopedClock clock_scope_;
  vantra::testing::TempHome home_;
  FakeDevice dev_;
  FakeHost host_;
  TControls c_{dev_, host_};
};

}  // namespace

TEST(ControlStatus, RateTexts) {
  const std::map<int32_t, std::string> cases = {{1000, "PLAY 1X"}, {4000, "FF 4X"},     {-8000, "REW 8X"},
                                                {500, "SLOW 0.5X"}, {-250, "SLOW -0.2X"}, {0, ""},
                                                {900, ""},          {1500, "FF 1X"},      {-1000, "REW 1X"},
                                                {-800, "SLOW -0.8X"}, {50, ""}};
  for (const auto& [rate, text] : cases) EXPECT_EQ(RateOsdText(rate), text) << rate;
}

TEST(ControlStatus, ChannelDisplayFramesAndDigits) {
  for (int32_t code : {0, 2000, 5000, 7000}) EXPECT_FALSE(IsValidChannelNumber(code)) << code;
  for (int32_t code : {1, 2003, 5011, 7136, 10000}) EXPECT_TRUE(IsValidChannelNumber(code)) << code;
  struct Case {
    int32_t number;
    bool typed;
    ChannelDisplayInput in;
    int frame;
    std::string text;
  } cases[] = {
      {7, true, {sourceTuner, true, false, false, false, false, false, 9}, 9, "7"},
      {7, true, {sourceTuner, true, false, false, true, false, false, 9}, 8, "7"},
      {5011, false, {sourceTuner, true}, 8, "11"},
      {2003, false, {sourceTuner, false}, 7, "03"},
      {7, true, {sourceTuner, true, true, true}, 3, "7"},
      {7, true, {sourceSvhs, true}, 0, "7"},
      {5011, false, {sourceTuner, true, false, false, false, true, true}, 11, "11"},
      {5000, false, {sourceTuner, true}, 0, ""},
  };
  for (const auto& c : cases) {
    const ChannelDisplay d = ChannelNumberDisplay(c.number, c.typed, c.in);
    EXPECT_EQ(d.frame, c.frame) << c.number;
    EXPECT_EQ(d.text, c.text) << c.number;
  }
  // Two digits right-aligned with 2 pixels between them, in the row of frame 8.
  const auto cells = PlaceDigits("11", 60, 20, 8, 10, 8, 3);
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0].x, 60 - 20);
  EXPECT_EQ(cells[1].x, 60 - 10);
  EXPECT_EQ(cells[0].y, 8 * 20 + 3);
  EXPECT_EQ(cells[1].stripY, 10);
}

TEST_F(ControlsTest, PauseBufferWarning) {
  EXPECT_EQ(PauseBufferWarning("/pause", 100 * 1048576ull, 0, 2400000, 5),
            "Free space of drive /pause is 100MB, it's time-shiftable up to 0 hr 0 min.");
  EXPECT_EQ(PauseBufferWarning("/p", 3000ull * 1048576, 0, 300000, 600),
            "Free space of drive /p is 3,000MB (2.93 GB), it's time-shiftable up to 2 hr 54 min.");
  EXPECT_EQ(PauseBufferWarning("/p", 1ull << 40, 0, 2400000, 60), "");
  // Through the disk-space seam: 100 MB free, 5 minutes wanted, the box closes after 5 s.
  win::Seam<std::optional<win::DiskSpace>(const std::string&)>::Scoped s(
      win::seams::disk_space(), [](const std::string&) { return win::DiskSpace{100 * 1048576ull, 1ull << 40, 100 * 1048576ull}; });
  c_.Options().PauseMinutes = 5;
  c_.Options().PausePath = home_.path().string();
  c_.SetTimeShift(true);
  ASSERT_EQ(host_.boxes.size(), 1u);
  EXPECT_NE(host_.boxes[0].find("43") , 0u);
  EXPECT_NE(host_.boxes[0].find("0 hr 0 min.|VantraHDTV Info|5"), std::string::npos);
  // A failing query counts as no space at all.
  win::Seam<std::optional<win::DiskSpace>(const std::string&)>::Scoped f(
      win::seams::disk_space(), [](const std::string&) { return std::optional<win::DiskSpace>{}; });
  EXPECT_NE(c_.CheckPauseBufferSpace().find("is 0MB"), std::string::npos);
}

TEST_F(ControlsTest, SlowMotionCyclesAndFastRates) {
  LivePreview();
  ASSERT_TRUE(c_.B(Btn::SlowFF).enabled);
  for (int32_t want : {800, 500, 200, 1000, 800}) {
    c_.SlowFFClick();
    EXPECT_EQ(dev_.rate, want);
  }
  dev_.rate = 1000;
  for (int32_t want : {-800, -500, -200, -1000, -800}) {
    c_.SlowRewClick();
    EXPECT_EQ(dev_.rate, want);
  }
  EXPECT_EQ(host_.osd.back(), "SLOW -0.8X");
  // Live time-shift stays at 4x; a paused picture is resumed first.
  dev_.rate = 1000;
  dev_.motion = motionPause;
  c_.ForwardClick();
  c_.ForwardClick();
  EXPECT_EQ(dev_.rate, 4000);
  EXPECT_EQ(dev_.log[dev_.log.size() - 3], "pause");
  // A file: 4x, 8x, 4x.
  dev_.File("file x.tp");
  dev_.rate = 1000;
  for (int32_t want : {4000, 8000, 4000}) {
    c_.ForwardClick();
    EXPECT_EQ(dev_.rate, want);
  }
  for (int32_t want : {-4000, -8000, -4000}) {
    c_.RewindClick();
    EXPECT_EQ(dev_.rate, want);
  }
  // The rate text after a change of direction waits for the watchdog's second tick.
  const size_t shown = host_.osd.size();
  c_.ForwardClick();
  EXPECT_EQ(host_.osd.size(), shown);
  c_.RateOsdTick();
  c_.RateOsdTick();
  EXPECT_EQ(host_.osd.back(), "FF 4X");
  // An old engine jumps a minute instead.
  dev_.dll = 1;
  dev_.position = 590;
  c_.SlowFFClick();
  EXPECT_EQ(dev_.position, 600);
  // Disabled buttons do nothing.
  c_.B(Btn::Forward).enabled = c_.B(Btn::SlowRew).enabled = false;
  dev_.log.clear();
  c_.ForwardClick();
  c_.SlowRewClick();
  EXPECT_TRUE(dev_.log.empty());
}

TEST_F(ControlsTest, ReplaySkipAndJumps) {
  dev_.File("file x.tp");
  c_.OnMotionChanged(dev_.motion);
  dev_.position = 3;
  c_.ReplayClick();
  EXPECT_EQ(dev_.position, 0);
  dev_.position = 595;
  c_.SkipForward();
  EXPECT_EQ(dev_.position, 600);
  c_.Up2StartClick();
  EXPECT_EQ(dev_.position, 0);
  c_.Up2EndClick();
  EXPECT_EQ(dev_.position, 600);
  // Time-shift: offsets from live, never further back than the buffer.
  dev_.live = true;
  dev_.motion = motionPlaying;
  LivePreview();
  dev_.position = -5;
  c_.ReplayClick();
  EXPECT_EQ(dev_.position, -15);
  dev_.length = 12;
  c_.ReplayClick();
  EXPECT_EQ(dev_.position, -12);
  c_.Up2StartClick();
  EXPECT_EQ(dev_.position, -12);
  c_.Up2EndClick();
  EXPECT_EQ(dev_.position, 0);
}

TEST_F(ControlsTest, BarDragAndRelease) {
  LivePreview();
  // Right end in time-shift: offset 0, that is live.
  c_.TimeShiftBarPositionMove(600);
  EXPECT_TRUE(c_.Bar().dragging);
  c_.TimeShiftBarChangePos(600);
  EXPECT_EQ(dev_.log.back(), "pos 0");
  EXPECT_FALSE(c_.Bar().dragging);
  c_.TimeShiftBarChangePos(450);
  EXPECT_EQ(dev_.log.back(), "pos -150");
  // A paused file in scrub mode: drags show the frame, the release stays paused there.
  dev_.File("file a.tp");
  dev_.scrub = true;
  c_.OnMotionChanged(dev_.motion);
  c_.TimeShiftBarPositionMove(120);
  EXPECT_EQ(dev_.motion, motionPause);
  EXPECT_EQ(dev_.log.back(), "paused pos 120");
  EXPECT_EQ(c_.PosLed().position, 120);
  c_.OnStreamPosition(600, 10);  // ignored while dragging
  EXPECT_EQ(c_.PosLed().position, 120);
  c_.TimeShiftBarChangePos(130);
  EXPECT_EQ(dev_.log.back(), "paused pos 130");
  // Recording only: nothing is sought and the slider goes back to 0.
  dev_.motion = motionRecording;
  dev_.live = true;
  dev_.log.clear();
  c_.TimeShiftBarChangePos(300);
  EXPECT_TRUE(dev_.log.empty());
  EXPECT_EQ(c_.Bar().position, 0);
}

TEST_F(ControlsTest, ABRepeat) {
  LivePreview();
  // Mark-out before mark-in is impossible.
  EXPECT_TRUE(c_.B(Btn::MarkIn).enabled);
  EXPECT_FALSE(c_.B(Btn::MarkOut).enabled);
  EXPECT_FALSE(c_.B(Btn::Cut).enabled);
  EXPECT_EQ(c_.B(Btn::Cut).image, "MAIN_BTN_REPEAT");
  EXPECT_EQ(c_.B(Btn::MarkIn).hint, "Repeat-in");
  // Marks set in reverse order are swapped when the repeat starts.
  dev_.abs = 500;
  c_.MarkInClick();
  dev_.abs = 400;
  c_.MarkOutClick();
  c_.CutClick();
  EXPECT_TRUE(c_.RepeatActive());
  EXPECT_EQ(c_.MarkA(), 400);
  EXPECT_EQ(c_.MarkB(), 500);
  EXPECT_FALSE(c_.B(Btn::MarkIn).enabled);
  // Inside [A, B] nothing happens; outside, back to A.
  dev_.abs = 450;
  dev_.log.clear();
  c_.OnStreamPosition(600, -100);
  EXPECT_TRUE(dev_.log.empty());
  dev_.abs = 520;
  c_.OnStreamPosition(600, -10);
  EXPECT_EQ(dev_.log.back(), "abs 400");
  dev_.abs = 10;
  c_.OnStreamPosition(600, -500);
  EXPECT_EQ(dev_.log.back(), "abs 400");
  // A buffer shorter than the A-B span ends the repeat.
  dev_.abs = 700;
  c_.OnStreamPosition(50, -10);
  EXPECT_FALSE(c_.RepeatActive());
  EXPECT_EQ(c_.MarkA(), 0);
  EXPECT_TRUE(c_.B(Btn::MarkIn).enabled);
  EXPECT_FALSE(c_.B(Btn::Cut).enabled);
  // Outside time-shift the buttons are the cut marks again.
  dev_.File("file a.tp");
  c_.OnMotionChanged(dev_.motion);
  EXPECT_EQ(c_.B(Btn::Cut).image, "MAIN_BTN_CUT");
  EXPECT_EQ(c_.B(Btn::MarkOut).hint, "Mark-out");
}

TEST_F(ControlsTest, TimeShiftSwitching) {
  c_.OnMotionChanged(dev_.motion);
  dev_.abs = 5;
  c_.ItemTimeShiftClick();
  EXPECT_TRUE(dev_.preview);
  EXPECT_TRUE(c_.Options().IsPreviewOnly);
  EXPECT_TRUE(c_.PosLed().showMinus);
  EXPECT_TRUE(c_.B(Btn::TimeShift).lit);
  EXPECT_EQ(c_.B(Btn::TimeShift).frame, 2);
  EXPECT_TRUE(c_.TransportActive());
  c_.MarkInClick();
  EXPECT_EQ(c_.MarkA(), 5);
  c_.ItemTimeShiftClick();
  EXPECT_FALSE(dev_.preview);
  EXPECT_EQ(c_.MarkA(), 0);
  // Not while recording: the click only clears the marks.
  dev_.motion = motionPlayingAndRecording;
  dev_.log.clear();
  c_.ItemTimeShiftClick();
  EXPECT_TRUE(dev_.log.empty());
  EXPECT_FALSE(c_.Options().IsPreviewOnly);
}

TEST_F(ControlsTest, ButtonsPerMotion) {
  struct Case {
    const char* name;
    TMotion motion;
    bool live, preview;
    int playState, barMode;
    bool transport, forward, playLit, recordLit, capture;
  } cases[] = {
      {"live", motionPlaying, true, false, 0, 0, false, false, true, false, true},
      {"time-shift", motionPlaying, true, true, 0, 0, true, true, true, false, true},
      {"paused time-shift", motionPause, true, true, 0, 0, true, true, false, false, true},
      {"file", motionFilePlaying, false, false, 1, 1, true, true, true, false, true},
      {"recording", motionPlayingAndRecording, true, false, 2, 2, false, false, false, true, false},
      {"stopped", motionStop, true, false, 0, 0, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    FakeDevice d;
    FakeHost h;
    TControls t(d, h);
    d.motion = c.motion;
    d.live = c.live;
    d.preview = c.preview;
    d.pauseBuffer = 900;
    t.OnMotionChanged(c.motion);
    EXPECT_EQ(t.PlayState(), c.playState) << c.name;
    EXPECT_EQ(t.Bar().mode, c.barMode) << c.name;
    EXPECT_EQ(t.TransportActive(), c.transport) << c.name;
    EXPECT_EQ(t.B(Btn::Forward).enabled, c.forward) << c.name;
    EXPECT_EQ(t.B(Btn::Pause).enabled, c.transport) << c.name;
    EXPECT_EQ(t.B(Btn::Play).lit, c.playLit) << c.name;
    EXPECT_EQ(t.B(Btn::Record).lit, c.recordLit) << c.name;
    EXPECT_EQ(t.B(Btn::Record).tag, c.recordLit ? 1 : 0) << c.name;
    EXPECT_EQ(t.B(Btn::Capture).enabled, c.capture) << c.name;
    EXPECT_EQ(t.B(Btn::LiveTv).enabled, c.motion != motionPlayingAndRecording) << c.name;
    // A recording with no capacity gets the 1200-second span; live the pause buffer's.
    EXPECT_EQ(t.Bar().pauseSeconds, c.barMode == 2 ? 1200 : c.barMode == 1 ? 600 : 900) << c.name;
  }
  // 64-QAM on a QAM device and an old system keep forward/rewind off in time-shift.
  for (int variant = 0; variant < 2; ++variant) {
    FakeDevice d;
    FakeHost h;
    TControls t(d, h);
    t.HasQam = variant == 0;
    d.modulation = variant == 0 ? 2 : 0;
    d.win = variant == 0 ? 0x200600 : 0x2001;
    d.preview = true;
    t.OnMotionChanged(d.motion);
    EXPECT_FALSE(t.B(Btn::Forward).enabled) << variant;
    EXPECT_FALSE(t.B(Btn::SlowRew).enabled) << variant;
    EXPECT_TRUE(t.B(Btn::Pause).enabled) << variant;
  }
}

TEST_F(ControlsTest, PositionEventsAndLeds) {
  LivePreview();
  dev_.pauseBuffer = 3600;
  c_.OnStreamPosition(600, -30);
  EXPECT_EQ(c_.Bar().position, 570);
  EXPECT_EQ(c_.PosLed().position, 30);
  EXPECT_TRUE(c_.MinusLedVisible());
  EXPECT_EQ(c_.PosLed().length, 3600);
  EXPECT_EQ(c_.LengthLed().position, 600);
  c_.UpdateClockDisplay();
  EXPECT_EQ(c_.PositionLedText(), "-00:00:30");
  c_.OnStreamPosition(600, 0);
  EXPECT_FALSE(c_.MinusLedVisible());
  // File playback: the bar spans the whole file as it grows.
  dev_.File("file a.tp");
  c_.OnMotionChanged(dev_.motion);
  c_.OnStreamPosition(700, 20);
  EXPECT_EQ(c_.Bar().pauseSeconds, 700);
  EXPECT_EQ(c_.Bar().position, 20);
  EXPECT_TRUE(c_.PosLed().hms);
}

TEST_F(ControlsTest, PlaybackListCalls) {
  vantra::testing::TempDir d;
  auto play = [&](std::vector<std::string> files, uint32_t caps) {
    dev_ = FakeDevice{};
    dev_.play = caps;
    c_.PlayList().SetFiles(std::move(files));
    c_.PlayList().index = 0;
    c_.StartPlaybackFiles();
    return dev_.log;
  };
  const uint32_t multi = 1u << cap2MultiFiles;
  EXPECT_EQ(play({"/r/one.tpl"}, multi), (std::vector<std::string>{"stop", "file /r/one.tpl"}));
  EXPECT_EQ(play({"/r/one.tpl", "/r/two.tpl"}, multi).back(), "multi 2");
  EXPECT_EQ(c_.PlayList().index, 1);
  EXPECT_EQ(play({"/r/one.tp"}, multi).back(), "multi 1");
  EXPECT_EQ(play({"/r/b.MPG"}, multi).back(), "mpeg /r/b.MPG");
  EXPECT_FALSE(c_.TrickableFile());
  EXPECT_EQ(play({"/r/a.avi"}, multi).back(), "avi /r/a.avi");
  EXPECT_EQ(play({"/r/a.avi", "/r/b.tp"}, 0).back(), "file /r/a.avi");
  EXPECT_TRUE(c_.TrickableFile());
  // At most 256 names go to the engine.
  std::vector<std::string> many(300, "/r/x.tp");
  EXPECT_EQ(play(many, multi).back(), "multi 256");
  EXPECT_EQ(c_.PlayList().index, 255);
}

TEST_F(ControlsTest, SnapshotNames) {
  // 5 March 2024 at noon UTC is that day in every zone a test machine uses.
  SYSTEMTIME st{2024, 3, 2, 5, 12, 0, 0, 0};
  FILETIME ft;
  win::SystemTimeToFileTime(&st, &ft);
  clock_.set_system_time(win::from_filetime(ft));
  c_.Options().SnapshotPath = home_.path().string();
  c_.Options().SnapshotName = "snap";
  c_.OnMotionChanged(dev_.motion);
  ASSERT_TRUE(c_.B(Btn::Capture).enabled);
  c_.CaptureClick();
  c_.CaptureClick();
  c_.CaptureClick();
  EXPECT_EQ(host_.snapshots, (std::vector<std::string>{"snap_j_20240305_.jpg", "snap_j_20240305_0000.jpg",
                                                       "snap_j_20240305_0001.jpg"}));
  EXPECT_TRUE(fs::exists(home_.path() / "snap_j_20240305_0001.jpg"));
}

TEST_F(ControlsTest, ManualRecording) {
  const fs::path folder = home_.path() / "rec";
  c_.Options().RecordPath = folder.string();
  c_.Channel = 5011;
  c_.Program = 1;
  c_.OnMotionChanged(dev_.motion);
  // The dialog: cancel does nothing; OK records under the name given.
  c_.RecordClick();
  ASSERT_EQ(host_.asked.size(), 1u);
  EXPECT_TRUE(host_.asked[0].preview);
  EXPECT_FALSE(host_.asked[0].previewEnabled);
  EXPECT_EQ(dev_.motion, motionPlaying);
  host_.answer = RecordDialogResult{"news:late", true, 30};
  c_.RecordClick();
  EXPECT_EQ(dev_.log.back(), "record " + (folder / "news-late.tp").string());
  EXPECT_TRUE(c_.ManualRecording());
  EXPECT_EQ(c_.B(Btn::Record).tag, 1);
  EXPECT_EQ(c_.CurRec().gcode.substr(0, 8), "M0825011");
  EXPECT_EQ(c_.CurRec().attribute, 0x600);
  // The end time on the platform clock stores the recording in the recorded list.
  clock_.advance_ms(29 * 60000);
  c_.RecordTick();
  EXPECT_TRUE(host_.rows.empty());
  clock_.advance_ms(60000);
  c_.RecordTick();
  ASSERT_EQ(host_.rows.size(), 1u);
  EXPECT_EQ(host_.rows[0].file, (folder / "news-late.tp").string());
  EXPECT_FALSE(c_.ManualRecording());
  EXPECT_EQ(dev_.motion, motionPlaying);
  // Direct recording: no dialog, 120 minutes, the next free name.
  c_.Options().IsDirectRecord = true;
  c_.ChannelText = "DTV 11-1";
  c_.NowTitle = "news:late";
  const std::string title = c_.RecordTitle();
  EXPECT_EQ(title.substr(title.size() - 19), "-DTV 11-1-news:late");
  c_.RecordClick();
  EXPECT_EQ(host_.asked.size(), 2u);
  EXPECT_EQ(c_.CurRec().file, (folder / (title.substr(0, title.size() - 10) + "-news-late.tp")).string());
  c_.StopMainRecording(true);
  ASSERT_TRUE(c_.StartManualRecording(true, "news:late", 120));
  EXPECT_EQ(c_.CurRec().file, (folder / "news-late (1).tp").string());
  EXPECT_NEAR((c_.CurRec().end - c_.CurRec().start) * 1440, 120, 1e-6);
  // Stopped without storing: its files go and no row is added.
  c_.StopMainRecording(false);
  EXPECT_FALSE(fs::exists(folder / "news-late (1).tp"));
  EXPECT_TRUE(fs::exists(folder / "news-late.tp"));
  EXPECT_EQ(host_.rows.size(), 2u);
  // A recording the dialog placed outside the record folder is never deleted.
  vantra::testing::TempDir elsewhere;
  ASSERT_TRUE(c_.StartManualRecording(false, (elsewhere / "keep.tp").string(), 5));
  EXPECT_EQ(dev_.motion, motionRecording);
  c_.StopMainRecording(false);
  EXPECT_TRUE(fs::exists(elsewhere / "keep.tp"));
  EXPECT_NE(c_.LastError.find("outside the record folder"), std::string::npos);
}

TEST_F(ControlsTest, PlayRefusedWhileRecording) {
  c_.OnMotionChanged(dev_.motion);
  dev_.motion = motionPlayingAndRecording;
  dev_.log.clear();
  c_.StartPlay();
  EXPECT_TRUE(dev_.log.empty());
  // From pause, play resumes; a negative rate returns to normal with a delayed text.
  dev_.motion = motionPause;
  dev_.rate = -4000;
  c_.StartPlay();
  EXPECT_EQ(dev_.log, (std::vector<std::string>{"rate 1000", "pause"}));
}

TEST_F(ControlsTest, KeysReachTheirActions) {
  using S = ShiftState;
  // PgUp: 4x, 8x, 4x on a file; 4x in time-shift.
  dev_.File("file a.tp");
  c_.OnMotionChanged(dev_.motion);
  for (int32_t want : {4000, 8000, 4000}) {
    EXPECT_TRUE(c_.HandleKey(33, S::None));
    EXPECT_EQ(dev_.rate, want);
  }
  dev_ = FakeDevice{};
  LivePreview();
  c_.HandleKey(33, S::None);
  c_.HandleKey(33, S::None);
  EXPECT_EQ(dev_.rate, 4000);
  // Space pauses (and resumes); Ctrl+Space mutes; F9 mutes too.
  c_.HandleKey(32, S::None);
  EXPECT_EQ(dev_.motion, motionPause);
  c_.HandleKey(32, S::None);
  EXPECT_EQ(dev_.motion, motionPlaying);
  c_.HandleKey(32, S::Ctrl);
  EXPECT_TRUE(dev_.mute);
  EXPECT_EQ(host_.volumes.back(), "MUTE");
  c_.HandleKey(120, S::None);
  EXPECT_FALSE(dev_.mute);
  EXPECT_EQ(host_.volumes.back(), "VOL 07");
  // Right arrow to the top and beyond stays at 15.
  for (int i = 0; i < 10; ++i) c_.HandleKey(39, S::None);
  EXPECT_EQ(dev_.volume, 15);
  EXPECT_EQ(host_.volumes.back(), "VOL 15");
  // Keys of other windows go to the host; a disabled button's key does nothing.
  c_.HandleKey(13, S::Alt);
  c_.HandleKey(69, S::Ctrl);
  EXPECT_EQ(host_.actions, (std::vector<KeyAction>{KeyAction::FullScreen, KeyAction::Guide}));
  c_.B(Btn::Stop).enabled = false;
  dev_.log.clear();
  EXPECT_FALSE(c_.HandleKey(83, S::Ctrl));
  EXPECT_TRUE(dev_.log.empty());
  // F8 slow forward, Home to the start of the buffer.
  dev_.rate = 1000;
  c_.HandleKey(119, S::None);
  EXPECT_EQ(dev_.rate, 800);
  c_.HandleKey(36, S::None);
  EXPECT_EQ(dev_.log.back(), "pos -600");
  // The wheel: channel steps, nothing while recording.
  c_.Wheel(-120);
  EXPECT_EQ(host_.actions.back(), KeyAction::ChannelDown);
  dev_.motion = motionPlayingAndRecording;
  EXPECT_FALSE(c_.Wheel(120));
  EXPECT_EQ(host_.actions.size(), 3u);
}

TEST_F(ControlsTest, OptionsFromTheStoredValues) {
  {
    vantra::settings::TPvrRegistry r(HKEY_CURRENT_USER, vantra::settings::kDataKey);
    r.WriteInteger("DirectRecord", 1);
    r.WriteInteger("PreviewOnly", 1);
    r.WriteInteger("PauseMinutes", 5);
    r.WriteString("SnapshotName", "snap");
  }
  const ControlOptions o = ControlOptions::Read();
  EXPECT_TRUE(o.IsDirectRecord);
  EXPECT_TRUE(o.IsPreviewOnly);
  EXPECT_EQ(o.PauseMinutes, 5);
  EXPECT_EQ(o.SnapshotName, "snap");
  EXPECT_EQ(o.ReplaySeconds, 10);
  // Folders not stored are the settings library's defaults under the user's data folder.
  EXPECT_EQ(o.RecordPath, (win::vantra_home() / "down").string());
  EXPECT_EQ(o.PausePath, (win::vantra_home() / "TimeShift").string());
}
