/*
 * Models the television and digital radio demodulators, a tuner and a board controller that go
 * with the shared chip classes. Status and quality registers are mostly worked out when read, from
 * the carrier the tuner is on at that moment, and for several chips that read also brings the
 * transport stream into line. The T-DMB receiver instead cuts one subchannel out of an ensemble's
 * looping ETI frames, for a caller or for its own capture thread. The board controller serves
 * information blocks from the same kind of ensemble. The receiver's registers and decoder are
 * under m_, its thread's start and stop under capture_m_.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "hw/chips.h"

#include "dmb_stamps.h"
#include "win/clock.h"

namespace hw {
namespace {

int clampi(double v, int lo, int hi) {
  // Rounds before clamping: 1023.6 with a top of 1023 gives 1023.
  long r = std::lround(v);
  return int(r < lo ? lo : r > hi ? hi : r);
}
double pow10(double e) { return std::pow(10.0, e); }

// Raw noise indices the LG demodulators report for a given SNR (hundredths of a dB):
// SNR = 1000 log10(25571 / (8x + 4)) for 8-VSB, 1000 log10(10^5.235 / (8x + 1)) for QAM.
int lg_vsb_index(const Carrier& c) {
  // A raw_quality of zero or more is passed on unchanged. Otherwise 20 dB gives (25571 / 100 - 4)
  // / 8 = 31.5, so 31; a smaller index means a better signal.
  return c.raw_quality >= 0 ? c.raw_quality : clampi((25571.0 / pow10(c.snr_cdb / 1000.0) - 4) / 8, 0, 1023);
}
int lg_qam_index(const Carrier& c) {
  // At 30 dB this is (171791 / 1000 - 1) / 8, which rounds to 21.
  return c.raw_quality >= 0 ? c.raw_quality : clampi((pow10(5.235) / pow10(c.snr_cdb / 1000.0) - 1) / 8, 0, 2047);
}

// Modulation 2 matches no standard, so a chip set to it finds no lock.
bool matches(Standard s, int modulation) {
  return (modulation == 3 && s == Standard::Vsb8) || (modulation == 0 && s == Standard::Qam64) ||
         (modulation == 1 && s == Standard::Qam256);
}

}  // namespace

// ---- LGDT3302 / LGDT3303 ----------------------------------------------------------------------

const Carrier* Lgdt330x::receiving() const {
  const Carrier* c = on_air();
  return c && matches(c->standard, regs_[0] & 0x03) ? c : nullptr;
}

// The chip streams whatever it has locked on, read or not: a write (the mode, a soft reset
// after the tuner moved) makes the stream follow the lock at once, as the status reads do.
void Lgdt330x::on_write(uint8_t r, uint8_t v) {
  regs_[r] = v;
  follow_lock(receiving());
}

uint8_t Lgdt330x::on_read(uint8_t r) {
  int mod = regs_[0] & 0x03;
  const Carrier* c = receiving();
  bool lock = c != nullptr;
  // Done before the register is looked at, so a read of any register updates the stream.
  follow_lock(c);
  bool vsb = mod == 3, qam = mod < 2;
  if (model_ == 3303) {
    switch (r) {
      case 0x05: return lock && vsb ? 0x01 : 0x00;
      case 0x58: return lock && qam ? 0x01 : 0x00;
      case 0x1C: return lock && qam ? 0x07 : 0x00;
      case 0x8A: return lock && qam ? 0x05 : 0x00;
      case 0x71: case 0x72: {
        // Both bytes come from one shifted value: index 31 becomes 00F8, read as 00 and F8.
        // Without lock both read FF.
        int v = lock ? lg_vsb_index(*c) << 3 : 0xFFFF;
        return r == 0x71 ? uint8_t(v >> 8) : uint8_t(v);
      }
      case 0x1A: case 0x1B: {
        int v = lock ? lg_qam_index(*c) << 5 : 0xFFFF;
        return r == 0x1A ? uint8_t(v >> 8) : uint8_t(v);
      }
    }
  } else {
    switch (r) {
      case 0x02: return lock ? 0x01 : 0x00;
      case 0x69: return lock && qam ? 0x05 : 0x00;
      case 0x47: case 0x48: case 0x49: {
        // 1000 log10(14384 / (8x + 8)); the chip's count is one above the table index.
        int x = !lock ? 0x7FFF
                      : c->raw_quality >= 0 ? c->raw_quality
                                            : clampi((14384.0 / pow10(c->snr_cdb / 1000.0) - 8) / 8, 0, 1023);
        // Without lock the count is 7FFF + 1, shifted to 40000, so the three registers read 04, 00
        // and 00. At 20 dB x is 17 and the value is 0090.
        int v = (x + 1) << 3;
        return r == 0x47 ? uint8_t((v >> 16) & 0x07) : r == 0x48 ? uint8_t(v >> 8) : uint8_t(v);
      }
      case 0x6A: case 0x6B: {
        // A straight line where larger is worse: 0 dB reads 65535, 13.5 dB about half of that, and
        // 27 dB or more reads 0.
        int v = lock ? clampi(65535.0 - c->snr_cdb * 65535.0 / 2700, 0, 65535) : 0xFFFF;
        return r == 0x6A ? uint8_t(v >> 8) : uint8_t(v);
      }
    }
  }
  // Registers without a computed value, or not handled for this model, give back what was last
  // written.
  return regs_[r];
}

// ---- LGDT3304 --------------------------------------------------------------------------------

Lgdt3304::Lgdt3304() { regs_[0x001] = 0x20; }

bool Lgdt3304::start(bool read) {
  if (!read) phase_ = 0;
  return true;
}

// Two address bytes, high first, then data with the address moving on: 01 1D 55 stores 55 in
// register 11D.
bool Lgdt3304::write(uint8_t b) {
  if (phase_ == 0)
    addr_ = uint16_t(b << 8);
  else if (phase_ == 1)
    addr_ = uint16_t(addr_ | b);
  else
    regs_[addr_++] = b;
  ++phase_;
  return true;
}

uint8_t Lgdt3304::reg(uint16_t r) const {
  auto it = regs_.find(r);
  return it == regs_.end() ? 0 : it->second;
}

uint8_t Lgdt3304::read() {
  // A read carries on from the address the last write left, so a count spread over several
  // registers can be read in one go.
  uint16_t r = addr_++;
  int mod = reg(0x000) & 0x03;
  const Carrier* c = on_air();
  bool lock = c && matches(c->standard, mod);
  follow_lock(lock ? c : nullptr);
  switch (r) {
    case 0x11D: return lock ? (mod == 3 ? 0x80 : 0x02) : 0x00;
    // The sense is reversed here: 0 means locked.
    case 0x003: return lock ? 0x00 : 0x08;
    case 0x417: case 0x418: case 0x419: {
      // The VSB count spans 20 bits, so without lock its three registers read 0F, FF and FF.
      int v = lock ? lg_vsb_index(*c) << 3 : 0xFFFFF;
      return r == 0x417 ? uint8_t((v >> 16) & 0x0F) : r == 0x418 ? uint8_t(v >> 8) : uint8_t(v);
    }
    case 0x11B: case 0x11C: {
      int v = lock ? lg_qam_index(*c) << 5 : 0xFFFF;
      return r == 0x11B ? uint8_t(v >> 8) : uint8_t(v);
    }
  }
  return reg(r);
}

// ---- S5H1409 / S5H1411 -----------------------------------------------------------------------

S5h14xx::S5h14xx(bool s5h1411) : s5h1411_(s5h1411) { second_.owner = this; }

bool S5h14xx::start(bool read) { return start_at(0, read); }
bool S5h14xx::write(uint8_t b) { return write_at(0, b); }
uint8_t S5h14xx::read() { return read_at(0); }

bool S5h14xx::start_at(uint16_t, bool read) {
  if (read)
    rd_ = 0;
  else
    phase_ = 0;
  return true;
}

// A word takes three bytes: register, high, low. It is stored and counted when the low byte
// arrives, and further bytes are ignored. The base is added to the register number, so base 100
// with byte 17 reaches register 117.
bool S5h14xx::write_at(uint16_t base, uint8_t b) {
  if (phase_ == 0)
    ptr_ = uint16_t(base + b);
  else if (phase_ == 1)
    hi_ = b;
  else if (phase_ == 2) {
    regs_[ptr_] = uint16_t(hi_ << 8 | b);
    ++counts_[ptr_];
  }
  ++phase_;
  return true;
}

// The base plays no part here; the pointer left by the last write is used as it stands. The first
// byte is the high one.
uint8_t S5h14xx::read_at(uint16_t) {
  uint16_t v = value(ptr_);
  return rd_++ == 0 ? uint8_t(v >> 8) : uint8_t(v);
}

uint16_t S5h14xx::reg(uint16_t r) const {
  auto it = regs_.find(r);
  return it == regs_.end() ? 0 : it->second;
}

int S5h14xx::writes_to(uint16_t r) const {
  auto it = counts_.find(r);
  return it == counts_.end() ? 0 : it->second;
}

uint16_t S5h14xx::value(uint16_t r) const {
  if (r == 0x38) return s5h1411_ ? 0x1BE4 : 0x0000;
  if (r == 0x39) return s5h1411_ ? 0x3655 : 0x0000;
  // The mode comes from the driver's own writes: zero in the mode register means VSB, and that is
  // also what an unwritten register gives.
  bool vsb = s5h1411_ ? reg(0xF6) == 0 : reg(0xF4) == 0;
  int mod = vsb ? 3 : s5h1411_ ? (reg(0x117) == 0x0111 ? 1 : 0) : (reg(0x85) & 1);
  // A 1 in this register prevents lock whatever carrier is present.
  bool down = s5h1411_ ? reg(0xF4) == 1 : reg(0xF2) == 1;
  const Carrier* c = on_air();
  bool lock = c && !down && matches(c->standard, mod);
  follow_lock(lock ? c : nullptr);
  int vsb_x = lock ? (c->raw_quality >= 0 ? c->raw_quality : 874) : 0;
  int qam_x = lock ? (c->raw_quality >= 0 ? c->raw_quality : (s5h1411_ ? 3000 : 20)) : 0xFFFF;
  // Bit 15 is the lock and, for VSB, the low ten bits are the quality: with the default 874 the
  // word is 836A.
  uint16_t lockword = uint16_t((lock ? 0x8000 : 0) | (vsb ? (vsb_x & 0x3FF) : 0));
  if (s5h1411_) {
    if (r == 0xF2) return lockword;
    if (r == 0xF1) return uint16_t(qam_x);
    if (r == 0xF0 || r == 0x5E) return 0;
  } else {
    if (r == 0xF1) return lockword;
    if (r == 0xF0) return uint16_t(qam_x & 0xFF);
  }
  return reg(r);
}

// ---- OR51132 ---------------------------------------------------------------------------------

Or51132::Or51132(int model) : model_(model) {}

void Or51132::power_on_reset() {
  image_ = pending_ = 0;
  started_ = false;
}

bool Or51132::start(bool read) {
  if (!read) {
    writing_ = true;
    cur_.clear();
    return true;
  }
  // Answer for the item last requested.
  out_.assign(16, 0);
  out_pos_ = 0;
  const Carrier* c = on_air();
  // Image 1 must be loaded and started. The carrier's own standard decides; no mode setting is
  // compared with it.
  bool lock = image_ == 1 && started_ && c && (c->standard == Standard::Vsb8 || c->standard == Standard::Qam64 ||
                                                c->standard == Standard::Qam256);
  follow_lock(lock ? c : nullptr);
  if (model_ == 7) {
    if (item_ == 0x18) {
      uint16_t w0 = image_ == 1 ? 0x1120 : image_ == 2 ? 0x1220 : 0;
      out_[0] = uint8_t(w0);
      out_[1] = uint8_t(w0 >> 8);
      out_[2] = 0x01;
    } else if (item_ == 0) {
      out_[1] = lock ? 0x01 : 0x00;
    } else if (item_ == 2 && lock) {
      // SNR = 3233 - 1000 log10(i + 1), the chip reporting i << 4
      int i = c->raw_quality >= 0 ? c->raw_quality : clampi(pow10((3233 - c->snr_cdb) / 1000.0) - 1, 0, 1024) << 4;
      out_[0] = uint8_t(i);
      out_[1] = uint8_t(i >> 8);
    }
  } else {
    if (item_ == 3) out_[0] = lock ? 1 : 0;
    if (item_ == 4 && lock)
      out_[0] = uint8_t(c->raw_quality >= 0 ? c->raw_quality : clampi(pow10((4856 - c->snr_cdb) / 2000.0) - 1, 0, 255));
  }
  return true;
}

bool Or51132::write(uint8_t b) {
  cur_.push_back(b);
  return true;
}

uint8_t Or51132::read() { return out_pos_ < out_.size() ? out_[out_pos_++] : 0; }

void Or51132::stop() {
  if (!writing_ || cur_.empty()) return;
  writing_ = false;
  const auto& w = cur_;
  size_t n = w.size();
  if (w[0] == 0x7D) {
    image_ = 0;
    started_ = false;
    // Firmware comes in two writes, told apart by length alone. This first one drops the running
    // image and notes which is expected next.
    pending_ = model_ == 7 ? (n == 1611 ? 1 : n == 2635 ? 2 : 0) : (n == 585 ? 1 : 0);
  } else if (w[0] == 0x7E) {
    int img = model_ == 7 ? (n == 11449 ? 1 : n == 9621 ? 2 : 0) : (n == 8073 ? 1 : 0);
    // The second part must belong to the same image. On model 7, 1611 then 11449 bytes load image
    // 1, while 1611 then 9621 leave none loaded.
    image_ = img && img == pending_ ? img : 0;
    if (image_) ++downloads_;
    pending_ = 0;
  } else if (n == 2 && w[0] == 0x7F && w[1] == 0x01) {
    // A start command without a loaded image leaves the chip stopped.
    started_ = image_ != 0;
  } else if (model_ == 7 && n == 3 && w[0] == 0x10) {
    version_ = w[1] == 0x10;
  } else if (model_ == 7 && n == 2 && w[0] == 0x04) {
    item_ = w[1];
  } else if (model_ != 7 && n == 3 && w[0] == 0x04 && w[1] == 0x00) {
    item_ = w[2];
  }
}

// ---- ITD3010 / PNP3030 / board controller ------------------------------------------------------

Itd3010::Itd3010() {
  regs_[0x68] = 0x55;
  regs_[0x70] = 0x80;
}

std::optional<uint64_t> Itd3010::tuned_hz() const {
  std::lock_guard g(m_);
  // N has ten bits and F twenty. The upper six bits of register 85 choose the output divider, and
  // an unlisted pattern counts as not tuned.
  uint32_t n = regs_[0x84] | uint32_t(regs_[0x85] & 0x03) << 8;
  uint32_t f = regs_[0x86] | uint32_t(regs_[0x87]) << 8 | uint32_t(regs_[0x88] & 0x0F) << 16;
  int mult = 0;
  switch (regs_[0x85] & 0xFC) {
    case 0x80: mult = 8; break;
    case 0x88: mult = 4; break;
    case 0x90: mult = 2; break;
    case 0xB0: mult = 1; break;
  }
  if (!n || !mult) return std::nullopt;
  // f_LO = (N + F / 2^20) * 16.384 MHz / mult
  uint64_t vco = ((uint64_t(n) << 20) + f) * 16384000ull >> 20;
  uint64_t lo = vco / uint64_t(mult);
  // The IF of 850 kHz is taken off the oscillator: N = 100, F = 0 and divider 8 give 1638.4 / 8 =
  // 204.8 MHz, so 203.95 MHz is tuned.
  return lo > 850000 ? std::optional<uint64_t>(lo - 850000) : std::nullopt;
}

bool Pnp3030::start(bool read) {
  if (!read) have_ptr_ = false;
  return true;
}

bool Pnp3030::write(uint8_t b) {
  if (!have_ptr_) {
    ptr_ = b;
    have_ptr_ = true;
    return true;
  }
  {
    std::lock_guard g(m_);
    // Register 04 is kept in bank 0 whatever bank is current, so it can be written and read back
    // from any of them.
    if (ptr_ == 0x04)
      regs_[0][4] = b;
    else
      regs_[bank()][ptr_] = b;
  }
  if (ptr_ == 0x02 && b == 0xE1) repeater_ = true;
  ++ptr_;
  return true;
}

uint8_t Pnp3030::read() { return value(ptr_++); }

uint8_t Pnp3030::value(uint8_t r) {
  std::lock_guard g(m_);
  if (r == 0x04) return regs_[0][4];
  const Carrier* c = on_air();
  bool lock = c && c->standard == Standard::Tdmb;
  int b = bank();
  if (b == 2 && r == 0xD5) return 0x00;
  if (b == 2 && r == 0xD6) return lock ? 0x10 : 0x00;
  if (b == 0 && (r == 0x7E || r == 0x7F)) {
    // An error count where smaller is better, with 175 for no lock. Register 7E gives the low byte
    // and 7F the five bits above it.
    int x = lock ? (c->raw_quality >= 0 ? c->raw_quality : 40) : 175;
    return r == 0x7E ? uint8_t(x) : uint8_t((x >> 8) & 0x1F);
  }
  return regs_[b][r];
}

namespace {
// Bit 7 says that a subchannel is chosen and the low six bits say which: 85 gives 5, while 05
// gives -1.
int chosen_subchannel(uint8_t v) { return v & 0x80 ? v & 0x3F : -1; }
}  // namespace

int Pnp3030::subchannel() const {
  std::lock_guard g(m_);
  return chosen_subchannel(regs_[2][0x67]);
}

size_t Pnp3030::read_subchannel(size_t frames, EtiBytes& out) {
  std::lock_guard g(m_);
  return read_subchannel_locked(frames, out);
}

// The caller must hold m_. Both the public read and the capture thread come through here, so they
// share one frame counter and one decoder.
size_t Pnp3030::read_subchannel_locked(size_t frames, EtiBytes& out) {
  const Carrier* c = locked();
  const int sub = chosen_subchannel(regs_[2][0x67]);
  const bool dmb = regs_[2][0x57] == 0x10;
  // Zero means nothing can be received; the frame counter stays where it is.
  if (!c || c->standard != Standard::Tdmb || !c->ensemble || c->ensemble->frames.empty() || sub < 0) return 0;
  // Subchannel 5 is path 105 hex with the outer decoder and 5 without. Any change clears the
  // decoder, whose delay lines still hold bytes of the old path.
  int path = sub | (dmb ? 0x100 : 0);
  if (path != path_) {
    outer_.Reset();
    path_ = path;
    loop_of_.reset();
  }
  if (dmb && loop_of_ != c->ensemble) learn_loop(c->ensemble, sub);
  if (!dmb) loop_.reset();
  const auto& all = c->ensemble->frames;
  for (size_t i = 0; i < frames; ++i) {
    // The counter runs on past the end of the loop: with 100 frames, 250 is frame 50 of pass 2. A
    // frame that cannot be read, or lacks the subchannel, still counts.
    const size_t n = frame_++;
    const EtiBytes& f = all[n % all.size()];
    EtiFrame eti;
    if (ReadEtiFrame(f.data(), f.size(), eti) != EtiError::None) continue;
    const EtiSubchannel* s = eti.find(uint8_t(sub));
    if (!s) continue;
    if (dmb) {
      // What the decoder hands on while a pass's frames go in is that pass's: the packets
      // of the pass before still in its delay lines are mixed with this pass's bytes and
      // fail the code.
      const size_t before = out.size();
      outer_.Feed(s->data, s->size, out);
      if (loop_) loop_->Apply(out.data() + before, out.size() - before, n / all.size());
    } else {
      out.insert(out.end(), s->data, s->data + s->size);
    }
  }
  // The number of frames asked for, even if none had data. An empty output with a non-zero result
  // therefore means on air without data.
  return frames;
}

void Pnp3030::learn_loop(const std::shared_ptr<const Ensemble>& e, int sub) {
  // The stream as a receiver gets it every pass: a decoder run in over the end of the loop
  // (long enough for 24 blocks to lock and fill its delay lines), then one whole pass.
  const auto& all = e->frames;
  const size_t n = all.size();
  size_t bytes = 0;
  EtiFrame eti;
  for (const EtiBytes& f : all)
    if (ReadEtiFrame(f.data(), f.size(), eti) == EtiError::None)
      if (const EtiSubchannel* s = eti.find(uint8_t(sub)); s && s->size) {
        bytes = s->size;
        break;
      }
  loop_of_ = e;
  loop_.reset();
  // No readable frame carries the subchannel, so there is nothing to learn. loop_of_ is already
  // set, which avoids searching again on each read.
  if (!bytes) return;
  // The run-in is 24 x 204 = 4896 bytes, rounded up to whole frames plus one: at 384 bytes a frame
  // that is 13 + 1 = 14. A shorter loop is run in once.
  const size_t warm = std::min(n, (24 * 204 + bytes - 1) / bytes + 1);
  OuterDecoder dec;
  DmbLoopStamps::Learner learner(n);
  EtiBytes pass;
  for (size_t k = n - warm; k < 2 * n; ++k) {
    const EtiBytes& f = all[k % n];
    if (ReadEtiFrame(f.data(), f.size(), eti) != EtiError::None) continue;
    const EtiSubchannel* s = eti.find(uint8_t(sub));
    if (!s) continue;
    pass.clear();
    dec.Feed(s->data, s->size, pass);
    // Output from the run-in is dropped; the learner gets just the full pass.
    if (k >= n) learner.Add(pass.data(), pass.size());
  }
  loop_ = learner.Finish();
}

// The thread uses this object, so it has to end before the members go.
Pnp3030::~Pnp3030() { detach_capture(); }

void Pnp3030::attach_capture(CaptureSink sink, bool paced) {
  // Ends any earlier thread first, so that clearing the stop flag below cannot revive it.
  detach_capture();
  std::lock_guard g(capture_m_);
  capture_stop_ = false;
  capture_ = std::thread([this, sink = std::move(sink), paced] { run_capture(sink, paced); });
}

void Pnp3030::detach_capture() {
  std::thread t;
  {
    std::lock_guard g(capture_m_);
    capture_stop_ = true;
    // The thread is moved out under the lock but joined outside it, because it needs capture_m_ to
    // see the stop flag. The sink must not call this: it runs on that thread, which cannot join
    // itself.
    t = std::move(capture_);
  }
  capture_cv_.notify_all();
  if (t.joinable()) t.join();
}

void Pnp3030::run_capture(CaptureSink sink, bool paced) {
  constexpr int64_t kFrame = 24 * 10000;  // one ETI frame: 24 ms in 100-ns units
  win::Clock& clock = win::clock();
  int64_t due = clock.now();
  EtiBytes out;
  for (;;) {
    {
      std::unique_lock l(capture_m_);
      if (paced)
        while (!capture_stop_ && clock.now() < due) clock.wait_until(capture_cv_, l, due);
      if (capture_stop_) return;
    }
    out.clear();
    size_t frames = 0;
    {
      // m_ is released before the sink is called, so a slow sink does not hold up register access.
      std::lock_guard g(m_);
      frames = read_subchannel_locked(1, out);
    }
    if (!frames) {
      // Off air or no path: the chip sends nothing; look again a little later.
      std::unique_lock l(capture_m_);
      const int64_t again = clock.now() + 10 * 10000;
      while (!capture_stop_ && clock.now() < again) clock.wait_until(capture_cv_, l, again);
      if (capture_stop_) return;
      // Pacing starts afresh after a gap; otherwise the frames missed while off air would follow
      // in a burst.
      due = clock.now();
      continue;
    }
    // Counted from the previous due time and not from now, so small delays do not add up.
    due += kFrame;
    if (out.empty()) continue;
    sink(out.data(), out.size());
    captured_ += out.size();
  }
}

void BoardController::take_fic() {
  const Carrier* c = demod_->locked();
  if (!c || !c->ensemble || c->ensemble->frames.empty()) {
    ready_ = false;
    return;
  }
  // One transmission frame of mode I: four ETI frames of three blocks each.
  fic_.assign(12 * 30, 0);
  mask_ = 0;
  const auto& all = c->ensemble->frames;
  for (size_t k = 0; k < 4; ++k) {
    const EtiBytes& f = all[frame_++ % all.size()];
    EtiFrame eti;
    bool ok = ReadEtiFrame(f.data(), f.size(), eti) == EtiError::None && eti.ficSize == 3 * kFibBytes;
    for (size_t b = 0; b < 3; ++b) {
      size_t j = 3 * k + b;
      const uint8_t* fib = ok ? eti.fic + b * kFibBytes : nullptr;
      // The CRC is stored high byte first behind the 30 data bytes. A bad or missing block leaves
      // zeros and sets its mask bit: frame 2, block 1 is bit 7.
      if (!fib || DabCrc16(fib, 30) != uint16_t(fib[30] << 8 | fib[31])) {
        mask_ = uint16_t(mask_ | 1u << j);
        continue;
      }
      std::memcpy(fic_.data() + j * 30, fib, 30);
    }
  }
  // Ready even if every block failed; the mask tells which ones to use.
  ready_ = true;
}

bool BoardController::start(bool read) {
  if (read)
    pos_ = 0;
  else {
    writing_ = true;
    cur_.clear();
  }
  return true;
}

// The first byte is the command and acts at once, without waiting for the stop: FA clears the
// ready flag and F9 collects the next four frames. With no demodulator attached, F9 leaves the
// contents as they were.
bool BoardController::write(uint8_t b) {
  if (cur_.empty()) ptr_ = b;
  cur_.push_back(b);
  if (cur_.size() == 1 && b == 0xFA) ready_ = false;
  if (cur_.size() == 1 && b == 0xF9 && demod_) take_fic();
  return true;
}

uint8_t BoardController::read() {
  // The first read after a write records the command; clearing writing_ keeps the bytes that
  // follow from recording it again.
  if (writing_ && !cur_.empty()) {
    commands_.push_back(cur_);
    writing_ = false;
  }
  size_t i = pos_++;
  if (ptr_ == 0xFB) {
    // The status is the ready flag, then the mask, high byte first.
    uint8_t s[3] = {uint8_t(ready_ ? 1 : 0), uint8_t(mask_ >> 8), uint8_t(mask_)};
    return i < 3 ? s[i] : 0;
  }
  if (ptr_ == 0xFC) return i < fic_.size() ? fic_[i] : 0;
  return 0;
}

void BoardController::set_fic(const std::vector<uint8_t>& data, uint16_t mask, bool ready) {
  fic_ = data;
  mask_ = mask;
  ready_ = ready;
}

// ---- STV0299 ---------------------------------------------------------------------------------

Stv0299::Stv0299() { power_on_reset(); }

void Stv0299::power_on_reset() {
  regs_.fill(0);
  regs_[0x00] = 0xA1;
  in_message_ = false;
  message_.clear();
  port_ = 0;
}

void Stv0299::on_write(uint8_t r, uint8_t v) {
  if (r == 0x00) return;
  if (r == 0x08) {
    // Writing mode 6 opens a new message even if one was already open, so the bytes collected so
    // far are dropped.
    in_message_ = (v & 0x07) == 0x06;
    if (in_message_) {
      diseqc_.push_back("DISEQC");
      message_.clear();
    }
  }
  if (r == 0x09) {
    // The mode written earlier to register 08 decides what a byte in this register means.
    int mode = regs_[0x08] & 0x07;
    char b[4];
    std::snprintf(b, sizeof b, " %02X", v);
    if (mode == 6 && in_message_) {
      diseqc_.back() += b;
      // A committed switch command (E0/E1 1x 38 Fx) selects port ((x >> 2) & 3) + 1.
      message_.push_back(v);
      // For E0 10 38 F4 the fourth byte gives (F4 >> 2) & 3 = 1, so port 2.
      if (message_.size() == 4 && (message_[0] & 0xFE) == 0xE0 && (message_[1] & 0xF0) == 0x10 && message_[2] == 0x38)
        port_ = ((v >> 2) & 3) + 1;
    } else if (mode == 2) {
      // In this mode a single byte is a tone burst: zero selects port 1, anything else port 2.
      diseqc_.push_back(v ? "BURST B" : "BURST A");
      port_ = v ? 2 : 1;
    }
  }
  regs_[r] = v;
}

uint8_t Stv0299::on_read(uint8_t r) {
  // The band follows the 22 kHz tone, the port the last switch command; the LNB supply's
  // polarisation is left unchecked.
  set_reception(Reception{Standard::Dvbs, 0, 0, tone_on() ? 1 : 0, port_});
  // A carrier up to 1 MHz away is accepted unless it has its own capture range.
  const Carrier* c = on_air(1000000);
  bool lock = c && c->standard == Standard::Dvbs;
  follow_lock(lock ? c : nullptr);
  switch (r) {
    case 0x0A: return stuck_ ? 0x01 : 0x02;
    case 0x18: return lock ? 0x40 : 0xFF;
    case 0x19: return 0x00;
    case 0x1B: return lock ? 0x98 : 0x00;
    case 0x24: case 0x25: {
      // The count is split over two registers, high byte first: 5E and FF without lock, 20 and 00
      // for a carrier with no raw_quality.
      int v = lock ? (c->raw_quality >= 0 ? c->raw_quality : 0x2000) : 0x5EFF;
      return r == 0x24 ? uint8_t(v >> 8) : uint8_t(v);
    }
  }
  return regs_[r];
}

}  // namespace hw
