/*
 * Turns remote-control messages into actions on the viewer, on other programs or on the PC's
 * power. HandleMessage receives the window messages; OnRemoteKey translates a key code and gates
 * its repeats, and DispatchKey then finds the windows for the current profile and picks the
 * action. Keys that carry a viewer command end in SendKeyAction, which posts it, presses a
 * substitute key or runs the user's profile row. Each dispatch sets viewer_, target_ and
 * foreground_ afresh for the helpers it calls. Two timers hold state between messages: one reopens
 * the repeat gate, the other limits the wait for a second power-off press.
 */
#include "remote/controller.h"

#include <filesystem>
#include <fstream>

#include "win/clock.h"
#include "win/debug.h"
#include "win/messages.h"
#include "win/window.h"

namespace vantra::remote {
namespace {

constexpr UINT kWmTimer = 0x0113;

// The viewer's windows and its option and guide windows.
constexpr const char* kViewerClass = "VelmoLumacastApp";
constexpr const char* kViewerCaption = "VantraHDTV";
constexpr const char* kDisplayClass = "TDisplayForm";
constexpr const char* kDisplayCaption = "HDTVDisplay";
constexpr const char* kAppClass = "TApplication";

// One key's viewer command, and the virtual key pressed instead when the target window exists but
// is not in front; a fallback of 0 presses nothing.
struct CommandKey {
  uint8_t key;
  uint16_t command;
  uint8_t fallback;
};
// The 5104 of kAltTab is never posted: DispatchKey replaces it with 5181, sends Alt+Esc itself, or
// has no target to post to. The entry is still needed, because a key without one leaves
// DispatchKey before the user profile's row is looked at.
constexpr CommandKey kCommandKeys[] = {
    {kChUp, 5108, VK_UP},      {kChDown, 5107, VK_DOWN},   {kVolRight, 5135, VK_RIGHT}, {kVolLeft, 5134, VK_LEFT},
    {kFullScreen, 5196, 0},    {kMinimize, 5195, 0},       {kAtvDtv, 5189, 0},          {kVideoMode, 5191, 0},
    {kMenu, 5205, 0},          {kInputSel, 5174, 0},       {kEpg, 5198, 0},             {kMute, 5172, 0},
    {kAltTab, 5104, 0},        {kHd, 5104, 0},             {kCapture, 5121, 0},         {kRecord, 5194, 0},
    {kRew, 5115, VK_TAB},      {kFf, 5116, VK_ESCAPE},     {kStop, 5102, VK_SPACE},     {kPlay, 5104, VK_RETURN},
    {kFolder, 5156, 0},        {kDvhs, 5173, 0},           {kBeforeChannel, 5175, 0},
};

const CommandKey* FindCommand(uint8_t k) {
  for (const auto& c : kCommandKeys)
    if (c.key == k) return &c;
  return nullptr;
}

}  // namespace

// ---- the platform's share of Desktop ----

HWND Desktop::FindWindow(const char* className, const char* caption) { return ::FindWindow(className, caption); }
bool Desktop::IsWindow(HWND window) { return window && ::IsWindow(window); }
void Desktop::Post(HWND window, UINT msg, WPARAM w, LPARAM l) { ::PostMessage(window, msg, w, l); }
LRESULT Desktop::Send(HWND window, UINT msg, WPARAM w, LPARAM l) {
  // Starts at 0 so that there is a defined value to return when no answer comes within the 5
  // seconds.
  DWORD_PTR result = 0;
  ::SendMessageTimeout(window, msg, w, l, SMTO_ABORTIFHUNG, 5000, &result);
  return LRESULT(result);
}
void Desktop::SendNotify(HWND window, UINT msg, WPARAM w, LPARAM l) { ::SendNotifyMessage(window, msg, w, l); }
bool Desktop::Readable(const std::string& program) {
  // A suite program is named by its Windows file name; the file here has no extension.
  std::filesystem::path p(program);
  if (std::ifstream(p).good()) return true;
  if (p.extension() == ".exe") return std::ifstream(p.replace_extension()).good();
  return false;
}
void Desktop::Sleep(uint32_t ms) { win::clock().sleep_ms(ms); }

// ---- timers ----

void RemoteController::StartTimer(UINT_PTR id, uint32_t ms) {
  // Without a callback the timer arrives as a message, which HandleMessage takes. Any id other
  // than kGateTimer is counted as the power-off timer.
  SetTimer(window_, id, ms, nullptr);
  (id == kGateTimer ? gateRunning_ : pcOffRunning_) = true;
}

void RemoteController::StopTimer(UINT_PTR id) {
  KillTimer(window_, id);
  (id == kGateTimer ? gateRunning_ : pcOffRunning_) = false;
}

bool RemoteController::Running(UINT_PTR id) const { return id == kGateTimer ? gateRunning_ : pcOffRunning_; }

void RemoteController::Log(std::string line) {
  if (log_.size() >= 256) log_.pop_front();  // a diagnostic log nobody reads: bounded
  // Must come before the move below, which empties the line's hold on its text.
  OutputDebugStringA(("VantraRc: " + line + "\n").c_str());
  log_.push_back(std::move(line));
}

bool RemoteController::HandleMessage(UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case WM_REMOTE_KEY:
      OnRemoteKey(w, l);
      return true;
    case WM_REMOTE_POWER:
      OnRemotePower(w);
      return true;
    case kWmTimer:
      // SetTimer goes on ticking until it is killed, so each timer is stopped at its first tick
      // and acts once.
      if (w == kGateTimer) {
        hold_ = false;
        StopTimer(kGateTimer);
        return true;
      }
      // No second press came in time. The setting is in seconds, so 5 becomes 5000 ms.
      if (w == kPcOffTimer) {
        StopTimer(kPcOffTimer);
        desktop_.SetOsdInterval(uint32_t(store_.general().osdTime) * 1000);
        return true;
      }
      return false;
    default:
      return false;
  }
}

