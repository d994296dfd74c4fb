#include "hw/bt878.h"

#include <utility>

namespace hw {

using namespace bt878reg;

namespace {
constexpr size_t kFifoLimit = 64 * 1024;  // buffering before the feeder waits for the processor
constexpr uint32_t kStatusMask = 0xFu << kRiscStatusShift;
constexpr uint32_t kSources = 0x0FFFFFFF;  // interrupt sources (the RISC status is none)
constexpr uint32_t kBurstLimit = 16 * 1024;  // the longest run of line writes moved as one
}  // namespace

Bt878Card::Bt878Card(uint16_t subsystem_vendor, uint16_t subsystem) {
  for (int f = 0; f < 2; ++f) {
    PciIds ids;
    ids.vendor = kVendor;
    ids.device = f == 0 ? kVideoDevice : kAudioDevice;
    ids.subsystem_vendor = subsystem_vendor;
    ids.subsystem = subsystem;
    ids.class_code = f == 0 ? 0x040000 : 0x048000;  // multimedia video / other multimedia
    ids.revision = 0x11;
    ids.interrupt_pin = 1;
    add_function(ids).set_bar(0, {PciBar::Kind::Memory32, kBarSize, true});
  }
}

Bt878Card::~Bt878Card() { shut(); }

void Bt878Card::fit_ir_receiver() {
  bus_.attach8(IrReceiver::kAddr8, ir_);
  ir_fitted_ = true;
}

void Bt878Card::shut() {
  std::lock_guard g(m_);
  shut_ = true;
  running_ = false;
  cv_.notify_all();
}

uint32_t Bt878Card::get(int function, uint32_t r) const {
  const auto& m = regs_[function & 1];
  auto it = m.find(r);
  return it == m.end() ? 0u : it->second;
}

uint32_t Bt878Card::reg(int function, uint32_t offset) const {
  std::lock_guard g(m_);
  return get(function, offset);
}

uint64_t Bt878Card::bytes_written() const {
  std::lock_guard g(m_);
  return written_;
}

uint64_t Bt878Card::bytes_dropped() const {
  std::lock_guard g(m_);
  return dropped_;
}

bool Bt878Card::processor_running() const {
  std::lock_guard g(m_);
  return running_;
}

void Bt878Card::update_irq(int function, bool here) {
  bool video = function == 0;
  {
    // The I2C controller's done bits are applied by the next register write, whichever
    // function it goes to. Otherwise a function's level moves only with its own registers.
    std::lock_guard g(m_);
    video = video || std::exchange(i2c_status_moved_, false);
  }
  for (int f = 0; f < 2; ++f) {
    if (f == 0 ? !video : function != 1) continue;
    apply_irq_level(
        m_, irq_gen_, [&] { return (get(f, kIntStat) & get(f, kIntMask) & kSources) != 0; },
        [&](bool on) { set_interrupt(f, on, here && f == 1); });  // the engine's function
  }
}

void Bt878Card::set_gpio_inputs(uint32_t levels) {
  std::lock_guard g(m_);
  gpio_inputs_ = levels & 0xFFFFFF;
}

uint32_t Bt878Card::gpio_pins() const {
  std::lock_guard g(m_);
  const uint32_t oe = get(0, kGpioOutEnable) & 0xFFFFFF;
  return (get(0, kGpioData) & oe) | (gpio_inputs_ & ~oe);
}

void Bt878Card::hold_i2c_bus(bool held) {
  std::lock_guard g(m_);
  i2c_held_ = held;
}

uint32_t Bt878Card::read(const RegisterAccess& a) {
  if (a.bar != 0 || a.width != 4 || (a.offset & 3) || a.offset >= kBarSize || a.function < 0 || a.function > 1)
    return 0xFFFFFFFF;
  const uint32_t off = uint32_t(a.offset);
  if (a.function == 0 && off == kI2c) {
    // The line levels in bits 1 and 0 (bit-banged mode reads them back).
    std::lock_guard i(i2c_m_);
    uint32_t v, held;
    {
      std::lock_guard g(m_);
      v = get(0, kI2c);
      held = i2c_held_;
    }
    if (v & kI2cHardware) return v;
    const bool scl = !held && wire_.scl(), sda = wire_.sda();
    return (v & ~3u) | (scl ? kI2cScl : 0) | (sda ? kI2cSda : 0);
  }
  std::lock_guard g(m_);
  if (a.function == 1 && off == kRiscCount) return uint32_t(pc_);
  if (a.function == 0 && off >= kGpioData && off < kGpioWindowEnd) {
    const uint32_t oe = get(0, kGpioOutEnable) & 0xFFFFFF;
    return (get(0, kGpioData) & oe) | (gpio_inputs_ & ~oe);
  }
  return get(a.function, off);
}

void Bt878Card::i2c_hardware(uint32_t v) {
  std::lock_guard i(i2c_m_);
  {
    std::lock_guard g(m_);
    regs_[0][kI2c] = v;
    regs_[0][kIntStat] &= ~(kI2cDone | kI2cAck);
    i2c_status_moved_ = true;
    if (i2c_held_) return;  // never done
  }
  const uint8_t b0 = uint8_t(v >> 24), b1 = uint8_t(v >> 16), b2 = uint8_t(v >> 8);
  I2cBus::Session& s = session_;
  bool ack = true;
  uint8_t got = b2;
  if (!(v & kI2cNoStart)) {
    ack = s.start(b0);
    if (ack && (b0 & 1)) {
      got = s.read();
    } else if (ack) {
      ack = s.write(b1);
      if (ack && (v & kI2cThreeBytes)) ack = s.write(b2);
    }
  } else {
    ack = s.active() && s.write(b0);
  }
  if (!(v & kI2cNoStop) || !ack) s.stop();
  std::lock_guard g(m_);
  regs_[0][kI2c] = (v & 0xFFFF00FF) | uint32_t(got) << 8;
  regs_[0][kIntStat] |= kI2cDone | (ack ? kI2cAck : 0);
  i2c_status_moved_ = true;
}

void Bt878Card::i2c_lines(uint32_t v) {
  std::lock_guard i(i2c_m_);
  {
    std::lock_guard g(m_);
    regs_[0][kI2c] = v;
  }
  if (session_.active()) session_.stop();
  wire_.set_sda(v & kI2cSda);
  wire_.set_scl(v & kI2cScl);
}

void Bt878Card::write(const RegisterAccess& a, uint32_t value) {
  if (a.bar != 0 || a.width != 4 || (a.offset & 3) || a.offset >= kBarSize || a.function < 0 || a.function > 1)
    return;
  if (a.function == 0 && a.offset == kI2c) {
    if (value & kI2cHardware)
      i2c_hardware(value);
    else
      i2c_lines(value);
    return;
  }
  {
    std::lock_guard g(m_);
    write_locked(a.function, uint32_t(a.offset), value);
    ++irq_gen_;
    cv_.notify_all();
  }
  update_irq(a.function);
}

void Bt878Card::write_locked(int function, uint32_t off, uint32_t v) {
  auto& r = regs_[function];
  if (off == kIntStat) {
    r[off] &= ~(v & kSources);  // write 1 to clear; the RISC status is read-only
    return;
  }
  if (off == kRiscCount) return;
  if (function == 0 && off >= kGpioData && off < kGpioWindowEnd) {
    r[kGpioData] = v & 0xFFFFFF;  // the window's words are the data register
    return;
  }
  r[off] = v;
  if (function != 1 || off != kDmaCtl) return;
  const bool on = (v & kFifoEnable) && (v & kRiscEnable);
  if (!(v & kFifoEnable)) {
    fifo_.clear();
    line_done_ = 0;
  }
  if (on && !running_ && !shut_) {
    pc_ = get(1, kRiscStart);
    line_done_ = 0;
    running_ = true;
  } else if (!on) {
    running_ = false;
  }
}

void Bt878Card::inject_overrun(size_t bytes, uint32_t status_bits) {
  std::lock_guard g(m_);
  overrun_left_ += bytes;
  overrun_bits_ |= status_bits;
}

void Bt878Card::raise_status(uint32_t bits) {
  {
    std::lock_guard g(m_);
    regs_[1][kIntStat] |= bits & kSources;
    ++irq_gen_;
  }
  update_irq(1);
}

void Bt878Card::ts_data(int port, const uint8_t* data, size_t length) {
  if (port != 0) return;
  std::unique_lock l(m_);
  if (overrun_left_ && running_) {
    const size_t n = std::min(overrun_left_, length);
    overrun_left_ -= n;
    dropped_ += n;
    data += n;
    length -= n;
    regs_[1][kIntStat] |= overrun_bits_;
    if (!overrun_left_) overrun_bits_ = 0;
    ++irq_gen_;
    l.unlock();
    update_irq(1);
    l.lock();
  }
  if (shut_ || !running_) {
    dropped_ += length;
    return;
  }
  // Lines go from the burst straight to memory; the FIFO keeps only what waits for its line
  // (the start of a line still arriving).
  run(l, data, length);
  if (running_ && !shut_) StreamLines{fifo_, data, length}.keep_rest(kFifoLimit);
  dropped_ += length;
}

void Bt878Card::fault_locked(uint32_t bit) {
  regs_[1][kIntStat] |= bit;
  running_ = false;
}

void Bt878Card::apply_status_locked(uint32_t word) {
  const uint32_t reset = (word >> 20) & 0xF, set = (word >> 16) & 0xF;
  uint32_t status = (get(1, kIntStat) >> kRiscStatusShift) & 0xF;
  if (reset & set)
    status = (status + 1) & 0xF;  // named both ways: the status counts
  else
    status = (status & ~reset) | set;
  regs_[1][kIntStat] = (get(1, kIntStat) & ~kStatusMask) | status << kRiscStatusShift;
}

void Bt878Card::run(std::unique_lock<std::mutex>& l, const uint8_t*& data, size_t& length) {
  using namespace bt878risc;
  bool raise = false;
  StreamLines lines{fifo_, data, length};
  InstructionQueue queue;
  const auto fetch = [&](uint64_t pc, uint32_t* w) {
    return queue.fetch(
        pc, w, 1, [&](uint64_t at, void* out, size_t n) { return dma_read_some(1, at, out, n); },
        [&](uint64_t at, void* out, size_t n) { return dma_read(1, at, out, n); });
  };
  // `here`: the driver's interrupt routine and DPC run on this thread when the line is free,
  // so the processor finds the block acknowledged at its next jump instead of waiting for a
  // hand-over to the interrupt thread and back.
  auto apply = [&](bool here) {
    ++irq_gen_;
    l.unlock();
    update_irq(1, here);
    if (here) take_interrupt_here(1);
    l.lock();
    raise = false;
  };
  while (running_ && !shut_) {
    uint32_t w[2] = {};
    if (!fetch(pc_, w)) {
      fault_locked(kPciAbort);
      raise = true;
      break;
    }
    const uint32_t op = w[0] >> 28, n = w[0] & 0xFFF;
    if (op == kWrite && (line_done_ || (!fifo_.size() && length < n))) {
      // A line the burst does not complete: what is here goes to memory now, as the chip's
      // FIFO drains into the line while the rest is still arriving, instead of waiting in
      // the FIFO to be copied once more.
      if (!length) break;  // wait for more of the input
      if (!fetch(pc_ + 4, &w[1])) {
        fault_locked(kPciAbort);
        raise = true;
        break;
      }
      const size_t k = std::min<size_t>(n - line_done_, length);
      const bool ok = dma_write(1, w[1] + line_done_, data, k);
      data += k;
      length -= k;
      if (!ok) {
        line_done_ = 0;
        fault_locked(kPciAbort);
        raise = true;
        break;
      }
      written_ += k;
      line_done_ += uint32_t(k);
      if (line_done_ < n) break;
      line_done_ = 0;
      pc_ += 8;
    } else if (op == kWrite) {
      const uint8_t* bytes = lines.line(n);
      if (!bytes) break;  // wait for more of the input
      if (!fetch(pc_ + 4, &w[1])) {
        lines.consume(n);
        fault_locked(kPciAbort);
        raise = true;
        break;
      }
      // The writes that follow on the bus where this one ends, their bytes already here, go
      // as one burst; a burst refused anywhere goes line by line, each line judged.
      uint32_t burst = n;
      uint64_t after = pc_ + 8;
      const size_t avail = lines.contiguous();
      for (uint32_t next[2]; burst < kBurstLimit && fetch(after, next) && next[0] >> 28 == kWrite;) {
        const uint32_t m = next[0] & 0xFFF;
        if (avail < size_t(burst) + m || !fetch(after + 4, &next[1]) || next[1] != w[1] + burst) break;
        burst += m;
        after += 8;
      }
      if (burst > n && try_dma_write(1, w[1], bytes, burst)) {
        lines.consume(burst);
        written_ += burst;
        pc_ = after;
        continue;
      }
      const bool ok = dma_write(1, w[1], bytes, n);
      lines.consume(n);
      if (!ok) {
        fault_locked(kPciAbort);
        raise = true;
        break;
      }
      written_ += n;
      pc_ += 8;
    } else if (op == kSkip) {
      if (!lines.line(n)) break;
      lines.consume(n);
      dropped_ += n;
      pc_ += 4;
    } else if (op == kJump) {
      if (!fetch(pc_ + 4, &w[1])) {
        fault_locked(kPciAbort);
        raise = true;
        break;
      }
      queue.clear();
      if (w[0] & kIrq) {
        // Hold the input while the driver has not taken the last interrupt or has it masked.
        cv_.wait(l, [&] {
          return shut_ || !running_ || ((get(1, kIntMask) & kRiscIrq) && !(get(1, kIntStat) & kRiscIrq));
        });
        if (shut_ || !running_) break;
      }
      apply_status_locked(w[0]);
      pc_ = w[1];
      if (w[0] & kIrq) {
        regs_[1][kIntStat] |= kRiscIrq;
        apply(/*here=*/true);
      }
    } else if (op == kSync) {
      pc_ += 8;
    } else {
      fault_locked(kOpcodeError);
      raise = true;
      break;
    }
  }
  if (raise) apply(false);
}

}  // namespace hw
