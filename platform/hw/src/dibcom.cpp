/*
 * Emulates a tuner and two DVB-T demodulators at register level. In the DiB chips, bus bytes pass
 * through a small start/write/read/stop state machine that assembles 16-bit words, and many
 * registers are computed on read from the tuning state or the received carrier. The DiB7000P also
 * acts as an I2C master: words queued in one register are sent by a command in another, and its
 * GPIO registers drive the tuner's reset and sleep lines. Lock, signal quality and search results
 * follow from comparing what was programmed with the carrier on the air.
 */
#include "hw/dibcom.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace hw {

// ---- DiB0070 ---------------------------------------------------------------------------------

Dib0070::Dib0070(uint8_t revision, uint32_t clock_khz) : revision_(revision), clock_khz_(clock_khz) {}

void Dib0070::power_on_reset() {
  regs_.fill(0);
  phase_ = 0;
}

// A read start keeps ptr_, so a one-byte write followed by a repeated start reads the register
// that byte selected.
bool Dib0070::start(bool read) {
  if (read) {
    rd_low_ = false;
    rd_valid_ = false;  // the register is read when its first byte is clocked out
  } else {
    phase_ = 0;
  }
  return true;
}

// The first byte selects a register, then each high/low pair fills one and moves on. The bytes
// 0x14 0x12 0x34 0x56 0x78 put 0x1234 in register 20 and 0x5678 in 21. A lone high byte changes no
// register.
bool Dib0070::write(uint8_t b) {
  if (phase_ == 0) {
    ptr_ = b;
    phase_ = 1;
  } else if (phase_ == 1) {
    hi_ = b;
    phase_ = 2;
  } else {
    regs_[ptr_] = uint16_t(hi_ << 8 | b);
    ++counts_[ptr_];
    ++ptr_;
    phase_ = 1;
  }
  return true;
}

uint8_t Dib0070::read() {
  if (!rd_low_) {
    // The word is latched here so that both halves belong to one value and value() runs once per
    // word, which also keeps adc_reads_ a count of conversions rather than bytes.
    if (!rd_valid_) rd_ = value(ptr_);
    rd_valid_ = true;
    rd_low_ = true;
    return uint8_t(rd_ >> 8);
  }
  uint8_t b = uint8_t(rd_);
  ++ptr_;
  rd_valid_ = false;
  rd_low_ = false;
  return b;
}

void Dib0070::stop() { phase_ = 0; }

uint16_t Dib0070::value(uint8_t r) {
  switch (r) {
    case 31: return uint16_t(revision_ << 8 | (regs_[31] & 0xFF));
    case 34: return revision_ == 2 ? 0 : 0x0200;
    case 25:
      // The wide-band detector answers while its calibration set-up is written; otherwise the
      // ADC watches the VCO at the capacitor register 20 holds.
      if (regs_[15] == 0x6D81) return wbd_adc_;
      ++adc_reads_;
      return uint16_t(vco_adc(regs_[20] & 0x7F));
    default: return regs_[r];
  }
}

// Returns 0 until both the multiplier and the reference divider are set. With a 12000 kHz clock,
// divider 1, multiplier 100 and an enabled fraction of 3264, the VCO is 1200000 + 3264 * 1200 /
// 6528 = 1200600 kHz, and outside revision 2 the result is half, 600300 kHz.
double Dib0070::lo_khz() const {
  const uint16_t n = regs_[17];
  const uint16_t g = regs_[18] & 0xFF;
  if (!n || !g) return 0;
  const double fref = double(clock_khz_ / g);
  const double frac = (regs_[18] >> 8) == 0xFF ? double(regs_[19]) : 0.0;
  const double vco = double(n) * fref + frac * (fref / 10.0) / 6528.0;
  if (revision_ != 2) return vco / 2.0;
  // Revision 2 divides the VCO by the LO divider the band word names.
  double c = 2, b = 2;
  // The mask leaves out the low seven bits, which hold the capacitor, so a capacitor search does
  // not change the divider. The cases give VCO/2, VCO, VCO/2 and VCO/4 in turn; another band word
  // gives 0, which tuned_hz() reports as not tuned.
  switch (regs_[20] & 0x0F80) {
    case 0x0880: c = 2; break;
    case 0x0400: c = 1; break;
    case 0x0980: c = 6, b = 6; break;
    case 0x0100:
    case 0x0900: c = 4; break;
    default: return 0;
  }
  return vco * b / (2.0 * c);
}

