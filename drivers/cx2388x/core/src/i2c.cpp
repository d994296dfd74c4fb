/*
 * Transfers bytes over I2C with one of two engines behind the same calls. A nonzero rate selects
 * the hardware engine, which is fed 32-bit command words; zero selects bit-banging, which drives
 * SCL and SDA directly through the same register. Write, Read and WriteThenRead hold the mutex,
 * reset error_, check lengths and pointers, and then run an engine. A failed bit-banged message
 * goes through recover().
 */
#include "cx88/i2c.h"

#include "ks/ks.h"

namespace cx88 {

namespace {
constexpr uint32_t kDone = 0x20000, kOther = 0x10000, kReadyBit = 0x100000;
constexpr uint32_t kHwBase = 0x8B;
constexpr uint32_t kNoStop = 0x20, kNoStart = 0x10, kAck = 0x04;
constexpr int64_t kSclWait = 500 * 10000;  // 500 ms in 100-ns units
constexpr int64_t kAckWait = 300 * 10000;  // 300 ms
}  // namespace

// Construction may already read the hardware, because swInitMode calibrates the delay, so the
// register space must be usable by then.
I2cImp::I2cImp(RegisterSpace* regs, void* owner) : regs_(regs), owner_(owner) { swInitMode(); }

I2cImp::~I2cImp() = default;

I2cImp* I2cImp::create(RegisterSpace* regs, void* owner) { return ks::pool_new<I2cImp>(ks::pool_tag("Vlmo"), regs, owner); }

void I2cImp::AddRef() { refs_.fetch_add(1); }

void I2cImp::Release() {
  // fetch_sub returns the count before the decrement, so 1 means that this was the last reference.
  if (refs_.fetch_sub(1) == 1) ks::pool_delete(this, ks::pool_tag("Vlmo"));
}

// For choosing an engine it matters just whether the rate is zero. Transfers read rate_ once each,
// so a change made meanwhile applies from the next one.
void I2cImp::SetClockRate(uint32_t hz) { rate_.store(hz); }

I2cError I2cImp::last_error() const { return error_; }

void I2cImp::swInitMode() {
  // Both lines count as released. This sets the shadow alone; the register is first written by
  // put().
  shadow_ = 3;
  if (!delay_count_) calibrate();
}

// Finds how many reads of a harmless register last about 2 microseconds. The count doubles
// each round so that fast register paths reach the 3 ms measuring window quickly; a time
// base that does not move gives up with one read per unit.
void I2cImp::calibrate() {
  uint32_t count = 2000;
  int64_t elapsed = 0;
  for (int round = 0; round < 16; ++round) {
    int64_t t0 = regs_->now_100ns();
    for (uint32_t i = 0; i < count; ++i) regs_->read32(reg::kDelayRead);
    int64_t t1 = regs_->now_100ns();
    elapsed = t1 - t0;
    if (elapsed >= 30000) break;
    count *= 2;
  }
  // Elapsed time is in 100-ns units, so 20 of them are 2 microseconds. With 16000 reads in 32000
  // units, per is 1600 and the delay becomes 10 reads.
  uint64_t per = elapsed >= 20 ? uint64_t(elapsed) / 20 : 0;
  delay_count_ = per ? uint32_t(count / per) : 1;
  // Slow reads can make the division give 0, as with 2000 reads in 60000 units; one read is the
  // minimum.
  if (!delay_count_) delay_count_ = 1;
}

void I2cImp::delay() {
  for (uint32_t i = 0; i < delay_count_; ++i) regs_->read32(reg::kDelayRead);
}

bool I2cImp::finish(bool ok) {
  // Success wipes an error noted by a step whose result was ignored, such as a clock timeout
  // inside start().
  if (ok) error_ = I2cError::None;
  return ok;
}

// ---- hardware engine ----

bool I2cImp::wait_ready() {
  // Up to 500 polls 10 microseconds apart, so about 5 ms before giving up.
  for (int i = 0; i < 500; ++i) {
    if (regs_->read32(reg::kI2cReady) & kReadyBit) return true;
    regs_->stall_us(10);
  }
  return false;
}

bool I2cImp::wait_done() {
  for (int i = 0; i < 2000; ++i) {
    uint32_t s = regs_->read32(reg::kPciIntStat);
    if (s & kDone) {
      // Acknowledges the done bit so that the wait for the next word does not take it for its own.
      regs_->write32(reg::kPciIntStat, kDone);
      if (s & kOther) regs_->write32(reg::kPciIntStat, kOther);
      return true;
    }
    regs_->stall_us(2);
  }
  return false;
}

// Builds all command words first, then sends them one by one. Address 0xC2 with bytes 0x10 and
// 0x20 and no kept bus gives 0xC21000AB and 0x2000009B. A length of 0 succeeds without touching
// the bus.
bool I2cImp::hw_write(uint8_t addr8, uint32_t n, const uint8_t* data, bool keep_bus) {
  if (!n) return true;
  words_.assign(n, 0);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t w = kHwBase;
    if (i == 0) {
      w |= uint32_t(addr8 & 0xFE) << 24 | uint32_t(data[0]) << 16;
    } else {
      w |= uint32_t(data[i]) << 24 | kNoStart;
    }
    // Just the last word lets the engine send a Stop, and with keep_bus not even that one, so a
    // read can follow on the held bus.
    if (i + 1 < n || keep_bus) w |= kNoStop;
    words_[i] = w;
  }
  // The first word carries the address and data byte 0: n words for n data bytes.
  for (uint32_t i = 0; i < n; ++i) {
    // Clears leftover status first; otherwise wait_done could return at once on an older
    // completion.
    regs_->write32(reg::kPciIntStat, kDone | kOther);
    wait_ready();  // a write proceeds after the polls whatever they saw
    regs_->write32(reg::kI2c, words_[i]);
    wait_ready();
    if (!wait_done()) {
      error_ = I2cError::NoAcknowledge;
      return false;
    }
  }
  return true;
}

