/*
 * Talks to a wake-up clock through one handler function found in a library that Load opens at run
 * time. A command is a number plus a 16-byte block, which carries data in and answers out.
 * SetAlarm, IsReady and Cancel do nothing until Load has found a clock, because they return early
 * while present_ is false. Unload takes the state back to that point, and Load begins with it, so
 * loading twice does not leak the first library.
 */
#include "tray/wake_clock.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>

#include "schedule/datetime.h"

namespace vantra::tray {

bool WakeClock::Load(std::string* error) {
  Unload();
  const auto path = std::filesystem::absolute(folder_ / file_);
  lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib_) {
    if (error) *error = "Failed to load a library(" + file_ + ").";
    return false;
  }
  handler_ = reinterpret_cast<int (*)(int, void*)>(dlsym(lib_, kWakeClockEntry));
  if (!handler_) {
    if (error) *error = "Failed to load a function from " + file_ + ".";
    dlclose(lib_);
    lib_ = nullptr;
    return false;
  }
  uint8_t block[16] = {};
  Command(3024, block);
  // Cleared again so that nothing left by 3024 can be read as the answer of 3029.
  std::memset(block, 0, sizeof block);
  Command(3029, block);
  int32_t has = 0;
  std::memcpy(&has, block, sizeof has);
  present_ = has == 1;
  return true;
}

int WakeClock::Command(int command, void* block) { return handler_ ? handler_(command, block) : 0; }

bool WakeClock::IsReady() {
  if (!present_) return false;
  uint8_t block[16] = {};
  return Command(3026, block) == 1;
}

bool WakeClock::SetAlarm(TDateTime at, TDateTime now) {
  if (!present_ || !(at > now)) return false;
  if (!IsReady()) return false;  // a clock that did not take the time would wake at the wrong moment
  const auto c = schedule::DecodeDateTime(at);
  // SYSTEMTIME order: year, month, day of week (0), day, hour, minute, second, milliseconds.
  const uint16_t st[8] = {static_cast<uint16_t>(c.year), static_cast<uint16_t>(c.month), 0,
                          static_cast<uint16_t>(c.day),  static_cast<uint16_t>(c.hour),  static_cast<uint16_t>(c.minute),
                          0,                             0};
  uint8_t block[16];
  std::memcpy(block, st, sizeof block);
  Command(3027, block);
  return true;
}

void WakeClock::Cancel() {
  if (!present_) return;
  uint8_t block[16] = {};
  Command(3028, block);
}

void WakeClock::ArmOnClose(TDateTime wake, TDateTime now) {
  if (wake > now)
    SetAlarm(wake, now);
  else
    Cancel();
}

void WakeClock::Unload() {
  if (!lib_) return;
  uint8_t block[16] = {};
  // Has to go out before dlclose, since handler_ points into the library's code.
  Command(3025, block);
  dlclose(lib_);
  lib_ = nullptr;
  handler_ = nullptr;
  present_ = false;
}

}  // namespace vantra::tray