// Ranges from 3 to 121, so it fits the seven-bit capacitor field. An LO of 506000 kHz gives 2 *
// (506 % 60) + 3 = 55.
int Dib0070::capacitor_centre() const {
  // Odd, so that the binary capacitor search can land on it exactly.
  const long khz = std::lround(lo_khz());
  return int(2 * ((khz / 1000) % 60) + 3);
}

// Without an installed curve the reading is 400 at the centre and rises by 9 per capacitor step.
// With the centre at 55, capacitor 60 reads 445, which tuned_hz() still accepts, while 61 reads
// 454 and counts as untuned.
int Dib0070::vco_adc(int capacitor) const {
  if (vco_curve_) return vco_curve_(capacitor);
  return std::clamp(400 + (capacitor - capacitor_centre()) * 9, 0, 1023);
}

std::optional<uint64_t> Dib0070::tuned_hz() const {
  if (asleep_ || in_reset() || !regs_[17]) return std::nullopt;
  // The VCO only runs with a capacitor near its centre.
  if (std::abs(vco_adc(regs_[20] & 0x7F) - 400) > 50) return std::nullopt;
  const double khz = lo_khz();
  if (khz <= 0) return std::nullopt;
  return uint64_t(std::llround(khz * 1000.0));
}

// ---- DiB7000P --------------------------------------------------------------------------------

Dib7000p::Dib7000p(I2cBus& bus, uint8_t addr8) : bus_(bus), addr8_(addr8) {
  power_on_reset();
  set_reception(Reception{Standard::Dvbt, 0});
}

void Dib7000p::power_on_reset() {
  regs_.fill(0);
  regs_[768] = 0x01B3;
  regs_[769] = 0x4000;
  regs_[1029] = 0xFFFF;  // every GPIO an input
  // Inverse of the decoding in on_write(): address 0x12 is stored as 0x48, and 0x48 >> 2 gives
  // 0x12 again. A reset keeps the current address.
  regs_[1285] = uint16_t(addr8_ << 2);
  gate_open_ = false;
  searching_ = false;
  search_result_ = 0;
  tx_words_.clear();
  rx_bytes_.clear();
  held_write_.clear();
}

bool Dib7000p::start(bool read) {
  if (read) {
    rd_low_ = false;
    rd_valid_ = false;  // the register is read when its first byte is clocked out
  } else {
    phase_ = 0;
  }
  return true;
}

// Register numbers have 12 bits: the low nibble of the first byte, then the whole second byte, so
// 0x04 0x01 selects 1025. After each data word the phase returns to 2, so further pairs go to the
// following registers, wrapping from 0xFFF to 0.
bool Dib7000p::write(uint8_t b) {
  switch (phase_) {
    case 0:
      ptr_ = uint16_t((b & 0x0F) << 8);
      phase_ = 1;
      break;
    case 1:
      ptr_ = uint16_t(ptr_ | b);
      phase_ = 2;
      break;
    case 2:
      hi_ = b;
      phase_ = 3;
      break;
    default:
      on_write(ptr_, uint16_t(hi_ << 8 | b));
      ptr_ = uint16_t((ptr_ + 1) & 0xFFF);
      phase_ = 2;
      break;
  }
  return true;
}

uint8_t Dib7000p::read() {
  if (!rd_low_) {
    // on_read() must run once per word, because reading 1024 consumes received bytes and reading
    // 1284 counts as a search poll.
    if (!rd_valid_) rd_ = on_read(ptr_);
    rd_valid_ = true;
    rd_low_ = true;
    return uint8_t(rd_ >> 8);
  }
  uint8_t b = uint8_t(rd_);
  ptr_ = uint16_t((ptr_ + 1) & 0xFFF);
  rd_valid_ = false;
  rd_low_ = false;
  return b;
}

// The address change waits for the stop so that the transfer carrying it finishes at the old
// address. Zero in pending_addr_ means no change is due.
void Dib7000p::stop() {
  phase_ = 0;
  if (pending_addr_ && pending_addr_ != addr8_) {
    // A new address from the assignment register: the chip answers there from now on.
    bus_.detach(uint8_t(addr8_ >> 1));
    addr8_ = pending_addr_;
    bus_.attach8(addr8_, *this);
  }
  pending_addr_ = 0;
}

