// The installation front end's logic: which pictures its language takes, the menu entries
// drawn into the picture, the hot-rectangle highlight that follows the mouse (what to
// restore and what to highlight), the sound and action of a click, and the third uninstall
// choice, which runs the driver installer's removal and reports its outcome.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "win/types.h"

namespace install {

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
  bool contains(int x, int y) const { return x >= left && x <= right && y >= top && y <= bottom; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

enum class Entry { None, Setup, Uninstall, Explore, Exit };
Entry EntryAt(int x, int y);
Rect HotRect(Entry e);

struct Pictures {
  std::string background, highlight;
};
bool IsKorean(WORD language_id);
Pictures PicturesFor(WORD language_id);

inline constexpr const char* kClickSound = "Autorun/Sound/DOWN.WAV";
inline constexpr const char* kMissSound = "Autorun/Sound/NoDOWN.WAV";

class Menu {
 public:
  // One drawing step of a mouse move: the stretch of the background copy put back, or the
  // stretch of the highlight picture drawn.
  struct Paint {
    Rect rect;
    bool highlight;
    friend bool operator==(const Paint&, const Paint&) = default;
  };
  std::vector<Paint> MouseMove(int x, int y);
  // The sound of a click (from the start folder) and the entry it acts on.
  struct Click {
    std::string sound;
    Entry entry;
  };
  Click MouseDown(int x, int y) const;
  const Rect& hot() const { return hot_; }

 private:
  Rect hot_;
};

// The third uninstall choice: the setup status key is cleared, `run_drivinst` runs the
// driver installer with "/r" and waits for it (false when it could not run or did not end in
// time), then the edition's "Welcome" (the first device the list file beside the installer
// names) decides the message. A missing or non-DWORD value is a failure too.
struct UninstallOutcome {
  std::string message;  // "The driver was uninstalled." or "Uninstall of driver is failed"
  std::optional<DWORD> welcome;
};
inline constexpr const char* kUninstallCaption = "Uninstallation.";
UninstallOutcome UninstallDrivers(const std::filesystem::path& driver_folder,
                                  const std::function<bool()>& run_drivinst);

}  // namespace install