bool I2cImp::hw_read(uint8_t addr8, uint32_t n, uint8_t* out) {
  if (!n) return true;
  words_.assign(n, 0);
  rx_.assign(n, 0);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t w = kHwBase;
    if (i == 0) {
      w |= uint32_t(addr8 | 1) << 24;
    } else {
      w |= kNoStart;
    }
    // All bytes but the last are acknowledged. Leaving out the acknowledge tells the device to
    // stop sending.
    if (i + 1 < n) w |= kNoStop | kAck;
    words_[i] = w;
  }
  for (uint32_t i = 0; i < n; ++i) {
    regs_->write32(reg::kPciIntStat, kDone | kOther);
    if (!wait_ready()) {
      error_ = I2cError::Timeout;
      return false;
    }
    regs_->write32(reg::kI2c, words_[i]);
    if (!wait_ready()) {
      error_ = I2cError::Timeout;
      return false;
    }
    if (!wait_done()) {
      error_ = I2cError::NoAcknowledge;
      return false;
    }
    rx_[i] = uint8_t(regs_->read32(reg::kI2c) >> 8);
  }
  // The caller's buffer is filled after the whole read has succeeded, so a failure leaves it as it
  // was.
  for (uint32_t i = 0; i < n; ++i) out[i] = rx_[i];
  return true;
}

// ---- bit-banged engine ----

void I2cImp::put() { regs_->write32(reg::kI2c, shadow_ & 3); }

// These read the actual line levels, which can differ from shadow_ when a device pulls a line low.
bool I2cImp::scl_high() { return regs_->read32(reg::kI2c) & 2; }
bool I2cImp::sda_high() { return regs_->read32(reg::kI2c) & 1; }

bool I2cImp::set_sda(bool v) {
  shadow_ = (shadow_ & ~1u) | (v ? 1 : 0);
  put();
  delay();
  return true;
}

bool I2cImp::set_scl(bool v) {
  shadow_ = (shadow_ & ~2u) | (v ? 2 : 0);
  put();
  // A device may hold the clock low (stretching) until it is ready.
  int64_t t0 = regs_->now_100ns();
  while (scl_high() != v) {
    if (regs_->now_100ns() - t0 > kSclWait) {
      error_ = I2cError::Timeout;
      return false;
    }
    regs_->stall_us(1);
  }
  delay();
  return true;
}

void I2cImp::start() {
  set_sda(true);
  set_scl(true);
  delay();
  // SDA falling while SCL is high is the Start condition, so both lines are raised beforehand.
  set_sda(false);
  set_scl(false);
}

void I2cImp::stop() {
  set_sda(false);
  set_scl(true);
  delay();
  // SDA rising while SCL is high is the Stop condition.
  set_sda(true);
}

// Sends the highest bit first. SDA changes just while SCL is low, since a change with SCL high
// would read as a Start or Stop. On success the clock is left low, as get_ack expects.
bool I2cImp::write_byte(uint8_t b) {
  for (int i = 7; i >= 0; --i) {
    if (!set_scl(false)) return false;
    set_sda((b >> i) & 1);
    if (!set_scl(true)) return false;
    if (!scl_high()) {
      error_ = I2cError::Timeout;
      return false;
    }
    delay();
  }
  return set_scl(false);
}

