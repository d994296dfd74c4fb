// The CX2388x I2C master as osk88vcap drives it: the chip's hardware engine (whole transfers of
// up to three bytes per control word, continuation bytes, bus kept between words) or the same
// register driven bit by bit with a calibrated busy-wait. Every failure returns 1 and leaves
// its cause for the status query; nothing is retried here. No lock of its own: the bus
// ownership of the access interfaces and the device-request serialisation keep callers apart.
#pragma once

#include <array>
#include <cstdint>

#include "cx88/regs.h"

namespace vcap88 {

namespace i2creg {
constexpr uint32_t kControl = 0x368000;
constexpr uint32_t kStatus = 0x200044;
constexpr uint32_t kTiming = 0x36C044;
constexpr uint32_t kDone = 1u << 16, kAck = 1u << 17;
// Control word bits.
constexpr uint32_t kSda = 1u << 0, kScl = 1u << 1, kThreeBytes = 1u << 2, kContinue = 1u << 4, kKeepBus = 1u << 5,
                   k400kHz = 1u << 6, kHardware = 1u << 7;
}  // namespace i2creg

enum I2cErrorCode : uint32_t {
  kI2cOk = 0,
  kI2cWrongMode = 2,
  kI2cNoAck = 3,
  kI2cTimeout = 4,
  kI2cClockStuck = 5,
  kI2cDataStuck = 6,
};

class I2C {
 public:
  enum Mode : uint32_t { kNone = 0, kHardwareMode = 1, kSoftwareMode = 2 };
  static constexpr uint32_t kTransactionSize = 5120;

  explicit I2C(cx88::RegisterSpace* regs) : regs_(regs) {}

  // ---- mode ----
  void selectHardware(uint32_t rate);
  void setRate(uint32_t rate);
  void swInitMode(uint32_t rate);
  Mode mode() const { return mode_; }
  uint32_t control() const { return control_; }
  uint32_t lastError() const { return error_; }
  uint32_t delayCount() const { return delayCount_; }
  // The rate selected last by any engine of the driver.
  static uint32_t lastClockRate();

  // ---- hardware engine: 0 success, 1 failure ----
  int hwReadByte(uint8_t address, uint8_t* out, bool keepBus = false);
  // The next byte of a read the previous one left held; `last` lets the bus go after it.
  int hwReadNext(uint8_t* out, bool last);
  int hwWriteByte(uint8_t address, uint8_t data, bool keepBus, bool checkAck = true);
  int hwWriteTwo(uint8_t address, uint8_t first, uint8_t second, bool checkAck = true);
  int hwWriteContinuation(uint8_t data, bool last, bool checkAck = true);
  int hwWriteBlock(uint8_t address, const uint8_t* data, uint32_t count, bool checkAck = true);
  int hwReadBlock(uint8_t address, uint8_t subAddress, uint8_t* out, uint32_t count);

  // ---- software engine: 0 success, 1 failure ----
  int swStart();
  int swStop();
  int swWriteByte(uint8_t data);
  int swReadByte(uint8_t* out);
  int swCheckAck();
  int swSendAck();
  int swSendNack();

  // ---- the transaction buffer of the access interface ----
  struct Transaction {
    std::array<uint8_t, kTransactionSize> data{};
    std::array<uint8_t, kTransactionSize> flags{};
    uint32_t count = 0;
  };
  Transaction& transaction() { return tx_; }
  // Device address the service property set works with.
  uint8_t address = 0;

 private:
  bool requireMode(Mode m);
  int fail(uint32_t code);
  // Writes one hardware control word and waits for done and (when asked) acknowledge.
  int hwWord(uint32_t word, bool checkAck);
  void put();
  int setClock(bool high);
  int setData(bool high);
  bool waitClock(bool high, int64_t limit100ns);
  bool sda();
  void delay();
  void stall(uint32_t us);
  void calibrate();

  cx88::RegisterSpace* regs_;
  Mode mode_ = kNone;
  uint32_t control_ = 3;
  uint32_t error_ = 0;
  uint32_t delayCount_ = 0;
  Transaction tx_;
};

}  // namespace vcap88
