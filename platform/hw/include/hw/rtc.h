// A battery-backed real-time clock of the ISL1208 class on the board's I2C bus (8-bit address
// 0xDE): BCD time registers 0-6 (hour bit 0x80 = 24-hour mode), status register 7 (0x10
// enables writes to the time registers, 0x04 flags an alarm), interrupt control register 8
// (0x40 enables the alarm) and alarm registers 0x0C-0x10 (seconds, minutes, hours, day,
// month), each compared only while its bit 0x80 is set.
#pragma once

#include <cstdint>

#include "hw/chips.h"

namespace hw {

class Isl1208Clock : public RegisterChip {
 public:
  static constexpr uint8_t kAddr8 = 0xDE;
  static constexpr uint8_t kStatus = 7, kInterrupt = 8, kAlarm = 0x0C;
  static constexpr uint8_t kWriteEnable = 0x10, kAlarmFlag = 0x04, kAlarmEnable = 0x40, kCompare = 0x80;

  // The alarm is armed: interrupt control enables it and at least one field is compared.
  bool alarm_armed() const;
  // Whether the time now in registers 0-4 meets every compared alarm field; sets the status
  // alarm flag when it does and the alarm is armed.
  bool check_alarm();

 protected:
  void on_write(uint8_t r, uint8_t v) override;
};

}  // namespace hw
