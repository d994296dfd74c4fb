/*
 * Emulates a digital TV receiver chip reached over I2C as a register file with side effects, plus
 * a small I2C EEPROM. A write transaction walks phase_ from a command byte through the address to
 * data, while reads follow their own pointer. Register writes pick the reception program;
 * evaluate_locked() then only records the resulting carrier in wanted_, and apply_lock() hands it
 * to follow_lock() later, outside m_. Helpers ending in _locked rely on the caller holding m_.
 */
#include "hw/kq4417.h"

#include <algorithm>

namespace hw {

using namespace kq4417;

namespace {

bool signal_register(uint16_t r) {
  return r == kVsbStatus || r == kQamStatus || r == kVsbError || r == kQamError || r == kLevelA || r == kLevelB ||
         r == kDecoderStatus;
}

// Error measures: lower is better; 35 dB and above reads as no errors.
uint8_t vsb_error(const Carrier& c) { return uint8_t(std::clamp((3500 - c.snr_cdb) / 50, 0, 59)); }
// An offset of 24 stands for no errors: 30 dB (3000) gives 24 + 500 / 50 = 34, and a weaker signal
// tops out at 159, short of the 0xFF that means no carrier.
uint8_t qam_error(const Carrier& c) { return uint8_t(std::clamp(24 + (3500 - c.snr_cdb) / 50, 24, 159)); }

}  // namespace

bool Kq4417::start(bool read) {
  std::lock_guard g(m_);
  if (!read) {
    phase_ = Phase::Command;
    pointerWrite_ = false;
  }
  return true;
}

bool Kq4417::write(uint8_t b) {
  std::lock_guard g(m_);
  switch (phase_) {
    case Phase::Command:
      if (b == 0x20) {
        // Soft reset: the reception program is gone until one is loaded again.
        ++resets_;
        program_ = Standard::Analog;
        fifo_.clear();
        evaluate_locked();
        phase_ = Phase::Ignore;
        return true;
      }
      // Top bits 10 address a write, 01 set the read pointer; a refused byte leaves the phase at
      // Command. Example: 0x84 then 0x12 gives register 0x412 for writing.
      if ((b & 0xC0) != 0x80 && (b & 0xC0) != 0x40) return false;
      pointerWrite_ = (b & 0xC0) == 0x40;
      high_ = b & 0x0F;
      phase_ = Phase::Low;
      return true;
    case Phase::Low: {
      const uint16_t r = uint16_t(high_ << 8 | b);
      if (pointerWrite_) {
        rptr_ = r;
        phase_ = Phase::Ignore;
      } else {
        ptr_ = r;
        phase_ = Phase::Data;
      }
      return true;
    }
    case Phase::Data:
      write_locked(ptr_, b);
      // The 12-bit pointer wraps from 0xFFF to 0. It stays on the FIFO register so one burst can
      // fill the FIFO.
      if (ptr_ != kSecFifo) ptr_ = uint16_t((ptr_ + 1) & 0xFFF);
      return true;
    case Phase::Ignore: return true;
  }
  return true;
}

uint8_t Kq4417::read() {
  std::lock_guard g(m_);
  const uint8_t v = read_locked(rptr_);
  if (rptr_ != kIrData) rptr_ = uint16_t((rptr_ + 1) & 0xFFF);
  return v;
}

void Kq4417::stop() {}

void Kq4417::power_on_reset() {
  std::lock_guard g(m_);
  regs_.clear();
  fifo_.clear();
  ir_.clear();
  irPos_ = 0;
  program_ = Standard::Analog;
  evaluate_locked();
}

bool Kq4417::gate_open() const {
  std::lock_guard g(m_);
  auto it = regs_.find(kGate);
  return it != regs_.end() && it->second == 1;
}

// Analog counts as no carrier to follow, so wanted_ becomes null. follow_lock() is left to
// apply_lock(), since m_ is held here.
void Kq4417::evaluate_locked() {
  Reception rx;
  rx.standard = program_;
  set_reception(rx);
  wanted_ = program_ == Standard::Analog ? nullptr : locked();
}

uint8_t Kq4417::read_locked(uint16_t r) {
  if (signal_register(r)) {
    evaluate_locked();
    const Carrier* c = wanted_;
    switch (r) {
      case kDecoderStatus: {
        // Analog decoder: a picture carrier at the tuner gives horizontal and vertical lock.
        set_reception(Reception{Standard::Analog});
        const Carrier* a = locked();
        // Puts the loaded program back after the analog probe; wanted_ was set before it and is
        // not touched.
        set_reception(Reception{program_});
        return a && a->standard == Standard::Analog ? 0xB7 : 0x00;
      }
      case kVsbStatus: return program_ == Standard::Vsb8 && c ? 3 : 0;
      case kQamStatus: return (program_ == Standard::Qam64 || program_ == Standard::Qam256) && c ? 0xA5 : 0x05;
      case kVsbError: return c ? vsb_error(*c) : 0x7F;
      case kQamError: return c ? qam_error(*c) : 0xFF;
      default: return c ? uint8_t(std::min(255, 150 + c->strength_pct)) : 0;
    }
  }
  if (r == kSecStatus) {
    auto it = regs_.find(r);
    return uint8_t(it == regs_.end() ? 0 : it->second & kSecNack);
  }
  if (r == kIrStatus) {
    auto it = regs_.find(r);
    const uint8_t other = uint8_t(it == regs_.end() ? 0 : it->second & ~kIrWaiting);
    // The waiting bit is worked out from the queue on each read and masked out of the stored
    // value, so a register write cannot fake it.
    return uint8_t(other | ((regs_[kIrControl] & kIrOn) && !ir_.empty() ? kIrWaiting : 0));
  }
  if (r == kIrData) {
    // Past the last frame the FIFO reads as idle line (all ones).
    if (ir_.empty()) return 0xFF;
    const uint8_t v = ir_.front()[irPos_];
    if (++irPos_ == kIrFrameBytes) {
      ir_.pop_front();
      irPos_ = 0;
    }
    return v;
  }
  auto it = regs_.find(r);
  return it == regs_.end() ? 0 : it->second;
}

void Kq4417::write_locked(uint16_t r, uint8_t v) {
  ++writes_[r];
  switch (r) {
    case kSecFifo:
      if (fifo_.size() < 256) fifo_.push_back(v);
      return;
    case kSecCommand:
      regs_[r] = v;
      second_master_locked(v);
      return;
    case kSecStatus: return;
    case kVsbEqualiser:
      regs_[r] = v;
      program_ = Standard::Vsb8;
      evaluate_locked();
      return;
    case kQamMode:
      regs_[r] = v;
      program_ = v & 1 ? Standard::Qam256 : Standard::Qam64;
      evaluate_locked();
      return;
    case kIrControl:
      // Switching IR off in mid-frame drops the partly read frame, so the next read starts on a
      // frame boundary. Frames not yet begun stay queued.
      if ((regs_[r] & kIrOn) && !(v & kIrOn) && irPos_) {
        ir_.pop_front();
        irPos_ = 0;
      }
      regs_[r] = v;
      return;
    default: regs_[r] = v;
  }
}

// 0x80 | n: the FIFO holds 0x80, 0x00, the device address and n data bytes: written to that
// device. 0x42: two bytes read from the address in 0x093, the first into 0x0A2, the second
// into 0x0A1.
void Kq4417::second_master_locked(uint8_t cmd) {
  commands_.push_back(cmd);
  bool ack = true;
  if (cmd & 0x80) {
    const size_t n = cmd & 0x7F;
    // The size is checked against 3 first because the unsigned subtraction would wrap. Command
    // 0x82 needs at least five bytes: three of header and two of data.
    if (fifo_.size() < 3 || fifo_.size() - 3 < n) {
      ack = false;
    } else {
      std::vector<I2cMessage> m{I2cMessage{uint8_t(fifo_[2] & 0xFE), false,
                                           std::vector<uint8_t>(fifo_.begin() + 3, fifo_.begin() + 3 + long(n))}};
      ack = bus_.forward(this, m);
    }
    // Emptied on failure as well, so a retry has to load the whole message again.
    fifo_.clear();
  } else if (cmd == 0x42) {
    std::vector<I2cMessage> m{I2cMessage{uint8_t(regs_[kSecAddress] & 0xFE), true, std::vector<uint8_t>(2)}};
    ack = bus_.forward(this, m);
    regs_[kSecReadFirst] = m[0].data[0];
    regs_[kSecReadSecond] = m[0].data[1];
  }
  regs_[kSecStatus] = ack ? 0 : kSecNack;
}

bool Kq4417::lock_changed() const {
  std::lock_guard g(m_);
  return wanted_ != applied_;
}

// Takes the new carrier under m_ but calls follow_lock() after releasing it. With nothing changed
// it returns at once, so a repeated call has no effect.
void Kq4417::apply_lock() {
  const Carrier* c;
  {
    std::lock_guard g(m_);
    if (wanted_ == applied_) return;
    applied_ = c = wanted_;
  }
  follow_lock(c);
}

Standard Kq4417::program() const {
  std::lock_guard g(m_);
  return program_;
}

// Gives the stored value without read_locked()'s effects: no evaluation, no computed status, no IR
// byte consumed.
uint8_t Kq4417::reg(uint16_t r) const {
  std::lock_guard g(m_);
  auto it = regs_.find(r);
  return it == regs_.end() ? 0 : it->second;
}

void Kq4417::set_reg(uint16_t r, uint8_t v) {
  std::lock_guard g(m_);
  regs_[r] = v;
}

uint64_t Kq4417::writes_of(uint16_t r) const {
  std::lock_guard g(m_);
  auto it = writes_.find(r);
  return it == writes_.end() ? 0 : it->second;
}

uint64_t Kq4417::soft_resets() const {
  std::lock_guard g(m_);
  return resets_;
}

std::vector<uint8_t> Kq4417::second_master_commands() const {
  std::lock_guard g(m_);
  return commands_;
}

// Refuses the frame, leaving the queue as it is, when IR is off or kIrQueue frames already wait.
bool Kq4417::ir_frame(const std::array<uint8_t, kq4417::kIrFrameBytes>& samples) {
  std::lock_guard g(m_);
  auto it = regs_.find(kIrControl);
  if (it == regs_.end() || !(it->second & kIrOn) || ir_.size() >= kq4417::kIrQueue) return false;
  ir_.push_back(samples);
  return true;
}

size_t Kq4417::ir_frames_waiting() const {
  std::lock_guard g(m_);
  return ir_.size();
}

bool Kq4417::ir_on() const {
  std::lock_guard g(m_);
  auto it = regs_.find(kIrControl);
  return it != regs_.end() && (it->second & kIrOn);
}

Kq4417::Led Kq4417::led() const {
  std::lock_guard g(m_);
  auto value = [&](uint16_t r) {
    auto it = regs_.find(r);
    return it == regs_.end() ? uint8_t(0) : it->second;
  };
  const uint8_t power = value(kIrControl);
  // Bits 1 and 2 must be set and bits 5 and 6 clear: 0x07 passes, 0x27 does not.
  return {(power & 0x66) == 0x06, value(kq4417::kLedPattern)};
}

// ---- 24Cxx -----------------------------------------------------------------------------------

bool Eeprom16::start(bool read) {
  // Only a write start expects a new address, so writing an address and then starting a read reads
  // from there.
  if (!read) addrBytes_ = 0;
  return true;
}

bool Eeprom16::write(uint8_t b) {
  if (addrBytes_ < 2) {
    ptr_ = addrBytes_ == 0 ? uint16_t(b << 8) : uint16_t(ptr_ | b);
    ++addrBytes_;
    return true;
  }
  data_[ptr_ % data_.size()] = b;
  ptr_ = uint16_t((ptr_ + 1) % data_.size());
  return true;
}

uint8_t Eeprom16::read() {
  const uint8_t v = data_[ptr_ % data_.size()];
  ptr_ = uint16_t((ptr_ + 1) % data_.size());
  return v;
}

void Eeprom16::load(uint16_t offset, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) data_[(offset + i) % data_.size()] = bytes[i];
}

}  // namespace hw
