// Values of the viewer's shared Data key held for the demo and put back as they were (a
// missing value stays missing) when the guard goes, or earlier by Restore(); the driver
// restores on failure and on SIGINT/SIGTERM too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantra::rundemo {

class HeldValues {
 public:
  // Saves each value, then sets it.
  explicit HeldValues(std::vector<std::pair<std::string, int32_t>> values);
  ~HeldValues();
  HeldValues(const HeldValues&) = delete;
  HeldValues& operator=(const HeldValues&) = delete;
  void Restore();

 private:
  struct Saved {
    std::string name;
    std::optional<int32_t> value;  // nullopt: the value was not there
  };
  std::vector<Saved> saved_;
  bool restored_ = false;
};

// The viewer's and tray's power actions (ProgramTerminateMode, SystemShutdowmMode) held at
// none, so that no recording or reservation of the demo ends the viewer early, suspends or
// powers off the user's machine.
class PowerActionGuard : public HeldValues {
 public:
  PowerActionGuard();
};

}  // namespace vantra::rundemo
