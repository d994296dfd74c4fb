// The viewer's and tray's power actions (ProgramTerminateMode, SystemShutdowmMode in the
// shared Data key) held at none while the demo runs, so that no recording or reservation of
// the demo ends the viewer early, suspends or powers off the user's machine. The values are
// put back as they were (a missing value stays missing) when the guard goes, or earlier by
// Restore(); the driver restores on failure and on SIGINT/SIGTERM too.
#pragma once

#include <cstdint>
#include <optional>

namespace vantra::rundemo {

class PowerActionGuard {
 public:
  PowerActionGuard();  // saves, then sets both to 0
  ~PowerActionGuard();
  PowerActionGuard(const PowerActionGuard&) = delete;
  PowerActionGuard& operator=(const PowerActionGuard&) = delete;
  void Restore();

 private:
  std::optional<int32_t> terminate_, shutdown_;  // nullopt: the value was not there
  bool restored_ = false;
};

}  // namespace vantra::rundemo
