/*
 * Counts down to one deadline in Unix seconds and then runs either the terminate or the shutdown
 * callback. Load and Store carry only the mode and the minutes, so a running countdown is not
 * saved. Changed choices take effect in Restart, which SetChangeSleepTime calls itself; after that
 * Tick has to be called with the current time, as nothing here fires on its own. An end_ of 0
 * means no countdown.
 */
#include "optionform/sleep_timer.h"

#include <algorithm>

#include "settings/channel_codes.h"
#include "win/clock.h"

namespace vantra::optionform {

// Two blanks make a gap, a single one does not: "Off  30 min" gives "Off" and "30 min".
std::pair<std::string, std::string> SplitAtSleepGap(const std::string& caption) {
  const auto trim = [](std::string t) {
    const size_t b = t.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    return t.substr(b, t.find_last_not_of(' ') - b + 1);
  };
  // A caption starting with blanks has its gap first.
  const size_t gap = caption.find_first_not_of(' ') != 0 ? 0 : caption.find("  ");
  if (gap == std::string::npos) return {trim(caption), ""};
  const size_t after = caption.find_first_not_of(' ', gap);
  return {trim(caption.substr(0, gap)), after == std::string::npos ? "" : trim(caption.substr(after))};
}

int SleepComboLeft(const std::string& imageLibrary) {
  std::string lower = imageLibrary;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "imagekor.dll" ? 41 : 147;
}

std::time_t SleepClockNow() {
  // FILETIME (100 ns since 1601) to Unix seconds.
  return static_cast<std::time_t>((win::clock().system_time() - 116444736000000000LL) / 10000000LL);
}

int TSleepTimer::MinutesIndex() const {
  for (size_t i = 0; i < std::size(kSleepMinutes); ++i)
    if (MinutesText == kSleepMinutes[i]) return static_cast<int>(i);
  return -1;
}

void TSleepTimer::Load(const settings::Settings& s) {
  Mode = s.Int("SleepMode") == 0 ? kTerminate : kShutdown;
  const int index = std::clamp(s.Int("SleepTime"), 0, static_cast<int>(std::size(kSleepMinutes)) - 1);
  MinutesText = kSleepMinutes[index];
}

void TSleepTimer::Store(settings::Settings& s) const {
  s.ints["SleepMode"] = Mode;
  // Text that is not in the list has index -1 and is stored as entry 0.
  s.ints["SleepTime"] = std::max(0, MinutesIndex());
}

void TSleepTimer::Restart(std::time_t now) {
  // Unchanged choices keep the running deadline, so applying them again does not extend the wait.
  const bool same = TimeChoice == storedChoice_ && MinutesText == storedText_;
  if (!same) {
    const int minutes = std::max(0, settings::SafeStrToInt(MinutesText));
    // From the current local minute (seconds dropped), the chosen minutes of real time: a
    // clock change in between neither shortens nor lengthens the wait.
    std::tm t{};
    localtime_r(&now, &t);
    // At 10:15:40 with 30 minutes the deadline is 10:45:00.
    end_ = now - t.tm_sec + static_cast<std::time_t>(minutes) * 60;
  }
  if (TimeChoice == 0) end_ = 0;
  storedChoice_ = TimeChoice;
  storedIndex_ = MinutesIndex();
  storedText_ = MinutesText;
}

int TSleepTimer::GetChangeSleepTime() const {
  if (TimeChoice == 0) return 0;
  const int i = MinutesIndex();
  return i < 0 ? 0 : i + 1;
}

void TSleepTimer::SetChangeSleepTime(int value, std::time_t now) {
  if (value > 0 && value <= static_cast<int>(std::size(kSleepMinutes))) {
    TimeChoice = 1;
    MinutesText = kSleepMinutes[value - 1];
  } else {
    TimeChoice = 0;
  }
  Restart(now);
}

int TSleepTimer::RemainSleepTime(std::time_t now) const {
  if (!end_ || now >= end_) return 0;
  // Rounded up: 61 seconds left count as 2 minutes.
  return static_cast<int>((end_ - now + 59) / 60);
}

bool TSleepTimer::Tick(std::time_t now) {
  if (!end_ || now < end_) return false;
  // Cleared before the callback, so a Tick made from inside it cannot fire again. With
  // storedChoice_ cleared below, choosing the same minutes later counts as a change and sets a new
  // deadline.
  end_ = 0;  // once
  TimeChoice = 0;
  storedChoice_ = 0;
  if (Mode == kTerminate) {
    if (actions_.terminate) actions_.terminate();
  } else if (actions_.shutdown) {
    actions_.shutdown();
  }
  return true;
}

}  // namespace vantra::optionform
