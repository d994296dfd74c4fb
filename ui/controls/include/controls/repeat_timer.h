// The controls' timers (button repeat, scroll-bar hold, scrolling label): form timers on the
// platform clock, fired through the GUI thread's window queue. Start/Stop run and end a timer;
// SetEnabled pauses and resumes it as a form timer's Enabled does (a whole period from then).
#pragma once

#include <cstdint>
#include <functional>

#include "gui/form.h"

namespace controls {

class RepeatTimer {
 public:
  explicit RepeatTimer(std::function<void()> on_tick);
  RepeatTimer(const RepeatTimer&) = delete;
  RepeatTimer& operator=(const RepeatTimer&) = delete;

  // Runs every `ms` from now (enabled).
  void Start(uint32_t ms);
  void Stop();
  bool Running() const { return running_; }
  void SetEnabled(bool on);
  bool Enabled() const { return enabled_; }
  // A new period, counted from now.
  void SetInterval(uint32_t ms);
  uint32_t Interval() const { return interval_ms_; }

  // Handles what the calling thread's window queue holds, due timers included (tests call it
  // after moving the virtual clock; programs' event loops do it themselves).
  static void RunDue();

 private:
  void Apply();
  gui::FormTimer timer_;
  uint32_t interval_ms_ = 0;
  bool running_ = false, enabled_ = true;
};

}  // namespace controls
