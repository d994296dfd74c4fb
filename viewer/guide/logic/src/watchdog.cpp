/*
 * Does the guide's timed work at each tick through optional callbacks: closing it when idle,
 * noticing a new day and updating its data, all suspended while the main window records.
 */
#include "guide/watchdog.h"

#include <cmath>

namespace vantra::guide {

void TGuideWatchdog::Tick(schedule::TDateTime now) {
  if (a_.main_recording && a_.main_recording()) return;
  if (++idle_ >= kIdleTicks) {
    idle_ = 0;
    if (a_.close_guide) a_.close_guide();
  }
  if (english_) return;
  // Fires on a step of exactly one day, so a first tick or a longer jump does not trigger it.
  if (std::floor(now) == std::floor(last_tick_) + 1 && a_.pick_next_reservation) a_.pick_next_reservation();
  last_tick_ = now;
  if (!a_.connected || !a_.connected()) return;
  // An interval of 600 gives an update every 60 ticks.
  if (interval_ > 0 && ++update_ticks_ >= interval_ / 10) {
    update_ticks_ = 0;
    if (a_.daily_update) a_.daily_update();
    if (a_.apply_server_marks && a_.apply_server_marks() && a_.show_today) a_.show_today();
  }
  if (++day_list_ticks_ >= kDayListTicks) {
    day_list_ticks_ = 0;
    if (a_.fetch_day_list) a_.fetch_day_list();
    if (a_.show_today) a_.show_today();
  }
}

}  // namespace vantra::guide
