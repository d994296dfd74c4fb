// The wake-up clock library "OskaRtc.so": sets the battery-backed clock some boards carry to
// local time, arms and disarms its alarm, and says whether the board has the clock. Callers
// load it from their own folder and call the one handler with a command and a 16-byte block:
// 3024 create, 3025 destroy, 3026 set the clock (1 on success), 3027 arm the alarm (the block
// holds a SYSTEMTIME: year, month, day of week, day, hour, minute, second, milliseconds),
// 3028 disarm, 3029 has-clock answer in the block's first int32.
//
// On Linux the board's alarm alone wakes nothing: 3027 also asks the machine's wake alarm
// (win::RequestWakeAlarm: the RTC's sysfs `wakealarm`, holding the earliest time any client of
// the process asked for) for the same time, and 3028 withdraws only that request.
#pragma once

#include <cstdint>

namespace rtc {

enum RtcCommand : int32_t {
  kRtcCreate = 3024,
  kRtcDestroy = 3025,
  kRtcSetTime = 3026,
  kRtcSetAlarm = 3027,
  kRtcCancelAlarm = 3028,
  kRtcHasRtc = 3029,
};

// Slot order as the callers expect it.
class IRtcControl {
 public:
  virtual int32_t SetTime() = 0;
  virtual int32_t SetAlarm(const uint16_t* time) = 0;
  virtual int32_t CancelAlarm() = 0;
  virtual int32_t HasRtc() = 0;
  virtual ~IRtcControl() = default;
};

// The clock chip's I2C address (write; read is one more) and the driver's capability bit of a
// board that carries it.
inline constexpr uint8_t kRtcAddress = 0xDE;
inline constexpr uint32_t kDriverHasClock = 0x4000;

}  // namespace rtc

// The exports, plain names (no stdcall decoration on ELF).
extern "C" {
int32_t IRtcControlHandler(int32_t command, void* buffer);
int32_t IRtcContrl_Create(rtc::IRtcControl** out);
int32_t IRtcContrl_Destroy(void* unused);
}
