// The board's wake-up clock, reached through its library ("OskaRtc.so" in the tray's own
// folder, loaded by absolute path) and the library's one handler: 3024 create, 3025 destroy,
// 3026 set the clock to local time (1 on success), 3027 arm the alarm (a 16-byte SYSTEMTIME
// block), 3028 cancel it, 3029 has-clock flag (first int32 of the block). Without the library,
// or when the board has no clock, there is no clock: no alarm, shutdown after every recording
// is not offered.
#pragma once

#include <filesystem>
#include <string>

#include "tray/model.h"

namespace vantra::tray {

inline constexpr const char* kWakeClockLibrary = "OskaRtc.so";
// The handler's export without the stdcall decoration ELF has no use for.
inline constexpr const char* kWakeClockEntry = "IRtcControlHandler";

class WakeClock {
 public:
  explicit WakeClock(std::filesystem::path folder, std::string file = kWakeClockLibrary)
      : folder_(std::move(folder)), file_(std::move(file)) {}
  ~WakeClock() { Unload(); }
  WakeClock(const WakeClock&) = delete;
  WakeClock& operator=(const WakeClock&) = delete;

  // Loads the library and creates its object; false with `error` naming the library file
  // when it or its handler is missing.
  bool Load(std::string* error);
  // The library is loaded and says the board carries the clock.
  bool present() const { return present_; }
  // Sets the board clock to local time; false when it did not answer 1.
  bool IsReady();
  // Arms the alarm for `at` (whole minutes) only when it lies after `now` and the clock took
  // the time; false otherwise.
  bool SetAlarm(TDateTime at, TDateTime now);
  void Cancel();
  // The closing sequence: the alarm for `wake` when that is later than `now`, else cancelled.
  void ArmOnClose(TDateTime wake, TDateTime now);
  void Unload();

 private:
  int Command(int command, void* block);

  std::filesystem::path folder_;
  std::string file_;
  void* lib_ = nullptr;
  int (*handler_)(int, void*) = nullptr;
  bool present_ = false;
};

}  // namespace vantra::tray
