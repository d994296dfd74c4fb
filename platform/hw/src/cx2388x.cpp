#include "hw/cx2388x.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "win/clock.h"

namespace hw {

using namespace cx88reg;

namespace {
// RISC instruction words.
constexpr uint32_t kOpWrite = 0x1, kOpSkip = 0x2, kOpJump = 0x7, kOpSync = 0x8, kOpWriteCr = 0xD;
constexpr uint32_t kIrq1 = 0x01000000, kCntMask = 0x00030000, kCntInc = 0x00010000, kCntReset = 0x00030000;
constexpr uint32_t kTsFifoEnable = 0x01, kTsRiscEnable = 0x10;
constexpr uint32_t kRunRisc = 0x20;
constexpr size_t kFifoLimit = 64 * 1024;  // the chip's buffering before data is lost
constexpr uint32_t kBurstLimit = 16 * 1024;  // the longest run of line writes moved as one
}  // namespace

// ---- 24C02 ----

void Eeprom24c02::load(uint8_t offset, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) mem_[uint8_t(offset + i)] = bytes[i];
}

bool Eeprom24c02::busy() const { return win::clock().now() < busy_until_; }

bool Eeprom24c02::start(bool read) {
  if (busy()) return false;  // in its write cycle: no acknowledge
  writing_ = !read;
  if (!read) {
    have_ptr_ = false;
    pending_.clear();
  }
  return true;
}

bool Eeprom24c02::write(uint8_t b) {
  if (!have_ptr_) {
    ptr_ = b;
    page_start_ = b;
    have_ptr_ = true;
    return true;
  }
  pending_.push_back(b);
  return true;
}

uint8_t Eeprom24c02::read() { return mem_[ptr_++]; }

void Eeprom24c02::stop() {
  if (!writing_ || pending_.empty()) {
    writing_ = false;
    return;
  }
  // The page latch keeps the last 8 bytes; the address wraps inside the page.
  const uint8_t page = uint8_t(page_start_ & ~7u);
  uint8_t col = uint8_t(page_start_ & 7u);
  size_t first = pending_.size() > 8 ? pending_.size() - 8 : 0;
  col = uint8_t((col + first) & 7u);
  for (size_t i = first; i < pending_.size(); ++i) {
    mem_[uint8_t(page | col)] = pending_[i];
    col = uint8_t((col + 1) & 7u);
  }
  ptr_ = uint8_t(page | col);
  pending_.clear();
  writing_ = false;
  ++cycles_;
  busy_until_ = win::clock().now() + kWriteCycle;
}

// ---- IR receiver ----

void IrReceiver::press(uint32_t code) {
  std::lock_guard g(m_);
  code_ = code;
}

void IrReceiver::release() {
  std::lock_guard g(m_);
  code_ = 0;
}

bool IrReceiver::start(bool read) {
  std::lock_guard g(m_);
  if (read) {
    latched_ = code_;
    byte_ = 0;
  }
  return true;
}

uint8_t IrReceiver::read() {
  std::lock_guard g(m_);
  uint8_t b = uint8_t(latched_ >> (8 * (byte_ & 3)));
  ++byte_;
  return b;
}

// ---- chip ----

Cx2388x::Cx2388x(I2cBus& bus, Gpio& gpio, uint16_t subsystem_vendor, uint16_t subsystem)
    : bus_(bus), gpio_(gpio), wire_(bus) {
  PciIds ids;
  ids.vendor = kVendor;
  ids.device = kDevice;
  ids.subsystem_vendor = subsystem_vendor;
  ids.subsystem = subsystem;
  ids.class_code = 0x040000;  // multimedia video
  ids.revision = 0x05;
  ids.interrupt_pin = 1;
  auto& f = add_function(ids);
  f.set_bar(0, {PciBar::Kind::Memory32, kBarSize});
}

Cx2388x::~Cx2388x() { shut(); }

void Cx2388x::shut() {
  {
    std::lock_guard g(m_);
    shut_ = true;
    wakes_.fetch_add(1, std::memory_order_release);
    cv_.notify_all();
    fieldCv_.notify_all();
  }
  if (fieldThread_.joinable() && fieldThread_.get_id() != std::this_thread::get_id()) fieldThread_.join();
}

