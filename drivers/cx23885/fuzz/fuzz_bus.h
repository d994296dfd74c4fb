// What the CX23885 driver's fuzz targets put their chips behind: an I2C master whose every
// read answers fuzz-chosen bytes and whose transfers are acknowledged or refused as the input
// says, and GPIO lines that go nowhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ks/i2c.h"

namespace {

class FuzzBus : public ks::I2cImp {
 public:
  // With the first byte's bit 0 set, the DiB7000P identity reads answer truly, so that the
  // input reaches the layers behind the attach.
  FuzzBus(const uint8_t* d, size_t n) : d_(d), n_(n), identity_(n && (d[0] & 1)) {}
  void AddRef() override {}
  void Release() override {}
  void SetClockRate(uint32_t) override {}
  bool Read(uint8_t, uint32_t length, uint8_t* buffer) override {
    for (uint32_t i = 0; i < length; ++i) buffer[i] = next();
    return ack();
  }
  bool Write(uint8_t, uint32_t, const uint8_t*) override { return ack(); }
  bool WriteThenRead(uint8_t, uint32_t wlength, const uint8_t* wbuffer, uint32_t rlength, uint8_t* rbuffer) override {
    if (identity_ && wlength == 2 && rlength == 2 && wbuffer[0] == 0x03 && wbuffer[1] <= 0x01) {
      rbuffer[0] = wbuffer[1] ? 0x40 : 0x01;
      rbuffer[1] = wbuffer[1] ? 0x00 : 0xB3;
      return true;
    }
    return Read(0, rlength, rbuffer);
  }

 private:
  uint8_t next() { return n_ ? d_[pos_++ % n_] : 0; }
  // One bit of the input per transfer: most transfers go through.
  bool ack() { return (next() & 0x0F) != 0x0F; }
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
  bool identity_;
};

class NoGpio : public ks::GpioAccessor {
 public:
  void setBits(uint32_t, uint32_t) override {}
  uint32_t getInputs() override { return 0; }
};

}  // namespace
