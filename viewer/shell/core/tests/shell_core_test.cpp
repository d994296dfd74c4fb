// The main window's logic against the stand-in engine, on virtual time.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <tuple>
#include <utility>

#include "channel_blocks.h"
#include "fake_engine_fixture.h"
#include "shell/shell_core.h"
#include "win/messages.h"
#include "win/window.h"

using namespace vantra::shell;

namespace {

// Keeps the texts shown and counts the play presses so a test can assert on them; the callbacks
// not overridden here keep what IShellHost gives them. The other hosts below derive from this one
// and add what their test watches.
struct Host : IShellHost {
  std::vector<std::string> osd;
  int plays = 0;
  void ShowOsdText(const std::string& t) override { osd.push_back(t); }
  void PlayButton() override { ++plays; }
};

// The core is built from the three members declared above it, so it must stay last: members are
// constructed in declaration order and destroyed in reverse. Tests that need another host build a
// local core on the same pvr_ and tv_, and Run then pumps the fixture's core_, not the local one.
class ShellCoreTest : public FakeEngineFixture {
 protected:
  void SetUp() override {
    FakeEngineFixture::SetUp();
    e_->Prop<uint32_t>(61, 0x06u);  // analog and digital tuners
    ASSERT_EQ(pvr_.Activate(), 0);
  }
  // Moves virtual time in 50 ms steps, pumping the timers.
  void Run(int ms) {
    // A length that is no multiple of 50 is rounded up to the next step. Timers are looked at
    // after each step, so a test can tell times apart to 50 ms and no finer.
    for (int t = 0; t < ms; t += 50) {
      clock_.advance_ms(50);
      core_.Pump();
    }
  }
  // The engine's channel requests in call order, counted from the last time the call list was
  // cleared. A digital channel appears here without its 5000: code 5030 is tuned as 30, while the
  // core's own getters report 5030.
  std::vector<intptr_t> Tunes() const {
    std::vector<intptr_t> v;
    for (const auto& c : e_->calls)
      if (c.command == pvr::PVR_SET_CHANNEL) v.push_back(c.param);
    return v;
  }

  TPvr pvr_;
  TChManager tv_;
  Host host_;
  TShellCore core_{pvr_, tv_, host_};
};

}  // namespace

TEST_F(ShellCoreTest, TypedNumbersTuneAfterTheKeyTimerOrAtOnce) {
  core_.SetStartChannel(9, 0);
  for (int d : {1, 2, 3}) core_.RemoteDigit(d);
  // 39 steps end 50 ms short of the 2 s key timer, so the number must still be open for more
  // digits. The next 100 ms carry the clock to 2050 ms, past the timer, but the tune itself waits
  // for a watchdog tick.
  Run(1950);
  EXPECT_TRUE(Tunes().empty());
  Run(100);  // the key timer ends at 2 s and requests the channel
  Run(200);  // the watchdog's next tick tunes
  EXPECT_EQ(Tunes(), (std::vector<intptr_t>{123}));
  EXPECT_EQ(core_.ChannelKeyNumber(), -1);

  e_->calls.clear();
  Run(2000);
  // The fourth digit completes the number, so 1234 becomes the requested channel inside the
  // RemoteDigit call, with no time passing. The key number is back at -1, which stands for nothing
  // typed.
  for (int d : {1, 2, 3, 4}) core_.RemoteDigit(d);
  EXPECT_FALSE(core_.ChannelKeyTimer().Enabled());  // executed at once
  EXPECT_EQ(core_.RfChannel2Go(), 1234);
  EXPECT_EQ(core_.ChannelKeyNumber(), -1);
  EXPECT_EQ(host_.osd.back(), "CH 1234");
}

TEST_F(ShellCoreTest, TypedNumbersBelowTheMinimumOrCodesWithoutKindAreDropped) {
  // With the minimum at 5 the typed 3 is too low. 2500 ms covers the 2 s key timer and the
  // watchdog tick after it, so a number that was wrongly kept would have shown up as a tune.
  e_->Prop<int32_t>(prop::MinChannel, 5);
  core_.SetStartChannel(9, 0);
  core_.RemoteDigit(3);
  Run(2500);
  EXPECT_TRUE(Tunes().empty());
  EXPECT_EQ(core_.ChannelKeyNumber(), -1);
  // Goes straight to the execute step without the key timer, so 500 ms is enough to see that no
  // tune follows.
  core_.ExecuteChannelWithKey(5007);
  Run(500);
  EXPECT_TRUE(Tunes().empty());
}