// ---- reception and the repeat gate ----

void RemoteController::OnRemoteKey(WPARAM w, LPARAM l) {
  if (starting_ || !enabled_) return;
  const uint32_t family = uint32_t(l);
  const uint8_t k = TranslateKey(family, uint8_t(w & 0xFF));
  if (k == kNoKey) return;
  const int row = FindRow(store_.active(), k);
  // A code with a row in the active profile is a new press and acts at once, even while the gate
  // is closed.
  if (row >= 0) {
    if (flash_) flash_(k);
    if (!onScreenOpen_) {
      Log("key " + std::to_string(k));
      DispatchKey(k, family);
    }
    // The timer is restarted, not left running, so that the 900 ms count from this press.
    hold_ = false;
    StopTimer(kGateTimer);
    StartTimer(kGateTimer, 900);
    hold_ = true;
    lastKey_ = k;
    lastRow_ = row;
    return;
  }
  // A repeat (or an unknown key): acts only once the gate is open.
  if ((k & 0x7F) != lastKey_ || hold_) return;
  // Bit 7 was masked off for the comparison, so code 0x82 repeats key 2. The stored key is acted
  // on, since the repeat code itself has no row.
  if (flash_) flash_(lastKey_);
  if (!onScreenOpen_) {
    Log("repeat " + std::to_string(lastKey_));
    DispatchKey(lastKey_, family);
  }
  // Each accepted repeat closes the gate again. A held volume key thus acts at once, again after
  // 900 ms and then about every 180 ms; other keys go on at 540 ms.
  if (!Running(kGateTimer)) {
    StartTimer(kGateTimer, lastKey_ == kVolRight || lastKey_ == kVolLeft ? 180 : 540);
    hold_ = true;
  }
}

void RemoteController::OnRemotePower(WPARAM w) {
  if (!starting_ && w == 1) RequestPcOff();
}

void RemoteController::CancelPcOff() {
  StopTimer(kPcOffTimer);
  desktop_.SetOsdInterval(uint32_t(store_.general().osdTime) * 1000);
  desktop_.HideOsd();
}

