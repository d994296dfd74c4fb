// The sleep timer of the settings window's Sleep tab: a number of minutes after the user
// asked, the viewer ends itself or the computer is switched off. The end is a full local
// date-time (midnight and clock changes included), checked once a second on the platform
// clock; it fires at the first tick at or after the end, so a minute missed while the computer
// slept still fires. Plain class: the window's one-second form timer calls Tick.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <utility>

#include "settings/settings.h"

namespace vantra::optionform {

// The minutes SleepTimeCombo offers.
inline constexpr const char* kSleepMinutes[] = {"10", "20", "30", "60", "90", "120", "150", "180", "240"};

// The "after" choice's caption holds the minutes combo in a gap (a run of blanks): the text
// before it and the text after it. The combo stands 147 pixels into the group, or 41 with the
// Korean pack, whose caption has the gap first.
std::pair<std::string, std::string> SplitAtSleepGap(const std::string& caption);
int SleepComboLeft(const std::string& imageLibrary);

// The platform clock's calendar time (virtual in tests).
std::time_t SleepClockNow();

class TSleepTimer {
 public:
  enum Mode { kTerminate = 0, kShutdown = 1 };
  struct Actions {
    std::function<void()> terminate;  // the main window ends the viewer
    std::function<void()> shutdown;   // settings saved, engines stopped, logind powers off
  };
  explicit TSleepTimer(Actions actions) : actions_(std::move(actions)) {}

  // The controls: time choice (0 "Not needed", 1 a time), the minutes text of the combo (its
  // index when it is a listed value) and the mode.
  int TimeChoice = 0;
  std::string MinutesText = "10";
  int Mode = kShutdown;

  // From and into the stored "SleepMode" and "SleepTime" (the minutes index).
  void Load(const settings::Settings& s);
  void Store(settings::Settings& s) const;

  // The restart on OK, LOAD and import: a new end time unless the time choice and minutes are
  // those of the last restart; none for "Not needed".
  void Restart(std::time_t now);
  // ChangeSleepTime: 0 for "Not needed", else the minutes index + 1 (0 for a typed number
  // that is not listed); setting it restarts the timer.
  int GetChangeSleepTime() const;
  void SetChangeSleepTime(int value, std::time_t now);
  // Whole minutes left (0 once due; 0 when not armed).
  int RemainSleepTime(std::time_t now) const;
  bool Armed() const { return end_ != 0; }
  std::time_t End() const { return end_; }
  // The one-second tick: runs the action once the end is reached; true when it fired.
  bool Tick(std::time_t now);

 private:
  int MinutesIndex() const;
  Actions actions_;
  std::time_t end_ = 0;
  int storedChoice_ = -1, storedIndex_ = -1;
  std::string storedText_;
};

}  // namespace vantra::optionform
