// The desktop as the remote program reaches it here: windows of the user's programs through
// the cross-process window layer, keystrokes through platform/input, program starts through
// ShellExecute, and the foreground window as a per-user record in the run folder ("foreground":
// the class and caption of the window whose program last took activation). Bringing a
// program's hidden application window ("TApplication") forward makes that program's main
// window (its top-level window with the same caption) the foreground, as activating the
// application did. The power action and the on-screen display are the program's.
//
// Every key looks several windows and the record up. The answers are kept between keys while
// nothing in the run folder changed (every publish, withdrawal and record write changes it,
// and a watch on the folder tells; the lookups of one key share one look at it, so a change
// counts from the next millisecond on the platform clock) and for at most 250 ms, so that a
// window whose program died without withdrawing goes once the window layer drops it. A kept
// window of this program's own is checked again each time; one it makes after a lookup found
// none is found once the answers expire (the remote program looks up only other programs'
// windows). Where the folder cannot be watched nothing is kept.
#pragma once

#include <memory>
#include <string>

#include "remote/controller.h"

namespace vantra::remote {

class WindowLookups;

class SystemDesktop : public Desktop {
 public:
  SystemDesktop();
  ~SystemDesktop() override;
  HWND FindWindow(const char* className, const char* caption) override;
  HWND GetForegroundWindow() override;
  void SetForegroundWindow(HWND window) override;
  bool IsIconic(HWND) override { return false; }
  void Restore(HWND) override {}
  void Key(uint8_t virtualKey, bool down) override;
  bool Launch(const std::string& program) override;

  // The record: class and caption of the foreground window (empty when none is recorded).
  static void RecordForeground(const std::string& className, const std::string& caption);
  static bool ReadForeground(std::string* className, std::string* caption);

 private:
  std::unique_ptr<WindowLookups> lookups_;
};

}  // namespace vantra::remote