// The running timer is the memory of the first press: the first call starts it and shows the
// prompt, a second call before it ends goes on to the power action. The power message and the
// kPcOff key both come here, so the two presses may be mixed.
void RemoteController::RequestPcOff() {
  if (!Running(kPcOffTimer)) {
    StartTimer(kPcOffTimer, kPcOffMs);
    desktop_.SetOsdInterval(5000);
    desktop_.ShowOsdText("Press again", 0);
    return;
  }
  desktop_.HideOsd();
  StopTimer(kPcOffTimer);
  // viewer_ is what the latest DispatchKey found, and the window may have gone since, hence the
  // check.
  if (viewer_ && desktop_.IsWindow(viewer_)) {
    desktop_.Send(viewer_, WM_REMOTE_COMMAND, 0, 5171);
    uint32_t waited = 0;
    // The power action waits until the viewer's window is gone. Only the sleeps are counted, and
    // past the limit the request is dropped, so the PC is not turned off under a running viewer.
    while (desktop_.IsWindow(viewer_)) {
      if (waited >= kViewerCloseLimitMs) {
        Log("the viewer did not end: no power action");
        return;
      }
      desktop_.Sleep(500);
      waited += 500;
    }
  }
  desktop_.PowerAction(store_.general().pcOffBtn);
}

// ---- dispatch ----

void RemoteController::Press(uint8_t vk) {
  desktop_.Key(vk, true);
  desktop_.Key(vk, false);
}

// Modifiers go down before the key and come up after it in reverse order: kModAlt with VK_F4 gives
// Alt down, F4 down, F4 up, Alt up.
void RemoteController::SimulateKeystroke(uint8_t m, uint8_t vk) {
  const bool shift = m & kModShift, ctrl = m & kModCtrl, alt = m & kModAlt;
  if (shift) desktop_.Key(VK_SHIFT, true);
  if (ctrl) desktop_.Key(VK_CONTROL, true);
  if (alt) desktop_.Key(VK_MENU, true);
  Press(vk);
  if (alt) desktop_.Key(VK_MENU, false);
  if (ctrl) desktop_.Key(VK_CONTROL, false);
  if (shift) desktop_.Key(VK_SHIFT, false);
}

// A built-in slot with a target posts the command, or presses the fallback key when the viewer is
// not in front. A user slot ignores the command and follows the row stored for k. False comes back
// only when that row's program fails to start.
bool RemoteController::SendKeyAction(uint8_t k, uint16_t command, WPARAM w, uint8_t fallback, bool inFront) {
  const int slot = store_.currentSlot();
  if (target_ && slot < kFirstUserSlot) {
    if (inFront) {
      Log("command " + std::to_string(command));
      desktop_.Post(viewer_, WM_REMOTE_COMMAND, w, LPARAM(command));
    } else {
      Log("fallback key " + std::to_string(fallback));
      if (fallback) Press(fallback);
    }
    return true;
  }
  if (slot >= kFirstUserSlot && slot != kNoProfileSlot) {
    const int row = FindRow(store_.active(), k);
    if (row < 0) return true;
    const RemoteKeyRecord& r = store_.active()[size_t(row)];
    Log("profile key " + std::to_string(k));
    if (r.action == kActionRun) return desktop_.Launch(r.path());
    SimulateKeystroke(r.modifiers(), r.virtualKey());
  }
  return true;
}

// The profile is selected first because the last branch reads the program to start from
// currentSlot(). Callers pass 0 for Media Center, 3 for the viewer, and 1 or 2 for kMp3 and kDvd.
void RemoteController::LaunchKeyProgram(int n) {
  if (!store_.SelectProfileByName(n)) return;
  if (profileChanged_) profileChanged_();
  if (n == 0) {
    HWND mc = desktop_.FindWindow("eHome Render Window", "Media Center");
    if (!mc) mc = desktop_.FindWindow("eHome Render Window", "Windows Media Center");
    // If it is already open, the key closes it. The window must come forward first, as Alt+F4 goes
    // to whatever is in front.
    if (mc) {
      desktop_.SetForegroundWindow(mc);
      SimulateKeystroke(kModAlt, VK_F4);
      return;
    }
    // Media Center has no program here: its path is a setting, empty unless set.
    desktop_.ShowOsdText("Media Center", 0);
    if (!mceStart_.empty()) desktop_.Launch(mceStart_);
    return;
  }
  if (n == 3) {
    if (HWND app = desktop_.FindWindow(kAppClass, kViewerCaption)) {
      desktop_.SetForegroundWindow(app);
      return;
    }
    desktop_.ShowOsdText("VantraHDTV", 0);
    desktop_.Launch(ProfileStore::ViewerProgramPath());
    return;
  }
  const StoredProfile& p = store_.profile(store_.currentSlot());
  desktop_.ShowOsdText(p.Title(), 0);
  desktop_.Launch(p.Path());
}

