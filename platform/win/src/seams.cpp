/*
 * Answers questions about the machine through seams, each a single shared object built with a
 * default answer. RequestWakeAlarm sits above one of them and merges the wake times of several
 * clients into the one alarm the system is asked for.
 */
#include "win/seams.h"

#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>

#include "win/clock.h"

namespace win {

// Each client has at most one time, and 0 withdraws it. If A asks for 500 and B for 300, the seam
// gets 300; after B withdraws it gets 500. The lock is held during the seam call, so an
// implementation must not call back in here.
WakeAlarm RequestWakeAlarm(const void* client, int64_t at_utc) {
  static std::mutex m;
  static std::map<const void*, int64_t> asked;
  std::lock_guard g(m);
  // Withdrawing a time that was never asked for leaves the alarm untouched.
  if (at_utc == 0 && !asked.erase(client)) return WakeAlarm::kSet;
  if (at_utc != 0) asked[client] = at_utc;
  // Times gone by wake nothing any more; the client's own new time always counts.
  const int64_t now = clock().system_time();
  int64_t earliest = 0;
  for (auto it = asked.begin(); it != asked.end();) {
    if (it->second <= now && it->first != client) {
      it = asked.erase(it);
      continue;
    }
    if (earliest == 0 || it->second < earliest) earliest = it->second;
    ++it;
  }
  // When no times are left, earliest is 0 and the seam is called with that.
  const WakeAlarm result = seams::wake_alarm()(earliest);
  // A request that failed is forgotten, so it does not influence later calls by other clients.
  if (at_utc != 0 && result != WakeAlarm::kSet) asked.erase(client);
  return result;
}

}  // namespace win

namespace win::seams {

Seam<WakeAlarm(int64_t)>& wake_alarm() {
  static Seam<WakeAlarm(int64_t)> s([](int64_t) { return WakeAlarm::kUnsupported; });
  return s;
}

namespace {
// The refresh rate shared by the two display defaults: set_display_refresh stores it,
// display_refresh returns it. One value serves all windows.
std::atomic<DWORD>& model_refresh() {
  static std::atomic<DWORD> hz{60};
  return hz;
}
}  // namespace

Seam<DWORD(HWND)>& display_refresh() {
  static Seam<DWORD(HWND)> s([](HWND) { return model_refresh().load(); });
  return s;
}

Seam<bool(HWND, DWORD)>& set_display_refresh() {
  static Seam<bool(HWND, DWORD)> s([](HWND, DWORD hz) {
    if (hz == 0) return false;
    model_refresh() = hz;
    return true;
  });
  return s;
}

Seam<DWORD()>& os_version() {
  static Seam<DWORD()> s([] { return kDefaultOsVersion; });
  return s;
}

Seam<std::optional<DiskSpace>(const std::string&)>& disk_space() {
  static Seam<std::optional<DiskSpace>(const std::string&)> s([](const std::string& path) -> std::optional<DiskSpace> {
    struct statvfs v {};
    if (statvfs(path.c_str(), &v) != 0) return std::nullopt;
    // Block counts are in f_frsize units; f_bsize steps in where that is 0. With 4096-byte units,
    // 1000 available blocks are 4096000 bytes.
    const uint64_t unit = v.f_frsize ? v.f_frsize : v.f_bsize;
    // f_bavail leaves out blocks reserved for privileged users, while f_bfree includes them.
    // Widening before the product keeps it from overflowing 32 bits.
    return DiskSpace{uint64_t{v.f_bavail} * unit, uint64_t{v.f_blocks} * unit, uint64_t{v.f_bfree} * unit};
  });
  return s;
}

// An empty result means the path could not be examined; "other" means it could, but its type is
// not in the table.
Seam<std::string(const std::string&)>& file_system_type() {
  static Seam<std::string(const std::string&)> s([](const std::string& path) -> std::string {
    struct statfs f {};
    if (statfs(path.c_str(), &f) != 0) return {};
    struct Known {
      unsigned long magic;
      const char* name;
    };
    static const Known known[] = {
        {0x4d44, "vfat"},          {0xEF53, "ext4"},      {0x58465342, "xfs"},   {0x9123683E, "btrfs"},
        {0x01021994, "tmpfs"},     {0x5346544e, "ntfs"},  {0x7366746e, "ntfs3"}, {0x2011BAB0, "exfat"},
        {0x794c7630, "overlayfs"}, {0x65735546, "fuse"},  {0x6969, "nfs"},       {0xFF534D42, "cifs"},
        {0x2FC12FC1, "zfs"},       {0xF2F52010, "f2fs"},
    };
    for (const Known& k : known)
      if (static_cast<unsigned long>(f.f_type) == k.magic) return k.name;
    return "other";
  });
  return s;
}

Seam<bool()>& sound_device() {
  // A missing or empty list counts as no device, as does a first line saying there are no sound
  // cards.
  static Seam<bool()> s([] {
    std::ifstream cards("/proc/asound/cards");
    std::string line;
    return static_cast<bool>(cards) && std::getline(cards, line) && line.find("no soundcards") == std::string::npos &&
           !line.empty();
  });
  return s;
}

Seam<RECT()>& screen() {
  static Seam<RECT()> s([] { return RECT{0, 0, 1920, 1080}; });
  return s;
}

}  // namespace win::seams
