// The desktop as the remote program reaches it here: windows of the user's programs through
// the cross-process window layer, keystrokes through platform/input, program starts through
// ShellExecute, and the foreground window as a per-user record in the run folder ("foreground":
// the class and caption of the window whose program last took activation). Bringing a
// program's hidden application window ("TApplication") forward makes that program's main
// window (its top-level window with the same caption) the foreground, as activating the
// application did. The power action and the on-screen display are the program's.
#pragma once

#include <string>

#include "remote/controller.h"

namespace vantra::remote {

class SystemDesktop : public Desktop {
 public:
  HWND GetForegroundWindow() override;
  void SetForegroundWindow(HWND window) override;
  bool IsIconic(HWND) override { return false; }
  void Restore(HWND) override {}
  void Key(uint8_t virtualKey, bool down) override;
  bool Launch(const std::string& program) override;

  // The record: class and caption of the foreground window (empty when none is recorded).
  static void RecordForeground(const std::string& className, const std::string& caption);
  static bool ReadForeground(std::string* className, std::string* caption);
};

}  // namespace vantra::remote
