// The guide window's 10-second watchdog: closes the guide after 30 idle ticks, picks the next
// reservation again when the date changes, and paces the web guide's marks list (every update
// interval) and day list (every 1441 ticks) while connected. The window's form timer calls
// Tick; the actions are the window's.
#pragma once

#include <functional>

#include "schedule/datetime.h"

namespace vantra::guide {

struct WatchdogActions {
  std::function<bool()> main_recording;      // the main device records: the tick does nothing
  std::function<void()> close_guide;
  std::function<void()> pick_next_reservation;
  std::function<bool()> connected;
  std::function<void()> daily_update;        // clears "downloaded" and runs the daily update
  std::function<bool()> apply_server_marks;  // true when a new marks list was applied
  std::function<void()> fetch_day_list;
  std::function<void()> show_today;
};

class TGuideWatchdog {
 public:
  static constexpr int kIdleTicks = 30;
  static constexpr int kDayListTicks = 1441;
  static constexpr int kIntervalMs = 10000;

  explicit TGuideWatchdog(WatchdogActions actions, bool english_resources = false)
      : a_(std::move(actions)), english_(english_resources) {}

  // Seconds between marks-list updates; 0 turns them off.
  void SetUpdateInterval(int seconds) { interval_ = seconds; }
  void ResetIdle() { idle_ = 0; }
  void Start(schedule::TDateTime now) { last_tick_ = now; }
  // One tick; false when the timer is not to run again (the main window is closing).
  void Tick(schedule::TDateTime now);
  int idle_ticks() const { return idle_; }

 private:
  WatchdogActions a_;
  bool english_ = false;
  int interval_ = 5400, idle_ = 0, update_ticks_ = 0, day_list_ticks_ = 0;
  schedule::TDateTime last_tick_ = 0;
};

}  // namespace vantra::guide