TEST_F(ShellCoreTest, UpWithinAMultiplexChangesTheProgrammeWithoutTuning) {
  tv_.SetRfChannel(5021, Multiplex(7, {1, 2, 3}));
  tv_.SetRfChannel(5030, Multiplex(9, {1}));
  // The engine reports 21, which is code 5021, so it already sits on the carrier of the start
  // channel. Stepping from programme 1 to 2 then needs a write of ProgramNumber and no channel
  // request.
  e_->channel = 21;
  core_.SetStartChannel(5021, 1);
  Run(1000);
  core_.SetNextChannel(0);
  EXPECT_TRUE(Tunes().empty());
  EXPECT_EQ(core_.PreProgramNumber2Go(), 2);
  EXPECT_EQ(e_->Count(pvr::PVR_SET_INFO, prop::ProgramNumber), 1u);
  core_.SetNextChannel(0);  // within 800 ms: ignored
  EXPECT_EQ(core_.PreProgramNumber2Go(), 2);
  // Moves the clock past the 800 ms limit between digital steps; without it the next call would be
  // dropped like the one above.
  Run(800);
  core_.SetNextChannel(0);
  EXPECT_EQ(core_.PreProgramNumber2Go(), 3);
  Run(800);
  // Programme 3 is the last of 5021, so up leaves the multiplex for 5030. The tune is expected
  // straight after the call, with no Run between, unlike the analog case, which waits for the
  // watchdog.
  core_.SetNextChannel(0);  // next multiplex: tuned at once
  EXPECT_EQ(Tunes(), (std::vector<intptr_t>{30}));
  EXPECT_EQ(core_.RfChannel2Go(), 5030);
}

TEST_F(ShellCoreTest, AnalogZappingRequestsOnTheNextTickAndASecondRequestIsIgnored) {
  std::vector<vantra::settings::TTunedStation> st = {{7, 0, "", true, false}, {9, 0, "", true, false},
                                                     {12, 0, "", true, false}};
  tv_.SetChannelCodeList(st);
  for (const auto& s : st) {
    TSubChannel sub;
    TChManager::StationToSubChannel(s, sub, 82);
    tv_.AddSubChannel(sub);
  }
  // From 9 the next station in the list is 12. The call leaves a request pending, and the 7 asked
  // for right after it must not replace it.
  core_.SetStartChannel(9, 0);
  core_.SetNextChannel(0);
  core_.RequestChannelChange(7);  // pending: ignored
  EXPECT_EQ(core_.RfChannel2Go(), 12);
  // Nothing is tuned after 150 ms and 12 is tuned by 250 ms, so the request waits for the
  // watchdog's short tick. After the tune the watchdog slows to 2000 ms.
  Run(150);
  EXPECT_TRUE(Tunes().empty());
  Run(100);
  EXPECT_EQ(Tunes(), (std::vector<intptr_t>{12}));
  EXPECT_EQ(core_.WatchDog().Interval(), 2000u);
  // 12 is the last station, so up wraps round to 7. No time has passed since the tune was checked,
  // which shows the 800 ms limit of the digital steps does not apply.
  core_.SetNextChannel(0);  // analog: no rate limit
  EXPECT_EQ(core_.RfChannel2Go(), 7);
}

TEST_F(ShellCoreTest, RecallGoesBackToThePreviousChannel) {
  core_.SetStartChannel(9, 0);
  core_.CompleteStartup();  // tunes the start channel
  Run(250);
  core_.RequestChannelChange(7);
  // 2100 ms outlasts the watchdog's 2000 ms interval after a tune, so each request is carried out
  // before the next is made; a request made while one is pending would be ignored.
  Run(2100);
  core_.RequestChannelChange(12);
  Run(2100);
  EXPECT_EQ(Tunes(), (std::vector<intptr_t>{9, 7, 12}));
  // A channel is packed with its code in the upper 16 bits and its programme in the lower 16.
  // Analog 7 has programme 0, so the value is plain 7 << 16.
  EXPECT_EQ(core_.PreviousChannel(), 7 << 16);
  // Command 5175 is the recall: it tunes the 7 held as previous channel, so the list of tunes ends
  // in 12, 7.
  core_.HandleMessage(33509, 0, 5175);
  Run(2100);
  EXPECT_EQ(Tunes(), (std::vector<intptr_t>{9, 7, 12, 7}));
}

