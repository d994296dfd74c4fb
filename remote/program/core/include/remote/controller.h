// The remote program's key handling: WM_REMOTE_KEY becomes an internal key code (the two
// remote families translated), keys the current profile does not know are dropped, held keys
// are paced by the repeat gate (900 ms, then one repeat per 540 ms, 180 ms for the volume
// keys), and each accepted key is dispatched: a WM_REMOTE_COMMAND to the suite's viewer, a
// fallback keystroke when the viewer runs but is not in front, a user profile's keystroke or
// program, or one of the fixed actions (power, PC off in two presses, profile change, cursor
// keys, application keys). Everything runs on the thread that owns the controller's window;
// the timers run on the platform clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "remote/keys.h"
#include "remote/profiles.h"
#include "win/types.h"

namespace vantra::remote {

// What the dispatcher does to the desktop and other programs; the program's implementation
// goes to the platform, tests record.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual HWND FindWindow(const char* className, const char* caption);
  virtual HWND GetForegroundWindow() = 0;
  virtual void SetForegroundWindow(HWND window) = 0;
  virtual bool IsIconic(HWND window) = 0;
  virtual void Restore(HWND window) = 0;
  virtual bool IsWindow(HWND window);
  virtual void Post(HWND window, UINT msg, WPARAM w, LPARAM l);
  virtual LRESULT Send(HWND window, UINT msg, WPARAM w, LPARAM l);
  virtual void SendNotify(HWND window, UINT msg, WPARAM w, LPARAM l);
  // One synthesized key event.
  virtual void Key(uint8_t virtualKey, bool down) = 0;
  // ShellExecute "open": whether the start succeeded.
  virtual bool Launch(const std::string& program) = 0;
  virtual bool Readable(const std::string& program);
  // Power action 0 shut down, 1 hibernate, 2 stand by.
  virtual void PowerAction(int action) = 0;
  // The on-screen display: text in mode 0 (shown) or 1 (overdrawn in the window colour).
  virtual void ShowOsdText(const std::string& text, int mode) = 0;
  virtual void HideOsd() = 0;
  virtual void SetOsdInterval(uint32_t ms) = 0;
  // Whether the OSD's display time is still running (a text is up).
  virtual bool OsdTimerRunning() = 0;
  virtual void Sleep(uint32_t ms);
};

// What the controller's window handles: WM_REMOTE_KEY, WM_REMOTE_POWER, its two timers.
class RemoteController {
 public:
  static constexpr UINT_PTR kGateTimer = 0x7E01, kPcOffTimer = 0x7E02;
  static constexpr uint32_t kPcOffMs = 5200;
  // The longest wait for the viewer to end before powering off; past it the power action is
  // skipped (the viewer may be asking its user).
  static constexpr uint32_t kViewerCloseLimitMs = 30000;

  RemoteController(ProfileStore& store, Desktop& desktop, HWND window)
      : store_(store), desktop_(desktop), window_(window) {}

  // The window procedure's share; true when the message was one of these.
  bool HandleMessage(UINT msg, WPARAM w, LPARAM l);

  void OnRemoteKey(WPARAM w, LPARAM l);
  void OnRemotePower(WPARAM w);
  void RequestPcOff();
  bool DispatchKey(uint8_t k, uint32_t family);

  // Off until the program's windows exist; keys and power requests are ignored meanwhile.
  void SetStarting(bool starting) { starting_ = starting; }
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  // Whether the board has the wake-up clock; kept for the program, the PC-off key asks twice
  // either way.
  void SetHasClock(bool clock) { hasClock_ = clock; }
  bool hasClock() const { return hasClock_; }
  // The on-screen remote: open keys only light their buttons (through `flash`).
  void SetOnScreenRemote(bool open, std::function<void(uint8_t)> flash) {
    onScreenOpen_ = open;
    flash_ = std::move(flash);
  }
  // Called after a profile switch so the program can update its captions.
  void OnProfileChanged(std::function<void()> fn) { profileChanged_ = std::move(fn); }
  void NotifyProfileChanged() {
    if (profileChanged_) profileChanged_();
  }
  // The program the MCE Start key opens (Media Center has no program here; empty: none).
  void SetMceStart(std::string program) { mceStart_ = std::move(program); }
  const std::deque<std::string>& log() const { return log_; }

 private:
  bool SendKeyAction(uint8_t k, uint16_t command, WPARAM w, uint8_t fallback, bool inFront);
  void SimulateKeystroke(uint8_t modifiers, uint8_t vk);
  void Press(uint8_t vk);
  void LaunchKeyProgram(int n);
  void CancelPcOff();
  void StartTimer(UINT_PTR id, uint32_t ms);
  void StopTimer(UINT_PTR id);
  bool Running(UINT_PTR id) const;
  void Log(std::string line);

  ProfileStore& store_;
  Desktop& desktop_;
  HWND window_;
  bool starting_ = true, enabled_ = true, hasClock_ = false, onScreenOpen_ = false;
  std::function<void(uint8_t)> flash_;
  std::function<void()> profileChanged_;
  uint8_t lastKey_ = 0;
  int lastRow_ = -1;
  bool hold_ = false;
  bool gateRunning_ = false, pcOffRunning_ = false;
  int32_t inputSelect_ = 0;
  HWND viewer_ = nullptr, target_ = nullptr, foreground_ = nullptr;
  std::deque<std::string> log_;  // dropped from the front once full, at every key
  std::string mceStart_;
};

}  // namespace vantra::remote
