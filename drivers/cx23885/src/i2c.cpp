/*
 * Moves I2C data in chunks of up to four bytes, each ended by an interrupt, and keeps the list of
 * callbacks that a shared interrupt is offered to. A transfer prepares a control and a data word
 * per chunk, writes the address register, and run() starts chunk 0 and sleeps while onInterrupt()
 * collects or supplies data and starts the chunks that follow. transfer_ admits one transfer at a
 * time; m_ guards the progress that run() shares with the interrupt side.
 */
#include "osk885avs/i2c.h"

#include <chrono>

namespace osk885avs {

namespace {
constexpr uint32_t kAddr = 0x00, kWData = 0x04, kCtrl = 0x08, kRData = 0x0C, kStat = 0x10;
}

int DispatchList::add(Callback cb) {
  std::lock_guard g(m_);
  list_.emplace_back(next_, std::move(cb));
  // 0 means "not registered" to the engines that keep this id, so next_ must not hand it out.
  return next_++;
}

void DispatchList::remove(int id) {
  // serve() runs the callbacks under the same lock, so once this returns the removed callback is
  // not still running on another thread.
  std::lock_guard g(m_);
  std::erase_if(list_, [&](const auto& e) { return e.first == id; });
}

bool DispatchList::serve() {
  std::lock_guard g(m_);
  for (auto& [id, cb] : list_)
    if (cb()) return true;
  return false;
}

size_t DispatchList::size() const {
  std::lock_guard g(m_);
  return list_.size();
}

I2cBus::I2cBus(RegisterSpace& regs, DispatchList& irq, int bus) : regs_(regs), irq_(irq), bus_(bus) {}

I2cBus::~I2cBus() {
  if (callback_) irq_.remove(callback_);
}

void I2cBus::Release() {
  // fetch_sub returns the count before the decrement, so 1 marks the last user.
  if (refs_.fetch_sub(1) == 1 && callback_) {
    irq_.remove(callback_);
    callback_ = 0;
  }
}

// Packs one chunk's control word; the leading count goes into the first chunk alone. Of 12 bytes
// written, 3 lead and 9 remain in three chunks: the low bits are 0x431C for the first and 0x1004
// for the last.
uint32_t I2cBus::Control(uint32_t speed, uint32_t i, uint32_t n, uint32_t bytes, uint32_t leading, bool read) {
  const uint32_t more = i + 1 < n ? 1 : 0;
  uint32_t dir = read ? 0x5 : 0x4;
  if (read && i == 0 && leading) dir |= 0x2;
  return speed << 24 | bytes << 12 | (i == 0 ? leading : 0) << 8 | more << 4 | more << 3 | dir;
}

bool I2cBus::Write(uint8_t addr8, uint32_t length, const uint8_t* data) {
  if (length && !data) return false;
  std::lock_guard g(transfer_);
  return writeLocked(addr8, length, data);
}

bool I2cBus::writeLocked(uint8_t addr8, uint32_t length, const uint8_t* data) {
  // Writes of five bytes or more send their first three in the low 24 bits of the address
  // register, data[0] in bits 16 to 23. The rest goes out in fours, lowest byte first.
  const uint32_t leading = length >= 5 ? 3 : 0;
  uint32_t addr = uint32_t(addr8) << 24;
  for (uint32_t i = 0; i < leading; ++i) addr |= uint32_t(data[i]) << (8 * (2 - i));
  const uint32_t rest = length - leading;
  // An empty write still addresses the device (one chunk without data: a presence probe).
  const uint32_t n = rest ? (rest + 3) / 4 : 1;
  controls_.assign(n, 0);
  data_.assign(n, 0);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t bytes = rest ? std::min<uint32_t>(4, rest - 4 * i) : 0;
    controls_[i] = Control(speed(), i, n, bytes, leading, false);
    for (uint32_t b = 0; b < bytes; ++b) data_[i] |= uint32_t(data[leading + 4 * i + b]) << (8 * b);
  }
  regs_.write32(base() + kAddr, addr);
  reading_ = false;
  return run(length);
}

bool I2cBus::Read(uint8_t addr8, uint32_t length, uint8_t* buffer) {
  if (!length || !buffer) return false;
  std::lock_guard g(transfer_);
  return readLocked(addr8, 0, 0, length, buffer);
}

