#include "hw/rtc.h"

namespace hw {

void Isl1208Clock::on_write(uint8_t r, uint8_t v) {
  // The time registers take writes only while the status register enables them.
  if (r <= 6 && !(regs_[kStatus] & kWriteEnable)) return;
  // Writing the status clears the alarm flag with a 0 and never sets it.
  if (r == kStatus) v = uint8_t((v & ~kAlarmFlag) | (v & regs_[kStatus] & kAlarmFlag));
  regs_[r] = v;
}

bool Isl1208Clock::alarm_armed() const {
  if (!(regs_[kInterrupt] & kAlarmEnable)) return false;
  for (uint8_t i = 0; i < 5; ++i)
    if (regs_[kAlarm + i] & kCompare) return true;
  return false;
}

bool Isl1208Clock::check_alarm() {
  if (!alarm_armed()) return false;
  // Alarm register i compares time register i (seconds, minutes, hours, day, month); the
  // hour compare ignores the 24-hour mode bit.
  static constexpr uint8_t kTimeReg[5] = {0, 1, 2, 3, 4};
  for (uint8_t i = 0; i < 5; ++i) {
    uint8_t a = regs_[kAlarm + i];
    if (!(a & kCompare)) continue;
    if ((a & 0x7F) != (regs_[kTimeReg[i]] & 0x7F)) return false;
  }
  regs_[kStatus] |= kAlarmFlag;
  return true;
}

}  // namespace hw
