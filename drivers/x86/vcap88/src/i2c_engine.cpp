#include "vcap88/i2c_engine.h"

#include <atomic>

namespace vcap88 {

using namespace i2creg;

namespace {
std::atomic<uint32_t> g_rate{0};
constexpr int64_t kDoneWait = 500 * 10000;    // 500 ms in 100-ns units
constexpr int kAckPolls = 500;                // 1 µs apart
constexpr int64_t kClockWait = 500 * 10000;   // clock stretching
constexpr int64_t kAckLineWait = 20 * 10000;  // software acknowledge
constexpr uint32_t kRateBits = kHardware | k400kHz;

uint32_t rate_bits(uint32_t rate) { return (rate >= 2 ? kHardware : 0) | (rate == 400000 ? k400kHz : 0); }
}  // namespace

uint32_t I2C::lastClockRate() { return g_rate.load(); }

void I2C::selectHardware(uint32_t rate) {
  control_ = 3 | rate_bits(rate);
  mode_ = kHardwareMode;
  g_rate = rate;
}

void I2C::setRate(uint32_t rate) {
  control_ = (control_ & ~kRateBits) | rate_bits(rate);
  g_rate = rate;
}

void I2C::swInitMode(uint32_t rate) {
  control_ = 3;
  put();
  if (!delayCount_) calibrate();
  mode_ = kSoftwareMode;
  g_rate = rate;
}

// Reads of the timing register take a fixed time on the bus: find how many make 2 µs by
// timing batches that grow until one lasts at least 3 ms.
void I2C::calibrate() {
  uint32_t batch = 2000;
  for (;;) {
    const int64_t t0 = regs_->now_100ns();
    for (uint32_t i = 0; i < batch; ++i) regs_->read32(kTiming);
    const int64_t elapsed = regs_->now_100ns() - t0;
    if (elapsed >= 30000) {
      const int64_t per2us = elapsed / 20;
      delayCount_ = per2us > 0 ? uint32_t(batch / per2us) : batch;
      if (!delayCount_) delayCount_ = 1;
      return;
    }
    batch += 25;
  }
}

// Processor stalls go in pieces of at most 50 µs.
void I2C::stall(uint32_t us) {
  for (; us > 50; us -= 50) regs_->stall_us(50);
  if (us) regs_->stall_us(us);
}

void I2C::delay() {
  for (uint32_t i = 0; i < delayCount_; ++i) regs_->read32(kTiming);
}

bool I2C::requireMode(Mode m) {
  if (mode_ == m) return true;
  error_ = kI2cWrongMode;
  return false;
}

int I2C::fail(uint32_t code) {
  error_ = code;
  return 1;
}

// ---- hardware engine ----

int I2C::hwWord(uint32_t word, bool checkAck) {
  if (!requireMode(kHardwareMode)) return 1;
  regs_->write32(kStatus, kDone | kAck);
  regs_->write32(kControl, word | (control_ & kRateBits));
  const int64_t t0 = regs_->now_100ns();
  while (!(regs_->read32(kStatus) & kDone)) {
    if (regs_->now_100ns() - t0 >= kDoneWait) return fail(kI2cTimeout);
    stall(100);
  }
  if (checkAck) {
    bool acked = false;
    for (int i = 0; i < kAckPolls && !acked; ++i) {
      acked = regs_->read32(kStatus) & kAck;
      if (!acked) regs_->stall_us(1);
    }
    if (!acked) {
      regs_->write32(kStatus, kDone);
      return fail(kI2cNoAck);
    }
  }
  regs_->write32(kStatus, kAck);
  regs_->write32(kStatus, kDone);
  return 0;
}

int I2C::hwReadByte(uint8_t address, uint8_t* out, bool keepBus) {
  if (hwWord(uint32_t(address | 1) << 24 | (keepBus ? kThreeBytes | kKeepBus : 0), true)) return 1;
  *out = uint8_t(regs_->read32(kControl) >> 8);
  return 0;
}

int I2C::hwReadNext(uint8_t* out, bool last) {
  if (hwWord(kContinue | (last ? 0 : kThreeBytes | kKeepBus), false)) return 1;
  *out = uint8_t(regs_->read32(kControl) >> 8);
  return 0;
}

int I2C::hwWriteByte(uint8_t address, uint8_t data, bool keepBus, bool checkAck) {
  return hwWord(uint32_t(address) << 24 | uint32_t(data) << 16 | (keepBus ? kKeepBus : 0), checkAck);
}

int I2C::hwWriteTwo(uint8_t address, uint8_t first, uint8_t second, bool checkAck) {
  return hwWord(uint32_t(address) << 24 | uint32_t(first) << 16 | uint32_t(second) << 8 | kThreeBytes, checkAck);
}

int I2C::hwWriteContinuation(uint8_t data, bool last, bool checkAck) {
  return hwWord(uint32_t(data) << 24 | kContinue | (last ? 0 : kKeepBus), checkAck);
}

int I2C::hwWriteBlock(uint8_t address, const uint8_t* data, uint32_t count, bool checkAck) {
  if (!count) return fail(kI2cWrongMode);
  if (count == 1) return hwWriteByte(address, data[0], false, checkAck);
  if (hwWriteByte(address, data[0], true, checkAck)) return 1;
  for (uint32_t i = 1; i < count; ++i)
    if (hwWriteContinuation(data[i], i + 1 == count, checkAck)) return 1;
  return 0;
}

int I2C::hwReadBlock(uint8_t address, uint8_t subAddress, uint8_t* out, uint32_t count) {
  if (!count) return 0;
  if (hwWriteByte(address, subAddress, true)) return 1;
  for (uint32_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    uint32_t word = kThreeBytes | (last ? 0 : kKeepBus);
    word |= i == 0 ? uint32_t(address | 1) << 24 : kContinue;
    if (hwWord(word, i == 0)) return 1;
    out[i] = uint8_t(regs_->read32(kControl) >> 8);
  }
  return 0;
}

// ---- software engine ----

void I2C::put() { regs_->write32(kControl, control_ & (kSda | kScl)); }

bool I2C::sda() { return regs_->read32(kControl) & kSda; }

bool I2C::waitClock(bool high, int64_t limit) {
  const int64_t t0 = regs_->now_100ns();
  while (bool(regs_->read32(kControl) & kScl) != high) {
    if (regs_->now_100ns() - t0 >= limit) return false;
    regs_->stall_us(1);
  }
  return true;
}

int I2C::setClock(bool high) {
  control_ = high ? control_ | kScl : control_ & ~kScl;
  put();
  if (!waitClock(high, kClockWait)) return fail(kI2cTimeout);
  delay();
  return 0;
}

int I2C::setData(bool high) {
  control_ = high ? control_ | kSda : control_ & ~kSda;
  put();
  delay();
  return 0;
}

int I2C::swStart() {
  if (mode_ != kSoftwareMode) swInitMode(g_rate.load());
  setData(true);
  if (setClock(true)) return 1;
  delay();
  setData(false);
  return setClock(false);
}

int I2C::swStop() {
  if (!requireMode(kSoftwareMode)) return 1;
  setData(false);
  if (setClock(true)) return fail(kI2cClockStuck);
  delay();
  setData(true);
  if (!sda()) return fail(kI2cDataStuck);
  return 0;
}

int I2C::swWriteByte(uint8_t data) {
  if (!requireMode(kSoftwareMode)) return 1;
  for (int bit = 7; bit >= 0; --bit) {
    if (setClock(false)) return fail(kI2cClockStuck);
    setData((data >> bit) & 1);
    if (setClock(true)) return 1;  // a clock held low: the time-out stands
  }
  if (setClock(false)) return fail(kI2cClockStuck);
  return 0;
}

int I2C::swReadByte(uint8_t* out) {
  if (!requireMode(kSoftwareMode)) return 1;
  setData(true);
  uint8_t v = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (setClock(true)) return 1;
    v = uint8_t(v << 1 | (sda() ? 1 : 0));
    if (setClock(false)) return fail(kI2cClockStuck);
  }
  *out = v;
  return 0;
}

int I2C::swCheckAck() {
  if (!requireMode(kSoftwareMode)) return 1;
  setData(true);
  if (setClock(false)) return fail(kI2cClockStuck);
  const int64_t t0 = regs_->now_100ns();
  while (sda()) {
    if (regs_->now_100ns() - t0 >= kAckLineWait) {
      setClock(true);
      setClock(false);
      return fail(kI2cNoAck);
    }
    regs_->stall_us(1);
  }
  if (setClock(true)) return 1;
  return setClock(false) ? fail(kI2cClockStuck) : 0;
}

int I2C::swSendAck() {
  if (!requireMode(kSoftwareMode)) return 1;
  setData(false);
  if (setClock(true)) return 1;
  return setClock(false) ? fail(kI2cClockStuck) : 0;
}

int I2C::swSendNack() {
  if (!requireMode(kSoftwareMode)) return 1;
  if (setClock(false)) return fail(kI2cClockStuck);
  setData(true);
  if (setClock(true)) return 1;
  if (setClock(false)) return fail(kI2cClockStuck);
  setData(false);
  return 0;
}

}  // namespace vcap88
