// OskaVcap's I2C controller and GPIO port on the Bt878's video function: the bus driven by the
// chip's state machine (hardware mode) or by toggling the clock and data lines (bit-banged),
// and the 24 GPIO pins with their output-enable and input-control registers and the 64-word
// data window. The capture driver uses neither itself; it lends both to the tuner drivers and
// to user mode, whose ownership rules serialise the callers (no lock here). Every wait is a
// bounded busy wait.
#pragma once

#include <cstdint>

#include "cx88/regs.h"

namespace vcapbt {

namespace i2cerr {
constexpr int kNone = 0, kWrongMode = 2, kNoAck = 3, kTimeout = 4, kClock = 5, kData = 6;
}

class I2cController {
 public:
  enum Mode { None = 0, Hardware = 1, BitBanged = 2 };
  explicit I2cController(cx88::RegisterSpace* space);

  // Each returns 0 on success and 1 on failure (the reason in LastError).
  int SelectHardware(uint32_t rateHz);
  int SelectBitBanged();
  void SetRate(uint32_t rateHz);

  // Hardware transfers.
  int Read(uint8_t address, uint8_t* value);
  int Write2(uint8_t address, uint8_t data);
  int Write3(uint8_t address, uint8_t b1, uint8_t b2);
  int ChainStart(uint8_t address, uint8_t first);
  int ChainMiddle(uint8_t data);
  int ChainEnd(uint8_t data);
  // n bytes to one address: one two-byte write for n = 1, else a chain.
  int WriteBytes(uint8_t address, const uint8_t* data, uint32_t n);

  // Bit-banged primitives.
  int Start();
  int Stop();
  int WriteByte(uint8_t b);
  int ReadByte(uint8_t* b);
  // 0 with *acked telling whether the slave acknowledged.
  int WaitAck(bool* acked);
  int SendAck();
  int SendNack();

  int LastError() const { return error_; }
  Mode mode() const { return mode_; }
  uint32_t delay_count() const { return delay_; }
  uint8_t read_address = 0;  // stored for the access server

 private:
  int fail(int code) {
    error_ = code;
    return 1;
  }
  void write_control(uint32_t bytes, uint32_t control);
  int hardware(uint32_t bytes, uint32_t control, uint32_t stallUs);
  int set_scl(bool v);
  void set_sda(bool v);
  bool line_sda();
  void delay();
  void calibrate();

  cx88::RegisterSpace* r_;
  uint32_t shadow_ = 3;
  uint32_t delay_ = 0;
  int error_ = 0;
  Mode mode_ = None;
};

class GpioPort {
 public:
  explicit GpioPort(cx88::RegisterSpace* space);

  // DMA control's GPIO fields: 0 bit 10, 1 bits 12-11, 2 bit 13, 3 bit 14, 4 bit 15.
  int SetDmaField(int field, uint32_t v);
  int64_t GetDmaField(int field);
  // Pins 0-23 (1 / -1 for any other).
  int SetOutputEnable(int pin, bool v);
  int GetOutputEnable(int pin);
  void SetOutputEnableAll(uint32_t v);
  uint32_t GetOutputEnableAll();
  int SetInputControl(int pin, bool v);
  int GetInputControl(int pin);
  void SetInputControlAll(uint32_t v);
  uint32_t GetInputControlAll();
  void OrOutputEnable(uint32_t mask);
  void ClearOutputEnable(uint32_t mask);
  // The data register (the pins as read).
  uint32_t ReadData();
  void WriteData(uint32_t mask, uint32_t value);
  // n words of the data window from word i (refused outside the 64 words).
  int ReadWindow(int i, int n, uint32_t* out);
  int WriteWindow(int i, int n, const uint32_t* in);
  // Bits a..b of window word d.
  int WriteBits(int a, int b, int d, uint32_t c);
  int64_t ReadBits(int a, int b, int d);

 private:
  cx88::RegisterSpace* r_;
  uint32_t last_ = 0;
};

}  // namespace vcapbt
