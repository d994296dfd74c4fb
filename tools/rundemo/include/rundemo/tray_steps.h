// The tray's reservation steps: the driver starts the tray agent with its harness (its
// requests fill and press the reservation editor, and delete a reservation by its title),
// reserves a recording two minutes ahead on the channel the viewer tuned last, and checks
// that the viewer recorded it (its recorded-list row and a file ffprobe reads): once with the
// viewer running, once after it has closed, when the tray starts it ahead of the start.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "rundemo/steps.h"
#include "schedule/datetime.h"

namespace vantra::rundemo {

class Session;

// The tray agent the driver started; ended (by its close message, then SIGTERM) when this
// goes. A tray that already runs for this user is used as it is.
class TrayAgent {
 public:
  TrayAgent(std::filesystem::path program, std::filesystem::path log, bool offscreen);
  ~TrayAgent();
  TrayAgent(const TrayAgent&) = delete;
  TrayAgent& operator=(const TrayAgent&) = delete;

  // Whether a tray runs or its program is there to start.
  bool Available() const;
  // Starts the tray unless one runs, and waits for its window; false with the reason.
  bool Ensure(Session& s, std::string* why);
  void Stop(Session& s);

 private:
  std::filesystem::path program_, log_;
  bool offscreen_;
  pid_t pid_ = -1;
};

// The editor request for a one-time recording: "channel", "title", "date" (YYYY-MM-DD),
// "hour", "minute" and "duration" (minutes) lines.
std::string TrayEditRequest(const std::string& channel, const std::string& title, const schedule::CivilTime& start,
                            int minutes);
// The first whole minute at least `lead` seconds after `now` (local date-time).
schedule::CivilTime StartAfter(schedule::TDateTime now, int lead);

// `viewerRunning`: the viewer records with the driver's session (else the tray starts it and
// the step ends it afterwards).
StepResult TrayReservationStep(Session& s, TrayAgent& tray, bool viewerRunning, int32_t channel);

}  // namespace vantra::rundemo
