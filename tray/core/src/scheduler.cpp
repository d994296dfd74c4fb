#include "tray/scheduler.h"

#include <cmath>

namespace vantra::tray {

const char* StartModeWord(int start_mode) {
  switch (start_mode) {
    case 1: return "STOP";
    case 2: return "PLAY";
    default: return "STOPONMINI";
  }
}

std::vector<std::string> ViewerArguments(const schedule::TReserveItem& row, int start_mode) {
  if (!row.IsRecord) return {};
  return {"TrayStopStart", StartModeWord(start_mode)};
}

bool Scheduler::Tick(TDateTime now) {
  if (viewer_.ViewerRunning()) return false;
  const auto& rows = model_.rows();
  auto next = model_.FindNextReservation(now);
  if (next.index >= 0) {
    const int64_t wait = RealSeconds(now, next.start);  // a daylight-saving change between counts
    if (wait >= 20 && wait <= 60) {
      const auto& row = rows[static_cast<size_t>(next.index)];
      caught_up_.emplace(row.GCode, std::llround(next.start * 86400.0));  // tried in time: no catching up
      return viewer_.StartViewer(ViewerArguments(row, start_mode_()));
    }
  }
  // Missed by under two minutes (no tick fell in its window) and not yet over: the viewer
  // still runs it when it starts now.
  for (const auto& r : rows) {
    if (!r.IsRecord || !schedule::IsValidDateTime(r.Start_Time)) continue;
    // On the wall clock first (cheap): a daylight-saving change moves it by hours at most.
    const int64_t wall = Seconds(now - r.Start_Time);
    if (wall < -3 * 3600 || wall > 3 * 3600) continue;
    const int64_t late = RealSeconds(r.Start_Time, now);
    if (late <= 0 || late >= 120 || Seconds(r.End_Time - now) <= 0) continue;
    if (!caught_up_.emplace(r.GCode, std::llround(r.Start_Time * 86400.0)).second) continue;
    return viewer_.StartViewer(ViewerArguments(r, start_mode_()));
  }
  return false;
}

}  // namespace vantra::tray