uint32_t Cx2388x::reg(uint32_t offset) const {
  std::lock_guard g(m_);
  return regs_.get(offset);
}

uint64_t Cx2388x::ts_bytes_written() const {
  std::lock_guard g(m_);
  return written_;
}

uint64_t Cx2388x::ts_bytes_dropped() const {
  std::lock_guard g(m_);
  return dropped_;
}

uint64_t Cx2388x::sram_faults() const {
  std::lock_guard g(m_);
  return sramFaults_;
}

bool Cx2388x::sram_channel_ok_locked(uint32_t cmds, uint32_t tablePointer, uint32_t bufferSize,
                                     uint32_t tableSize) const {
  constexpr uint32_t kSramBase = 0x180000, kSramEnd = 0x188000;
  auto at = [&](uint32_t off) {
    return regs_.get(off);
  };
  const uint32_t table = at(cmds + 4), qwords = at(cmds + 8), queue = at(cmds + 0xC), queueWords = at(cmds + 0x10);
  const uint32_t sizeWord = at(bufferSize);
  if (!table || at(tablePointer) != table || at(tableSize) != qwords) return false;
  if (qwords < 2 || qwords % 2 || qwords > 16 || !sizeWord || sizeWord > 0x7FF || !queue || !queueWords) return false;
  struct Area {
    uint32_t from, to;
  };
  std::vector<Area> areas = {{table, table + qwords * 8}, {queue, queue + queueWords * 4}};
  for (uint32_t i = 0; i < qwords / 2; ++i) {
    const uint32_t b = at(table + 16 * i);
    areas.push_back({b, b + (sizeWord + 1) * 8});
  }
  for (size_t i = 0; i < areas.size(); ++i) {
    if (areas[i].from < kSramBase || areas[i].to > kSramEnd) return false;
    for (size_t j = 0; j < i; ++j)
      if (areas[i].from < areas[j].to && areas[j].from < areas[i].to) return false;
  }
  return true;
}

uint32_t Cx2388x::pci_status_locked() const {
  auto get = [&](uint32_t r) {
    return regs_.get(r);
  };
  uint32_t s = get(kPciIntStat);
  if (get(kVidIntStat) & get(kVidIntMask)) s |= kPciVid;
  if (get(kAudIntStat) & get(kAudIntMask)) s |= kPciAud;
  if (get(kTsIntStat) & get(kTsIntMask)) s |= kPciTs;
  return s;
}

bool Cx2388x::ts_may_go_locked() const {
  const bool enabled = regs_.get(kTsIntMask) & 1, pending = regs_.get(kTsIntStat) & 1;
  return shut_ || !ts_.running || (enabled && !pending);
}

void Cx2388x::attached() {
  std::lock_guard g(m_);
  irq_settled_.forget();
}

void Cx2388x::update_irq(bool here) {
  apply_irq_level(
      m_, irq_gen_, irq_settled_,
      [&] {
        return (pci_status_locked() & regs_.get(kPciIntMask)) != 0;
      },
      [&](bool on) { set_interrupt(0, on, here); });
}

uint32_t Cx2388x::read(const RegisterAccess& a) {
  if (a.bar != 0 || a.width != 4 || (a.offset & 3) || a.offset >= kBarSize) return 0xFFFFFFFF;
  const uint32_t off = uint32_t(a.offset);
  if (off == kI2c) {
    if (bitbang_) return (wire_.sda() ? 1u : 0u) | (wire_.scl() ? 2u : 0u);
    std::lock_guard g(m_);
    return i2c_word_;
  }
  std::lock_guard g(m_);
  return read_locked(off);
}

uint32_t Cx2388x::read_locked(uint32_t off) {
  auto get = [&](uint32_t r) {
    return regs_.get(r);
  };
  switch (off) {
    case kI2cReady:
      return get(off) | 0x100000;  // the engine finishes each word before the next access
    case kPciIntStat:
      return pci_status_locked();
    case kPciIntMStat:
      return pci_status_locked() & get(kPciIntMask);
    case kVidIntMStat:
      return get(kVidIntStat) & get(kVidIntMask);
    case kAudIntMStat:
      return get(kAudIntStat) & get(kAudIntMask);
    case kTsIntMStat:
      return get(kTsIntStat) & get(kTsIntMask);
    case kDevStatus:
      return video_status_locked();
    case kAudRingPointer:
      return audio_ring_locked();
    case 0x320590:
    case 0x32055C:
    case 0x320560:
    case 0x320564:
    case 0x320568:
    case 0x32056C:
      return audio_status_locked(off);
    default:
      return get(off);
  }
}

