// The tray's scheduler: on every tick of its reservation timer (5 s), while the viewer is
// closed, it starts the viewer 20 to 60 seconds before the next reservation so that the
// viewer records (or shows) it. A recording whose start was missed by less than the two
// minutes the viewer still runs it in (the tray or the PC was asleep through the window) is
// caught up once.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tray/links.h"
#include "tray/model.h"

namespace vantra::tray {

// The word behind "TrayStopStart" for a start mode (0 "STOPONMINI", 1 "STOP", 2 "PLAY");
// any other mode comes up minimised and stopped.
const char* StartModeWord(int start_mode);
// The viewer's arguments for a row: a recording "TrayStopStart" and the start-mode word, a
// watch reservation none.
std::vector<std::string> ViewerArguments(const schedule::TReserveItem& row, int start_mode);

class Scheduler {
 public:
  Scheduler(const ReservationModel& model, IViewerLink& viewer, std::function<int()> start_mode)
      : model_(model), viewer_(viewer), start_mode_(std::move(start_mode)) {}

  // One tick at `now`; true when it started the viewer.
  bool Tick(TDateTime now);

 private:
  const ReservationModel& model_;
  IViewerLink& viewer_;
  std::function<int()> start_mode_;
  std::set<std::pair<std::string, int64_t>> caught_up_;  // (code, start second) acted on
};

}  // namespace vantra::tray
