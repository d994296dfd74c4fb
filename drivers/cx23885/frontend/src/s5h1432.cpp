/*
 * Controls a DVB-T demodulator through 8-bit registers. InitHardware writes the start table and
 * resets the chip, Run applies channel width and serial output, and each tune ends with a soft
 * reset. The carrier offset is corrected from within IsLocked, on the third locked poll in a row,
 * so it depends on the caller polling after a tune. lock_count_ and offset_corrected_ carry that
 * state between calls.
 */
#include <algorithm>

#include "frontend/combinations.h"

namespace frontend {

namespace {
const chiplib::RegPair8 kInitTable[] = {{0x04, 0xA8}, {0x05, 0x01}, {0x07, 0x70}, {0x19, 0x80}, {0x1C, 0x30},
                                        {0x1D, 0x20}, {0x1E, 0x31}, {0x2E, 0x40}, {0x42, 0x04}, {0x50, 0x5A},
                                        {0x5A, 0xD3}, {0x68, 0x50}, {0xB8, 0x3C}, {0xC9, 0xCC}, {0xE1, 0x94},
                                        {0xF4, 0xA1}};
}  // namespace

CS5h1432Demod::CS5h1432Demod(uint8_t addr) : CDvbtTunerBase(addr) {
  demod_address_ = 0;
  demod_kind_ = 16;
  gpio_[chiplib::kLineDemodReset] = 1;
}

int CS5h1432Demod::Initialize() {
  // A second call returns 0 without touching the chip as long as tune_state_ is non-zero.
  if (tune_state_ != 0) return 0;
  digital_ = 0;
  serial_output_ = 0;
  frequency_ = 0;
  modulation_ = chiplib::kVsb8;
  tune_state_ = 1;
  return InitHardware();
}

void CS5h1432Demod::SoftReset() {
  WriteRegister(0x09, 0x1A);
  Delay(30);
  WriteRegister(0x09, 0x1B);
}

int CS5h1432Demod::InitHardware() {
  ResetDevices(3);
  ReadReg8(0x00);
  for (const auto& p : kInitTable) WriteRegister(p.reg, p.value);
  SoftReset();
  lock_count_ = 0;
  hw_ready_ = 1;
  return 1;
}

// Serial output is bit 7 of register 0x42; the other bits are read back and kept.
int CS5h1432Demod::EnableSerial(uint32_t on) {
  serial_output_ = on;
  const uint8_t v = ReadReg8(0x42);
  WriteRegister(0x42, uint8_t((v & 0x7F) | (on ? 0x80 : 0)));
  return 1;
}

void CS5h1432Demod::SetBandwidth(uint32_t mhz) {
  bandwidth_ = mhz;
  // Both width bits are cleared first, so 8 MHz and any width other than 6 or 7 leave them at
  // zero.
  uint8_t v = uint8_t(ReadReg8(0x2E) & ~0x0C);
  if (mhz == 6) v |= 0x08;
  else if (mhz == 7) v |= 0x04;
  WriteRegister(0x2E, v);
}

uint32_t CS5h1432Demod::SetTvMode(uint32_t mode) {
  if (mode == 1) digital_key_ = chiplib::kKeyDvbt;
  uint32_t r = CVelmoTunerDemod::SetTvMode(mode);
  if (mode == 1) Run(modulation_);
  return r;
}

void CS5h1432Demod::SetTunerI2cGate(uint32_t on) {
  const uint8_t v = ReadReg8(0x07);
  WriteRegister(0x07, uint8_t((v & 0xFE) | (on ? 1 : 0)));
}

int CS5h1432Demod::Run(uint32_t modulation) {
  modulation_ = uint16_t(modulation);
  SetBandwidth(bandwidth_);
  EnableSerial(serial_wanted_);
  return 1;
}

void CS5h1432Demod::PostCommitTune() {
  SoftReset();
  // Locked polls from the previous channel must not count towards the three that start the
  // correction.
  lock_count_ = 0;
}

int CS5h1432Demod::CommitTune(uint32_t hz) {
  // A correction belongs to the carrier it was measured on: another frequency measures anew.
  if (hz && hz != frequency_) offset_corrected_ = 0;
  return CDvbtTunerBase::CommitTune(hz);
}

void CS5h1432Demod::SetIfFrequency(uint32_t if_hz) {
  if (if_hz > 48000000) if_hz = 48000000;  // above the sampling clock: no valid word
  // The word is the distance from the IF to 48 MHz as a 24-bit fraction: 6 MHz gives 0.875, or
  // 0xE00000. The shift needs 64 bits. Without the limit above, the unsigned subtraction would
  // wrap.
  const uint64_t n = (uint64_t(48000000 - if_hz) << 24) / 48000000;
  WriteRegister(0xE7, uint8_t(n >> 16));
  WriteRegister(0xE4, uint8_t(n >> 8));
  WriteRegister(0xE5, uint8_t(n));
}

int CS5h1432Demod::IsLocked(uint32_t* out) {
  uint8_t s = 0;  // a failed read reports not locked
  ReadRegisters(0x9F, &s, 1);
  // Bits 7, 4 and 2 must all be set.
  const bool locked = (s & 0x94) == 0x94;
  if (out) {
    *out = 0;
    if (locked) {
      const uint32_t c = ReadReg8(0x93);
      // The register counts quarter decibels: 80 gives 2000, or 20.00 dB, and with 2500 as full
      // scale 80 percent.
      const uint32_t snr = c * 100 / 4;
      *out = snr << 16 | std::min<uint32_t>(snr * 100 / 2500, 100);
    }
  }
  if (locked) {
    // Testing for equality runs the correction once in each unbroken run of locked polls.
    if (++lock_count_ == 3) CorrectOffset();
  } else {
    lock_count_ = 0;
  }
  return locked ? 1 : 0;
}

void CS5h1432Demod::CorrectOffset() {
  if (offset_corrected_) return;
  static const chiplib::RegPair8 enter[] = {{0x44, 0x45}, {0xF8, 0x03}, {0x3B, 0x00},
                                            {0x3D, 0x00}, {0xF6, 0x97}, {0xF4, 0xA7}};
  for (const auto& p : enter) WriteRegister(p.reg, p.value);
  for (int pass = 0; pass < 15; ++pass) {
    WriteRegister(0x12, 0x02);
    const uint8_t st = ReadReg8(0x9F);
    if (!(st & 0x40)) {
      const uint8_t again = ReadReg8(0x9F);
      // The first four passes keep waiting even with bit 7 clear; from the fifth on that ends the
      // loop.
      if (pass >= 4 && !(again & 0x80)) break;
      Delay(20);
      continue;
    }
    const uint8_t hi = ReadReg8(0xB6), lo = ReadReg8(0xB7);
    // The measured offset's size: a negative reading counts by its magnitude.
    int32_t e = int32_t(uint32_t(hi) << 8 | lo);
    // A reading of 0xFFD0 has its sign bit set and becomes 0x30, a size of 48.
    if (hi & 0x80) e = 0x10000 - e;
    if (e == 0) {
      Delay(20);
      continue;
    }
    // An offset this small needs no new carrier word, and the correction counts as done.
    if (e < 97) {
      if (e < 48) WriteRegister(0xF8, 0x0A);
      WriteRegister(0x44, (ReadReg8(0xA7) & 0x10) ? 0x41 : 0x45);
      offset_corrected_ = 1;
      break;
    }
    WriteRegister(0x44, 0x45);
    const uint8_t h = ReadReg8(0xB6), g = ReadReg8(0xB7), m = ReadReg8(0x0E), l = ReadReg8(0x0F);
    ReadReg8(0x0C);
    ReadReg8(0xB6);
    // The measured offset is added to the current word as signed 16-bit values: 0x0010 plus 0xFF00
    // gives 0xFF10, or -240.
    const int16_t o = int16_t(uint16_t(int16_t(uint16_t(m << 8 | l)) + int16_t(uint16_t(h << 8 | g))));
    // Registers 0x0C and 0x0D carry the sign on above the 16-bit word.
    if (o < 0) {
      WriteRegister(0x0C, uint8_t(ReadReg8(0x0C) | 1));
      WriteRegister(0x0D, 0xFF);
    } else {
      WriteRegister(0x0C, 0x00);
      WriteRegister(0x0D, 0x00);
    }
    WriteRegister(0x0E, uint8_t(o >> 8));
    WriteRegister(0x0F, uint8_t(o));
    offset_corrected_ = 1;
    break;
  }
  // Written however the loop ended, so the settings from the enter table do not stay in force;
  // 0xF4 returns to its kInitTable value.
  static const chiplib::RegPair8 leave[] = {{0xF4, 0xA1}, {0xF6, 0x90}, {0x3B, 0x40}, {0x3D, 0x40}, {0x12, 0xFA}};
  for (const auto& p : leave) WriteRegister(p.reg, p.value);
  ReadReg8(0x9F);
}

}  // namespace frontend
