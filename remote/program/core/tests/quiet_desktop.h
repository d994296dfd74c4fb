// The remote program's desktop for tests: the system's windows, record and keystrokes, with
// the power action and the on-screen display doing nothing.
#pragma once

#include <string>

#include "remote/system_desktop.h"

namespace vantra::remote {

struct QuietDesktop : SystemDesktop {
  void PowerAction(int) override {}
  void ShowOsdText(const std::string&, int) override {}
  void HideOsd() override {}
  void SetOsdInterval(uint32_t) override {}
  bool OsdTimerRunning() override { return false; }
};

}  // namespace vantra::remote