// Works in three stages: find the windows, handle the keys with an action of their own, then send
// a command through SendKeyAction. A key with nothing to do still returns true; false means that a
// program started by kPower or by a profile row failed.
bool RemoteController::DispatchKey(uint8_t k, uint32_t family) {
  viewer_ = target_ = nullptr;
  const int slot = store_.currentSlot();
  const uint32_t id = SlotId(slot);
  const auto& partner = store_.partner();
  // The viewer's windows, looked up once per key.
  HWND viewerMain = nullptr, viewerDisplay = nullptr;
  if (slot < kFirstUserSlot) {
    viewerMain = desktop_.FindWindow(kViewerClass, kViewerCaption);
    viewerDisplay = desktop_.FindWindow(kDisplayClass, kDisplayCaption);
  }
  foreground_ = desktop_.GetForegroundWindow();
  // Bring the viewer forward for its own profiles.
  const bool viewerFront = foreground_ && (foreground_ == viewerMain || foreground_ == viewerDisplay);
  // The foreground is read again after the pause because inFront is judged by it; with the old
  // value the key would press its fallback instead of sending its command.
  if ((slot == 3 || slot == 0) && k != kAltTab && !viewerFront) {
    if (HWND app = desktop_.FindWindow(kAppClass, "Vantrahdtv")) {
      desktop_.SetForegroundWindow(app);
      desktop_.Sleep(100);
      foreground_ = desktop_.GetForegroundWindow();
    }
  }
  bool inFront = false;
  // A partner's window counts as in front without a check, so no fallback key is pressed for a
  // partner.
  if (partner) {
    viewer_ = target_ = desktop_.FindWindow(partner->className.c_str(), partner->windowName.c_str());
    inFront = true;
  } else {
    if (id >= kBuiltInBase && id <= kBuiltInBase + 3 && slot < kFirstUserSlot) {
      viewer_ = viewerMain;
      target_ = desktop_.FindWindow(kAppClass, kBuiltInAppCaptions[slot]);
    }
    inFront = (viewer_ || target_) && ((viewer_ && foreground_ == viewer_) || (viewerDisplay && foreground_ == viewerDisplay));
    // Without a partner, any other dispatched key between the two power-off presses withdraws the
    // request.
    if (k != kPcOff) CancelPcOff();
  }

  switch (k) {
    case kPower: {
      // The key is a toggle: a running viewer is told to end, otherwise the program is started.
      // target_ was looked up before the start, so only a window that already existed is brought
      // forward.
      if (viewer_) {
        desktop_.Send(viewer_, WM_REMOTE_COMMAND, 0, 5171);
        return true;
      }
      const std::string program = partner ? partner->appName : store_.BuiltInProgramPath(id);
      if (program.empty() || !desktop_.Readable(program)) return true;
      if (!desktop_.Launch(program)) return false;
      if (target_) desktop_.SetForegroundWindow(target_);
      return true;
    }
    case kPcOff:
      if (partner) return SendKeyAction(k, 5180, 0, 0, inFront);
      // Two presses always, also where the board has the wake-up clock: one stray press must
      // never turn the PC off.
      RequestPcOff();
      return true;
    case kProfile: {
      if (partner) return SendKeyAction(k, 5176, 0, 0, inFront);
      // Copied before NextProfile, which changes the current title.
      const std::string before = store_.currentTitle();
      if (store_.NextProfile()) {
        if (desktop_.OsdTimerRunning()) desktop_.ShowOsdText(before, 1);
        desktop_.ShowOsdText(store_.currentTitle(), 0);
        if (profileChanged_) profileChanged_();
      }
      return true;
    }
    case kKeyUp: Press(VK_UP); return true;
    case kKeyDown: Press(VK_DOWN); return true;
    case kKeyLeft: Press(VK_LEFT); return true;
    case kKeyRight: Press(VK_RIGHT); return true;
    case kKeyReturn: Press(VK_RETURN); return true;
    case kMceStart: LaunchKeyProgram(0); return true;
    case kDtv: LaunchKeyProgram(3); return true;
    case kMp3: LaunchKeyProgram(1); return true;
    case kDvd: LaunchKeyProgram(2); return true;
    default: break;
  }

  uint8_t fallback = 0;
  uint16_t command = 0;
  WPARAM w = 0;
  // Digits share one command and differ in w: kDigit0 + 7 sends 7. kPlay uses the same command
  // with 11, outside the digits' range.
  if (k >= kDigit0 && k <= kDigit9) {
    command = 5104;
    w = WPARAM(k - kDigit0);
  } else if (const CommandKey* c = FindCommand(k)) {
    command = c->command;
    fallback = c->fallback;
    if (k == kPlay) w = 11;
  } else {
    return true;  // no action for this code
  }

  // Cases that return have done the whole job; those that break have at most changed command or w
  // for the call at the end.
  switch (k) {
    case kFullScreen:
      // SystemDesktop's IsIconic answers false, so on that desktop the key goes on to
      // SendKeyAction.
      if (!partner && target_ && desktop_.IsIconic(target_)) {
        desktop_.Restore(target_);
        desktop_.SendNotify(viewer_, WM_REMOTE_COMMAND, 1, 5196);
        desktop_.SetForegroundWindow(viewer_);
        return true;
      }
      break;
    case kMinimize:
      if (family == kFamily254) {
        command = 5178;
      } else if (!partner && target_ && desktop_.IsIconic(target_)) {
        desktop_.SetForegroundWindow(target_);
        desktop_.Restore(target_);
        desktop_.SetForegroundWindow(target_);
        return true;
      }
      break;
    case kMenu:
      // While this form is in front the key sends 5119 instead of the table's 5205. kEpg does the
      // same with 5118 for its three forms.
      if (!partner && foreground_ && foreground_ == desktop_.FindWindow("TAdvancedOptionForm", "AdvancedOptionForm")) {
        desktop_.Send(viewer_, WM_REMOTE_COMMAND, 1, 5119);
        return true;
      }
      break;
    case kInputSel:
      if (!partner) {
        // Successive presses step w through 0 to 4; after 4, (4 + 1) % 5 gives 0 again.
        w = WPARAM(inputSelect_);
        inputSelect_ = (inputSelect_ + 1) % 5;
      }
      break;
    case kEpg:
      if (!partner && foreground_ &&
          (foreground_ == desktop_.FindWindow("TEpgForm", "EpgForm") ||
           foreground_ == desktop_.FindWindow("TAdvancedEpgForm", "AdvancedEpg") ||
           foreground_ == desktop_.FindWindow("TNewEpgForm", "NewEpgForm"))) {
        desktop_.Send(viewer_, WM_REMOTE_COMMAND, 1, 5118);
        return true;
      }
      break;
    case kAltTab:
      if (partner) {
        command = 5181;
      } else if (target_) {
        // Alt is held around Esc, the system's shortcut for stepping to another window.
        desktop_.Key(VK_MENU, true);
        Press(VK_ESCAPE);
        desktop_.Key(VK_MENU, false);
        return true;
      }
      break;
    case kHd:
      if (family == kFamily254) {
        command = 5104;
      } else if (partner) {
        command = 5182;
      } else if (target_) {
        desktop_.SetForegroundWindow(target_);
        return true;
      }
      break;
    case kDvhs:
      if (family == kFamily252 || family == kFamily254) command = 5177;
      break;
    default: break;
  }
  return SendKeyAction(k, command, w, fallback, inFront);
}

}  // namespace vantra::remote
