#include "hw/kq4406.h"

#include <algorithm>
#include <cstring>

#include "win/clock.h"

namespace hw {

using namespace kq4406;

namespace {
// Bytes a channel's FIFO takes before the stream waits for the driver.
constexpr size_t kFifoLimit = 1u << 20;

bool analog_run(uint8_t run) { return run == kRunAnalogA || run == kRunAnalogB || run == kRunSVideo; }

bool lock_register(uint16_t r) {
  return r == kVsbStatus || r == kQamStatus || r == kVsbError || r == kQamError || r == kLevelA || r == kLevelB;
}

// Error measures: lower is better; 35 dB and above reads as no errors.
uint8_t vsb_error(const Carrier& c) { return uint8_t(std::clamp((3500 - c.snr_cdb) / 50, 0, 59)); }
uint16_t qam_error(const Carrier& c) { return uint16_t(std::clamp(24 + (3500 - c.snr_cdb) / 50, 24, 159)); }
}  // namespace

bool FamilyATuner::start(bool read) {
  if (!read) {
    writing_ = true;
    cur_.clear();
  }
  return true;
}

bool FamilyATuner::write(uint8_t b) {
  cur_.push_back(b);
  return true;
}

void FamilyATuner::power_on_reset() {
  inBlock_ = tuneNext_ = false;
  block_.clear();
  loaded_ = mode_ = -1;
  tuned_.reset();
}

void FamilyATuner::stop() {
  if (!writing_) return;
  writing_ = false;
  const std::vector<uint8_t> t = cur_;
  transfers_.push_back(t);
  if (t.size() > 7) {
    ++oversized_;
    return;  // the tuner takes none of it
  }
  auto is = [&](std::initializer_list<uint8_t> v) { return t == std::vector<uint8_t>(v); };
  if (inBlock_) {
    if (is({0x00, 0x8C})) {
      inBlock_ = false;
      loaded_ = block_.size() == 12 ? block_[0] & 0x0F : -1;
    } else if (!t.empty()) {
      // A further piece repeats the block's first byte ahead of its own bytes.
      const bool further = !block_.empty();
      if (further && t[0] != block_[0]) {
        block_.clear();  // not a piece of this block
        inBlock_ = false;
        return;
      }
      block_.insert(block_.end(), t.begin() + (further ? 1 : 0), t.end());
    }
    return;
  }
  if (is({0xA0, 0x00, 0x00, 0x00})) {
    inBlock_ = true;
    block_.clear();
    loaded_ = -1;
    return;
  }
  if (is({0x80, 0x02, 0x00, 0x00})) {
    tuneNext_ = true;
    return;
  }
  if (is({0x80, 0x08, 0x00, 0x00})) {
    tuned_.reset();
    return;
  }
  if (t.size() == 2 && t[0] == 0xC0) {
    mode_ = t[1];
    return;
  }
  if (tuneNext_ && t.size() == 4 && t[0] == 0x00) {
    tuneNext_ = false;
    if (loaded_ >= 0 && (t[1] & 0x0F) == loaded_) tuned_ = uint64_t(t[2] << 8 | t[3]) * 15625;
  }
}

Kq4406Card::Kq4406Card(RfScenario& rf, const Options& options)
    : opt_(options), rf_(rf), tuner_(5000, options.tuner_fw_bytes, 2) {
  PciIds ids;
  ids.vendor = kVendor;
  ids.device = options.chip_model == 1 ? kDeviceModel1 : options.chip_model == 2 ? kDeviceModel2 : 0x4400;
  ids.subsystem_vendor = kVendor;
  ids.subsystem = ids.device;
  ids.class_code = 0x048000;  // multimedia, other
  ids.revision = 1;
  ids.interrupt_pin = 1;
  add_function(ids).set_bar(0, {PciBar::Kind::Io, kPortRange});
  bus_.attach8(0xC2, tuner_chip());
  bus_.attach8(0xA0, eeprom_);
  eeprom_.load(0, {'K', 'Q', '4', '4', uint8_t('0' + (options.chip_model == 1 ? 0 : 2)), '6', 0x01, 0x00});
  tuner_.link(rf, tuner_);
  demod_.link(rf, tuned_source());
  demod_.set_reception(Reception{Standard::Analog});
  reset_chip_locked();
  demod_.attach_ts(ts_port(0), options.paced);
  analog_.set_scenario(&rf);
  analogThread_ = std::thread([this] { analog_loop(); });
}

Kq4406Card::~Kq4406Card() { shut(); }

void Kq4406Card::shut() {
  {
    std::lock_guard g(m_);
    shut_ = true;
    session_.reset();
  }
  cv_.notify_all();
  analogCv_.notify_all();
  if (analogThread_.joinable()) analogThread_.join();
  demod_.detach_ts();
}

void Kq4406Card::reset_chip_locked() {
  regs_.clear();
  regs_[kVariant] = opt_.variant;
  latched_ = 0;
  eeprom_.writable = false;
}

uint32_t Kq4406Card::read(const RegisterAccess& a) {
  if (a.width != 4 || (a.offset & 3)) return 0;
  std::lock_guard g(m_);
  switch (a.offset) {
    case kChipWindow: ++window_reads_; return window_;
    case kDmaTable: return selected().table;
    case kDmaCount: return selected().count;
    case kDmaBlock: return selected().block;
    case kDmaControl: return selected().control;
    case kIntControl: return int_control_;
    case kIntStatus:
      return (ch_[0].pending ? 0u : 1u) | (ch_[1].pending ? 0u : 2u) | (chip_pending_ & 0x1C);
    default: return 0;
  }
}

void Kq4406Card::write(const RegisterAccess& a, uint32_t value) {
  if (a.width != 4 || (a.offset & 3)) return;
  // What the demodulator has locked on is asked before the chip lock: its stream lock is taken
  // by retunes that wait for the stream thread, which may be waiting for this chip.
  const Carrier* locked = nullptr;
  const uint16_t r = uint16_t(value >> 8);
  const bool lockRead = a.offset == kChipWindow && (value & kCmdRead) && !(value & kCmdWrite) && lock_register(r);
  if (lockRead) locked = demod_.locked();
  bool retune = false, analog = false, settled = false;
  {
    std::lock_guard g(m_);
    analog = analog_active_locked();
    if (lockRead) {
      const uint8_t run = regs_[kRun];
      uint8_t v = 0;
      switch (r) {
        case kVsbStatus: v = run == kRunVsb && locked ? 3 : 0; break;
        case kQamStatus: v = run == kRunQam && locked ? 0xA5 : 0x05; break;
        case kVsbError: v = locked ? vsb_error(*locked) : 0x7F; break;
        case kQamError: v = locked ? uint8_t(qam_error(*locked)) : 0xFF; break;
        default:
          if (analog_run(run))  // the analog decoder's level pair: a picture, or nothing
            v = analogSignal_ ? (r == kLevelA ? 0xF0 : 0xE0) : 0;
          else
            v = locked ? uint8_t(std::min(255, 150 + locked->strength_pct)) : 0;
          break;
      }
      ++window_commands_;
      window_ = opt_.chip_model == 2 && r < 0x80 ? latched_ : v;
      latched_ = v;
    } else {
      write_port_locked(uint32_t(a.offset), value);
      if (a.offset == kChipWindow && (value & kCmdWrite)) chip_write_locked(r, uint8_t(value), &retune);
    }
    ++irq_gen_;
    analog = analog || analog_active_locked();
    settled = irq_settled_locked();
  }
  cv_.notify_all();
  if (analog) analogCv_.notify_all();
  if (retune) {
    Reception rx{Standard::Analog};
    {
      std::lock_guard g(m_);
      if (regs_[kRun] == kRunVsb) rx.standard = Standard::Vsb8;
      if (regs_[kRun] == kRunQam) rx.standard = regs_[kQamMode] == 1 ? Standard::Qam256 : Standard::Qam64;
    }
    demod_.set_reception(rx);
    demod_.update_stream();
  }
  if (!settled) update_irq();
}

void Kq4406Card::write_port_locked(uint32_t off, uint32_t v) {
  switch (off) {
    case kChipWindow:
      ++window_commands_;
      if (v & kCmdWrite) return;  // the caller runs the write
      if (v & kCmdRead) {
        const uint8_t value = chip_read_locked(uint16_t(v >> 8));
        window_ = opt_.chip_model == 2 && uint16_t(v >> 8) < 0x80 ? latched_ : value;
        latched_ = value;
        return;
      }
      if (v & kCmdReset) {
        reset_armed_ = true;
      } else if (v == 0 && reset_armed_) {
        reset_armed_ = false;
        reset_chip_locked();
      }
      return;
    case kDmaTable: selected().table = v; return;
    case kDmaCount: selected().count = v; return;
    case kDmaBlock: selected().block = v; return;
    case kDmaControl: dma_control_locked(selected(), v); return;
    case kIntControl: {
      // Taking an enable away acknowledges its source.
      const uint32_t dropped = int_control_ & ~v & 0x1C;
      chip_pending_ &= ~dropped;
      int_control_ = v;
      return;
    }
    default: return;
  }
}

void Kq4406Card::dma_control_locked(Channel& c, uint32_t v) {
  const uint32_t old = c.control;
  c.control = v;
  if (!(v & kDmaEnable)) {
    c.running = c.pending = false;
    c.drop_queued();
    c.pieces.clear();
    return;
  }
  if ((old & kDmaRun) && !(v & kDmaRun)) c.pending = false;  // the pause acknowledges the block
  if (!c.running) {
    c.error = false;
    c.pieces.clear();
    const uint64_t blockBytes = uint64_t(c.block) * 4;
    if (c.count == 0 || c.count > kMaxDescriptors || blockBytes == 0 || blockBytes > 0xFFFFFFFFu) {
      c.error = true;
      return;
    }
    std::vector<uint8_t> table(size_t(c.count) * 8);
    if (!dma_read(0, c.table, table.data(), table.size())) {
      c.error = true;
      return;
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < c.count; ++i) {
      uint32_t addr, dwords;
      std::memcpy(&addr, &table[i * 8], 4);
      std::memcpy(&dwords, &table[i * 8 + 4], 4);
      const uint64_t bytes = uint64_t(dwords) * 4;
      if (!bytes) continue;  // an empty piece is skipped, never spun on
      if (bytes > 0xFFFFFFFFu) {
        c.error = true;
        c.pieces.clear();
        return;
      }
      c.pieces.emplace_back(addr, uint32_t(bytes));
      total += bytes;
    }
    if (!total) {
      c.error = true;
      return;
    }
    c.piece = 0;
    c.offset = c.in_block = 0;
    c.pending = false;
    c.running = true;
    c.output = !(v & kDmaCapture);
  }
  pump_locked(c);
}

void Kq4406Card::pump_locked(Channel& c) {
  c.fifo.pop(write_out_locked(c, c.fifo.data(), c.fifo.size()));
  if (c.lentBytes && !c.fifo.size()) {
    const size_t n = write_out_locked(c, c.lent, c.lentBytes);
    c.lent += n;
    c.lentBytes -= n;
  }
}

size_t Kq4406Card::write_out_locked(Channel& c, const uint8_t* src, size_t avail) {
  const uint32_t blockBytes = c.block * 4;
  size_t done = 0;
  while (c.running && !c.output && !c.pending && (c.control & kDmaRun) && done < avail) {
    const auto& [addr, len] = c.pieces[c.piece];
    const size_t n = std::min({avail - done, size_t(len - c.offset), size_t(blockBytes - c.in_block)});
    if (!dma_write(0, uint64_t(addr) + c.offset, src + done, n)) {
      c.error = true;
      c.running = false;
      c.drop_queued();
      return 0;
    }
    done += n;
    advance_locked(c, n);
  }
  return done;
}

void Kq4406Card::advance_locked(Channel& c, size_t n) {
  const uint32_t len = c.pieces[c.piece].second;
  c.bytes += n;
  c.offset += uint32_t(n);
  c.in_block += uint32_t(n);
  if (c.offset == len) {
    c.offset = 0;
    if (++c.piece == c.pieces.size()) {
      c.piece = 0;
      ++c.wraps;
    }
  }
  if (c.in_block == c.block * 4) {
    c.in_block = 0;
    ++c.blocks;
    c.pending = true;
  }
}

uint8_t Kq4406Card::chip_read_locked(uint16_t r) {
  // The video status while the analog decoder runs: 0xA0 with a picture at the input.
  if (r == kVideoStatus && analog_run(regs_[kRun])) return analogSignal_ ? 0xA0 : 0;
  // The sound status: bit 7 the stereo pilot, bit 6 a second audio programme.
  if (r == kAudioStatus && analog_active_locked())
    return uint8_t((analogStereo_ ? 0x80 : 0) | (analogSap_ ? 0x40 : 0));
  if (r == kI2cStatus) return uint8_t((stuck_ ? kI2cBusy : 0) | (regs_[kI2cStatus] & kI2cNack));
  auto it = regs_.find(r);
  return it == regs_.end() ? 0 : it->second;
}

void Kq4406Card::chip_write_locked(uint16_t r, uint8_t v, bool* retune) {
  ++writes_[uint32_t(r) << 8 | v];
  switch (r) {
    case kI2cCommand: i2c_command_locked(v, retune); return;
    case kI2cStatus: return;
    case kEepromProtect:
      regs_[r] = v;
      eeprom_.writable = (v & kEepromWritable) != 0;
      return;
    case kRun:
      regs_[r] = v;
      *retune = true;
      return;
    case kTunerReset: {
      const bool wasHeld = !(regs_[r] & 0x04) && regs_.count(r);
      regs_[r] = v;
      const bool held = !(v & 0x04);
      if (held != wasHeld) {
        tuner_chip().set_reset(held);
        *retune = true;
      }
      return;
    }
    default: regs_[r] = v;
  }
}

void Kq4406Card::i2c_command_locked(uint8_t cmd, bool* retune) {
  commands_.push_back(cmd);
  if (stuck_) return;
  const uint8_t addr = regs_[kI2cAddress];
  auto tx = [&](int first, int n) {
    std::vector<uint8_t> d;
    for (int i = 0; i < n; ++i) d.push_back(regs_[uint16_t(kI2cTx + first + i)]);
    return d;
  };
  auto set_nack = [&](bool nack) { regs_[kI2cStatus] = nack ? kI2cNack : 0; };
  auto whole_write = [&](int n) {
    session_.reset();
    std::vector<I2cMessage> m{I2cMessage{uint8_t(addr & 0xFE), false, tx(0, n)}};
    set_nack(!bus_.transfer(m));
  };
  // A chunk of a transfer that may span commands: the first opens the transaction.
  auto chunk = [&](int n, bool last) {
    bool ack = true;
    if (!session_) {
      session_ = std::make_unique<I2cBus::Session>(bus_);
      ack = session_->start(uint8_t(addr & 0xFE));
    }
    for (uint8_t b : tx(0, n)) ack = session_->write(b) && ack;
    set_nack(!ack);
    if (last) session_.reset();
  };
  if ((cmd >= 0x59 && cmd <= 0x5F) || cmd == 0x42) {
    session_.reset();
    const int n = cmd == 0x42 ? 2 : cmd - 0x58;
    std::vector<I2cMessage> m{I2cMessage{uint8_t(addr & 0xFE), true, std::vector<uint8_t>(size_t(n))}};
    set_nack(!bus_.transfer(m));
    for (int i = 0; i < n; ++i) regs_[uint16_t(kI2cRxFirst - i)] = m[0].data[size_t(i)];
    return;
  }
  if (cmd == 0x82)
    whole_write(2);
  else if (cmd >= 0xA1 && cmd <= 0xA8)
    whole_write(cmd - 0xA0);
  else if (cmd == 0x9F)
    chunk(7, false);
  else if (cmd >= 0x99 && cmd <= 0x9E)
    chunk(cmd - 0x98, true);
  else if (cmd >= 0xA9 && cmd <= 0xAE)
    chunk(cmd - 0xA8, true);
  else
    return;
  if ((addr & 0xFE) == 0xC2) *retune = true;
}

bool Kq4406Card::line_level_locked() const {
  return ch_[0].pending || ch_[1].pending || (chip_pending_ & int_control_ & 0x1C);
}

bool Kq4406Card::irq_settled_locked() const {
  return irq_settled_.settled(line_level_locked());
}

void Kq4406Card::update_irq(bool here) {
  // The level is decided under the chip lock and applied outside it (the line takes the
  // machine's lock); a change that came in between is applied again.
  apply_irq_level(
      m_, irq_gen_, irq_settled_, [&] { return line_level_locked(); }, [&](bool on) { set_interrupt(0, on, here); });
}

void Kq4406Card::attached() {
  // Placed (again): the line may have been dropped while the card was out; the next update
  // applies the level whatever the card last applied.
  std::lock_guard g(m_);
  irq_settled_.forget();
}

void Kq4406Card::raise_chip_interrupt(int bit) {
  if (bit < 2 || bit > 4) return;
  {
    std::lock_guard g(m_);
    chip_pending_ |= 1u << bit;
    ++irq_gen_;
  }
  update_irq();
}

void Kq4406Card::ts_data(int port, const uint8_t* data, size_t length) {
  if (port == 0) deliver(0, data, length);
}

void Kq4406Card::channel_input(int channel, const uint8_t* data, size_t length) {
  if (channel == 0 || channel == 1) deliver(channel, data, length);
}

size_t Kq4406Card::channel_output(int channel, uint8_t* out, size_t length) {
  if ((channel != 0 && channel != 1) || !out) return 0;
  std::unique_lock l(m_);
  Channel& c = ch_[size_t(channel)];
  size_t got = 0;
  while (got < length) {
    cv_.wait(l, [&] { return shut_ || !c.running || !c.output || (!c.pending && (c.control & kDmaRun)); });
    if (shut_ || !c.running || !c.output) break;
    const auto& [addr, len] = c.pieces[c.piece];
    const size_t n = std::min({length - got, size_t(len - c.offset), size_t(c.block * 4 - c.in_block)});
    if (!dma_read(0, uint64_t(addr) + c.offset, out + got, n)) {
      c.error = true;
      c.running = false;
      break;
    }
    got += n;
    advance_locked(c, n);
    if (c.pending) {
      ++irq_gen_;
      l.unlock();
      update_irq(/*here=*/true);
      take_interrupt_here(0);
      l.lock();
    }
  }
  return got;
}

void Kq4406Card::deliver(int channel, const uint8_t* data, size_t length) {
  std::unique_lock l(m_);
  Channel& c = ch_[size_t(channel)];
  while (length) {
    cv_.wait(l, [&] { return shut_ || !c.running || c.output || c.queued() < kFifoLimit; });
    if (shut_ || !c.running || c.output) {
      c.dropped += length;
      return;
    }
    const bool was = c.pending;
    if (c.queued() == 0) {
      // Nothing waits before the burst: it goes to memory straight, not through the FIFO.
      const size_t n = write_out_locked(c, data, length);
      data += n;
      length -= n;
    }
    if (length && c.running) {
      const size_t n = std::min(length, kFifoLimit - c.queued());
      if (c.pending && !was && c.queued() == 0) {
        c.lent = data;  // kept in `fifo` below if the interrupt leaves any of it
        c.lentBytes = n;
      } else {
        c.keep_lent();  // another sender's rest goes first
        c.fifo.push(data, n);
      }
      data += n;
      length -= n;
      pump_locked(c);
    }
    if (c.pending && !was) {
      ++irq_gen_;
      l.unlock();
      update_irq(/*here=*/true);
      take_interrupt_here(0);
      l.lock();
    }
    c.keep_lent();
  }
}

std::vector<uint8_t> Kq4406Card::analog_frame_stream(const AnalogProgramme& p, uint64_t frame, bool halfWidth) {
  AnalogLayout layout;
  layout.half_width = halfWidth;
  return analog_frame_stream(p, frame, layout);
}

std::vector<uint8_t> Kq4406Card::analog_frame_stream(const AnalogProgramme& p, uint64_t frame,
                                                     const AnalogLayout& layout) {
  constexpr int kFieldLines = 240, kBlanking = 20;
  const bool halfWidth = layout.half_width, model1 = layout.chip_model == 1;
  const std::vector<uint8_t> src = AnalogSource::render_frame(p, frame);
  const size_t srcLine = 1440, line = halfWidth ? 720 : 1440;
  std::vector<uint8_t> out;
  out.reserve(2 * (kFieldLines + kBlanking) * (line + 8) + 64 + layout.audio.size() * 2);
  auto code = [&](uint8_t xy) {
    if (halfWidth)
      out.insert(out.end(), {0xFF, xy});
    else
      out.insert(out.end(), {0xFF, 0x00, 0x00, xy});
  };
  // A source line (YUY2: Y0 U Y1 V) as Cb Y Cr Y; in half width every other pixel pair's
  // first luma with its chroma.
  auto picture = [&](int frameLine) {
    const uint8_t* y = src.size() >= size_t(frameLine + 1) * srcLine ? src.data() + size_t(frameLine) * srcLine : nullptr;
    for (size_t pair = 0; pair < line / 4; ++pair) {
      if (!y) {
        out.insert(out.end(), {0x80, 0x10, 0x80, 0x10});
        continue;
      }
      const uint8_t* a = y + (halfWidth ? pair * 8 : pair * 4);
      if (halfWidth)
        out.insert(out.end(), {a[1], a[0], a[3], a[4]});
      else
        out.insert(out.end(), {a[1], a[0], a[3], a[2]});
    }
  };
  auto black = [&] {
    for (size_t i = 0; i < line / 4; ++i) out.insert(out.end(), {0x80, 0x10, 0x80, 0x10});
  };
  // The CEA-608 waveform on the luma samples, kept clear of the timing values.
  auto caption = [&](uint8_t c1, uint8_t c2) {
    std::vector<uint8_t> luma(line / 2);
    AnalogSource::caption_line(c1, c2, halfWidth ? 6750000 : 13500000, 0, luma.data(), int(luma.size()));
    for (uint8_t v : luma) out.insert(out.end(), {0x80, std::clamp<uint8_t>(v, 1, 254)});
  };
  // A plain pair (not a structured binding): the lambdas below capture it.
  const std::pair<uint8_t, uint8_t> cc = AnalogSource::caption_bytes(p, frame);
  const uint8_t b1 = cc.first, b2 = cc.second;
  auto caption_packet = [&] { out.insert(out.end(), {0x00, 0xFF, 0xFF, 0x94, 0x80, 0x41, 0x15, 0x08, b1, b2, 0x10}); };
  // Ancillary audio after an end code; the last slot of the frame takes what is left.
  size_t audioAt = 0;
  auto audio = [&](bool rest) {
    if (!halfWidth) return;
    do {
      const size_t n = std::min(kAudioPacketBytes, layout.audio.size() - audioAt) & ~size_t(1);
      if (!n) return;
      out.insert(out.end(), {0x00, 0xFF, 0xFF, 0x99});
      for (size_t i = 0; i < n; i += 2) {
        const uint8_t lo = layout.audio[audioAt + i], hi = layout.audio[audioAt + i + 1];
        out.push_back(hi == 0xFF ? 0xFE : hi);
        out.push_back(lo == 0xFF ? 0xFE : lo);
      }
      out.insert(out.end(), {0x00, 0xFF, 0xFF, 0x93});
      audioAt += n;
    } while (rest);
  };
  // Field 2: the frame's odd lines (model 1: a black line and the second field's caption line
  // first).
  code(0xC7);
  if (model1) {
    black();
    code(0xDA);
    code(0xC7);
    caption(0x80, 0x80);
  } else {
    picture(1);
  }
  for (int i = model1 ? 2 : 1; i < kFieldLines; ++i) {
    code(0xDA);
    audio(false);
    code(0xC7);
    picture(2 * i + 1);
  }
  code(0xF1);
  for (int j = 0; j < kBlanking; ++j) {
    code(0xB6);
    if (j == kBlanking - 1 && !layout.s_video) caption_packet();
    audio(false);
    code(0xAB);
    black();
  }
  // Field 1: the caption line (model 1: after a black line), then the frame's even lines.
  code(0x80);
  if (model1) {
    black();
    code(0x9D);
    code(0x80);
  }
  caption(b1, b2);
  code(0x9D);
  code(0x9D);
  if (layout.s_video) caption_packet();
  audio(false);
  for (int i = model1 ? 2 : 1; i < kFieldLines; ++i) {
    code(0x80);
    picture(2 * i);
    code(0x9D);
    audio(false);
  }
  code(0xB6);
  audio(true);
  for (int j = 0; j < 3; ++j) {
    code(0xAB);
    black();
  }
  return out;
}

uint32_t Kq4406Card::audio_rate(uint8_t code) {
  switch (code & 0x06) {
    case 0x04: return 32000;
    case 0x02: return 48000;
    default: return 44100;
  }
}

std::vector<uint8_t> Kq4406Card::analog_pcm(const AnalogProgramme& p, AnalogSource::Listen mode, uint32_t rate,
                                            uint64_t first, size_t frames) {
  std::vector<uint8_t> out(frames * 4);
  if (!frames || !rate) return out;
  const uint32_t src = AnalogSource::kPcmRate;
  const uint64_t s0 = first * src / rate, s1 = (first + frames - 1) * src / rate;
  std::vector<int16_t> pcm(size_t(s1 - s0 + 1) * 2);
  AnalogSource::pcm(p, mode, s0, pcm.data(), size_t(s1 - s0 + 1));
  for (size_t n = 0; n < frames; ++n) {
    const size_t at = size_t((first + n) * src / rate - s0) * 2;
    for (int c = 0; c < 2; ++c) {
      const auto v = uint16_t(pcm[at + size_t(c)]);
      out[n * 4 + size_t(c) * 2] = uint8_t(v);
      out[n * 4 + size_t(c) * 2 + 1] = uint8_t(v >> 8);
    }
  }
  return out;
}

size_t Kq4406Card::pcm_frames_of(const VideoTiming& t, uint32_t rate, uint64_t frame) {
  auto upto = [&](uint64_t k) { return k * rate * t.frame_rate_den / t.frame_rate_num; };
  return size_t(upto(frame + 1) - upto(frame));
}

bool Kq4406Card::analog_active_locked() const {
  // The channels first: in digital reception they answer without the register lookup.
  const Channel& v = ch_[0];
  const Channel& a = ch_[1];
  if (!(v.running && !v.output && !(v.control & kDmaDigital)) && !(a.running && !a.output)) return false;
  auto it = regs_.find(kRun);
  return analog_run(it == regs_.end() ? 0 : it->second);
}

std::optional<AnalogProgramme> Kq4406Card::analog_programme(int input, std::optional<uint64_t>* tuned) {
  if (input >= 0) return analog_.at_jack(input);
  {
    // The tuner's state changes under the board lock (bus transactions, its reset line). A
    // holder of that lock may be waiting for this thread (a board being shut): the frequency
    // looked up last serves until the lock is free.
    std::unique_lock<std::recursive_mutex> board(trace_.board_lock(), std::try_to_lock);
    if (board.owns_lock()) *tuned = tuned_source().vision_hz();
  }
  if (!*tuned) return std::nullopt;
  return analog_.at_frequency(**tuned);
}

void Kq4406Card::analog_loop() {
  std::unique_lock l(m_);
  uint64_t frame = 0, pcmFrame = 0;
  int64_t t0 = 0;
  bool on = false;
  std::optional<uint64_t> tuned;
  while (!shut_) {
    if (!analog_active_locked()) {
      on = false;
      analogSignal_ = analogStereo_ = analogSap_ = false;
      analogCv_.wait(l);
      continue;
    }
    AnalogLayout layout;
    layout.chip_model = opt_.chip_model == 1 ? 1 : 2;
    layout.half_width = regs_[kHalfWidth] == kHalfWidthOn;
    const uint8_t routing = regs_[kInputRouting];
    const int input = (routing & 0xFE) == kRoutingComposite ? 0 : routing == kRoutingSVideo ? 1 : -1;
    layout.s_video = input == 1;
    const uint32_t rate = audio_rate(regs_[kAudioRate]);
    const uint8_t output = regs_[kAudioOutput];
    const bool audioChannel = !layout.half_width && ch_[1].running && !ch_[1].output;
    l.unlock();
    const std::optional<AnalogProgramme> p = analog_programme(input, &tuned);
    l.lock();
    analogSignal_ = p.has_value();
    analogStereo_ = p && (p->sound == SoundMode::Stereo || p->sound == SoundMode::StereoSap);
    analogSap_ = p && p->sound == SoundMode::StereoSap;
    const VideoTiming& t = timing(p ? p->standard : TvStandard::NtscM);
    const int64_t now = win::clock().now();
    if (!on) {
      on = true;
      t0 = now;
      frame = pcmFrame = 0;
    }
    const int64_t due = t0 + int64_t(frame) * t.frame_100ns();
    if (now - due > 10000000) {  // a second behind: the frame clock starts again from now
      t0 = now;
      frame = pcmFrame = 0;
    }
    if ((opt_.paced || !p) && now < t0 + int64_t(frame) * t.frame_100ns()) {
      win::clock().wait_until(analogCv_, l, t0 + int64_t(frame) * t.frame_100ns());
      continue;
    }
    if (!p) {  // no picture: no stream, the frame time passes
      ++frame;
      continue;
    }
    const size_t n = pcm_frames_of(t, rate, frame);
    const AnalogSource::Listen mode = output == 0x01 || p->sound == SoundMode::Mono ? AnalogSource::Listen::Mono
                                      : output == 0x24 || output == 0xA4            ? AnalogSource::Listen::Sap
                                                                                    : AnalogSource::Listen::Stereo;
    const uint64_t k = frame, first = pcmFrame;
    ++frame;
    pcmFrame += n;
    ++analogFrames_;
    l.unlock();
    std::vector<uint8_t> pcm = analog_pcm(*p, mode, rate, first, n);
    if (layout.half_width) layout.audio = std::move(pcm);
    const std::vector<uint8_t> video = analog_frame_stream(*p, k, layout);
    deliver(0, video.data(), video.size());
    if (audioChannel) deliver(1, pcm.data(), pcm.size());
    l.lock();
  }
}

uint64_t Kq4406Card::analog_frames() const {
  std::lock_guard g(m_);
  return analogFrames_;
}

Kq4406Card::ChannelState Kq4406Card::channel(int ch) const {
  std::lock_guard g(m_);
  const Channel& c = ch_[size_t(ch & 1)];
  ChannelState s;
  s.running = c.running;
  s.paused = c.running && !(c.control & kDmaRun);
  s.pending = c.pending;
  s.error = c.error;
  s.blocks = c.blocks;
  s.bytes = c.bytes;
  s.dropped = c.dropped;
  s.descriptors = uint32_t(c.pieces.size());
  s.wraps = c.wraps;
  return s;
}

uint8_t Kq4406Card::chip_reg(uint16_t r) const {
  std::lock_guard g(m_);
  auto it = regs_.find(r);
  return it == regs_.end() ? 0 : it->second;
}

void Kq4406Card::set_chip_reg(uint16_t r, uint8_t v) {
  {
    std::lock_guard g(m_);
    regs_[r] = v;
  }
  cv_.notify_all();
  analogCv_.notify_all();
}

uint64_t Kq4406Card::chip_writes(uint16_t r, int value) const {
  std::lock_guard g(m_);
  uint64_t n = 0;
  for (auto it = writes_.lower_bound(uint32_t(r) << 8); it != writes_.end() && it->first >> 8 == r; ++it)
    if (value < 0 || int(it->first & 0xFF) == value) n += it->second;
  return n;
}

std::vector<uint8_t> Kq4406Card::i2c_commands() const {
  std::lock_guard g(m_);
  return commands_;
}

void Kq4406Card::set_i2c_stuck(bool stuck) {
  std::lock_guard g(m_);
  stuck_ = stuck;
}

uint64_t Kq4406Card::window_commands() const {
  std::lock_guard g(m_);
  return window_commands_;
}

uint64_t Kq4406Card::window_reads() const {
  std::lock_guard g(m_);
  return window_reads_;
}

}  // namespace hw