void Cx2388x::write(const RegisterAccess& a, uint32_t value) {
  if (a.bar != 0 || a.width != 4 || (a.offset & 3) || a.offset >= kBarSize) return;
  const uint32_t off = uint32_t(a.offset);
  if (off == kI2c) {
    if (value & 0x80) {
      bitbang_ = false;
      i2c_word(value);
    } else {
      bitbang_ = true;
      wire_.set_sda(value & 1);
      wire_.set_scl(value & 2);
    }
    update_irq();
    return;
  }
  if (off >= kGpio0 && off <= kGpio2) {
    gpio_write(off, value);
    return;
  }
  {
    std::lock_guard g(m_);
    write_locked(off, value);
    ++irq_gen_;
    // Only the TS engine waits on cv_, for the driver to take a block's interrupt: woken when
    // this write lets it go on, not by every register access of the interrupt routine.
    if (ts_may_go_locked()) {
      wakes_.fetch_add(1, std::memory_order_release);
      cv_.notify_all();
    }
    if (off == kVidIntMask || off == kVidIntStat || off == kAudIntMask || off == kAudIntStat) fieldCv_.notify_all();
  }
  update_irq();
}

void Cx2388x::write_locked(uint32_t off, uint32_t v) {
  switch (off) {
    case kPciIntStat:
    case kVidIntStat:
    case kAudIntStat:
    case kTsIntStat:
      regs_[off] &= ~v;  // write 1 to clear
      return;
    case kTsGpCntrl:
      if ((v & 3) == 3) regs_[kTsGpCnt] = 0;
      return;
    case kVidGpCntrl:
      if ((v & 3) == 3) regs_[kVidGpCnt] = 0;
      return;
    case kVbiGpCntrl:
      if ((v & 3) == 3) regs_[kVbiGpCnt] = 0;
      return;
    case kVidDmaCntrl:
    case kAudDmaCntrl:
      dma_control_locked(off, v);
      return;
    case kAudGpCntrl:
      if ((v & 3) == 3) regs_[kAudGpCnt] = 0;
      return;
    case kTsGpCnt:
    case kPciIntMStat:
    case kVidIntMStat:
    case kAudIntMStat:
    case kTsIntMStat:
      return;  // read-only
    case kTsDmaCntrl: {
      const bool was = (regs_[off] & (kTsFifoEnable | kTsRiscEnable)) == (kTsFifoEnable | kTsRiscEnable);
      regs_[off] = v;
      const bool now = (v & (kTsFifoEnable | kTsRiscEnable)) == (kTsFifoEnable | kTsRiscEnable);
      if (now && !was) {
        ts_.pc = regs_[kTsCmds];
        ts_.running = sram_channel_ok_locked(kTsCmds, 0x3000DC, 0x30011C, 0x30015C);
        if (!ts_.running) ++sramFaults_;
        fifo_.clear();
      } else if (!now) {
        ts_.running = false;
        fifo_.clear();
      }
      return;
    }
    default:
      regs_[off] = v;
  }
}

// A data write changes only the data bits its write mask (bits 16-23) names; the output
// enables (bits 8-15) are taken as written. Enabled outputs drive the board's lines.
void Cx2388x::gpio_write(uint32_t off, uint32_t v) {
  uint32_t lines, dirs;
  {
    std::lock_guard g(m_);
    uint32_t old = regs_[off];
    uint32_t mask = (v >> 16) & 0xFF;
    uint32_t data = (old & ~mask & 0xFF) | (v & mask);
    regs_[off] = (v & 0xFFFFFF00u) | data;
    lines = data;
    dirs = (v >> 8) & 0xFF;
  }
  if (off == kGpio0 && dirs) gpio_.setBits(dirs, lines);
}