// Covers two sequences that the watchdog spreads over several ticks: time shift followed by pause,
// and stop followed by play. Both run on a local core, so the loops advance the clock and pump
// that core themselves instead of using Run.
TEST_F(ShellCoreTest, RemotePlayPauseStartsTimeShiftAndPausesThreeTicksLater) {
  struct TsHost : Host {
    int timeShifts = 0, pauses = 0;
    std::function<void()> picture;
    void StartTimeShift() override { ++timeShifts; }
    void PauseButton() override { ++pauses; }
    void ApplyPictureSettings() override {
      if (picture) picture();
    }
  } host;
  TShellCore core(pvr_, tv_, host);
  e_->Prop<uint8_t>(prop::IsDigitalMode, 1);
  e_->motion = 1;
  core.CompleteStartup();
  // The same command 5104 carries both keys in its first parameter: 5 is taken as a digit, while
  // 11 is play/pause and starts the time shift.
  core.HandleMessage(33509, 5, 5104);  // a digit
  EXPECT_EQ(core.ChannelKeyNumber(), 5);
  core.HandleMessage(33509, 11, 5104);
  EXPECT_EQ(host.timeShifts, 1);
  // Ends at the first pause, and gives up after 60 steps of 100 ms, so a pause that does not come
  // fails the check below instead of hanging the test.
  for (int i = 0; i < 60 && host.pauses == 0; ++i) {
    clock_.advance_ms(100);
    core.Pump();
  }
  EXPECT_EQ(host.pauses, 1);
  // A restart after a rebuild: played again two ticks after the device stopped.
  e_->motion = 0;
  // The engine's state was changed behind the TPvr's back, so it has to read it again before the
  // restart is requested.
  pvr_.RefreshMotion();
  const size_t plays = e_->Count(pvr::PVR_PLAY);
  // The settings' picture values follow once the picture plays again, not before.
  std::vector<size_t> picturePlays;
  // Stores how many plays the engine had seen when the picture settings were applied. Expecting
  // the single value plays + 1 proves both points at once: applied too early it would be plays,
  // and applied twice the list would have two entries.
  host.picture = [&] { picturePlays.push_back(e_->Count(pvr::PVR_PLAY)); };
  core.RequestRestart();
  for (int i = 0; i < 60; ++i) {
    clock_.advance_ms(100);
    core.Pump();
  }
  EXPECT_EQ(e_->Count(pvr::PVR_PLAY), plays + 1);
  EXPECT_EQ(picturePlays, std::vector<size_t>{plays + 1});
}

// The target is the current frequency cut to its whole thousand plus a drawn offset: 177512
// becomes 177000, and the draw of 3 adds 30, giving 177030.
TEST_F(ShellCoreTest, WeakDigitalSignalRetunesToAnOffsetOfTheWholeThousand) {
  e_->Prop<int32_t>(prop::SignalStrength, 25);
  e_->Prop<int32_t>(prop::TunerFrequency, 177512);
  e_->setSizes[prop::TunerFrequency] = 4;
  pvr_.SetTunerMode(tmodeATSC);
  // A fixed draw makes the expected frequency exact, and the check on n holds the core to asking
  // for one of six values.
  core_.Random = [](int n) {
    EXPECT_EQ(n, 6);
    return 3;
  };
  core_.CompleteStartup();
  core_.SetStartChannel(5021, 1);
  // A scan drives the tuner: the weak signal it meets is not re-tuned under it.
  pvr_.SetScanNow(true);
  int scanned = 0;
  // Looks after each 50 ms step so that a failure names the moment of the write. The loop also
  // ends if the scan flag drops by itself, which is why the time reached is checked afterwards.
  for (; scanned < 6000 && pvr_.ScanNow(); scanned += 50) {
    Run(50);
    ASSERT_EQ(e_->Count(pvr::PVR_SET_INFO, prop::TunerFrequency), 0u) << scanned << " ms into the scan";
  }
  EXPECT_GE(scanned, 2500);  // long enough for the watchdog to have polled the signal
  pvr_.SetScanNow(false);
  // With the scan flag cleared the same weak signal must now be acted on; 3000 ms leaves room for
  // a watchdog interval of 2000 ms.
  Run(3000);
  ASSERT_GE(e_->Count(pvr::PVR_SET_INFO, prop::TunerFrequency), 1u);
  for (const auto& c : e_->calls)
    if (c.command == pvr::PVR_SET_INFO && c.id == prop::TunerFrequency) {
      int32_t f;
      std::memcpy(&f, c.payload.data(), 4);
      // Holds for repeated re-tunes too, since each one starts again from the whole thousand: the
      // offsets replace one another and do not add up.
      EXPECT_EQ(f, 177030);
    }
}

