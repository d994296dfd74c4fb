// CX22702 COFDM (DVB-T) demodulator model: the register file the library drives, the tuner
// gate (register 0x0D bit 0 clear opens it), the acquisition start by register 0x00 bit 0,
// the identity register 0x1F (3), the lock registers 0x0A (bit 5 carrier, bit 4 lock) and
// 0x1B (low bits 6 when locked), the signal register 0x23 and the error count in 0xDE/0xDF.
#pragma once

#include "hw/chips.h"

namespace hw {

class Cx22702 : public RegisterChip, public DemodModel, public Gate {
 public:
  Cx22702();
  bool gate_open() const override { return (regs_[0x0D] & 0x01) == 0; }
  void power_on_reset() override;
  // Channel bandwidth from register 0x0C bits 4-5 (0x20: 6 MHz, 0x10: 7 MHz, 0x00: 8 MHz).
  uint32_t bandwidth_hz() const;
  bool acquiring() const { return acquiring_; }

 protected:
  void on_write(uint8_t r, uint8_t v) override;
  uint8_t on_read(uint8_t r) override;

 private:
  const Carrier* lock() const;
  bool acquiring_ = false;
};

}  // namespace hw
