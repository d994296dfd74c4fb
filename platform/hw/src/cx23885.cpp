#include "hw/cx23885.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "hw/chips.h"
#include "hw/dibcom.h"
#include "win/clock.h"

namespace hw {

using namespace cx23885reg;

namespace {
// RISC instruction words (bits 28..31); write and jump carry a 64-bit address (low, high).
constexpr uint32_t kOpWrite = 0x1, kOpSkip = 0x2, kOpJump = 0x7, kOpSync = 0x8, kOpResync = 0xF;
constexpr uint32_t kIrq1 = 0x01000000, kCntMask = 0x00030000, kCntInc = 0x00010000, kCntReset = 0x00030000;
constexpr uint32_t kDmaEnable = 0x11;             // FIFO and RISC enable
constexpr size_t kFifoLimit = 64 * 1024;          // the chip's buffering before data is lost
constexpr uint32_t kBurstLimit = 16 * 1024;       // the longest run of line writes moved as one
constexpr uint32_t kI2cMore = 0x18, kI2cRead = 0x1, kI2cWriteDir = 0x4;
}  // namespace

Cx23885::Cx23885(std::array<I2cBus*, 3> buses, uint16_t device, uint16_t subsystem_vendor, uint16_t subsystem) {
  PciIds ids;
  ids.vendor = kVendor;
  ids.device = device;
  ids.subsystem_vendor = subsystem_vendor;
  ids.subsystem = subsystem;
  ids.class_code = 0x040000;  // multimedia video
  ids.revision = 0x02;
  ids.interrupt_pin = 1;
  auto& f = add_function(ids, true);
  f.set_bar(0, {PciBar::Kind::Memory64, kBarSize});
  f.add_power_management();
  for (size_t k = 0; k < 3; ++k) masters_[k].bus = buses[k];
  regs_[kIdentity] = uint32_t(device) << 16 | kVendor;
  regs_[kSubsystem] = uint32_t(subsystem) << 16 | subsystem_vendor;
}

Cx23885::~Cx23885() { shut(); }

void Cx23885::shut() {
  {
    std::lock_guard g(m_);
    shut_ = true;
    wakes_.fetch_add(1, std::memory_order_release);
    cv_.notify_all();
    fieldCv_.notify_all();
  }
  if (fieldThread_.joinable() && fieldThread_.get_id() != std::this_thread::get_id()) fieldThread_.join();
}

uint32_t Cx23885::get(uint32_t r) const { return regs_.get(r); }

uint32_t Cx23885::reg(uint32_t offset) const {
  std::lock_guard g(m_);
  return get(offset);
}

std::vector<uint32_t> Cx23885::i2c_controls(int bus) const {
  std::lock_guard g(m_);
  if (bus < 1 || bus > 3) return {};
  return masters_[size_t(bus - 1)].controls;
}

uint64_t Cx23885::ts_bytes_written(int port) const {
  std::lock_guard g(m_);
  return ports_.at(size_t(port)).written;
}

uint64_t Cx23885::ts_bytes_dropped(int port) const {
  std::lock_guard g(m_);
  return ports_.at(size_t(port)).dropped;
}

uint32_t Cx23885::pci_status_locked() const {
  uint32_t s = get(kPciIntStat);
  if (get(kVidIntStat) & get(kVidIntMask)) s |= kPciVidA;
  if (get(kAudIntStat) & get(kAudIntMask)) s |= kPciAudInt;
  if (get(kCombIntStat) & get(kCombIntMask)) s |= kPciComb;
  for (const auto& p : kTsPort)
    if (get(p.stat) & get(p.mask)) s |= p.pci_bit;
  return s;
}

void Cx23885::attached() {
  std::lock_guard g(m_);
  irq_settled_.forget();
}

void Cx23885::update_irq(bool here) {
  apply_irq_level(
      m_, irq_gen_, irq_settled_, [&] { return (pci_status_locked() & get(kPciIntMask)) != 0; },
      [&](bool on) { set_interrupt(0, on, here); });
}

uint32_t Cx23885::read(const RegisterAccess& a) {
  if (a.bar != 0 || a.width != 4 || (a.offset & 3) || a.offset >= kBarSize) return 0xFFFFFFFF;
  const uint32_t off = uint32_t(a.offset);
  if (hostPort_ && off >= HostPortDevice::kData && off <= HostPortDevice::kControl)
    return hostPort_->host_port_read(off);
  const bool streaming = off == HostPortDevice::kStatus && hostPort_ && hostPort_->host_port_streaming();
  std::lock_guard g(m_);
  if (streaming) return get(off) | 1u;
  if (off == kPciIntStat) return pci_status_locked();
  if (off == kPciIntMStat) return pci_status_locked() & get(kPciIntMask);
  if (off == kVidIntMStat) return get(kVidIntStat) & get(kVidIntMask);
  if (off == kAudIntMStat) return get(kAudIntStat) & get(kAudIntMask);
  return get(off);
}

void Cx23885::write(const RegisterAccess& a, uint32_t value) {
  if (a.bar != 0 || a.width != 4 || (a.offset & 3) || a.offset >= kBarSize) return;
  const uint32_t off = uint32_t(a.offset);
  if (off >= kI2cBase && off < kI2cBase + 3 * kI2cStride && (off & (kI2cStride - 1)) == kI2cCtrl) {
    i2c_chunk(int((off - kI2cBase) / kI2cStride), value);
    update_irq();
    return;
  }
  if (hostPort_ && off >= HostPortDevice::kData && off <= HostPortDevice::kControl) {
    hostPort_->host_port_write(off, value);
    return;
  }
  {
    std::unique_lock l(m_);
    // A port's DMA switched off or on lands after the burst in flight: no byte reaches
    // memory once the engine is off, and its FIFO is not cleared under the burst.
    for (size_t i = 0; i < 2; ++i)
      if (off == kTsPort[i].dma && ports_[i].copying) {
        ++copy_waiters_;
        cv_.wait(l, [&] { return !ports_[i].copying; });
        --copy_waiters_;
      }
    write_locked(off, value);
    ++irq_gen_;
    wakes_.fetch_add(1, std::memory_order_release);
    cv_.notify_all();
  }
  update_irq();
}

void Cx23885::write_locked(uint32_t off, uint32_t v) {
  if (off == kPciIntStat) {
    regs_[off] &= ~v;  // write 1 to clear
    return;
  }
  if (off == kPciIntMStat || off == kIdentity || off == kSubsystem || off == kVidIntMStat || off == kAudIntMStat)
    return;  // read-only
  if (off == kCombIntStat) {
    regs_[off] &= ~v;
    return;
  }
  if (off == kCombControl) {
    comb_control_locked(v);
    return;
  }
  if (off == kVidIntStat || off == kAudIntStat) {
    regs_[off] &= ~v;
    fieldCv_.notify_all();
    return;
  }
  if (off == kVidIntMask || off == kAudIntMask) {
    regs_[off] = v;
    fieldCv_.notify_all();
    return;
  }
  if (off == kVidDma || off == kAudDma) {
    dma_control_locked(off, v);
    return;
  }
  for (const auto& c : kVideoChannel) {
    if (off == c.cnt) return;  // read-only
    if (off == c.cnt_ctrl) {
      if ((v & 3) == 3) regs_[c.cnt] = 0;
      return;
    }
  }
  for (size_t i = 0; i < 2; ++i) {
    const auto& p = kTsPort[i];
    auto& port = ports_[i];
    if (off == p.stat) {
      regs_[off] &= ~v;
      return;
    }
    if (off == p.cnt) return;  // read-only
    if (off == p.cnt_ctrl) {
      if ((v & 3) == 3) regs_[p.cnt] = 0;
      return;
    }
    if (off == p.dma) {
      const bool was = (get(off) & kDmaEnable) == kDmaEnable;
      regs_[off] = v;
      const bool now = (v & kDmaEnable) == kDmaEnable;
      if (now && !was) {
        // The channel command block's first words hold the program's bus address.
        port.risc.pc = get(p.cmds) | uint64_t(get(p.cmds + 4)) << 32;
        port.risc.running = true;
      } else if (!now) {
        port.risc.running = false;
      }
      port.fifo.clear();
      return;
    }
  }
  regs_[off] = v;
}

// One chunk of master k: bits 24..31 speed, 12..14 bytes in the chunk, 8..9 leading bytes
// taken from the address register (first chunk of a transfer only), bits 3 and 4 more chunks
// follow (no stop), bit 2 set for every chunk, bit 0 read, bit 1 a read after leading bytes
// (repeated start). Status bit 0 tells the chunk was acknowledged; the master's PCI bit
// follows every chunk.
void Cx23885::i2c_chunk(int k, uint32_t control) {
  std::lock_guard io(i2c_m_);
  auto& mst = masters_[size_t(k)];
  const uint32_t base = kI2cBase + kI2cStride * uint32_t(k);
  uint32_t addr_reg, wdata;
  {
    std::lock_guard g(m_);
    mst.controls.push_back(control);
    addr_reg = get(base + kI2cAddr);
    wdata = get(base + kI2cWData);
  }
  const uint8_t addr8 = uint8_t(addr_reg >> 24) & 0xFE;
  const unsigned n = std::min<unsigned>((control >> 12) & 7, 4);
  const unsigned lead = (control >> 8) & 3;
  const bool read = control & kI2cRead, more = (control & kI2cMore) == kI2cMore;
  bool ack = (control & kI2cWriteDir) != 0 && mst.bus;
  uint32_t rdata = 0;
  if (ack) {
    if (!mst.session || !mst.session->active()) {
      mst.session = std::make_unique<I2cBus::Session>(*mst.bus);
      if (lead || !read) {
        ack = mst.session->start(addr8);
        for (unsigned i = 0; ack && i < lead; ++i) ack = mst.session->write(uint8_t(addr_reg >> (8 * (lead - 1 - i))));
        mst.reading = false;
      }
      if (ack && read) {
        ack = mst.session->start(addr8 | 1);
        mst.reading = true;
      }
    } else if (read != mst.reading) {
      ack = false;  // a transfer does not change direction between chunks
    }
    for (unsigned i = 0; ack && i < n; ++i) {
      if (read)
        rdata |= uint32_t(mst.session->read()) << (8 * i);
      else
        ack = mst.session->write(uint8_t(wdata >> (8 * i)));
    }
  }
  if ((!ack || !more) && mst.session) mst.session->stop();
  std::lock_guard g(m_);
  regs_[base + kI2cRData] = rdata;
  regs_[base + kI2cStat] = ack ? 1u : 0u;
  regs_[kPciIntStat] |= kPciI2c[k];
  ++irq_gen_;
}

void Cx23885::ts_data(int port, const uint8_t* data, size_t length) {
  if (port < 0 || port > 1) return;
  auto& p = ports_[size_t(port)];
  // The lock is held for short steps by the two ports' engines and the driver at once: a
  // contender spins a moment before it sleeps (and costs the holder a wake-up).
  std::unique_lock l(m_, std::defer_lock);
  win::spin_then_lock(l);
  if (shut_ || !p.risc.running) {
    p.dropped += length;
    return;
  }
  // Lines go from the burst straight to memory; the FIFO keeps only what waits for its line
  // (the start of a line still arriving).
  run_ts(port, l, data, length);
  if (p.risc.running && !shut_) StreamLines{p.fifo, data, length}.keep_rest(kFifoLimit);
  p.dropped += length;
}

void Cx23885::fault_locked(int port) {
  regs_[kPciIntStat] |= kPciRiscError;
  ports_[size_t(port)].risc.running = false;
}

void Cx23885::run_ts(int port, std::unique_lock<std::mutex>& l, const uint8_t*& data, size_t& length) {
  const auto& r = kTsPort[port];
  auto& p = ports_[size_t(port)];
  bool raise = false;
  StreamLines lines{p.fifo, data, length};
  TsInstructionQueue queue;
  const auto fetch = [&](uint64_t pc, uint32_t* w, uint32_t words) {
    return queue.fetch(
        pc, w, words, [&](uint64_t at, void* out, size_t n) { return dma_read_some(0, at, out, n); },
        [&](uint64_t at, void* out, size_t n) { return dma_read(0, at, out, n); });
  };
  // `here`: the driver's interrupt routine and DPC run on this thread when the line is free,
  // so the engine finds the block acknowledged at its next jump instead of waiting for a
  // hand-over to the interrupt thread and back.
  auto apply = [&](bool here) {
    ++irq_gen_;
    l.unlock();
    update_irq(here);
    if (here) take_interrupt_here(0);
    win::spin_then_lock(l);
    raise = false;
  };
  // A burst moves without the board's lock, so the other port and the driver's register
  // accesses go on meanwhile; a write to this port's DMA control waits for it (see write).
  const auto unlocked = [&](auto&& move) {
    p.copying = true;
    l.unlock();
    const bool ok = move();
    win::spin_then_lock(l);
    p.copying = false;
    if (copy_waiters_) cv_.notify_all();
    return ok;
  };
  while (p.risc.running && !shut_) {
    uint32_t w[3] = {};
    if (!fetch(p.risc.pc, w, 1)) {
      fault_locked(port);
      raise = true;
      break;
    }
    const uint32_t op = w[0] >> 28, n = w[0] & 0xFFF;
    if (op == kOpWrite) {
      const uint8_t* bytes = lines.line(n);
      if (!bytes) break;  // wait for more of the stream
      if (!fetch(p.risc.pc + 4, &w[1], 2)) {
        lines.consume(n);
        fault_locked(port);
        raise = true;
        break;
      }
      const uint64_t bus = uint64_t(w[2]) << 32 | w[1];
      // The writes that follow on the bus where this one ends, their bytes already here, go
      // as one burst; a burst refused anywhere goes line by line, each line judged.
      uint32_t burst = n;
      uint64_t after = p.risc.pc + 12;
      const size_t avail = lines.contiguous();
      for (uint32_t next[3]; burst < kBurstLimit && fetch(after, next, 1) && next[0] >> 28 == kOpWrite;) {
        const uint32_t m = next[0] & 0xFFF;
        if (avail < size_t(burst) + m || !fetch(after + 4, &next[1], 2) ||
            (uint64_t(next[2]) << 32 | next[1]) != bus + burst)
          break;
        burst += m;
        after += 12;
      }
      if (burst > n && unlocked([&] { return try_dma_write(0, bus, bytes, burst); })) {
        lines.consume(burst);
        p.written += burst;
        p.risc.pc = after;
        continue;
      }
      const bool ok = unlocked([&] { return dma_write(0, bus, bytes, n); });
      lines.consume(n);
      if (!ok) {
        fault_locked(port);
        raise = true;
        break;
      }
      p.written += n;
      p.risc.pc += 12;
    } else if (op == kOpSkip) {
      if (!lines.line(n)) break;
      lines.consume(n);
      p.dropped += n;
      p.risc.pc += 4;
    } else if (op == kOpJump) {
      if (!fetch(p.risc.pc + 4, &w[1], 2)) {
        fault_locked(port);
        raise = true;
        break;
      }
      queue.clear();
      if (w[0] & kIrq1) {
        // Hold the stream while the driver has not taken the last block's interrupt or
        // works on the ring (its interrupt masked).
        ts_spin_[size_t(port)].wait(cv_, l, wakes_, [&] {
          return shut_ || !p.risc.running || ((get(r.mask) & 1) && !(get(r.stat) & 1));
        });
        if (shut_ || !p.risc.running) break;
        regs_[r.stat] |= 1;
        raise = true;
      }
      if ((w[0] & kCntMask) == kCntReset)
        regs_[r.cnt] = 0;
      else if ((w[0] & kCntMask) == kCntInc)
        regs_[r.cnt] = (get(r.cnt) + 1) & 0xFFFF;
      p.risc.pc = uint64_t(w[2]) << 32 | w[1];
      if (raise) apply(/*here=*/true);
    } else if (op == kOpSync || op == kOpResync) {
      p.risc.pc += 4;
    } else {
      fault_locked(port);  // not an instruction: the engine stops
      raise = true;
      break;
    }
  }
  if (raise) apply(false);
}

// ---- analog video: the AV core's pictures and the video port's channels ----

namespace {
// Video formats of the AV core's 0x400 low nibble that are 525-line (NTSC-M, NTSC-J,
// NTSC-4.43, PAL-M, PAL-60); 0 detects the standard.
bool format_is525(uint32_t f) { return f == 1 || f == 2 || f == 3 || f == 5 || f == 8; }
}  // namespace

void Cx23885::set_analog(AvCoreChip* core, const AnalogSource* source, const TunedSource* tuner,
                         std::recursive_mutex* tuner_lock, std::array<int, 4> inputs) {
  {
    std::lock_guard g(m_);
    wiring_ = {core, source, tuner, tuner_lock, inputs};
  }
  if (!core) return;
  // The TV sound decoder hears the tuner's carrier, where an ADC input has it.
  const bool tunerInput = std::find(inputs.begin(), inputs.end(), -1) != inputs.end();
  core->set_sound_source([this, tunerInput]() -> std::optional<SoundMode> {
    if (!tunerInput) return std::nullopt;
    AnalogWiring w;
    {
      std::lock_guard g(m_);
      w = wiring_;
    }
    const auto p = programme_at(w, -1);
    return p ? std::optional(p->sound) : std::nullopt;
  });
}

void Cx23885::set_picture(std::optional<AnalogProgramme> p) {
  std::lock_guard g(m_);
  forced_ = std::move(p);
}

// What ADC input `input` of the wiring carries (see set_analog). The tuner is read under the
// board lock its bus transactions hold.
std::optional<AnalogProgramme> Cx23885::programme_at(const AnalogWiring& w, int input) {
  if (!w.source) return std::nullopt;
  if (input >= 0) return w.source->at_jack(input);
  if (input != -1 || !w.tuner) return std::nullopt;
  std::optional<uint64_t> hz;
  if (w.tuner_lock) {
    std::lock_guard<std::recursive_mutex> board(*w.tuner_lock);
    hz = w.tuner->vision_hz();
  } else {
    hz = w.tuner->vision_hz();
  }
  return hz ? w.source->at_frequency(*hz) : std::nullopt;
}

// The sound path of the AV core's 0x8D0: the TV sound decoder (its low 16 bits 0x3870) hears
// the tuner's carrier and gives what 0x809's low nibble asks of it; the baseband path (0x63073,
// or the register as reset) passes the programme at the decoder's input as it is, stereo where
// it has it; the other paths (FM radio, the digital inputs) have nothing in this model.
Cx23885::Sound Cx23885::sound_heard(const Picture& pic) const {
  AnalogWiring w;
  {
    std::lock_guard g(m_);
    w = wiring_;
  }
  Sound out;
  if (!w.core) return out;
  const uint32_t path = w.core->reg32(0x8D0);
  if (path == 0 || path == 0x63073) {
    out.p = pic.p;
    out.listen = pic.p && pic.p->sound != SoundMode::Mono ? AnalogSource::Listen::Stereo : AnalogSource::Listen::Mono;
    return out;
  }
  if ((path & 0xFFFF) != 0x3870) return out;
  if (std::find(w.inputs.begin(), w.inputs.end(), -1) != w.inputs.end()) out.p = programme_at(w, -1);
  out.listen = AvCoreChip::tv_listen(w.core->reg8(0x809) & 0xF);
  return out;
}

// Taken without the board's lock: the tuner is read under the board lock its bus transactions
// hold, and a transaction may wait for the board's lock meanwhile.
Cx23885::Picture Cx23885::picture() const {
  AnalogWiring w;
  Picture out;
  {
    std::lock_guard g(m_);
    w = wiring_;
    out.p = forced_;
  }
  AvCoreChip* core = w.core;
  if (!core) return {};
  const bool forced = out.p.has_value();
  if (!forced) out.p = programme_at(w, w.inputs[core->reg32(0x100) >> 24 & 3]);
  const uint32_t format = core->reg8(0x400) & 0xF;
  out.locked = out.p && (format == 0 || format_is525(format) == timing(out.p->standard).is525());
  if (w.source || forced) core->set_video_lock(out.locked);
  return out;
}

std::vector<uint8_t> Cx23885::video_field(uint64_t frame, int field, size_t* line_bytes) const {
  const Picture pic = picture();
  if (!pic.locked) return {};
  const VideoTiming& t = timing(pic.p->standard);
  const uint32_t hscale = wiring_.core->reg32(0x418) & 0xFFFFFF;
  int32_t vscale = int32_t(wiring_.core->reg32(0x41C) & 0x1FFF);
  if (vscale & 0x1000) vscale -= 0x2000;
  // The scaler's factors: width 720 x 2^20 / (2^20 + hscale), height lines x 512 / (512 -
  // vscale) (a shrink only).
  const uint32_t width = std::clamp<uint32_t>(
      uint32_t((uint64_t(720) << 20) / ((uint64_t(1) << 20) + hscale) + 1) & ~1u, 2, 720);
  const uint32_t L = uint32_t(t.active_lines / 2);
  const uint32_t lines =
      std::clamp<uint32_t>(uint32_t(std::lround(double(L) * 512 / double(std::max(512 - vscale, 512)))), 1, L);
  std::vector<uint8_t> out(size_t(lines) * width * 2);
  if (line_bytes) *line_bytes = size_t(width) * 2;
  std::vector<uint8_t> src(size_t(t.active_samples) * 2);
  for (uint32_t y = 0; y < lines; ++y) {
    const uint32_t k = y * L / lines;
    uint8_t* row = out.data() + size_t(y) * width * 2;
    if (width == 720) {
      AnalogSource::render_line(*pic.p, frame, int(2 * k) + field, row);
      continue;
    }
    AnalogSource::render_line(*pic.p, frame, int(2 * k) + field, src.data());
    for (uint32_t x = 0; x < width; x += 2) {
      const uint32_t col = (x * 720 / width) & ~1u;  // the sample pair the output pair shows
      row[2 * x] = src[2 * col];
      row[2 * x + 1] = src[2 * col + 1];
      row[2 * x + 2] = src[2 * (col + 1)];
      row[2 * x + 3] = src[2 * col + 3];
    }
  }
  return out;
}

std::vector<uint8_t> Cx23885::vbi_field(uint64_t frame, int field) const {
  const Picture pic = picture();
  if (!pic.locked) return {};
  return AnalogSource::render_vbi(*pic.p, frame, field, 27000000, 1440);
}

uint64_t Cx23885::fields_run() const {
  std::lock_guard g(m_);
  return fieldsRun_;
}

uint64_t Cx23885::sram_faults() const {
  std::lock_guard g(m_);
  return sramFaults_;
}

void Cx23885::dma_control_locked(uint32_t off, uint32_t v) {
  const uint32_t old = get(off);
  regs_[off] = v;
  for (int c = 0; c < 3; ++c) {
    const VideoChannelRegs& r = kVideoChannel[c];
    if (r.dma != off) continue;
    const bool was = (old & r.dma_bits) == r.dma_bits, now = (v & r.dma_bits) == r.dma_bits;
    if (now && !was) {
      // The channel's command block names its CDT and instruction queue as its registers do.
      const uint32_t cdt = get(r.cmds + 0x08), size = get(r.cmds + 0x0C);
      if (!cdt || cdt != get(r.cdt_ptr) || !size || size != get(r.cdt_size) || !get(r.cmds + 0x10)) {
        ++sramFaults_;
        field_[c].running = false;
        continue;
      }
      field_[c] = {get(r.cmds) | uint64_t(get(r.cmds + 4)) << 32, true, c == 2};
      ++fieldStarts_[c];
      start_field_clock_locked();
    } else if (!now) {
      field_[c].running = false;
    }
  }
}

void Cx23885::set_field_clock(bool on) {
  std::lock_guard g(m_);
  fieldClock_ = on;
  if (on && (field_[0].running || field_[1].running || field_[2].running)) start_field_clock_locked();
}

void Cx23885::set_field_clock_paced(bool paced) {
  std::lock_guard g(m_);
  fieldPaced_ = paced;
  fieldCv_.notify_all();
}

void Cx23885::start_field_clock_locked() {
  fieldCv_.notify_all();
  if (fieldClock_ && !fieldThread_.joinable() && !shut_) fieldThread_ = std::thread([this] { field_clock(); });
}

// A field synchronization (bit 9 of its value chooses the second field) waits for its field;
// the channel's part for the field ends at the next synchronization. Between them each write
// with start of line begins the field's next line (`line_bytes` each, a skip passes one by)
// and the writes take that line's bytes on; what a line does not have is not written.
bool Cx23885::run_field_locked(int c, int parity, const std::vector<uint8_t>& data, size_t line_bytes) {
  constexpr uint32_t kSol = 0x08000000;
  FieldChannel& ch = field_[c];
  const VideoChannelRegs& r = kVideoChannel[c];
  bool raise = false;
  size_t line = 0, at = 0;
  bool begun = false;
  auto fault = [&] {
    regs_[kPciIntStat] |= kPciRiscError;  // the channel stops
    ch.running = false;
    return true;
  };
  auto start_line = [&](uint32_t w) {
    if (!(w & kSol)) return;
    if (begun) ++line;
    begun = true;
    at = 0;
  };
  InstructionQueue queue;
  const auto fetch = [&](uint64_t pc, uint32_t* w, uint32_t words) {
    return queue.fetch(
        pc, w, words, [&](uint64_t a, void* out, size_t n) { return dma_read_some(0, a, out, n); },
        [&](uint64_t a, void* out, size_t n) { return dma_read(0, a, out, n); });
  };
  // A program that never reaches a synchronization is cut off after this many instructions.
  for (int n = 0; n < 65536; ++n) {
    uint32_t w[3] = {};
    if (!fetch(ch.pc, w, 1)) return fault();
    const uint32_t op = w[0] >> 28, len = w[0] & 0xFFF;
    switch (op) {
      case kOpSync:
        if (c == 2) {  // the ring's head
          if ((w[0] & kCntMask) == kCntReset) regs_[r.cnt] = 0;
          ch.pc += 4;
          break;
        }
        if (ch.inField) {
          ch.inField = false;
          return raise;
        }
        if (int(w[0] >> 9 & 1) != parity) return raise;
        ch.inField = true;
        ch.pc += 4;
        break;
      case kOpWrite:
      case kOpWrite | 0x8: {  // the frame store's variant writes alike
        if (!fetch(ch.pc + 4, &w[1], 2)) return fault();
        const uint64_t bus = uint64_t(w[2]) << 32 | w[1];
        start_line(w[0]);
        if (ch.inField && line_bytes && at < line_bytes && (line + 1) * line_bytes <= data.size()) {
          const size_t k = std::min<size_t>(len, line_bytes - at);
          if (!dma_write(0, bus, data.data() + line * line_bytes + at, k)) return fault();
        }
        at += len;
        ch.pc += 12;
        break;
      }
      case kOpSkip:
        start_line(w[0]);
        at += len;
        ch.pc += 4;
        break;
      case kOpJump:
        if (!fetch(ch.pc + 4, &w[1], 2)) return fault();
        queue.clear();
        if (w[0] & kIrq1) {
          regs_[r.stat] |= r.irq_bit;
          raise = true;
        }
        if ((w[0] & kCntMask) == kCntReset)
          regs_[r.cnt] = 0;
        else if ((w[0] & kCntMask) == kCntInc)
          regs_[r.cnt] = (get(r.cnt) + 1) & 0xFFFF;
        ch.pc = uint64_t(w[2]) << 32 | w[1];
        if (c == 2 && raise) return raise;  // one block
        break;
      case kOpResync:  // filler
        ch.pc += 4;
        break;
      default:
        return fault();
    }
  }
  return raise;
}

void Cx23885::field_clock() {
  constexpr uint32_t kBlockFrames = 480;  // 10 ms of 48 kHz PCM, one ring slot
  std::unique_lock l(m_);
  const VideoTiming* cur = nullptr;
  int64_t t0 = 0, a0 = 0;
  uint64_t i = 0, field = 0, blocks = 0;
  bool audioOn = false;
  auto field_time = [](const VideoTiming& t, uint64_t n) {
    return int64_t(n * 10000000ull * t.frame_rate_den / (2ull * t.frame_rate_num));
  };
  auto block_time = [](uint64_t n) { return int64_t(n * kBlockFrames * 10000000ull / AnalogSource::kPcmRate); };
  // A channel whose last interrupt the driver has not taken yet (pending, or masked while its
  // deferred routine swaps the programs) holds its clock: the next field or block would run
  // the program the driver is about to replace.
  auto held = [&](int c) {
    const VideoChannelRegs& r = kVideoChannel[c];
    return field_[c].running && ((get(r.stat) & r.irq_bit) || !(get(r.mask) & r.irq_bit));
  };
  while (!shut_) {
    const bool pictures = fieldClock_ && (field_[0].running || field_[1].running);
    const bool sound = fieldClock_ && field_[2].running;
    if (!pictures) cur = nullptr;  // each clock starts again with its next channel
    if (!sound) audioOn = false;
    std::optional<Picture> pic;
    Sound heard;
    if ((pictures && !held(0) && !held(1)) || (sound && !held(2))) {
      l.unlock();
      pic = picture();
      if (sound) heard = sound_heard(*pic);
      l.lock();
    }
    const int64_t now = win::clock().now();
    int64_t next = INT64_MAX;
    bool fieldDue = false, blockDue = false;
    if (pic && pictures && !held(0) && !held(1)) {
      const VideoTiming& t = timing(pic->p ? pic->p->standard : TvStandard::NtscM);
      if (cur != &t) {
        t0 = cur ? t0 + field_time(*cur, i) : now;
        i = 0;
        cur = &t;
      }
      if (now - (t0 + field_time(t, i + 1)) > 10000000) {  // a second behind: start again from now
        t0 = now;
        i = 0;
      }
      next = std::min(next, t0 + field_time(t, i + 1));
      fieldDue = !fieldPaced_ || now >= t0 + field_time(t, i + 1);
    }
    if (pic && sound && !held(2)) {
      if (!audioOn) {
        audioOn = true;
        a0 = now;
        blocks = 0;
      }
      if (now - (a0 + block_time(blocks + 1)) > 10000000) {
        a0 = now;
        blocks = 0;
      }
      next = std::min(next, a0 + block_time(blocks + 1));
      blockDue = !fieldPaced_ || now >= a0 + block_time(blocks + 1);
    }
    if (!fieldDue && !blockDue) {
      if (next == INT64_MAX)
        fieldCv_.wait(l);
      else
        win::clock().wait_until(fieldCv_, l, next);
      continue;
    }
    bool raise = false;
    if (fieldDue) {
      ++i;
      const int parity = int(field & 1);
      const uint64_t frame = field / 2;
      ++field;
      const bool run[2] = {field_[0].running, field_[1].running};
      const uint64_t starts[2] = {fieldStarts_[0], fieldStarts_[1]};
      l.unlock();
      std::vector<uint8_t> data[2];
      size_t line_bytes[2] = {0, 1440};
      if (run[0]) data[0] = video_field(frame, parity, &line_bytes[0]);
      if (run[1]) data[1] = vbi_field(frame, parity);
      l.lock();
      // A channel started again while the field was made waits for the next field: this one
      // has the shape of the old format and would be written through the new program.
      for (int c = 0; c < 2; ++c)
        if (field_[c].running && fieldStarts_[c] == starts[c])
          raise = run_field_locked(c, parity, data[c], line_bytes[c]) || raise;
      ++fieldsRun_;
    }
    if (blockDue && field_[2].running) {
      ++blocks;
      std::vector<uint8_t> pcm;
      if (heard.p) {
        std::vector<int16_t> samples(size_t(kBlockFrames) * 2);
        AnalogSource::pcm(*heard.p, heard.listen, pcmSample_, samples.data(), kBlockFrames);
        const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
        pcm.assign(bytes, bytes + samples.size() * sizeof(int16_t));
      }
      pcmSample_ += kBlockFrames;
      raise = run_field_locked(2, 0, pcm, 128) || raise;
    }
    if (raise && !shut_) {
      ++irq_gen_;
      l.unlock();
      update_irq();
      take_interrupt_here(0);
      l.lock();
    }
  }
}

// ---- AV core ----

AvCoreChip::AvCoreChip() { power_on_reset(); }

void AvCoreChip::power_on_reset() {
  std::lock_guard g(m_);
  regs_.fill(0);
  regs_[0x100] = 0x02;  // silicon revision
  next_ = 0;
  sum1_ = sum2_ = 0;
  in_order_ = true;
}

bool AvCoreChip::start(bool read) {
  std::lock_guard g(m_);
  if (!read) {
    phase_ = 0;
    written_ = 0;
  }
  return true;
}

bool AvCoreChip::write(uint8_t b) {
  std::lock_guard g(m_);
  if (phase_ == 0) {
    ptr_ = uint16_t(b << 8);
  } else if (phase_ == 1) {
    ptr_ = uint16_t(ptr_ | b);
    first_ = ptr_;
  } else {
    regs_[ptr_++] = b;
    ++written_;
  }
  ++phase_;
  return true;
}

// The TV sound status is made from the programme when it is read (the source is asked without
// the chip's lock: it reads the decoder's registers).
uint8_t AvCoreChip::read() {
  std::function<std::optional<SoundMode>()> source;
  {
    std::lock_guard g(m_);
    if (ptr_ != 0x804) return regs_[ptr_++];
    ++ptr_;
    if (forcedStatus_ || !soundSource_) return forcedStatus_.value_or(0);
    source = soundSource_;
  }
  return sound_status(source());
}

uint8_t AvCoreChip::sound_status(std::optional<SoundMode> m) {
  if (!m) return 0;
  switch (*m) {
    case SoundMode::Stereo: return 0x01;
    case SoundMode::Dual: return 0x02;
    case SoundMode::StereoSap: return 0x05;
    default: return 0x00;
  }
}

AnalogSource::Listen AvCoreChip::tv_listen(uint8_t choice) {
  switch (choice) {
    case 4: return AnalogSource::Listen::Stereo;
    case 1: return AnalogSource::Listen::LanguageB;
    case 2:
    case 7: return AnalogSource::Listen::Sap;
    default: return AnalogSource::Listen::Mono;
  }
}

void AvCoreChip::set_sound_source(std::function<std::optional<SoundMode>()> f) {
  std::lock_guard g(m_);
  soundSource_ = std::move(f);
}

void AvCoreChip::stop() {
  std::lock_guard g(m_);
  if (first_ == 0x800 && written_ == 4) port_word(reg32_locked(0x800));
  written_ = 0;
}

uint32_t AvCoreChip::reg32_locked(uint16_t r) const {
  return uint32_t(regs_[r]) | uint32_t(regs_[uint16_t(r + 1)]) << 8 | uint32_t(regs_[uint16_t(r + 2)]) << 16 |
         uint32_t(regs_[uint16_t(r + 3)]) << 24;
}

// A port word (top byte 0x0F) carries an image byte and its index: index 0 starts the image
// again, the next index adds to it, a repeat of the last is no change, any other index spoils
// it. Other words run (0x03) or halt (0x13) the DSP.
void AvCoreChip::port_word(uint32_t v) {
  if ((v >> 24) != 0x0F) {
    dsp_words_.push_back(v);
    return;
  }
  const size_t index = v & 0xFFFF;
  const uint8_t b = uint8_t(v >> 16);
  if (index == 0) {
    next_ = 0;
    sum1_ = sum2_ = 0;
    in_order_ = true;
  } else if (index + 1 == next_) {
    return;
  } else if (index != next_) {
    in_order_ = false;
    return;
  }
  if (next_ >= kMicrocodeBytes) return;
  sum1_ = (sum1_ + b) % 255;
  sum2_ = (sum2_ + sum1_) % 255;
  if (++next_ == kMicrocodeBytes && in_order_) {
    ++loads_;
    regs_[0x806] = uint8_t(sum2_);
    regs_[0x807] = uint8_t(sum1_);
  }
}

uint8_t AvCoreChip::reg8(uint16_t r) const {
  std::lock_guard g(m_);
  return regs_[r];
}

uint32_t AvCoreChip::reg32(uint16_t r) const {
  std::lock_guard g(m_);
  return reg32_locked(r);
}

void AvCoreChip::set_reg32(uint16_t r, uint32_t v) {
  std::lock_guard g(m_);
  for (int i = 0; i < 4; ++i) regs_[uint16_t(r + i)] = uint8_t(v >> (8 * i));
}

void AvCoreChip::set_video_lock(bool on) {
  std::lock_guard g(m_);
  regs_[0x40E] = uint8_t(on ? regs_[0x40E] | 0x30 : regs_[0x40E] & ~0x30);
}

void AvCoreChip::set_sound_status(uint8_t v) {
  std::lock_guard g(m_);
  forcedStatus_ = v;
}

// ---- XC5000 ----

uint32_t Xc5000Reception::channel_width(int video_mode) {
  switch (video_mode) {
    case 0x8002: return 6000000;
    case 0x8007: return 7000000;
    case 0x800B:
    case 0x801B: return 8000000;
    default: return 0;
  }
}

std::optional<uint64_t> Xc5000Reception::tuned_hz() const {
  auto word = xc_.tuned_hz();
  const uint32_t width = channel_width(xc_.reg(1));
  if (!word || !width) return word;
  return *word + width / 2 - 1250000;
}

// ---- boards ----

Cx23885Card::Cx23885Card(uint16_t device, uint16_t subsystem, uint32_t product)
    : Cx23885({&bus1, &bus2, &bus3}, device, kSubsystemVendor, subsystem) {
  char text[13];
  std::snprintf(text, sizeof text, "%05u-CX885 ", unsigned(product % 100000));
  eeprom_.load(0x04, std::vector<uint8_t>(text, text + 12));
  eeprom_.load(0xF8, {0x00, 0x00, 0x88, 0x85, 0x00, 0x00, 0x56, 0x54});
  bus1.attach8(0xA0, eeprom_);
  bus1.attach8(IrReceiver::kAddr8, ir_);
  bus3.attach8(AvCoreChip::kAddr8, av_core_);
  set_analog(&av_core_, &analog_, nullptr, &Cx23885BoardParts::trace.board_lock(), {-2, 0, 1, -2});
  set_field_clock(true);
  // D3hot cuts the AV core's supply: its registers and microcode are gone until the driver
  // loads them again.
  function(0).set_power_listener([this](uint8_t, uint8_t to) {
    if (to == 3) av_core_.power_on_reset();
  });
}

Cx23885Card::~Cx23885Card() { shut(); }

void Cx23885Card::wire_analog_tuner(const TunedSource* tuner, const RfScenario* rf) {
  analog_.set_scenario(rf);
  set_analog(&av_core_, &analog_, tuner, &Cx23885BoardParts::trace.board_lock(), {-1, 0, 1, -2});
}

// The XC5000 takes the firmware once the documented sequence's payload has arrived (its
// records of 12,292, four of 5 and eight of 3 bytes, less the two command bytes every write
// carries).
constexpr size_t kXc5000Payload = (12292 - 2) + 4 * (5 - 2) + 8 * (3 - 2);

std::unique_ptr<XceiveTuner> Cx23885Card::add_xc5000(uint8_t addr8, uint32_t reset, const RfScenario* rf,
                                                     std::unique_ptr<Xc5000Reception>& view, Gate* gate) {
  auto xc = std::make_unique<XceiveTuner>(5000, kXc5000Payload, 2);
  view = std::make_unique<Xc5000Reception>(*xc);
  bus1.attach8(addr8, *xc, gate);
  wire_reset(reset, *xc);
  if (rf) xc->link(*rf, *view);
  wire_analog_tuner(view.get(), rf);
  return xc;
}

void Cx23885Card::wire_reset(uint32_t line, I2cDevice& dev) {
  Cx23885BoardParts::gpio.wire_reset(line, dev);
  wired_ |= line;
}

// A write of the GPIO register drives the wired lines that change.
void Cx23885Card::write(const RegisterAccess& a, uint32_t value) {
  Cx23885::write(a, value);
  if (a.bar != 0 || a.offset != kGpio || !wired_) return;
  Gpio& g = Cx23885BoardParts::gpio;
  const uint32_t changed = (value ^ g.outputs()) & wired_;
  if (changed) g.setBits(changed, value);
}

Cx23885DvbtBoard::Cx23885DvbtBoard(RfScenario& rf, bool paced, uint16_t device, uint16_t subsystem, bool dual)
    : Cx23885Card(device, subsystem, kProduct) {
  for (int k = 0; k < (dual ? 2 : 1); ++k) {
    I2cBus& b = k == 0 ? bus1 : bus2;
    demod_[k] = std::make_unique<Dib7000p>(b, 0x12);
    tuner_[k] = std::make_unique<Dib0070>();
    b.attach8(0x12, *demod_[k]);
    b.attach8(0xC0, *tuner_[k], demod_[k].get());
    demod_[k]->wire_tuner(*tuner_[k]);
    demod_[k]->link(rf, *tuner_[k]);
    demod_[k]->attach_ts(ts_port(k), paced);
  }
}

Cx23885DvbtBoard::~Cx23885DvbtBoard() {
  shut();
  for (auto& d : demod_)
    if (d) d->detach_ts();
}

namespace {
// The S5H1409 of the ATSC card: its lock follows every transfer, status read or not.
class FollowingS5h1409 final : public S5h14xx {
 public:
  FollowingS5h1409() : S5h14xx(false) {}
  void stop() override {
    S5h14xx::stop();
    refresh_lock();
  }
};
}  // namespace

Cx23885AtscBoard::Cx23885AtscBoard(RfScenario& rf, bool paced) : Cx23885Card(0x8852, kSubsystem, kProduct) {
  demod_ = std::make_unique<FollowingS5h1409>();
  bus1.attach8(0x32, *demod_);
  wire_reset(0x01, *demod_);
  xc_ = add_xc5000(0xC2, 0x08, &rf, view_);
  demod_->link(rf, *view_);
  demod_->attach_ts(ts_port(0), paced);
}

Cx23885AtscBoard::~Cx23885AtscBoard() {
  shut();
  demod_->detach_ts();
}

Cx23885XcDvbtBoard::Cx23885XcDvbtBoard(RfScenario& rf, bool paced)
    : Cx23885Card(0x8852, 0x0047, Cx23885DvbtBoard::kProduct) {
  demod_ = std::make_unique<S5h1432>();
  bus1.attach8(0x8C, *demod_);
  wire_reset(0x02, *demod_);
  xc_ = add_xc5000(0xC8, 0x01, &rf, view_, demod_.get());
  demod_->link(rf, *view_);
  demod_->attach_ts(ts_port(0), paced);
}

Cx23885XcDvbtBoard::~Cx23885XcDvbtBoard() {
  shut();
  demod_->detach_ts();
}

}  // namespace hw