bool I2cImp::get_ack() {
  // Releases SDA so that the device can pull it low to acknowledge. The wait happens with the
  // clock low, and one clock pulse then completes the bit.
  set_sda(true);
  if (!set_scl(false)) return false;
  int64_t t0 = regs_->now_100ns();
  while (sda_high()) {
    if (regs_->now_100ns() - t0 > kAckWait) {
      error_ = I2cError::NoAcknowledge;
      return false;
    }
    regs_->stall_us(1);
  }
  set_scl(true);
  set_scl(false);
  return true;
}

// Samples each bit while SCL is high. On entry the clock must be low, which get_ack and send_ack
// both ensure on their way out.
bool I2cImp::read_byte(uint8_t* b) {
  set_sda(true);
  uint8_t v = 0;
  for (int i = 0; i < 8; ++i) {
    if (!set_scl(true) || !scl_high()) {
      error_ = I2cError::Timeout;
      return false;
    }
    v = uint8_t(v << 1 | (sda_high() ? 1 : 0));
    set_scl(false);
  }
  *b = v;
  return true;
}

void I2cImp::send_ack(bool ack) {
  if (ack) {
    set_sda(false);
    set_scl(true);
    set_scl(false);
  } else {
    // SDA stays high through the clock pulse to refuse more data, then goes low so that stop() can
    // raise it.
    set_scl(false);
    set_sda(true);
    set_scl(true);
    set_scl(false);
    set_sda(false);
  }
}

// After a failed message the bus is left mid-byte: clock until a device lets SDA go, then
// send a Stop so the next message starts on an idle bus.
void I2cImp::recover() {
  set_sda(true);
  // Nine clocks cover a whole byte with its acknowledge bit, the most a device should need to let
  // go.
  for (int i = 0; i < 9 && !sda_high(); ++i) {
    if (!set_scl(false) || !set_scl(true)) break;
  }
  // The clock goes low first because stop() lowers SDA, which with SCL high would be a Start.
  set_scl(false);
  stop();
}

bool I2cImp::bb_write(uint8_t addr8, uint32_t n, const uint8_t* data, bool send_stop) {
  start();
  if (!write_byte(addr8 & 0xFE) || !get_ack()) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (!write_byte(data[i]) || !get_ack()) return false;
  }
  // Without the Stop, the start() of a following bb_read makes a repeated Start, so the bus is not
  // given up in between.
  if (send_stop) stop();
  return true;
}

bool I2cImp::bb_read(uint8_t addr8, uint32_t n, uint8_t* out) {
  start();
  if (!write_byte(addr8 | 1) || !get_ack()) return false;
  for (uint32_t i = 0; i < n; ++i) {
    // Bytes go straight into the caller's buffer, so a failure can leave it partly filled.
    if (!read_byte(&out[i])) return false;
    send_ack(i + 1 < n);
  }
  stop();
  return true;
}

// ---- transfers ----

bool I2cImp::Write(uint8_t addr8, uint32_t length, const uint8_t* buffer) {
  std::lock_guard<std::recursive_mutex> l(m_);
  error_ = I2cError::None;
  // A length above kMaxLength, or a null buffer with a nonzero length, is refused before any bus
  // traffic and reported as NoMemory.
  if (length > kMaxLength || (length && !buffer)) {
    error_ = I2cError::NoMemory;
    return false;
  }
  if (rate_.load()) return finish(hw_write(addr8, length, buffer, false));
  bool ok = bb_write(addr8, length, buffer, true);
  if (!ok) recover();
  return finish(ok);
}

bool I2cImp::Read(uint8_t addr8, uint32_t length, uint8_t* buffer) {
  std::lock_guard<std::recursive_mutex> l(m_);
  error_ = I2cError::None;
  if (length > kMaxLength || (length && !buffer)) {
    error_ = I2cError::NoMemory;
    return false;
  }
  if (rate_.load()) return finish(hw_read(addr8, length, buffer));
  bool ok = bb_read(addr8, length, buffer);
  if (!ok) recover();
  return finish(ok);
}

bool I2cImp::WriteThenRead(uint8_t addr8, uint32_t wlength, const uint8_t* wbuffer, uint32_t rlength,
                           uint8_t* rbuffer) {
  std::lock_guard<std::recursive_mutex> l(m_);
  error_ = I2cError::None;
  if (wlength > kMaxLength || rlength > kMaxLength || (wlength && !wbuffer) || (rlength && !rbuffer)) {
    error_ = I2cError::NoMemory;
    return false;
  }
  // One engine for both phases.
  if (rate_.load()) {
    if (!hw_write(addr8, wlength, wbuffer, true)) return false;
    return finish(hw_read(addr8, rlength, rbuffer));
  }
  // The read phase is skipped when the write fails, and one recover() serves both cases.
  bool ok = bb_write(addr8, wlength, wbuffer, false) && bb_read(addr8, rlength, rbuffer);
  if (!ok) recover();
  return finish(ok);
}

}  // namespace cx88
