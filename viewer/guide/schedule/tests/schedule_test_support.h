// Test helpers: a fake main window with a settable clock, and local date-times by fields.
#pragma once

#include <string>
#include <vector>

#include "schedule/reservations.h"

namespace vantra::schedule::schedtest {

TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0);

class FakeMainWindow : public IMainWindow {
 public:
  TDateTime now = 0;
  bool idle = true;
  std::string running;
  std::vector<uint32_t> caps = {0x06};  // one device, digital and analog
  std::vector<TReserveItem> handed;
  void SetNextReservation(const TReserveItem& item) override { handed.push_back(item); }
  bool IsAlarmIdle() override { return idle; }
  std::string RunningCode() override { return running; }
  int DeviceCount() override { return static_cast<int>(caps.size()); }
  std::vector<uint32_t> DeviceCapabilities() override { return caps; }
  int StationChannelOfCode(const std::string& code) override { return GetGCodeChannel(code); }
  TDateTime Now() override { return now; }
};

// Debian's interpreter, where the python3-* packages the checks use are installed.
std::string Python();

}  // namespace vantra::schedule::schedtest