std::vector<uint16_t> Dib7000p::values_of(uint16_t r) const {
  std::vector<uint16_t> v;
  for (const auto& [reg, val] : writes_)
    if (reg == r) v.push_back(val);
  return v;
}

// For 8 MHz at the default 60 MHz clock the word is 0x01381381, which converts back to 8000 kHz. A
// result within 0.5% of a channel width snaps to it; 0 means the timing has not been programmed.
uint32_t Dib7000p::bandwidth_hz() const {
  // 23/24 hold 2^27 x (bandwidth x 8/7) / internal clock; the clock comes from 18/19.
  const uint32_t word = uint32_t(regs_[23]) << 16 | regs_[24];
  if (!word) return 0;
  uint32_t clock_hz = uint32_t(regs_[18]) << 16 | regs_[19];
  if (!clock_hz) clock_hz = 60000000;
  const double bw = double(word) * double(clock_hz) * 7.0 / 8.0 / 134217728.0;
  const long khz = std::lround(bw / 1000.0);
  for (long want : {6000L, 7000L, 8000L, 5000L})
    if (std::labs(khz - want) <= want / 200) return uint32_t(want * 1000);
  return 1;  // no channel bandwidth: nothing locks
}

const Carrier* Dib7000p::found() const {
  if (regs_[774] != 0) return nullptr;  // demodulator powered down
  const Carrier* c = locked();
  return c && c->standard == Standard::Dvbt ? c : nullptr;
}

// A successful search is not enough to lock: it only reports the parameters in 463, and the driver
// must then program matching values into registers 0 and 208.
bool Dib7000p::locked_now() const {
  const Carrier* c = found();
  if (!c || searching_) return false;
  const uint16_t r0 = regs_[0];
  const int mode = (r0 >> 7) & 3, guard = (r0 >> 5) & 3, qam = (r0 >> 3) & 3;
  const int rate = (regs_[208] >> 1) & 7;
  const auto& p = c->dvbt;
  return mode == p.mode && guard == p.guard && qam == p.constellation && rate == p.hp_rate;
}

// Takes hundredths of a dB. For 2000 (20 dB) the ratio is 100, so es is 6 and ms is 128 * 100 / 64
// = 200, giving 0x0800 and 0x3206.
void Dib7000p::EncodeSnr(int snr_cdb, uint16_t* r479, uint16_t* r480) {
  // Noise mantissa 128 at exponent 0; signal 2^Es x Ms with Ms in 128..255.
  const double ratio = std::pow(10.0, double(snr_cdb) / 1000.0);
  int es = int(std::floor(std::log2(ratio)));
  int ms = int(std::lround(128.0 * ratio / std::ldexp(1.0, es)));
  // Rounding can reach 256, which does not fit the eight-bit mantissa, so it is carried into the
  // exponent.
  if (ms >= 256) {
    ms = 128;
    ++es;
  }
  es = std::clamp(es, -32, 31);
  const int mn = 128, en = 0;
  *r479 = uint16_t((mn & 0xFF) << 4 | ((en >> 2) & 0x0F));
  *r480 = uint16_t((en & 3) << 14 | (ms & 0xFF) << 6 | (es & 0x3F));
}

void Dib7000p::drive_gpio() {
  if (!tuner_chip_) return;
  const uint16_t dir = regs_[1029], val = regs_[1030];
  // A cleared direction bit makes the pin an output. A pin left as input asserts neither reset nor
  // sleep.
  auto driven = [&](int n) { return (dir & (1u << n)) == 0; };
  auto high = [&](int n) { return (val & (1u << n)) != 0; };
  tuner_chip_->set_reset(driven(8) && !high(8));
  tuner_chip_->set_sleep(driven(9) && high(9));
}