TEST_F(ShellCoreTest, ProgramViewTunesAndStartsPlayback) {
  tv_.SetRfChannel(5021, Multiplex(7, {1, 2}));
  core_.SetStartChannel(9, 0);
  // The description does not contain the code 5021. It is found through the table, whose multiplex
  // was built with 7, and the programme comes out as 2.
  core_.ShowProgramView("A500702");
  EXPECT_EQ(core_.RfChannel2Go(), 5021);
  EXPECT_EQ(core_.PreProgramNumber2Go(), 2);
  EXPECT_EQ(host_.plays, 1);
  core_.ShowProgramView("A50");  // not a description: nothing happens
  EXPECT_EQ(host_.plays, 1);
}

namespace {
// Records what the core asks of its host when it handles window messages. Each entry in peers
// holds the window class, the message, its two parameters and whether it was sent (true) or posted
// (false).
struct MessageHost : Host {
  std::vector<std::tuple<std::string, uint32_t, uintptr_t, intptr_t, bool>> peers;
  std::vector<std::string> opened, boxes, logs, actions;
  std::string atom;
  int terminated = 0, terminateMode = -1;
  bool localInput = true;
  // Tells three outcomes apart: -1 means not called, -2 called but not from the tray, and other
  // values are the mode that came with a tray request.
  void OnProgramTerminate(bool fromTray, int mode) override { terminateMode = fromTray ? mode : -2; }
  void SetLocalInput(bool v) override { localInput = v; }
  bool MessagePeer(const char* cls, const char*, uint32_t m, uintptr_t w, intptr_t l, bool send) override {
    peers.emplace_back(cls, m, w, l, send);
    return true;
  }
  void OpenFile(const std::string& f) override { opened.push_back(f); }
  // Hands the name out once and leaves an empty string behind, so a test has to set atom again
  // before the next open message.
  std::string TakeAtomName(uint32_t) override { return std::exchange(atom, ""); }
  void ShowErrorBox(const std::string& t, int) override { boxes.push_back(t); }
  void Log(const std::string& t) override { logs.push_back(t); }
  void TerminateApp() override { ++terminated; }
  void RemoteAction(int code, int) override { actions.push_back(std::to_string(code)); }
};

// No clock helper is needed here: the tests check the effect of a message as soon as HandleMessage
// returns.
class ShellMessagesTest : public FakeEngineFixture {
 protected:
  void SetUp() override {
    FakeEngineFixture::SetUp();
    e_->Prop<uint32_t>(61, 0x06u);
    ASSERT_EQ(pvr_.Activate(), 0);
  }
  TPvr pvr_;
  TChManager tv_;
  MessageHost host_;
  TShellCore core_{pvr_, tv_, host_};
};
}  // namespace

TEST_F(ShellMessagesTest, CopyDataRequests) {
  tv_.SetRfChannel(5021, Multiplex(7, {1, 2}));
  // The size of 7 covers just \"A500702\". The letters after it stand for memory beyond the data,
  // so the core has to go by the size and not look for a terminating zero.
  COPYDATASTRUCT cd{6041, 7, const_cast<char*>("A500702garbage")};
  EXPECT_TRUE(core_.HandleMessage(WM_COPYDATA, 0, reinterpret_cast<intptr_t>(&cd)));
  EXPECT_EQ(core_.RfChannel2Go(), 0);  // no listing service: ignored
  core_.ListingService = true;
  core_.HandleMessage(WM_COPYDATA, 0, reinterpret_cast<intptr_t>(&cd));
  EXPECT_EQ(core_.RfChannel2Go(), 5021);
  core_.ListingService = false;
  // Relayed to the tray's window although the listing service is off, so that switch governs the
  // programme request and not this one. The message number 6047 is passed on unchanged.
  COPYDATASTRUCT relay{6047, 0, nullptr};
  core_.HandleMessage(WM_COPYDATA, 0, reinterpret_cast<intptr_t>(&relay));
  ASSERT_EQ(host_.peers.size(), 1u);
  EXPECT_EQ(std::get<0>(host_.peers[0]), "TVantraHdtvTray");
  EXPECT_EQ(std::get<1>(host_.peers[0]), 6047u);
  EXPECT_TRUE(std::get<4>(host_.peers[0]));
}

