#include "testboard.h"

#include <algorithm>
#include <cstring>

#include "win/spin.h"

namespace testboard {

TestBoard::TestBoard(hw::RfScenario& rf, bool paced) {
  hw::PciIds ids;
  ids.vendor = kVendor;
  ids.device = kDevice;
  ids.subsystem_vendor = kVendor;
  ids.subsystem = 0x0100;
  ids.class_code = 0x048000;  // multimedia, other
  ids.revision = 1;
  ids.interrupt_pin = 1;
  add_function(ids).set_bar(0, {hw::PciBar::Kind::Memory32, kBarSize, false});
  bus_.attach8(kDemodAddr8, demod_);
  bus_.attach8(kTunerAddr8, pll_, &demod_);
  gpio_.wire_reset(0x01, demod_);
  demod_.link(rf, pll_);
  demod_.attach_ts(ts_port(0), paced);
}

TestBoard::~TestBoard() {
  shut();
  demod_.detach_ts();
}

std::unique_lock<std::mutex> TestBoard::hold() const {
  std::unique_lock l(m_, std::defer_lock);
  win::spin_then_lock(l);
  return l;
}

void TestBoard::shut() {
  auto g = hold();
  shut_ = true;
  cv_.notify_all();
}

uint64_t TestBoard::bytes_written() const {
  auto g = hold();
  return bytes_;
}

uint32_t TestBoard::read(const hw::RegisterAccess& a) {
  if (a.bar != 0 || a.offset + 4 > kBarSize) return 0xFFFFFFFF;
  switch (a.offset) {
    case kId: return uint32_t(kVendor) << 16 | kDevice;
    case kGpioIn: return gpio_.getInputs();
    default: return reg(uint32_t(a.offset));
  }
}

void TestBoard::raise_locked(bool here) { set_interrupt(0, (reg(kIntStatus) & reg(kIntMask)) != 0, here); }

void TestBoard::write(const hw::RegisterAccess& a, uint32_t v) {
  if (a.bar != 0 || a.offset + 4 > kBarSize) return;
  auto l = hold();
  switch (a.offset) {
    case kIntStatus:
      set_reg(kIntStatus, reg(kIntStatus) & ~v);
      raise_locked();
      return;
    case kIntMask:
      set_reg(kIntMask, v);
      raise_locked();
      return;
    case kCtrl:
      // The engine stops only after the burst in flight: no write lands once it is off.
      cv_.wait(l, [&] { return !dma_busy_; });
      set_reg(kCtrl, v & 1);
      if (!(v & 1)) {
        set_reg(kHead, 0);
        set_reg(kTail, 0);
        fill_ = 0;
        entry_valid_ = false;
      }
      ahead_count_ = 0;
      cv_.notify_all();
      return;
    case kRingCount:
      set_reg(kRingCount, std::min<uint32_t>(v, 1024));
      ahead_count_ = 0;
      return;
    case kRingBase:
      set_reg(kRingBase, v);
      ahead_count_ = 0;
      return;
    case kTail:
      set_reg(kTail, reg(kRingCount) ? v % reg(kRingCount) : 0);
      l.unlock();
      cv_.notify_all();  // the engine, waiting for room, need not wait for the lock too
      return;
    case kHead:
    case kDone:
    case kI2cStatus: return;  // read-only
    case kI2cCmd: {
      l.unlock();  // the chips answer on their own locks
      bool ack = true;
      uint32_t data = reg(kI2cData);
      if (v == 1) {
        if (!i2c_) i2c_ = std::make_unique<hw::I2cBus::Session>(bus_);
        ack = i2c_->start(uint8_t(data));
      } else if (v == 2 && i2c_) {
        ack = i2c_->write(uint8_t(data));
      } else if (v == 3 && i2c_) {
        data = i2c_->read();
      } else if (v == 4) {
        i2c_.reset();
      } else {
        ack = false;
      }
      l.lock();
      set_reg(kI2cData, data);
      set_reg(kI2cStatus, ack ? 1 : 0);
      return;
    }
    case kGpioMask: gpio_mask_ = v; return;
    case kGpioValue: {
      const uint32_t mask = gpio_mask_;
      l.unlock();
      gpio_.setBits(mask, v);
      return;
    }
    default: set_reg(uint32_t(a.offset), v); return;
  }
}

void TestBoard::ts_data(int, const uint8_t* data, size_t length) {
  auto l = hold();
  while (length) {
    const uint32_t count = reg(kRingCount);
    // Flow control: wait for the driver while the engine runs and the ring is empty.
    const auto room = [&] { return !(reg(kCtrl) & 1) || (count && reg(kHead) != reg(kTail)); };
    if (!shut_ && !room()) {
      l.unlock();
      room_spin_.spin(room);
      win::spin_then_lock(l);
    }
    cv_.wait(l, [&] { return shut_ || room(); });
    if (shut_ || !(reg(kCtrl) & 1) || !count) return;  // nobody takes it: dropped
    // The entry is read once, when the board starts on it.
    uint32_t* entry = entry_;
    if (!entry_valid_) {
      const uint32_t head = reg(kHead);
      if (head - ahead_first_ >= ahead_count_) {
        // The filled entries from HEAD on, up to the ring's end, in one read.
        const uint32_t filled = (reg(kTail) + count - head) % count;
        const uint32_t n = std::max<uint32_t>(1, std::min({kAhead, filled, count - head}));
        if (!dma_read(0, reg(kRingBase) + uint64_t(head) * 16, ahead_, n * 16)) {
          ahead_count_ = 0;
          return;
        }
        ahead_first_ = head;
        ahead_count_ = n;
      }
      std::memcpy(entry_, ahead_[head - ahead_first_], sizeof entry_);
      entry_valid_ = true;
    }
    // The HEAD entry and the filled ones after it already read ahead, up to the frame's last
    // entry: their bytes go out as one burst, the lock let go once for all of them.
    struct Piece {
      uint32_t e[4];   // the entry
      uint32_t at, n;  // where in it the bytes go, and how many
    };
    Piece pieces[kAhead + 1];
    size_t np = 0;
    {
      Piece p{};
      std::memcpy(p.e, entry, sizeof p.e);
      p.at = std::min(fill_, entry[2]);
      uint32_t index = reg(kHead);
      size_t left = length;
      for (;;) {
        p.n = uint32_t(std::min<size_t>(left, p.e[2] - p.at));
        pieces[np++] = p;
        left -= p.n;
        const uint32_t next = (index + 1) % count;
        if (p.at + p.n < p.e[2] || (p.e[3] & kEntryLast) || !left || np == std::size(pieces) ||
            next == reg(kTail) || next - ahead_first_ >= ahead_count_)
          break;
        std::memcpy(p.e, ahead_[next - ahead_first_], sizeof p.e);
        p.at = 0;
        index = next;
      }
    }
    size_t written = 0;  // pieces that reached memory
    dma_busy_ = true;
    l.unlock();
    for (const uint8_t* from = data; written < np; from += pieces[written++].n) {
      const Piece& p = pieces[written];
      const uint64_t bus = uint64_t(p.e[1]) << 32 | p.e[0];
      if (p.n && !dma_write(0, bus + p.at, from, p.n)) break;
    }
    win::spin_then_lock(l);
    dma_busy_ = false;
    cv_.notify_all();
    bool interrupt = false;
    for (size_t i = 0; i < written; ++i) {
      const Piece& p = pieces[i];
      if (!entry_valid_) {
        std::memcpy(entry_, p.e, sizeof entry_);
        entry_valid_ = true;
      }
      data += p.n;
      length -= p.n;
      fill_ = p.at + p.n;
      bytes_ += p.n;
      if (fill_ >= p.e[2]) {
        fill_ = 0;
        entry_valid_ = false;
        set_reg(kHead, (reg(kHead) + 1) % count);
        if (p.e[3] & kEntryLast) {
          set_reg(kDone, reg(kDone) + 1);
          set_reg(kIntStatus, reg(kIntStatus) | 1);
          raise_locked(/*here=*/true);
          interrupt = true;
        }
      }
    }
    if (written < np) return;  // refused by the bus: the engine goes no further
    if (interrupt) {
      // The driver's interrupt routine and DPC run on this thread when the line is free
      // (no hand-over to the interrupt thread); the loop looks at the ring afresh after.
      l.unlock();
      take_interrupt_here(0);
      win::spin_then_lock(l);
    }
  }
}

}  // namespace testboard