// One control word of the hardware engine: bits 31..24 the address (first word without
// bit 4) or a data byte, bits 23..16 a write's first data byte, bit 5 no stop, bit 4 no
// start, bit 2 acknowledge a read byte (on a write's first word: bits 15..8 are a second
// data byte). Done (bit 16) follows every word; received-
// acknowledge (bit 17) only when every byte of the word was acknowledged.
void Cx2388x::i2c_word(uint32_t w) {
  const bool no_stop = w & 0x20, no_start = w & 0x10;
  bool ack = true;
  uint8_t rx = 0;
  if (!session_) session_ = std::make_unique<I2cBus::Session>(bus_);
  if (!no_start || !session_->active()) {
    const uint8_t addr8 = uint8_t(w >> 24);
    session_read_ = addr8 & 1;
    ack = session_->start(addr8);
    if (ack && !session_read_) ack = session_->write(uint8_t(w >> 16));
    // Three-byte form: a second data byte in bits 15..8.
    if (ack && !session_read_ && (w & 0x04)) ack = session_->write(uint8_t(w >> 8));
    if (ack && session_read_) rx = session_->read();
  } else if (session_read_) {
    rx = session_->read();
  } else {
    ack = session_->write(uint8_t(w >> 24));
  }
  if (!ack || !no_stop) session_->stop();
  std::lock_guard g(m_);
  i2c_word_ = (w & 0xFFFF00FFu) | uint32_t(rx) << 8;
  regs_[kPciIntStat] |= kI2cDone | (ack ? kI2cRack : 0);
  ++irq_gen_;
}

size_t Cx2388x::run_program(uint32_t pc, const uint8_t* data, size_t length, size_t max_instructions) {
  size_t done = 0, pos = 0;
  while (done < max_instructions && pos < length) {
    uint32_t w[2] = {};
    if (!dma_read(0, pc, w, 4)) break;
    const uint32_t op = w[0] >> 28, n = w[0] & 0xFFF;
    if (op == kOpWrite || op == kOpSkip) {
      if (pos + n > length) break;
      if (op == kOpWrite) {
        if (!dma_read(0, pc + 4, &w[1], 4) || !dma_write(0, w[1], data + pos, n)) break;
        pc += 8;
      } else {
        pc += 4;
      }
      pos += n;
    } else if (op == kOpJump) {
      if (!dma_read(0, pc + 4, &w[1], 4)) break;
      pc = w[1];
    } else if (op == kOpSync) {
      pc += 4;
    } else if (op == kOpWriteCr) {
      pc += 16;
    } else {
      break;
    }
    ++done;
  }
  return done;
}

void Cx2388x::ts_data(int, const uint8_t* data, size_t length) {
  std::unique_lock l(m_);
  if (shut_ || !ts_.running) {
    dropped_ += length;
    return;
  }
  // Lines go from the burst straight to memory; the FIFO keeps only what waits for its line
  // (the start of a line still arriving, or the stream while the RISC engine is off).
  run_ts(l, data, length);
  if (ts_.running && !shut_) StreamLines{fifo_, data, length}.keep_rest(kFifoLimit);
  dropped_ += length;
}