void Dib7000p::master_command(uint16_t v) {
  if (!(v & 0x20)) {
    // Tuner gate: the address in the upper bits opens it, bit 8 closes it.
    gate_open_ = !(v & 0x100) && (v >> 9) != 0;
    return;
  }
  // The high byte is the address, bits 2 to 4 the length with 0 standing for 8, bit 1 selects a
  // read and bit 6 sends a write at once. So 0xC02A reads two bytes from address 0xC0.
  const uint8_t addr8 = uint8_t(v >> 8) & 0xFE;
  size_t len = (v >> 2) & 7;
  if (!len) len = 8;
  bool ok;
  if (v & 0x02) {
    std::vector<I2cMessage> msgs;
    // The held write goes out in the same transaction as the read, so the target sees its register
    // selection and the read joined by a repeated start.
    if (!held_write_.empty()) msgs.push_back(I2cMessage{held_addr_, false, held_write_, false});
    msgs.push_back(I2cMessage{addr8, true, std::vector<uint8_t>(len), false});
    ok = bus_.forward(this, msgs);
    rx_bytes_ = msgs.back().data;
    rx_pos_ = 0;
    held_write_.clear();
  } else {
    std::vector<uint8_t> bytes;
    for (uint16_t w : tx_words_) {
      bytes.push_back(uint8_t(w >> 8));
      bytes.push_back(uint8_t(w));
    }
    // Words always bring two bytes, so an odd length drops the last low byte; a queue that is too
    // short is padded with zeros.
    bytes.resize(len);
    if (v & 0x40) {
      std::vector<I2cMessage> msgs{I2cMessage{addr8, false, bytes, false}};
      ok = bus_.forward(this, msgs);
    } else {
      held_write_ = bytes;  // sent with the read that follows (repeated start)
      held_addr_ = addr8;
      ok = true;
    }
  }
  tx_words_.clear();
  // Bit 8 is set after either outcome, bit 7 only on success. Gate commands return earlier and
  // leave this status and the queue untouched.
  regs_[1026] = ok ? 0x0180 : 0x0100;
}

// Counting and logging come first, so writes that the chip ignores still appear in values_of().
void Dib7000p::on_write(uint16_t r, uint16_t v) {
  ++counts_[r];
  writes_.emplace_back(r, v);
  if (r == 768 || r == 769) return;  // identity is read-only
  if (r == 1024) {
    if (tx_words_.size() < 16) tx_words_.push_back(v);
    return;
  }
  if (r == 1025) {
    regs_[r] = v;
    master_command(v);
    return;
  }
  if (r == 1285) {
    pending_addr_ = uint8_t(v >> 2) & 0xFE;
    regs_[r] = v;
    return;
  }
  // The value must be stored before the steps below, since drive_gpio() and bandwidth_hz() read it
  // back from regs_.
  regs_[r] = v;
  if (r == 1029 || r == 1030) drive_gpio();
  // Each of the four writes recomputes the width, so the reception can pass through 0 or 1 Hz
  // until the whole set is in place.
  if (r == 23 || r == 24 || r == 18 || r == 19) set_reception(Reception{Standard::Dvbt, bandwidth_hz()});
  if (r == 0) {
    if (v & 0x0200) {
      searching_ = true;
      search_left_ = search_polls_;
      search_result_ = 0;
      regs_[1284] = 0;
    }
  }
  if (r == 770 && v == 0) update_stream();
}

