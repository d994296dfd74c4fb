/*
 * Reads and writes three GPIO ports in consecutive registers, each split into a data byte, an
 * enable byte and a mask byte from the lowest bits up. Writers return 0, or 1 for an argument they
 * refuse, and byte readers give 0xFF for a port that is not valid.
 */
#include "cx88/gpio.h"

namespace cx88 {

GpioAccessor::GpioAccessor(RegisterSpace* regs) : regs_(regs), gpio3_(regs, reg::kGpio3) {
  for (int r = 0; r < 3; ++r) {
    Port& p = port_[r];
    p.reg = HwRegister(regs, reg::kGpio0 + 4 * uint32_t(r));
    // The fields are built on the address of this port's own reg, so a Port has to stay where it
    // is.
    p.mask = HwRegisterField(&p.reg, 16, 8);
    p.enable = HwRegisterField(&p.reg, 8, 8);
    p.data = HwRegisterField(&p.reg, 0, 8);
  }
}

int GpioAccessor::writeMaskByte(int r, uint32_t v) {
  if (!valid(r)) return 1;
  port_[r].mask.set(v & 0xFF);
  return 0;
}

int GpioAccessor::writeMaskBit(int r, int b, uint32_t v) {
  if (!valid(r) || b < 0 || b > 7) return 1;
  HwRegisterField f(&port_[r].reg, 16 + unsigned(b), 1);
  f.set(v & 1);
  return 0;
}

int GpioAccessor::writeEnableBit(int r, int b, uint32_t v) {
  if (!valid(r) || b < 0 || b > 23) return 1;
  HwRegisterField f(&port_[r].reg, 8 + unsigned(b), 1);
  f.set(v & 1);
  return 0;
}

int GpioAccessor::writeEnableByte(int r, uint32_t v) {
  if (!valid(r)) return 1;
  port_[r].enable.set(v & 0xFF);
  return 0;
}

uint32_t GpioAccessor::readEnableByte(int r) { return valid(r) ? port_[r].enable.get() : 0xFF; }

int GpioAccessor::writeDataByte(int r, uint32_t v) {
  if (!valid(r)) return 1;
  port_[r].data.set(v & 0xFF);
  return 0;
}

int GpioAccessor::writeDataBits(int r, int first, int last, uint32_t v) {
  if (!valid(r) || first < 0 || first > last || last > 7) return 1;
  unsigned width = unsigned(last - first + 1);
  // A value too wide for the bit range is refused, not cut: 5 does not fit bits 2 to 3, but 3
  // does.
  if (v >> width) return 1;
  HwRegisterField f(&port_[r].reg, unsigned(first), width);
  f.set(v);
  return 0;
}

uint32_t GpioAccessor::readDataByte(int r) { return valid(r) ? port_[r].data.get() : 0xFF; }

int GpioAccessor::writeGpio3(uint32_t v) {
  if (v != 0 && v != 0x02000000) return 1;
  gpio3_.set(v);
  return 0;
}

int GpioAccessor::enableOutputs(uint32_t mask) {
  writeGpio3(0);
  writeMaskByte(0, mask);
  return writeEnableByte(0, mask);
}

// Opens the selected port 0 bits before writing and keeps the other data bits. With 0xA5 present,
// mask 0x0F and value 0x03 yield 0xA3.
void GpioAccessor::setBits(uint32_t mask, uint32_t value) {
  enableOutputs(mask & 0xFF);
  uint32_t current = readDataByte(0);
  writeDataByte(0, (current & ~mask) | (mask & value));
}

}  // namespace cx88