void Cx2388x::run_ts(std::unique_lock<std::mutex>& l, const uint8_t*& data, size_t& length) {
  bool raise = false;
  StreamLines lines{fifo_, data, length};
  TsInstructionQueue queue;
  const auto fetch = [&](uint32_t pc, uint32_t* w, uint32_t words) {
    return queue.fetch(
        pc, w, words, [&](uint64_t at, void* out, size_t n) { return dma_read_some(0, at, out, n); },
        [&](uint64_t at, void* out, size_t n) { return dma_read(0, at, out, n); });
  };
  // The registers the engine reads at every instruction or jump, looked up once (the map's
  // entries stay where they are while the lock is dropped for the interrupt).
  const uint32_t& devCntrl2 = regs_[kDevCntrl2];
  uint32_t &tsIntStat = regs_[kTsIntStat], &tsGpCnt = regs_[kTsGpCnt];
  while (ts_.running && !shut_ && (devCntrl2 & kRunRisc)) {
    uint32_t w[2] = {};
    if (!fetch(ts_.pc, w, 1)) {
      regs_[kPciIntStat] |= kPciRiscWrError;
      ts_.running = false;
      raise = true;
      break;
    }
    const uint32_t op = w[0] >> 28, n = w[0] & 0xFFF;
    if (op == kOpWrite || op == kOpSkip) {
      const uint8_t* bytes = lines.line(n);
      if (!bytes) break;  // wait for more of the stream
      if (op == kOpWrite) {
        if (!fetch(ts_.pc + 4, &w[1], 1)) {
          lines.consume(n);
          regs_[kPciIntStat] |= kPciRiscWrError;
          ts_.running = false;
          raise = true;
          break;
        }
        // The writes that follow on the bus where this one ends, their bytes already here,
        // go as one burst; a burst refused anywhere goes line by line, each line judged.
        uint32_t burst = n, after = ts_.pc + 8;
        const size_t here = lines.contiguous();
        for (uint32_t next[2]; burst < kBurstLimit && fetch(after, next, 1) && next[0] >> 28 == kOpWrite;) {
          const uint32_t m = next[0] & 0xFFF;
          if (here < size_t(burst) + m || !fetch(after + 4, &next[1], 1) || next[1] != w[1] + burst) break;
          burst += m;
          after += 8;
        }
        if (burst > n && try_dma_write(0, w[1], bytes, burst)) {
          lines.consume(burst);
          written_ += burst;
          ts_.pc = after;
          continue;
        }
        const bool ok = dma_write(0, w[1], bytes, n);
        lines.consume(n);
        if (!ok) {
          regs_[kPciIntStat] |= kPciRiscWrError;
          ts_.running = false;
          raise = true;
          break;
        }
        written_ += n;
        ts_.pc += 8;
      } else {
        lines.consume(n);
        dropped_ += n;
        ts_.pc += 4;
      }
    } else if (op == kOpJump) {
      if (!fetch(ts_.pc + 4, &w[1], 1)) break;
      queue.clear();
      if (w[0] & kIrq1) {
        // Hold the stream while the driver has not taken the last block's interrupt or
        // works on the ring (its interrupt masked).
        ts_spin_.wait(cv_, l, wakes_, [&] { return ts_may_go_locked(); });
        if (shut_ || !ts_.running) break;
        tsIntStat |= 1;
        raise = true;
      }
      if ((w[0] & kCntMask) == kCntReset) {
        tsGpCnt = 0;
      } else if ((w[0] & kCntMask) == kCntInc) {
        tsGpCnt = (tsGpCnt + 1) & 0xFFFF;
      }
      ts_.pc = w[1];
      if (raise) {
        ++irq_gen_;
        l.unlock();
        update_irq(/*here=*/true);
        // The driver's interrupt routine and DPC run here when the line is free: the engine
        // then finds the block acknowledged at the next jump instead of waiting for a
        // hand-over to the interrupt thread and back.
        take_interrupt_here(0);
        l.lock();
        raise = false;
      }
    } else if (op == kOpSync) {
      ts_.pc += 4;
    } else if (op == kOpWriteCr) {
      ts_.pc += 16;
    } else {
      regs_[kPciIntStat] |= kPciRiscWrError;  // not an instruction: the engine stops
      ts_.running = false;
      raise = true;
      break;
    }
  }
  if (raise) {
    ++irq_gen_;
    l.unlock();
    update_irq();
    l.lock();
  }
}

}  // namespace hw

#include "hw/chips.h"

namespace hw {

namespace {

// The XC3028 in a digital standard tunes its oscillator below the channel (by half the
// channel less an offset that depends on the firmware version) so that the channel lands on
// the IF the demodulator expects: seen from the ZL10353 set for a bandwidth, the tuner sits
// on the channel's centre. Without a bandwidth (analog) the oscillator word is the frequency.
class XcDtvView final : public TunedSource {
 public:
  XcDtvView(const XceiveTuner& xc, const Zl10353& zl) : xc_(xc), zl_(zl) {}
  std::optional<uint64_t> tuned_hz() const override {
    auto lo = xc_.tuned_hz();
    const uint32_t bw = zl_.bandwidth_hz();
    if (!lo || (bw != 6000000 && bw != 7000000 && bw != 8000000)) return lo;
    uint64_t offset;
    if ((xc_.version() & 0xFF) > 36)
      offset = bw / 2 - 1250000;
    else if (bw == 7000000)
      offset = bw / 2 - 25000;
    else
      offset = bw / 2 - 625000;
    return *lo + offset;
  }

