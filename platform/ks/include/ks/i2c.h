// The I2C and GPIO interface records a capture driver hands to the tuner library.
// Addresses are 8-bit write addresses; the master sets the read bit itself. Each transfer
// returns true on success (every byte acknowledged) and is serialised by the master.
#pragma once

#include <cstdint>

namespace ks {

class I2cImp {
 public:
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  // Bus clock in Hz; 0 selects the bit-banged engine of the capture driver.
  virtual void SetClockRate(uint32_t hz) = 0;
  virtual bool Read(uint8_t addr8, uint32_t length, uint8_t* buffer) = 0;
  virtual bool Write(uint8_t addr8, uint32_t length, const uint8_t* buffer) = 0;
  // Write, repeated start, read: one transaction.
  virtual bool WriteThenRead(uint8_t addr8, uint32_t wlength, const uint8_t* wbuffer, uint32_t rlength,
                             uint8_t* rbuffer) = 0;

 protected:
  ~I2cImp() = default;
};

class GpioAccessor {
 public:
  // The mask lines become outputs and take the value's bits; other lines keep their state.
  virtual void setBits(uint32_t mask, uint32_t value) = 0;
  // Input lines (a board may report 0).
  virtual uint32_t getInputs() = 0;

 protected:
  ~GpioAccessor() = default;
};

}  // namespace ks
