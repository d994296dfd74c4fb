// Key reception and dispatch against a fake viewer: windows of the viewer's classes in this
// process, a desktop that records the foreground, keystrokes, commands, program starts and
// power actions, and the virtual clock for the repeat gate and the PC-off sequence.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "registry/reg_key.h"
#include "remote/controller.h"
#include "vantra/testing.h"
#include "win/clock.h"
#include "win/messages.h"
#include "win/window.h"

namespace vantra::remote {
namespace {

struct Command {
  UINT msg;
  WPARAM w;
  LPARAM l;
  bool operator==(const Command&) const = default;
};

class FakeDesktop : public Desktop {
 public:
  HWND GetForegroundWindow() override { return foreground; }
  void SetForegroundWindow(HWND w) override {
    // Bringing the viewer's application window forward activates its main window.
    // Bringing the viewer's application window forward activates its main window, or the
    // viewer's own window that was active.
    if (w == FindWindow("TApplication", "Vantrahdtv")) {
      if (!viewerOwned.count(foreground)) foreground = FindWindow("VelmoLumacastApp", "VantraHDTV");
    } else {
      foreground = w;
    }
  }
  bool IsIconic(HWND w) override { return w == iconic; }
  void Restore(HWND w) override {
    if (w == iconic) iconic = nullptr;
  }
  void Post(HWND w, UINT m, WPARAM wp, LPARAM lp) override {
    if (w) posted.push_back({m, wp, lp});
  }
  LRESULT Send(HWND w, UINT m, WPARAM wp, LPARAM lp) override {
    if (w) sent.push_back({m, wp, lp});
    if (w && lp == 5171 && viewerEnds) DestroyWindow(w);
    return 0;
  }
  void SendNotify(HWND w, UINT m, WPARAM wp, LPARAM lp) override { Send(w, m, wp, lp); }
  void Key(uint8_t vk, bool down) override { keys.push_back((down ? "+" : "-") + std::to_string(vk)); }
  bool Launch(const std::string& p) override {
    launched.push_back(p);
    return launchWorks;
  }
  bool Readable(const std::string& p) override { return !p.empty() && readable; }
  void PowerAction(int a) override { power.push_back(a); }
  void ShowOsdText(const std::string& t, int mode) override {
    osd.push_back(std::to_string(mode) + ":" + t);
    if (mode == 0) osdShowing = true;
  }
  void HideOsd() override {}
  void SetOsdInterval(uint32_t ms) override { osdInterval = ms; }
  bool OsdTimerRunning() override { return osdShowing; }
  void Sleep(uint32_t ms) override { slept += ms; }

  HWND foreground = nullptr, iconic = nullptr;
  bool launchWorks = true, readable = true, viewerEnds = true, osdShowing = false;
  uint32_t osdInterval = 0, slept = 0;
  std::vector<Command> posted, sent;
  std::vector<std::string> keys, launched, osd;
  std::vector<int> power;
  std::set<HWND> viewerOwned;
};

class Controller : public ::testing::Test {
 protected:
  Controller() {
    registry::RegKey k(HKEY_CURRENT_USER);
    k.OpenKey(kViewerDataKey, true);
    k.WriteString("SetupDir", "/opt/vantra");
    store_.LoadSettings();
    window_ = CreateWindow("TVantraRC", "Configurations", [this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (controller_ && controller_->HandleMessage(m, w, l)) return 0;
      return DefWindowProc(h, m, w, l);
    });
    controller_ = std::make_unique<RemoteController>(store_, desktop_, window_);
    controller_->SetStarting(false);
  }
  ~Controller() override {
    controller_.reset();
    for (HWND w : viewer_) DestroyWindow(w);
    DestroyWindow(window_);
  }
  void StartViewer() {
    viewer_.push_back(CreateWindow("VelmoLumacastApp", "VantraHDTV", DefWindowProc));
    viewer_.push_back(CreateWindow("TApplication", "VantraHDTV", DefWindowProc));
    viewer_.push_back(CreateWindow("TDisplayForm", "HDTVDisplay", DefWindowProc));
  }
  HWND Main() const { return viewer_.at(0); }
  HWND App() const { return viewer_.at(1); }
  // Runs the controller's window messages (timers included) after moving the clock.
  void Advance(int64_t ms) {
    clock_.advance_ms(ms);
    MSG m{};
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  }
  void Key(WPARAM code, LPARAM family = 0) { SendMessage(window_, WM_REMOTE_KEY, code, family); }
  void Clear() {
    desktop_.posted.clear();
    desktop_.sent.clear();
    desktop_.keys.clear();
  }

