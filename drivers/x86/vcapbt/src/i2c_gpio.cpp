/*
 * Drives an I2C bus and a set of 24 general-purpose pins through the chip's registers. The bus has
 * two modes: hardware() hands whole transactions to the chip and polls for their end, while the
 * bit-banged methods move clock and data themselves through set_scl and set_sda. Both modes build
 * the control register from the same shadow_ bits, so a Select call has to come first; only Start
 * switches the mode by itself. The bus calls return 0 on success. The pin methods check pin and
 * index ranges before they touch a register.
 */
#include "vcapbt/i2c_gpio.h"

namespace vcapbt {

namespace {
constexpr uint32_t kI2c = 0x110, kIntStatus = 0x100, kDelayRegister = 0x00;
constexpr uint32_t kDone = 1u << 8, kAck = 1u << 25;
constexpr uint32_t kHw = 1u << 7, kFast = 1u << 6, kNoStop = 1u << 5, kNoStart = 1u << 4, kThree = 1u << 2,
                   kScl = 1u << 1, kSda = 1u << 0;
constexpr int64_t kDoneLimit = 500 * 10000;  // 500 ms in 100-ns units
constexpr int64_t kAckLimit = 5 * 10000;     // 5 ms
constexpr uint32_t kDmaControl = 0x10C, kOutEnable = 0x118, kInControl = 0x11C, kData = 0x200;
}  // namespace

I2cController::I2cController(cx88::RegisterSpace* space) : r_(space) {}

// The control bits fill the low byte and the bytes to send the upper three, bits 31-24 going
// first. Write2(0xA0, 0x12) therefore writes 0xA0120000 plus control.
void I2cController::write_control(uint32_t bytes, uint32_t control) { r_->write32(kI2c, bytes | (control & 0xFF)); }

void I2cController::SetRate(uint32_t rate) {
  shadow_ &= ~(kHw | kFast | kNoStop | kNoStart);
  if (rate > 1) shadow_ |= kHw;
  if (rate == 400000) shadow_ |= kFast;
}

int I2cController::SelectHardware(uint32_t rate) {
  shadow_ |= kScl | kSda;
  SetRate(rate);
  write_control(0, shadow_);
  mode_ = Hardware;
  return 0;
}

// Finds how many register reads fill one bit-bang delay. took / 10 is the trial in microseconds
// and halving it counts 2 us intervals, so count / halfUs is the reads in about 2 us. A first
// trial of 4 ms gives 40000 / 10 / 2 = 2000 and 2025 / 2000 = 1, which the floor of 2 raises.
void I2cController::calibrate() {
  uint32_t count = 2000;
  int64_t took = 0;
  // At most 100 trials: where register reads are much faster than on the bus the count would
  // grow for seconds before a trial takes 3 ms; the last trial's time gives the rate all the
  // same.
  for (int trials = 0; trials < 100; ++trials) {
    const int64_t t0 = r_->now_100ns();
    for (uint32_t i = 0; i < count; ++i) r_->read32(kDelayRegister);
    took = r_->now_100ns() - t0;
    count += 25;
    if (took >= 30000) break;
  }
  const int64_t halfUs = took / 10 / 2;
  delay_ = halfUs > 0 ? uint32_t(count / halfUs) : count;
  if (delay_ < 2) delay_ = 2;
}

int I2cController::SelectBitBanged() {
  shadow_ |= kScl | kSda;
  SetRate(0);
  write_control(0, shadow_);
  if (delay_ == 0) calibrate();
  mode_ = BitBanged;
  return 0;
}

// The time is checked after the status, so a transaction that finished during a long pause still
// counts as done.
int I2cController::hardware(uint32_t bytes, uint32_t control, uint32_t stallUs) {
  if (mode_ != Hardware) return fail(i2cerr::kWrongMode);
  write_control(bytes, control);
  r_->stall_us(stallUs);
  const int64_t until = r_->now_100ns() + kDoneLimit;
  for (;;) {
    const uint32_t s = r_->read32(kIntStatus);
    if (s & kDone) {
      // Writing the done bit back clears it before the acknowledge is judged; left set, it would
      // end the next transaction's poll at once. The acknowledge comes from s, read beforehand.
      r_->write32(kIntStatus, kDone);
      if (!(s & kAck)) return fail(i2cerr::kNoAck);
      return 0;
    }
    if (r_->now_100ns() >= until) return fail(i2cerr::kTimeout);
    r_->stall_us(100);
  }
}

int I2cController::Read(uint8_t address, uint8_t* value) {
  const int rc = hardware(uint32_t(address | 1) << 24, shadow_ & ~kThree, 500);
  if (rc == 0 && value) *value = uint8_t(r_->read32(kI2c) >> 8);
  return rc;
}
// 0xCB keeps the rate and line bits and drops kNoStop, kNoStart and kThree, so the transaction has
// its own start and stop.
int I2cController::Write2(uint8_t address, uint8_t data) {
  return hardware(uint32_t(address) << 24 | uint32_t(data) << 16, shadow_ & 0xCB, 500);
}
int I2cController::Write3(uint8_t address, uint8_t b1, uint8_t b2) {
  return hardware(uint32_t(address) << 24 | uint32_t(b1) << 16 | uint32_t(b2) << 8, (shadow_ & 0xCB) | kThree, 500);
}
int I2cController::ChainStart(uint8_t address, uint8_t first) {
  return hardware(uint32_t(address) << 24 | uint32_t(first) << 16, (shadow_ & 0xCB) | kNoStop, 500);
}
int I2cController::ChainMiddle(uint8_t data) {
  return hardware(uint32_t(data) << 24, (shadow_ & 0xCB) | kNoStop | kNoStart, 200);
}
int I2cController::ChainEnd(uint8_t data) { return hardware(uint32_t(data) << 24, (shadow_ & 0xCB) | kNoStart, 200); }

// Longer writes are one transaction in pieces: for n = 4, ChainStart sends the address and data[0]
// without a stop, ChainMiddle data[1] and data[2], and ChainEnd data[3] with the stop. For n = 2
// the loop does not run.
int I2cController::WriteBytes(uint8_t address, const uint8_t* data, uint32_t n) {
  if (!data || n == 0) return fail(i2cerr::kWrongMode);
  if (n == 1) return Write2(address, data[0]);
  if (ChainStart(address, data[0])) return 1;
  for (uint32_t i = 1; i + 1 < n; ++i)
    if (ChainMiddle(data[i])) return 1;
  return ChainEnd(data[n - 1]);
}

// ---- bit-banged ----

void I2cController::delay() {
  for (uint32_t i = 0; i < delay_; ++i) r_->read32(kDelayRegister);
}

// Waits until the line really has the level asked for, because a slave may hold the clock low; it
// gets 500 ms. The result is a bare 1, and the caller picks the error code.
int I2cController::set_scl(bool v) {
  shadow_ = v ? shadow_ | kScl : shadow_ & ~kScl;
  write_control(0, shadow_);
  const int64_t until = r_->now_100ns() + kDoneLimit;
  while (bool(r_->read32(kI2c) & kScl) != v) {
    if (r_->now_100ns() >= until) return 1;
    r_->stall_us(50);
  }
  delay();
  return 0;
}

void I2cController::set_sda(bool v) {
  shadow_ = v ? shadow_ | kSda : shadow_ & ~kSda;
  write_control(0, shadow_);
  delay();
}

bool I2cController::line_sda() { return r_->read32(kI2c) & kSda; }

// Data falling while the clock is high is the start condition. The clock is left low so that
// WriteByte may change data.
int I2cController::Start() {
  if (mode_ != BitBanged) SelectBitBanged();
  set_sda(true);
  if (set_scl(true)) return fail(i2cerr::kTimeout);
  delay();
  set_sda(false);
  if (set_scl(false)) return fail(i2cerr::kTimeout);
  return 0;
}

int I2cController::Stop() {
  if (mode_ != BitBanged) return fail(i2cerr::kWrongMode);
  set_sda(false);
  if (line_sda()) return fail(i2cerr::kData);
  if (set_scl(true)) return fail(i2cerr::kClock);
  delay();
  set_sda(true);
  if (!line_sda()) return fail(i2cerr::kData);
  return 0;
}

// Sends the highest bit first and changes data only while the clock is low, since a change during
// a high clock would read as a start or stop. The acknowledge bit is left to WaitAck.
int I2cController::WriteByte(uint8_t b) {
  if (mode_ != BitBanged) return fail(i2cerr::kWrongMode);
  for (int i = 7; i >= 0; --i) {
    if (set_scl(false)) return fail(i2cerr::kClock);
    set_sda((b >> i) & 1);
    if (set_scl(true)) return fail(i2cerr::kClock);
    delay();
  }
  if (set_scl(false)) return fail(i2cerr::kClock);
  return 0;
}

// Data is released first so that the slave can drive it, and each bit is sampled while the clock
// is high. The caller follows with SendAck or SendNack.
int I2cController::ReadByte(uint8_t* b) {
  if (mode_ != BitBanged) return fail(i2cerr::kWrongMode);
  set_sda(true);
  uint8_t v = 0;
  for (int i = 0; i < 8; ++i) {
    if (set_scl(true)) return fail(i2cerr::kClock);
    v = uint8_t(v << 1 | (line_sda() ? 1 : 0));
    if (set_scl(false)) return fail(i2cerr::kClock);
  }
  if (b) *b = v;
  return 0;
}

// A missing acknowledge is not an error here: the return is 0 and *acked is false. Only after a
// low data line does the clock pulse that ends the ninth bit follow.
int I2cController::WaitAck(bool* acked) {
  if (mode_ != BitBanged) return fail(i2cerr::kWrongMode);
  set_sda(true);  // released: the slave pulls it low to acknowledge
  if (set_scl(false)) return fail(i2cerr::kClock);
  const int64_t until = r_->now_100ns() + kAckLimit;
  bool low = false;
  while (!(low = !line_sda()) && r_->now_100ns() < until) r_->stall_us(50);
  if (acked) *acked = low;
  if (!low) return 0;
  if (set_scl(true) || set_scl(false)) return fail(i2cerr::kClock);
  return 0;
}

int I2cController::SendAck() {
  if (mode_ != BitBanged) return fail(i2cerr::kWrongMode);
  set_sda(false);
  if (line_sda()) return fail(i2cerr::kData);
  if (set_scl(true) || set_scl(false)) return fail(i2cerr::kClock);
  return 0;
}

int I2cController::SendNack() {
  if (mode_ != BitBanged) return fail(i2cerr::kWrongMode);
  if (set_scl(false)) return fail(i2cerr::kClock);
  set_sda(true);
  if (set_scl(true) || set_scl(false)) return fail(i2cerr::kClock);
  set_sda(false);
  if (line_sda()) return fail(i2cerr::kData);
  return 0;
}

// ---- GPIO ----

GpioPort::GpioPort(cx88::RegisterSpace* space) : r_(space) { SetDmaField(1, 0); }

namespace {
struct Field {
  unsigned shift, width;
};
constexpr Field kDmaFields[5] = {{10, 1}, {11, 2}, {13, 1}, {14, 1}, {15, 1}};
bool pin_ok(int p) { return p >= 0 && p <= 23; }
}  // namespace

// Replaces one field and keeps the register's other bits. Bits of v beyond the field's width are
// dropped: 5 in the two-bit field 1 is stored as 1.
int GpioPort::SetDmaField(int field, uint32_t v) {
  if (field < 0 || field > 4) return 1;
  const Field f = kDmaFields[field];
  const uint32_t mask = ((1u << f.width) - 1) << f.shift;
  r_->write32(kDmaControl, (r_->read32(kDmaControl) & ~mask) | ((v << f.shift) & mask));
  return 0;
}
int64_t GpioPort::GetDmaField(int field) {
  if (field < 0 || field > 4) return -1;
  const Field f = kDmaFields[field];
  return (r_->read32(kDmaControl) >> f.shift) & ((1u << f.width) - 1);
}

int GpioPort::SetOutputEnable(int pin, bool v) {
  if (!pin_ok(pin)) return 1;
  const uint32_t x = r_->read32(kOutEnable);
  r_->write32(kOutEnable, v ? x | 1u << pin : x & ~(1u << pin));
  return 0;
}
int GpioPort::GetOutputEnable(int pin) { return pin_ok(pin) ? int(r_->read32(kOutEnable) >> pin & 1) : -1; }
void GpioPort::SetOutputEnableAll(uint32_t v) { r_->write32(kOutEnable, v & 0xFFFFFF); }
uint32_t GpioPort::GetOutputEnableAll() { return r_->read32(kOutEnable) & 0xFFFFFF; }
int GpioPort::SetInputControl(int pin, bool v) {
  if (!pin_ok(pin)) return 1;
  const uint32_t x = r_->read32(kInControl);
  r_->write32(kInControl, v ? x | 1u << pin : x & ~(1u << pin));
  return 0;
}
int GpioPort::GetInputControl(int pin) { return pin_ok(pin) ? int(r_->read32(kInControl) >> pin & 1) : -1; }
void GpioPort::SetInputControlAll(uint32_t v) { r_->write32(kInControl, v & 0xFFFFFF); }
uint32_t GpioPort::GetInputControlAll() { return r_->read32(kInControl) & 0xFFFFFF; }
void GpioPort::OrOutputEnable(uint32_t mask) { SetOutputEnableAll(GetOutputEnableAll() | mask); }
void GpioPort::ClearOutputEnable(uint32_t mask) { SetOutputEnableAll(GetOutputEnableAll() & ~mask); }

uint32_t GpioPort::ReadData() { return r_->read32(kData) & 0xFFFFFF; }
// Merges into the last written word, not into a register read. With last_ = 0x0F, mask 0xF0 and
// value 0x30 the result is 0x3F.
void GpioPort::WriteData(uint32_t mask, uint32_t value) {
  last_ = ((mask & value) | (last_ & ~mask)) & 0xFFFFFF;
  r_->write32(kData, last_);
}

int GpioPort::ReadWindow(int i, int n, uint32_t* out) {
  if (i < 0 || n < 0 || i + n > 64 || (n && !out)) return 1;
  for (int k = 0; k < n; ++k) out[k] = r_->read32(kData + 4 * uint32_t(i + k));
  return 0;
}
int GpioPort::WriteWindow(int i, int n, const uint32_t* in) {
  if (i < 0 || n < 0 || i + n > 64 || (n && !in)) return 1;
  for (int k = 0; k < n; ++k) r_->write32(kData + 4 * uint32_t(i + k), in[k]);
  return 0;
}

// Puts c into bits a to b of window word d; a value too wide is refused, not cut. For a = 4, b = 6
// and c = 5 the mask is 0x70 and 0x50 goes in.
int GpioPort::WriteBits(int a, int b, int d, uint32_t c) {
  if (a < 0 || a > b || b > 23 || d < 0 || d > 63) return 1;
  const unsigned width = unsigned(b - a + 1);
  if (c >= (1u << width)) return 1;
  const uint32_t mask = ((1u << width) - 1) << a;
  const uint32_t at = kData + 4 * uint32_t(d);
  r_->write32(at, (r_->read32(at) & ~mask) | (c << a));
  return 0;
}
int64_t GpioPort::ReadBits(int a, int b, int d) {
  if (a < 0 || a > b || b > 23 || d < 0 || d > 63) return -1;
  const unsigned width = unsigned(b - a + 1);
  return (r_->read32(kData + 4 * uint32_t(d)) >> a) & ((1u << width) - 1);
}

}  // namespace vcapbt