bool I2cBus::readLocked(uint8_t addr8, uint32_t leading, uint32_t lead_bytes, uint32_t length, uint8_t* out) {
  const uint32_t n = (length + 3) / 4;
  controls_.assign(n, 0);
  data_.assign(n, 0);
  for (uint32_t i = 0; i < n; ++i)
    controls_[i] = Control(speed(), i, n, std::min<uint32_t>(4, length - 4 * i), leading, true);
  regs_.write32(base() + kAddr, uint32_t(addr8) << 24 | lead_bytes);
  reading_ = true;
  if (!run(length + leading)) return false;
  for (uint32_t i = 0; i < length; ++i) out[i] = uint8_t(data_[i / 4] >> (8 * (i % 4)));
  return true;
}

bool I2cBus::WriteThenRead(uint8_t addr8, uint32_t wlength, const uint8_t* wbuffer, uint32_t rlength,
                           uint8_t* rbuffer) {
  if ((wlength && !wbuffer) || !rlength || !rbuffer) return false;
  std::lock_guard g(transfer_);
  // Up to three bytes fit beside the address and join the read in one transfer: 0x12, 0x34 become
  // lead 0x1234 with count 2. A longer write is a transfer of its own, made under the same hold of
  // transfer_.
  if (wlength <= 3) {
    uint32_t lead = 0;
    for (uint32_t i = 0; i < wlength; ++i) lead = lead << 8 | wbuffer[i];
    return readLocked(addr8, wlength, lead, rlength, rbuffer);
  }
  return writeLocked(addr8, wlength, wbuffer) && readLocked(addr8, 0, 0, rlength, rbuffer);
}

bool I2cBus::run(uint32_t bytes) {
  {
    std::lock_guard g(m_);
    pos_ = 0;
    error_ = false;
    done_ = false;
  }
  regs_.write32(reg::kPciIntStat, interruptBit());
  if (!callback_) callback_ = irq_.add([this] { return onInterrupt(); });
  armed_ = true;
  irq_.synchronize([&] { regs_.write32(reg::kPciIntMask, regs_.read32(reg::kPciIntMask) | interruptBit()); });
  {
    std::lock_guard g(m_);
    // Set before the control word goes out, because the interrupt for chunk 0 stores its data at
    // pos_ - 1.
    pos_ = 1;
  }
  if (!reading_) regs_.write32(base() + kWData, data_[0]);
  regs_.write32(base() + kCtrl, controls_[0]);
  bool ok;
  {
    std::unique_lock l(m_);
    // Eight milliseconds a byte on top of one second: 100 bytes may take 1800 ms.
    const auto timeout = std::chrono::milliseconds((125 + uint64_t(bytes)) * 8);
    ok = cv_.wait_for(l, timeout, [&] { return done_; }) && !error_;
    done_ = true;  // a chunk that ends after the time-out is only acknowledged
  }
  irq_.synchronize([&] { regs_.write32(reg::kPciIntMask, regs_.read32(reg::kPciIntMask) & ~interruptBit()); });
  armed_ = false;
  return ok;
}

// Between transfers the bus's bit is masked and cannot be ours: the other sources' interrupts
// (a transport port's every block) pass without a register read.
bool I2cBus::onInterrupt() {
  if (!armed_.load()) return false;
  if (!(regs_.read32(reg::kPciIntMStat) & interruptBit())) return false;
  regs_.write32(reg::kPciIntStat, interruptBit());
  std::lock_guard g(m_);
  if (pos_ == 0 || done_) return true;  // a chunk of no transfer of ours: acknowledged only
  if (!(regs_.read32(base() + kStat) & 1)) {
    error_ = true;
    done_ = true;
    cv_.notify_all();
    return true;
  }
  if (reading_) data_[pos_ - 1] = regs_.read32(base() + kRData);
  if (pos_ < controls_.size()) {
    if (!reading_) regs_.write32(base() + kWData, data_[pos_]);
    regs_.write32(base() + kCtrl, controls_[pos_]);
    ++pos_;
  } else {
    done_ = true;
    cv_.notify_all();
  }
  return true;
}

}  // namespace osk885avs