 private:
  const XceiveTuner& xc_;
  const Zl10353& zl_;
};

}  // namespace

Cx88Board::Cx88Board(Kind kind, RfScenario& rf, bool paced, uint32_t product)
    : Cx2388x(Cx88BoardParts::bus, Cx88BoardParts::gpio, kSubsystemVendor, kSubsystem) {
  // Identity: board id at 0xF8, product number as text at 4.
  char text[13];
  std::snprintf(text, sizeof text, "%05u-CX88  ", unsigned(product % 100000));
  eeprom_.load(0x04, std::vector<uint8_t>(text, text + 12));
  // Board id at 0xF8; its last bytes double as the maker signature the driver reads at 252.
  eeprom_.load(0xF8, {0x00, 0x00, 0x88, 0x01, 0x00, 0x00, 0x56, 0x54});
  Cx88BoardParts::bus.attach8(0xA0, eeprom_);
  Cx88BoardParts::bus.attach8(IrReceiver::kAddr8, ir_);
  Cx88BoardParts::bus.attach8(Isl1208Clock::kAddr8, clock_);
  ir_.press(0);
  switch (kind) {
    case Kind::Dvbt:
      zl_ = std::make_unique<Zl10353>(Cx88BoardParts::bus, 0x13);
      pll_ = std::make_unique<PllTuner>(166666, 36166667);
      Cx88BoardParts::bus.attach8(0x1E, *zl_);
      Cx88BoardParts::bus.attach8(0xC0, *pll_, zl_.get());
      zl_->link(rf, *pll_);
      zl_->attach_ts(ts_port(0), paced);
      break;
    case Kind::Hybrid:
      xc_ = std::make_unique<XceiveTuner>(3028, 5800, 1);
      zl_ = std::make_unique<Zl10353>(Cx88BoardParts::bus, 0x14);
      Cx88BoardParts::bus.attach8(0xC2, *xc_);
      Cx88BoardParts::bus.attach8(0x1E, *zl_);
      Cx88BoardParts::gpio.wire_reset(0x10, *xc_);
      Cx88BoardParts::gpio.wire_reset(0x01, *zl_);
      xcView_ = std::make_unique<XcDtvView>(*xc_, *zl_);
      xc_->link(rf, *xcView_);
      zl_->link(rf, *xcView_);
      zl_->attach_ts(ts_port(0), paced);
      break;
    case Kind::Atsc:
      lg_ = std::make_unique<Lgdt330x>(3302);
      pll_ = std::make_unique<PllTuner>(62500, 44000000, 45750000);  // NTSC vision carrier at 45.75 MHz
      Cx88BoardParts::bus.attach8(0x1C, *lg_);
      Cx88BoardParts::bus.attach8(0xC2, *pll_);
      Cx88BoardParts::gpio.wire_reset(0x01, *lg_);
      lg_->link(rf, *pll_);
      lg_->attach_ts(ts_port(0), paced);
      break;
    case Kind::Dvbs:
      stv_ = std::make_unique<Stv0299>();
      pll_ = std::make_unique<PllTuner>(125000, 0);
      Cx88BoardParts::bus.attach8(0xD0, *stv_);
      Cx88BoardParts::bus.attach8(0xC2, *pll_, stv_.get());
      Cx88BoardParts::gpio.wire_reset(0x01, *stv_);
      stv_->link(rf, *pll_);
      stv_->attach_ts(ts_port(0), paced);
      break;
  }
  analog_.set_scenario(&rf);
  set_analog(&analog_, xc_ ? static_cast<const TunedSource*>(xc_.get()) : pll_.get());
  set_field_clock(true);
}

Cx88Board::~Cx88Board() {
  shut();
  if (zl_) zl_->detach_ts();
  if (lg_) lg_->detach_ts();
  if (stv_) stv_->detach_ts();
}

}  // namespace hw