  vantra::testing::TempHome home_;
  win::VirtualClock clock_{0};
  win::ScopedClock scoped_{clock_};
  ProfileStore store_;
  FakeDesktop desktop_;
  HWND window_ = nullptr;
  std::vector<HWND> viewer_;
  std::unique_ptr<RemoteController> controller_;
};

TEST_F(Controller, ViewerInFrontGetsEachCommandKeyAsItsCommand) {
  StartViewer();
  const struct {
    uint8_t key;
    uint32_t family;
    WPARAM w;
    LPARAM command;
  } cases[] = {
      {kChUp, 0, 0, 5108},      {kChDown, 0, 0, 5107},       {kVolRight, 0, 0, 5135},   {kVolLeft, 0, 0, 5134},
      {kAtvDtv, 0, 0, 5189},    {kVideoMode, 0, 0, 5191},    {kMenu, 0, 0, 5205},       {kEpg, 0, 0, 5198},
      {kMute, 0, 0, 5172},      {kHd, 254, 0, 5104},         {kDigit0, 0, 0, 5104},     {kDigit0 + 7, 0, 7, 5104},
      {kCapture, 0, 0, 5121},   {kRecord, 0, 0, 5194},       {kRew, 0, 0, 5115},        {kFf, 0, 0, 5116},
      {kStop, 0, 0, 5102},      {kPlay, 0, 11, 5104},        {kFolder, 0, 0, 5156},     {kDvhs, 0, 0, 5173},
      {kDvhs, 252, 0, 5177},    {kBeforeChannel, 0, 0, 5175}, {kMinimize, 0, 0, 5195},  {kMinimize, 254, 0, 5178},
      {kFullScreen, 0, 0, 5196},
  };
  for (const auto& c : cases) {
    Clear();
    desktop_.foreground = Main();
    EXPECT_TRUE(controller_->DispatchKey(c.key, c.family));
    ASSERT_EQ(desktop_.posted.size(), 1u) << int(c.key);
    EXPECT_EQ(desktop_.posted[0], (Command{WM_REMOTE_COMMAND, c.w, c.command})) << int(c.key);
    EXPECT_TRUE(desktop_.keys.empty()) << int(c.key);
  }
}

TEST_F(Controller, InputSelectCountsAndFallbackKeysGoWhenTheViewerIsBehind) {
  StartViewer();
  for (WPARAM want : {0, 1, 2, 3, 4, 0}) {
    Clear();
    desktop_.foreground = Main();
    controller_->DispatchKey(kInputSel, 0);
    ASSERT_EQ(desktop_.posted.size(), 1u);
    EXPECT_EQ(desktop_.posted[0], (Command{WM_REMOTE_COMMAND, want, 5174}));
  }
  // The VantraMPEG profile: the viewer is not brought forward, Ch Up presses Up.
  registry::RegKey k(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(k.OpenKey("Software\\Velmo\\Lumacast\\1.00.000", true));
  k.WriteString("SetupDir", "/opt/mpeg");
  HWND mpeg = CreateWindow("TApplication", "Vantrampeg", DefWindowProc);
  viewer_.push_back(mpeg);
  store_.profile(1).enabled = 1;
  store_.CreateProfile(1, 1);
  store_.Select(1);
  const struct {
    uint8_t key;
    std::vector<std::string> keys;
  } fallbacks[] = {
      {kChUp, {"+38", "-38"}}, {kChDown, {"+40", "-40"}}, {kRew, {"+9", "-9"}},   {kFf, {"+27", "-27"}},
      {kStop, {"+32", "-32"}}, {kPlay, {"+13", "-13"}},   {kMute, {}},
      {kAltTab, {"+18", "+27", "-27", "-18"}},  // Alt+Esc when the program's window exists
  };
  for (const auto& f : fallbacks) {
    Clear();
    desktop_.foreground = nullptr;
    controller_->DispatchKey(f.key, 0);
    EXPECT_TRUE(desktop_.posted.empty()) << int(f.key);
    EXPECT_EQ(desktop_.keys, f.keys) << int(f.key);
    EXPECT_EQ(desktop_.foreground, nullptr) << "not brought forward";
  }
}

TEST_F(Controller, NoForegroundWindowIsNotTheViewerInFront) {
  // A viewer without its display window, and nothing in front: brought forward first.
  viewer_.push_back(CreateWindow("VelmoLumacastApp", "VantraHDTV", DefWindowProc));
  viewer_.push_back(CreateWindow("TApplication", "VantraHDTV", DefWindowProc));
  desktop_.foreground = nullptr;
  EXPECT_TRUE(controller_->DispatchKey(kChUp, 0));
  EXPECT_EQ(desktop_.foreground, Main());
  ASSERT_EQ(desktop_.posted.size(), 1u);
  // Behind another program that will not come forward: the fallback key.
  registry::RegKey k(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(k.OpenKey("Software\\Velmo\\Lumacast\\1.00.000", true));
  k.WriteString("SetupDir", "/opt/mpeg");
  viewer_.push_back(CreateWindow("TApplication", "Vantrampeg", DefWindowProc));
  store_.CreateProfile(1, 1);
  store_.Select(1);
  desktop_.foreground = nullptr;
  Clear();
  controller_->DispatchKey(kChUp, 0);
  EXPECT_TRUE(desktop_.posted.empty());
  EXPECT_EQ(desktop_.keys, (std::vector<std::string>{"+38", "-38"}));
}

TEST_F(Controller, AKeyBringsTheViewerForwardThenCommandsIt) {
  StartViewer();
  HWND other = CreateWindow("Other", "other", DefWindowProc);
  desktop_.foreground = other;
  // Received from the board remote's family 252: 84 is Ch Up.
  Key(84, 252);
  EXPECT_EQ(desktop_.foreground, Main());
  EXPECT_EQ(desktop_.slept, 100u);
  ASSERT_EQ(desktop_.posted.size(), 1u);
  EXPECT_EQ(desktop_.posted[0], (Command{WM_REMOTE_COMMAND, 0, 5108}));
  DestroyWindow(other);
}

TEST_F(Controller, OwnActionsOfPowerMenuGuideAndMinimizedWindows) {
  // No viewer: POWER starts it, only when its file can be read.
  desktop_.readable = false;
  EXPECT_TRUE(controller_->DispatchKey(kPower, 0));
  EXPECT_TRUE(desktop_.launched.empty());
  desktop_.readable = true;
  desktop_.launchWorks = false;
  EXPECT_FALSE(controller_->DispatchKey(kPower, 0));
  EXPECT_EQ(desktop_.launched, std::vector<std::string>{"/opt/vantra/VantraHDTV.exe"});
  // Command keys do nothing while the program is not running.
  EXPECT_TRUE(controller_->DispatchKey(kChUp, 0));
  EXPECT_TRUE(desktop_.posted.empty());
  EXPECT_TRUE(desktop_.keys.empty());

  StartViewer();
  desktop_.foreground = Main();
  desktop_.viewerEnds = false;
  controller_->DispatchKey(kPower, 0);
  EXPECT_EQ(desktop_.sent.back(), (Command{WM_REMOTE_COMMAND, 0, 5171}));

  HWND options = CreateWindow("TAdvancedOptionForm", "AdvancedOptionForm", DefWindowProc);
  HWND guide = CreateWindow("TNewEpgForm", "NewEpgForm", DefWindowProc);
  desktop_.viewerOwned = {options, guide};
  const struct {
    HWND front;
    uint8_t key;
    Command sent;
  } inWindows[] = {{options, kMenu, {WM_REMOTE_COMMAND, 1, 5119}}, {guide, kEpg, {WM_REMOTE_COMMAND, 1, 5118}}};
  for (const auto& c : inWindows) {
    Clear();
    desktop_.foreground = c.front;
    controller_->DispatchKey(c.key, 0);
    ASSERT_EQ(desktop_.sent.size(), 1u);
    EXPECT_EQ(desktop_.sent[0], c.sent);
    EXPECT_TRUE(desktop_.posted.empty());
  }
  DestroyWindow(options);
  DestroyWindow(guide);

  // Full screen with the viewer minimized: restored, told with wParam 1, brought forward.
  Clear();
  desktop_.foreground = Main();
  desktop_.iconic = App();
  controller_->DispatchKey(kFullScreen, 0);
  EXPECT_EQ(desktop_.iconic, nullptr);
  EXPECT_EQ(desktop_.sent, (std::vector<Command>{{WM_REMOTE_COMMAND, 1, 5196}}));
  EXPECT_EQ(desktop_.foreground, Main());
  // The cursor keys press their keys in every profile.
  Clear();
  for (uint8_t k : {kKeyUp, kKeyDown, kKeyLeft, kKeyRight, kKeyReturn}) controller_->DispatchKey(k, 254);
  EXPECT_EQ(desktop_.keys,
            (std::vector<std::string>{"+38", "-38", "+40", "-40", "+37", "-37", "+39", "-39", "+13", "-13"}));
}

TEST_F(Controller, UserProfileKeysSimulateKeystrokesOrStartPrograms) {
  store_.profile(4).SetTitle("player");
  store_.profile(4).SetPath("/usr/bin/player");
  store_.profile(4).enabled = 1;
  store_.CreateProfile(4, 0);
  store_.Select(4);
  KeyTable& t = store_.active();
  t[size_t(FindRow(t, kDigit0 + 1))].data[0] = kModCtrl | kModShift;
  RemoteKeyRecord& run = t[size_t(FindRow(t, kRecord))];
  run.action = kActionRun;
  ASSERT_TRUE(run.SetPath("/usr/bin/recorder"));
  controller_->DispatchKey(kChUp, 0);
  controller_->DispatchKey(kDigit0 + 1, 0);
  EXPECT_EQ(desktop_.keys, (std::vector<std::string>{"+38", "-38", "+16", "+17", "+112", "-112", "-17", "-16"}));
  EXPECT_TRUE(controller_->DispatchKey(kRecord, 0));
  desktop_.launchWorks = false;
  EXPECT_FALSE(controller_->DispatchKey(kRecord, 0));
  EXPECT_EQ(desktop_.launched, (std::vector<std::string>{"/usr/bin/recorder", "/usr/bin/recorder"}));
  EXPECT_TRUE(desktop_.posted.empty());
}

TEST_F(Controller, RepeatGateActsAtOnceThenAfter900ThenPerStep) {
  StartViewer();
  desktop_.foreground = Main();
  // A key pressed at t, then its repeat every 100 ms for 2 s: the times it acted.
  int64_t t = 0;
  auto hold = [&](WPARAM code) {
    std::vector<int64_t> acted;
    Key(code, 252);
    acted.push_back(t);
    for (int i = 0; i < 20; ++i) {
      Advance(100);
      t += 100;
      const size_t before = desktop_.posted.size();
      Key(code + 128, 252);
      if (desktop_.posted.size() > before) acted.push_back(t);
    }
    return acted;
  };
  // Vol Right (73 in family 252): 900 ms, then every 180 ms.
  EXPECT_EQ(hold(73), (std::vector<int64_t>{0, 900, 1100, 1300, 1500, 1700, 1900}));
  // Ch Up acts at once although the gate is closed; its repeats wait 900 ms, then 540 ms.
  EXPECT_EQ(hold(84), (std::vector<int64_t>{2000, 2900, 3500}));
  // No key, unknown codes, keys while disabled.
  const size_t had = desktop_.posted.size();
  Key(255, 252);
  Key(96, 254);
  controller_->SetEnabled(false);
  Key(84, 252);
  EXPECT_EQ(desktop_.posted.size(), had);
}

TEST_F(Controller, PcOffNeedsTwoPressesWithinTheTimeAndAnyOtherKeyCancels) {
  StartViewer();
  desktop_.foreground = Main();
  // Twice 5 s apart: the viewer is told to end, then the power action.
  Key(kPcOff);
  EXPECT_EQ(desktop_.osd.back(), "0:Press again");
  EXPECT_EQ(desktop_.osdInterval, 5000u);
  Advance(5000);
  Key(kPcOff);
  EXPECT_EQ(desktop_.sent.back(), (Command{WM_REMOTE_COMMAND, 0, 5171}));
  EXPECT_EQ(desktop_.power, std::vector<int>{0});
  // 6 s apart: asked again each time.
  Advance(1000);
  Key(kPcOff);
  Advance(6000);
  EXPECT_EQ(desktop_.osdInterval, 2000u) << "the OSD time is back";
  Key(kPcOff);
  EXPECT_EQ(desktop_.power.size(), 1u);
  // A channel key between the presses cancels.
  Advance(1000);
  controller_->DispatchKey(kChUp, 0);
  Advance(1000);
  Key(kPcOff);
  EXPECT_EQ(desktop_.power.size(), 1u);
}

TEST_F(Controller, PowerRequestsAndAViewerThatDoesNotEnd) {
  // Before any key: no viewer remembered, straight to the power action on the second request.
  SendMessage(window_, WM_REMOTE_POWER, 1, 0);
  SendMessage(window_, WM_REMOTE_POWER, 2, 0);
  SendMessage(window_, WM_REMOTE_POWER, 1, 0);
  EXPECT_EQ(desktop_.power, std::vector<int>{0});
  EXPECT_TRUE(desktop_.sent.empty());

  // With the board's clock the key still asks twice; a viewer that keeps running stops the
  // power action.
  StartViewer();
  desktop_.foreground = Main();
  desktop_.viewerEnds = false;
  controller_->SetHasClock(true);
  Advance(6000);
  Key(kPcOff);
  EXPECT_TRUE(desktop_.sent.empty());
  Key(kPcOff);
  EXPECT_EQ(desktop_.sent.back(), (Command{WM_REMOTE_COMMAND, 0, 5171}));
  EXPECT_EQ(desktop_.slept, RemoteController::kViewerCloseLimitMs);
  EXPECT_EQ(desktop_.power.size(), 1u);
}

TEST_F(Controller, ProfileKeyShowsTheNewTitleAndPartnerModeCommandsThePartner) {
  store_.profile(4).SetTitle("player");
  store_.profile(4).SetPath("/usr/bin/player");
  store_.profile(4).enabled = 1;
  store_.CreateProfile(4, 0);
  store_.LoadProfiles();
  desktop_.osdShowing = true;
  controller_->DispatchKey(kProfile, 0);
  EXPECT_EQ(store_.currentTitle(), "player");
  EXPECT_EQ(desktop_.osd, (std::vector<std::string>{"1:VantraHDTV", "0:player"}));

  registry::RegKey g(HKEY_CURRENT_USER);
  ASSERT_TRUE(g.OpenKey(kGeneralKey, true));
  g.WriteString("WindowName", "Partner");
  g.WriteString("ClassName", "TPartner");
  g.WriteString("AppName", "/opt/partner/partner");
  HWND partner = CreateWindow("TPartner", "Partner", DefWindowProc);
  store_.LoadSettings();
  store_.Select(3);
  Clear();
  const struct {
    uint8_t key;
    uint32_t family;
    WPARAM w;
    LPARAM command;
  } cases[] = {{kChUp, 0, 0, 5108},   {kProfile, 0, 0, 5176}, {kPcOff, 0, 0, 5180}, {kAltTab, 0, 0, 5181},
               {kHd, 0, 0, 5182},     {kMinimize, 254, 0, 5178}, {kInputSel, 0, 0, 5174}};
  for (const auto& c : cases) {
    desktop_.posted.clear();
    controller_->DispatchKey(c.key, c.family);
    ASSERT_EQ(desktop_.posted.size(), 1u) << int(c.key);
    EXPECT_EQ(desktop_.posted[0], (Command{WM_REMOTE_COMMAND, c.w, c.command})) << int(c.key);
  }
  DestroyWindow(partner);
}

}  // namespace
}  // namespace vantra::remote
