// Facts about the machine that the system branches on, each read through one seam that a
// test (or a program at start-up) can set: operating-system version code, free disk space,
// file-system type, sound device present, screen geometry.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "win/types.h"

namespace win {

// A replaceable function with a built-in default; thread-safe to call while being set.
template <class Sig>
class Seam;

template <class R, class... Args>
class Seam<R(Args...)> {
 public:
  using Fn = std::function<R(Args...)>;
  explicit Seam(Fn fallback) : fallback_(std::move(fallback)) {}

  R operator()(Args... args) const {
    Fn f;
    {
      std::lock_guard g(m_);
      f = override_ ? override_ : fallback_;
    }
    return f(std::forward<Args>(args)...);
  }
  // Replaces the function; an empty one restores the default. Returns the one replaced.
  Fn set(Fn f) {
    std::lock_guard g(m_);
    std::swap(override_, f);
    return f;
  }
  void reset() { set(nullptr); }

  // Sets the seam for a scope (tests).
  class Scoped {
   public:
    Scoped(Seam& s, Fn f) : s_(s), previous_(s.set(std::move(f))) {}
    ~Scoped() { s_.set(std::move(previous_)); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

   private:
    Seam& s_;
    Fn previous_;
  };

 private:
  mutable std::mutex m_;
  Fn fallback_;
  Fn override_;
};

struct DiskSpace {
  uint64_t available_to_caller;
  uint64_t total;
  uint64_t free;
};

// What became of a request to arm or clear the machine's wake-up alarm.
enum class WakeAlarm { kSet, kUnsupported, kFailed };

namespace seams {
// Version code as 0x00MMmmpp-style number; the newest the system knows (0x200600) by default,
// so that its modern paths run.
Seam<DWORD()>& os_version();
// Free space of the volume holding a path (statvfs); nullopt when the path is unreadable.
Seam<std::optional<DiskSpace>(const std::string& path)>& disk_space();
// Linux file-system type of the volume holding a path ("ext4", "vfat", "tmpfs"...; statfs);
// empty when the path is unreadable.
Seam<std::string(const std::string& path)>& file_system_type();
// Whether a sound card is present (/proc/asound).
Seam<bool()>& sound_device();
// Arms the machine's wake-up alarm for `at_utc` (FILETIME scale: 100 ns since 1601, UTC), or
// clears it when `at_utc` is 0. Waitable timers set with the resume flag call it. The desktop
// layer installs the real one (an RTC wake alarm); until then it answers kUnsupported.
Seam<WakeAlarm(int64_t at_utc)>& wake_alarm();
// Primary screen rectangle (1920 x 1080 until a window program sets the real one).
Seam<RECT()>& screen();
// The refresh rate (Hz) of the monitor nearest a window, and a change of that monitor's rate
// (true when made). Until a window program installs its display, one monitor at 60 Hz that
// keeps the rate it is set to.
Seam<DWORD(HWND window)>& display_refresh();
Seam<bool(HWND window, DWORD hz)>& set_display_refresh();
}  // namespace seams

constexpr DWORD kDefaultOsVersion = 0x200600;

// The wake alarm shared by the clients of one process (resume timers, the board clock's
// library): `client` asks for `at_utc`, or with 0 withdraws its own request. The alarm holds
// the earliest time still ahead that any client asked for and is cleared only when no request
// is left, so one client never clears another's. A withdrawal by a client without a request
// does nothing (kSet). Returns what became of arming or clearing the alarm.
WakeAlarm RequestWakeAlarm(const void* client, int64_t at_utc);

}  // namespace win