uint16_t Dib7000p::on_read(uint16_t r) {
  ++reads_[r];
  switch (r) {
    case 1024: {
      uint16_t w = 0;
      for (int i = 0; i < 2; ++i) {
        uint8_t b = rx_pos_ < rx_bytes_.size() ? rx_bytes_[rx_pos_++] : 0;
        w = uint16_t(w << 8 | b);
      }
      return w;
    }
    case 1284:
      // The search advances by polls, not time: with search_polls_ at 3, two reads return 0 and
      // the third returns the outcome.
      if (searching_ && --search_left_ <= 0) {
        searching_ = false;
        const Carrier* c = found();
        if (c) {
          const auto& p = c->dvbt;
          const int h = (p.constellation & 3) << 6 | (p.hierarchy & 1) << 5 | (p.alpha & 7) << 2 | (p.mode & 3);
          const int l = (p.hp_rate & 7) << 5 | (p.lp_rate & 7) << 2 | (p.guard & 3);
          regs_[463] = uint16_t(h << 8 | l);
          regs_[464] = 0x0020;  // native interleaver
        }
        search_result_ = c ? 2 : 1;
        regs_[1284] = uint16_t(search_result_);  // bit 0 failed, bit 1 found
      }
      return searching_ ? 0 : regs_[1284];
    case 509: {
      const bool lock = locked_now();
      follow_lock(lock ? found() : nullptr);
      return lock ? 0x00C8 : 0x0000;  // bit 6 lock, bit 3, bit 7
    }
    case 479:
    case 480: {
      if (!locked_now()) return regs_[r];  // whatever the estimators last held
      uint16_t a = 0, b = 0;
      EncodeSnr(found()->snr_cdb, &a, &b);
      return r == 479 ? a : b;
    }
    case 500:
    case 501: {
      if (!locked_now()) return regs_[r];
      const int snr = found()->snr_cdb;
      // No errors from 20 dB up, then 50 more for each hundredth of a dB below. At 0 dB the count
      // is 100000, so 500 reads 1 and 501 reads 0x86A0.
      const uint32_t errors = snr >= 2000 ? 0 : uint32_t(2000 - snr) * 50u;
      return r == 500 ? uint16_t(errors >> 16) : uint16_t(errors);
    }
    case 394: {
      const Carrier* c = found();
      const int s = c ? std::clamp(c->strength_pct, 0, 100) : 0;
      // The scale is inverted, like a gain: full strength reads 0, 75% reads 16383 and no carrier
      // reads 65535. It needs a carrier but no lock.
      return uint16_t((100 - s) * 65535 / 100);
    }
    case 427:
    case 428:
      // The timing the chip measured: the programmed one (an exact crystal) once locked.
      return locked_now() ? regs_[r == 427 ? 23 : 24] : 0;
    default: return regs_[r & 0xFFF];
  }
}

// ---- S5H1432 ---------------------------------------------------------------------------------

S5h1432::S5h1432() {
  power_on_reset();
  set_reception(Reception{Standard::Dvbt, 8000000});
}

void S5h1432::power_on_reset() { regs_.fill(0); }

uint32_t S5h1432::bandwidth_hz() const {
  switch (regs_[0x2E] & 0x0C) {
    case 0x08: return 6000000;
    case 0x04: return 7000000;
    case 0x00: return 8000000;
    default: return 1;
  }
}

uint32_t S5h1432::if_hz() const {
  // The IF is 48 MHz less the programmed 24-bit fraction of it: 0xC00000 is three quarters,
  // leaving 12 MHz. The product needs 64 bits.
  const uint64_t n = uint64_t(regs_[0xE7]) << 16 | uint64_t(regs_[0xE4]) << 8 | regs_[0xE5];
  return uint32_t(48000000 - n * 48000000 / (1u << 24));
}

// The correction is a signed 16-bit value, so an offset of 300 with 300 programmed leaves 0.
// Registers 0xB6 and 0xB7 return this remainder, letting a driver see the effect of its
// correction.
int S5h1432::residual_offset() const {
  const int16_t corr = int16_t(uint16_t(regs_[0x0E] << 8 | regs_[0x0F]));
  return offset_ - corr;
}

void S5h1432::on_write(uint8_t r, uint8_t v) {
  regs_[r] = v;
  if (r == 0x2E) set_reception(Reception{Standard::Dvbt, bandwidth_hz()});
  if (r == 0x09 && v == 0x1B) update_stream();
}

uint8_t S5h1432::on_read(uint8_t r) {
  const Carrier* c = locked();
  const bool lock = c && c->standard == Standard::Dvbt;
  switch (r) {
    case 0x9F:
      follow_lock(lock ? c : nullptr);
      return lock ? 0xD4 : 0x00;  // 0x80 | 0x10 | 0x04 locked, 0x40 offset measured
    // Quarter-dB steps, so 2000 (20 dB) reads 80; the cap at 255 keeps high values from wrapping
    // in the byte.
    case 0x93: return lock ? uint8_t(std::min(c->snr_cdb / 25, 255)) : 0;
    case 0xB6:
    case 0xB7: {
      const uint16_t e = uint16_t(int16_t(residual_offset()));
      return r == 0xB6 ? uint8_t(e >> 8) : uint8_t(e);
    }
    case 0xA7: return 0;
    default: return regs_[r];
  }
}

}  // namespace hw
