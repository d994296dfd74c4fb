/*
 * Runs a timer that is on while both running_ and enabled_ hold; Stop and SetEnabled change one
 * flag each and let Apply switch the timer if its state differs.
 */
#include "controls/repeat_timer.h"

#include "win/window.h"

namespace controls {

RepeatTimer::RepeatTimer(std::function<void()> on_tick) { timer_.OnTimer = std::move(on_tick); }

void RepeatTimer::Apply() {
  const bool on = running_ && enabled_;
  if (on != timer_.Enabled()) timer_.SetEnabled(on);
}

// Starting also cancels an earlier SetEnabled(false).
void RepeatTimer::Start(uint32_t ms) {
  interval_ms_ = ms;
  running_ = true;
  enabled_ = true;
  timer_.SetEnabled(false);
  timer_.SetInterval(ms);
  timer_.SetEnabled(true);
}

void RepeatTimer::Stop() {
  running_ = false;
  Apply();
}

void RepeatTimer::SetEnabled(bool on) {
  enabled_ = on;
  Apply();
}

void RepeatTimer::SetInterval(uint32_t ms) {
  interval_ms_ = ms;
  timer_.SetInterval(ms);
}

void RepeatTimer::RunDue() {
  // Handles the messages already queued for this thread, without waiting for new ones.
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
}

}  // namespace controls