TEST_F(ShellMessagesTest, OpenFileRemoteAndStateMessages) {
  const auto file = home_.path() / "show.tp";
  // The file has to exist on disk, because the core tells a file from a folder before it opens
  // what the atom names.
  vantra::testing::write_file(file, {1, 2, 3});
  host_.atom = file.string();
  core_.HandleMessage(WM_HDTV_OPEN_FILE, 5, 512);
  host_.atom = home_.path().string();  // a folder is refused
  core_.HandleMessage(WM_HDTV_OPEN_FILE, 6, 512);
  host_.atom = file.string();
  core_.HandleMessage(WM_HDTV_OPEN_FILE, 7, 511);  // wrong code: not even read
  EXPECT_EQ(host_.opened, (std::vector<std::string>{file.string()}));
  EXPECT_EQ(host_.logs.size(), 1u);

  // The remote's terminate command must have no effect before CompleteStartup, not even the switch
  // away from local input.
  core_.HandleMessage(WM_REMOTE_COMMAND, 0, 5171);
  EXPECT_EQ(host_.terminated, 0);  // before the loop runs
  EXPECT_TRUE(host_.localInput);
  core_.CompleteStartup();
  core_.HandleMessage(WM_REMOTE_COMMAND, 0, 5171);
  EXPECT_EQ(host_.terminated, 1);
  EXPECT_FALSE(host_.localInput);  // the remote's OSD size from now on
  core_.HandleMessage(WM_HDTV_PROGRAM_TERMINATE, 1, 0);
  // A 1 here shows two things: the request was taken as coming from the tray, as it would be -2
  // otherwise, and the mode arrived as 1.
  EXPECT_EQ(host_.terminateMode, 1);
  core_.HandleMessage(WM_REMOTE_COMMAND, 0, 5196);
  // 5171 is missing from the list because the core deals with it itself; 5196 is handed on to the
  // host.
  EXPECT_EQ(host_.actions, (std::vector<std::string>{"5196"}));

  core_.HandleMessage(WM_REMOTE_STATE, 0, 0);
  core_.HandleMessage(WM_REMOTE_STATE, 0, 1);  // kind 0, item 1: no reply
  ASSERT_EQ(host_.peers.size(), 1u);
  EXPECT_EQ(std::get<0>(host_.peers[0]), "Velmo Hdtv MainWnd Class");
  EXPECT_EQ(std::get<3>(host_.peers[0]), 1);
  EXPECT_FALSE(std::get<4>(host_.peers[0]));  // posted
}

// The return value says whether the core has dealt with the message. False leaves it to the
// window's default handling; true means result holds the answer where one is needed.
TEST_F(ShellMessagesTest, SystemCommandsAndSuspend) {
  struct SysHost : MessageHost {
    int inhibits = 0, refusals = 0;
    void InhibitScreenSaver() override { ++inhibits; }
    void SuspendRefused() override { ++refusals; }
  } host;
  TShellCore core(pvr_, tv_, host);
  intptr_t result = -1;
  // 0xF140 is the system's screen saver command and 0xF170 with 2 switches the monitor off. Both
  // are swallowed and counted as one inhibit each.
  EXPECT_TRUE(core.HandleMessage(WM_SYSCOMMAND, 0xF140, 0, &result));
  EXPECT_TRUE(core.HandleMessage(WM_SYSCOMMAND, 0xF170, 2, &result));
  EXPECT_EQ(host.inhibits, 2);
  EXPECT_FALSE(core.HandleMessage(WM_SYSCOMMAND, 0xF020, 0, &result));  // minimise: the window's own
  EXPECT_TRUE(core.HandleMessage(WM_POWERBROADCAST, 0, 0, &result));
  // This value is the Windows answer that denies a suspend request (event 0). Event 7, the resume
  // notice below, is not handled.
  EXPECT_EQ(result, 0x424D5144);
  EXPECT_EQ(host.refusals, 1);
  EXPECT_FALSE(core.HandleMessage(WM_POWERBROADCAST, 7, 0, &result));
  EXPECT_TRUE(core.HandleMessage(WM_SYSCOMMAND, 0xF060, 0, &result));
  EXPECT_EQ(host.terminated, 1);
}

TEST_F(ShellMessagesTest, EngineEventsOfOtherDevicesAndErrors) {
  int ends = 0;
  struct EndHost : MessageHost {
    int* n;
    void OnEndOfStream() override { ++*n; }
  } host;
  host.n = &ends;
  TShellCore core(pvr_, tv_, host);
  // The upper 16 bits of the parameter hold the device and the lower 16 the event. An end of
  // stream from device 1 must not reach the host of this core, which listens to device 0.
  core.HandleMessage(WM_PVR_DLL_EVENT, (1u << 16) | 0xBAD1, 0);
  EXPECT_EQ(ends, 0);
  core.HandleMessage(WM_PVR_DLL_EVENT, 0xBAD1, 0);
  EXPECT_EQ(ends, 1);
  // A failing play: the error box with its text, the result cleared.
  e_->script = [](int32_t, int32_t cmd, intptr_t) -> std::optional<int32_t> {
    if (cmd == pvr::PVR_PLAY) return 18;
    return std::nullopt;
  };
  // Set before Play because the box appears within that call. The text joins both numbers: result
  // 18 gives EP18 and detail 7 gives CODE-07, padded to two digits.
  e_->Prop<int32_t>(prop::DetailedErrorCode, 7);
  pvr_.Play();
  ASSERT_EQ(host.boxes.size(), 1u);
  EXPECT_EQ(host.boxes[0], "EP18: Decoder rendering failed.CODE-07: MPEG video decoder not found");
  EXPECT_EQ(pvr_.LastResult(), 0u);
}

