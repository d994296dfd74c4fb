// What osk88vcap lends the tuner and BDA drivers of its board: its I2C bus (the hardware
// engine collecting each transaction and issuing it whole, or the bit-banged engine acting on
// the wires at every call) and the first GPIO register's pins, each to one owner at a time.
#pragma once

#include "vcap88/i2c_engine.h"
#include "x86common/access.h"

namespace vcap88 {

constexpr uint32_t kGpioRegister = 0x350010;

class AccessServer final : public x86common::AccessServer {
 public:
  AccessServer(cx88::RegisterSpace* regs, I2C* engine) : regs_(regs), engine_(engine) {}

  NTSTATUS I2cOpen(PDEVICE_OBJECT requester, ULONG acquire, x86common::I2CControl* control) override;
  NTSTATUS I2cAccess(PDEVICE_OBJECT requester, x86common::I2CControl* control) override;
  NTSTATUS GpioOpen(PDEVICE_OBJECT requester, ULONG acquire, x86common::GPIOControl* control) override;
  NTSTATUS GpioAccess(PDEVICE_OBJECT requester, x86common::GPIOControl* control) override;

  // Device initialisation and tear-down: nobody owns anything.
  void reset_ownership() {
    i2c_.clear();
    gpio_.clear();
  }
  x86common::BusOwner& i2c_owner() { return i2c_; }

 private:
  NTSTATUS hardware(x86common::I2CControl* c);
  NTSTATUS software(x86common::I2CControl* c);
  // Issues the collected bytes; `keepBus` leaves the last transfer open for a repeated start.
  bool issue(bool keepBus);

  cx88::RegisterSpace* regs_;
  I2C* engine_;
  x86common::BusOwner i2c_, gpio_;
  // The address of a read transfer still running (reads of it so far without a stop).
  uint8_t readAddress_ = 0;
  bool readOn_ = false;
  // The last read was acknowledged and left the bus held: the next one goes on without a new
  // start, as a device that reads from where a start left it expects.
  bool readHeld_ = false;
};

}  // namespace vcap88
