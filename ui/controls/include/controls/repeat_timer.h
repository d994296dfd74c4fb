// The controls' timers (button repeat, scroll-bar hold, scrolling label) on the platform
// clock: a timer is due when win::clock() reaches its deadline; RunDue() fires what is due.
// Programs pump RunDue() from the Qt event loop; tests move the virtual clock and call it.
#pragma once

#include <cstdint>
#include <functional>

namespace controls {

class RepeatTimer {
 public:
  explicit RepeatTimer(std::function<void()> on_tick);
  ~RepeatTimer();
  RepeatTimer(const RepeatTimer&) = delete;
  RepeatTimer& operator=(const RepeatTimer&) = delete;

  // Runs every `ms` from now (enabled).
  void Start(uint32_t ms);
  void Stop();
  bool Running() const { return running_; }
  // Pauses and resumes as a form timer does: a timer enabled again counts a whole period from
  // then (enabling an enabled timer changes nothing).
  void SetEnabled(bool on);
  bool Enabled() const { return enabled_; }
  // A new period, counted from now.
  void SetInterval(uint32_t ms);
  uint32_t Interval() const { return interval_ms_; }

  // Fires, once each, the running and enabled timers whose deadline has passed; periods
  // missed meanwhile give one tick, not many. A tick may start, stop or delete timers.
  static void RunDue();

 private:
  std::function<void()> on_tick_;
  uint32_t interval_ms_ = 0;
  int64_t deadline_ = 0;
  bool running_ = false, enabled_ = true;
};

}  // namespace controls