namespace {
// Notes the tick on which a deferred request ran and the sound chosen at each filling of the sound
// menu. The stored sound setting it returns is stereo, with language 0.
struct TickHost : Host {
  std::vector<std::pair<Deferred, int>> ran;  // request, tick it ran on
  int tick = 0, frames = 0;
  std::vector<int> menu;
  void RunDeferred(Deferred d) override { ran.emplace_back(d, tick); }
  std::pair<int32_t, int32_t> MultiSoundSettings() override { return {mtsStereo, 0}; }
  void FillMultiSoundMenu(int32_t, int choice) override { menu.push_back(choice); }
};
}  // namespace

TEST_F(ShellCoreTest, DeferredRequestsRunOnTheirTickOnce) {
  TickHost h;
  TShellCore core(pvr_, tv_, h);
  core.Request(Deferred::kRestoreFullScreen);
  core.Request(Deferred::kRateOsd);
  core.Request(Deferred::kAspectOsd);
  core.Request(Deferred::kAspectOsd);  // pending: once
  // Calls the tick directly, so the clock plays no part. The third tick is there to catch a
  // request that runs again: the list must still hold three entries, one on tick 1 and two on tick
  // 2.
  for (h.tick = 1; h.tick <= 3; ++h.tick) core.WatchDogTick();
  using R = std::pair<Deferred, int>;
  EXPECT_EQ(h.ran, (std::vector<R>{{Deferred::kAspectOsd, 1}, {Deferred::kRestoreFullScreen, 2}, {Deferred::kRateOsd, 2}}));
}

TEST_F(ShellCoreTest, AnalogTuneShowsStereoOnTheThirdTickThenChecksTheSoundsEveryFifth) {
  TickHost h;
  TShellCore core(pvr_, tv_, h);
  e_->motion = 1;
  e_->Prop<int32_t>(0xE0000015, mtsStereo);
  e_->Prop<int32_t>(0xA0000312, 0x02);  // stereo available
  core.SetRfChannelNow(9);
  core.WatchDogTick();
  core.WatchDogTick();
  EXPECT_TRUE(h.osd.empty());
  core.WatchDogTick();
  ASSERT_FALSE(h.osd.empty());
  EXPECT_EQ(h.osd.back(), "STEREO");
  EXPECT_EQ(h.menu, (std::vector<int>{mtsStereo}));  // the count was set to 4: checked in the same tick
  // Ticks 4 to 7 only count down. The change made after them is therefore first seen on tick 8,
  // five after the check on tick 3, and stereo gives way to mono although the setting still asks
  // for stereo.
  for (int i = 0; i < 4; ++i) core.WatchDogTick();
  EXPECT_EQ(h.menu.size(), 1u);  // unchanged availability: no new menu
  e_->Prop<int32_t>(0xA0000312, 0x00);  // stereo gone: mono chosen on the fifth tick
  core.WatchDogTick();
  EXPECT_EQ(h.menu, (std::vector<int>{mtsStereo, mtsMono}));
}

// The stored wish is granted only if the broadcast offers it, with mono as the fallback. Stereo
// needs 0x02, and choice 4 is granted with 0x60 but falls back to mono with 0x20 alone.
TEST(ShellTexts, MultiSoundChoiceAndAspectText) {
  struct Case {
    int32_t available, language, sound;
    int choice;
  };
  const Case cases[] = {
      {0x02, 0, mtsStereo, mtsStereo}, {0x00, 0, mtsStereo, mtsMono},   {0x20, mtsLangA, 0, mtsMono},  // 2 -> mono
      {0x20, 4, 0, mtsMono},           {0x60, 4, 0, 4},                  {0x20, mtsLangB, 0, mtsLangB},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseMultiSound(c.available, c.language, c.sound), c.choice) << c.available << " " << c.language;
  // The doubled ampersand is a menu caption's way of writing one, so the screen text has a single
  // one.
  EXPECT_EQ(AspectOsdText("Pan && Scan Ratio", true), "P&S ");
  EXPECT_EQ(AspectOsdText("16:10 Fixed", true), "16:10Fixed");
  EXPECT_EQ(AspectOsdText("16:9 \xEC\x9C\xA0\xEC\xA7\x80", false), "16:9 ");
}

