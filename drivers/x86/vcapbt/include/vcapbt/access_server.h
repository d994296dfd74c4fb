// What OskaVcap lends the tuner and BDA drivers of its Bt878 board: the I2C bus, each call
// choosing the state machine (bit 15 of the command: the bytes of a transaction collected
// and sent whole at the stop) or the wires (acting at every call), and the 24 GPIO pins, each
// to one owner at a time.
#pragma once

#include "vcapbt/i2c_gpio.h"
#include "x86common/access.h"

namespace vcapbt {

// Bit 15 of an I2C command asks for the state machine.
constexpr ULONG kHardwarePath = 0x8000;
// Detailed failure statuses of the bit-banged path.
constexpr ULONG kStartFailed = 0x10002, kStopFailed = 0x20002, kAckFailed = 0x100002;

class AccessServer final : public x86common::AccessServer {
 public:
  static constexpr uint32_t kTransactionSize = 64;

  AccessServer(I2cController* i2c, GpioPort* gpio) : i2c_(i2c), gpio_(gpio) {}

  NTSTATUS I2cOpen(PDEVICE_OBJECT requester, ULONG acquire, x86common::I2CControl* control) override;
  NTSTATUS I2cAccess(PDEVICE_OBJECT requester, x86common::I2CControl* control) override;
  NTSTATUS GpioOpen(PDEVICE_OBJECT requester, ULONG acquire, x86common::GPIOControl* control) override;
  NTSTATUS GpioAccess(PDEVICE_OBJECT requester, x86common::GPIOControl* control) override;

  void reset_ownership() {
    i2cOwner_.clear();
    gpioOwner_.clear();
    count_ = 0;
  }

 private:
  NTSTATUS hardware(x86common::I2CControl* c);
  NTSTATUS wires(x86common::I2CControl* c);
  bool send();  // the collected bytes with a stop

  I2cController* i2c_;
  GpioPort* gpio_;
  x86common::BusOwner i2cOwner_, gpioOwner_;
  uint8_t data_[kTransactionSize] = {};
  uint8_t flags_[kTransactionSize] = {};
  uint32_t count_ = 0;
};

}  // namespace vcapbt