TEST_F(ShellCoreTest, LastChannelPerKindAndTheKindToggle) {
  struct SignalHost : Host {
    int signal = 0;
    int TuningSignalType() override { return signal; }
  } h;
  TShellCore core(pvr_, tv_, h);
  // With nothing stored the answer is a built-in default in the packed form: 0x0009 is channel 9
  // and 0x1FFF its programme. In the T-DMB value 0x138E is code 5006, with programme 4.
  EXPECT_EQ(core.GetLastChannelOfKind(false, 0), 0x00091FFF);  // fresh install, analog air
  EXPECT_EQ(core.GetLastChannelOfKind(true, 2), 0x138E0004);   // T-DMB TV
  tv_.SetRfChannel(5021, Multiplex(7, {3, 4}));
  EXPECT_EQ(core.GetLastChannelOfKind(true, 0), 5021 << 16 | 3);  // the table's first digital channel
  // Each kind has its own slot, so storing the digital 5021 leaves the analog 11 in place.
  // GetLastChannel follows the kind stored last, which makes it 5021 with programme 4.
  core.RememberLastChannel(11, 0);
  core.RememberLastChannel(5021, 4);
  EXPECT_EQ(core.GetLastChannel(0), 5021 << 16 | 4);  // air was digital last
  EXPECT_EQ(core.GetLastChannelOfKind(false, 0), 11 << 16);
  h.signal = 1;
  EXPECT_EQ(core.GetLastChannel(1), 0x00091FFF);  // cable keeps its own slots
  // Watching 5021: the toggle requests the last analog channel.
  h.signal = 0;
  core.SetStartChannel(5021, 4);
  core.ToggleChannelKind();
  EXPECT_EQ(core.RfChannel2Go(), 11);
  EXPECT_TRUE(core.ChannelChangePending());
}

// The list holds 5021, 9 and 11 in that order. Stepping goes by position in the list and not by
// channel number.
TEST_F(ShellCoreTest, FavouritesZapInTableOrderAndWrap) {
  TChManager fav;
  for (int c : {5021, 9, 11}) {
    TSubChannel s;
    s.code = c;
    s.programNumber = c > 5000 ? 3 : 0;
    s.serviceType = c > 5000 ? 17 : 1;  // 1: analog
    s.scrambled = 1;  // skip flags do not apply to favourites
    fav.AddSubChannel(s);
  }
  tv_.SetRfChannel(5021, Multiplex(7, {3}));
  core_.Favourites = &fav;
  core_.SetStartChannel(11, 0);
  std::vector<int32_t> seen;
  for (int i = 0; i < 4; ++i) {
    core_.SetNextChannel(0);
    seen.push_back(core_.RfChannel2Go());
    // Longer than the 800 ms limit on digital steps, and long enough for a pending analog request
    // to be carried out, so the next step is not ignored.
    Run(1000);
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], 9);  // from index 0 upwards: the second favourite, then the third, then wrapped
  EXPECT_EQ(seen[1], 11);
  EXPECT_EQ(seen[2], 5021);
  EXPECT_EQ(seen[3], 9);
}

TEST_F(ShellCoreTest, MenuAndFavouriteChoices) {
  tv_.SetRfChannel(5021, Multiplex(7, {3, 4}));
  e_->channel = 21;
  core_.SetStartChannel(5021, 3);
  // Menu entries carry the packed form, code in the upper 16 bits and programme in the lower. The
  // engine is on 21, so both entries of 5021 are judged by programme alone.
  core_.SelectChannelFromMenu(5021 << 16 | 3);  // the tuned programme: nothing
  EXPECT_EQ(e_->Count(pvr::PVR_SET_INFO, prop::ProgramNumber), 0u);
  core_.SelectChannelFromMenu(5021 << 16 | 4);  // another programme: selected without tuning
  EXPECT_EQ(e_->Count(pvr::PVR_SET_INFO, prop::ProgramNumber), 1u);
  EXPECT_EQ(core_.PreProgramNumber2Go(), 4);
  core_.SelectChannelFromMenu(9 << 16);  // an analog channel: tuned at once
  EXPECT_EQ(Tunes(), (std::vector<intptr_t>{9}));
  EXPECT_EQ(core_.RfChannel(), 9);

  // Favourites: an analog one is requested for the next tick; a digital one of the tuned
  // channel selects its programme.
  TSubChannel analog;
  analog.code = 11;
  core_.ChooseFavourite(analog, false);
  EXPECT_TRUE(core_.ChannelChangePending());
  EXPECT_EQ(core_.RfChannel2Go(), 11);
  Run(400);
  EXPECT_EQ(Tunes(), (std::vector<intptr_t>{9, 11}));
  // The pair 40 and 39 fixes one threshold exactly; the other values are samples inside their
  // steps. A strength of -1 gives frame 0, so the result is usable as a picture index.
  const std::pair<int32_t, int> frames[] = {{95, 6}, {89, 5}, {70, 4}, {60, 3}, {40, 2}, {39, 1}, {19, 0}, {-1, 0}};
  for (auto [strength, frame] : frames) EXPECT_EQ(TShellCore::SignalFrame(strength), frame) << strength;
}

TEST_F(ShellCoreTest, ChannelScanPreparesTheDeviceAndToggles) {
  e_->motion = 1;
  int scans = 0;
  // A playing device is stopped before the scan, and the tuner mode and scan flag are in place
  // when the call returns. The same call made again while the flag is set ends the scan.
  core_.StartChannelScan(tmodeATSC, signalAir, [&](TPvr&) { ++scans; });
  EXPECT_EQ(e_->Count(pvr::PVR_STOP), 1u);
  EXPECT_TRUE(pvr_.ScanNow());
  EXPECT_EQ(pvr_.TunerMode(), tmodeATSC);
  core_.StartChannelScan(tmodeATSC, signalAir, [&](TPvr&) { ++scans; });
  EXPECT_FALSE(pvr_.ScanNow());
}

// For a file the channel keys step through the programmes of its block instead of tuning. The
// listed order is 101, 103, 102, so index 2 is the radio service 102, although it comes second in
// the block.
TEST_F(ShellCoreTest, AFilesProgrammesComeWithItsChannelBlockAndAreChosenAndStepped) {
  struct FileHost : Host {
    int programmeLists = 0;
    void OnInputProgrammes() override { ++programmeLists; }
  } host;
  TShellCore core{pvr_, tv_, host};
  tv_.SetRfChannel(5021, Multiplex(7, {1}));  // zapping needs a tuned-station list
  auto block = Multiplex(0, {101, 102, 103});
  block.entries[1].service_type = 3;  // a radio service: listed after the TV services
  e_->Prop(prop::VirtualChannelInfo, block);
  // On the tuner the block is the tuned channel's, never the file's.
  core.OnPvrDllEvent(0xBAD8, 0);
  EXPECT_EQ(host.programmeLists, 0);
  e_->Prop<int32_t>(prop::Source, 3);  // a file plays
  core.OnPvrDllEvent(0xBAD8, 0);
  EXPECT_EQ(host.programmeLists, 1);
  std::vector<int32_t> programmes;
  for (const TSubChannel& s : core.InputProgrammeList()) programmes.push_back(s.programNumber);
  EXPECT_EQ(programmes, (std::vector<int32_t>{101, 103, 102}));

  // The last programme number written to the engine, or -1 if there was none, so a missing write
  // cannot pass for a real programme.
  const auto programmeSet = [this] {
    const std::vector<int32_t> w = e_->Writes(prop::ProgramNumber);
    return w.empty() ? -1 : w.back();
  };
  EXPECT_TRUE(core.SelectSubChannelIndex(2));  // the radio service
  EXPECT_EQ(programmeSet(), 102);
  EXPECT_EQ(core.InputProgrammeIndex(), 2);
  // Index 3 is one past the end of three programmes: it is refused and the current index stays at
  // 2.
  EXPECT_FALSE(core.SelectSubChannelIndex(3));
  EXPECT_EQ(core.InputProgrammeIndex(), 2);
  core.SetNextChannel(0);  // up wraps to the first programme
  EXPECT_EQ(programmeSet(), 101);
  // Pumps the fixture's core_, not the local one; what counts here is that the shared clock moves
  // past the 800 ms step limit.
  Run(800);
  core.SetNextChannel(1);  // down wraps to the last
  EXPECT_EQ(programmeSet(), 102);
  // The block again while the engine plays 103: that programme stays the current one.
  e_->Prop<int32_t>(prop::ProgramNumber, 103);
  core.OnPvrDllEvent(0xBAD8, 0);
  EXPECT_EQ(core.InputProgrammeIndex(), 1);
  EXPECT_TRUE(Tunes().empty());
}
