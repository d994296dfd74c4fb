/*
 * Drives an XC5000 tuner: register access and a small sequence interpreter work over an abstract
 * link, and a tuner object applies them to the stick. The object reaches the chip either directly
 * or through the demodulator, as the board configuration says. SetMode powers the tuner, loads the
 * firmware, writes the standard and then tunes; SetFrequency loads again when the TV standard or
 * radio setting has changed. Link functions return kXcOk or an error code, and a busy timeout is
 * also remembered in the object.
 */
#include "usbstick/xc5000.h"

#include <cstring>
#include <vector>

#include "usbstick/system_thread.h"

namespace usbstick {

// ---- The shared core -------------------------------------------------------------------------

uint16_t Xc5000FrequencyWord(ULONG hz) { return static_cast<uint16_t>(hz / kXc5000Step); }
// Widened to 64 bits because the product would overflow 32 bits from about 4.2 MHz up. 4,000,000
// Hz gives 4,096 (0x1000).
uint16_t Xc5000IfWord(ULONG hz) { return static_cast<uint16_t>(uint64_t(hz) * 1024 / 1000000); }

// A row past the table gives the BTSC row instead of reading beyond the end.
const chiplib::Xc5000Standard& Xc5000Row(ULONG row) {
  return chiplib::kXc5000Standards[row < 23 ? row : kRowBtsc];
}

void Xc5000Link::Wait(ULONG ms) { DelayMs(ms); }

// Sends register and value high byte first, then polls the busy register until it reads 0. A busy
// timeout therefore means that the bytes were sent but the chip stayed busy. With busyPolls at 0
// there is no polling and the write counts as done.
int Xc5000WriteRegister(Xc5000Link& link, const Xc5000Options& o, uint16_t reg, uint16_t value) {
  const uint8_t w[4] = {uint8_t(reg >> 8), uint8_t(reg), uint8_t(value >> 8), uint8_t(value)};
  int rc = link.Write(w, 4);
  if (rc) return rc;
  for (ULONG i = 0; i < o.busyPolls; ++i) {
    uint16_t busy = 0xFFFF;
    rc = Xc5000ReadRegister(link, kXcBusy, &busy);
    if (rc) return rc;
    if (busy == 0) return kXcOk;
    link.Wait(o.busyWaitMs);
  }
  return o.busyPolls ? kXcBusyTimeout : kXcOk;
}

// Writes the register number, then reads two bytes, high byte first. On failure the caller's value
// is left alone, and a null value pointer is accepted.
int Xc5000ReadRegister(Xc5000Link& link, uint16_t reg, uint16_t* value) {
  const uint8_t w[2] = {uint8_t(reg >> 8), uint8_t(reg)};
  uint8_t r[2] = {0, 0};
  int rc = link.Write(w, 2);
  if (rc) return rc;
  rc = link.Read(r, 2);
  if (rc) return rc;
  if (value) *value = uint16_t(r[0] << 8 | r[1]);
  return kXcOk;
}

int Xc5000WriteFrequency(Xc5000Link& link, const Xc5000Options& o, ULONG hz) {
  if (hz < kXc5000MinHz || hz > kXc5000MaxHz) return kXcOutOfRange;
  return Xc5000WriteRegister(link, o, kXcFrequency, Xc5000FrequencyWord(hz));
}

// An error on the video mode, a busy timeout included, leaves the audio mode unwritten.
int Xc5000WriteStandard(Xc5000Link& link, const Xc5000Options& o, ULONG row) {
  const auto& s = Xc5000Row(row);
  int rc = Xc5000WriteRegister(link, o, kXcVideoMode, s.video_mode);
  if (rc) return rc;
  return Xc5000WriteRegister(link, o, kXcAudioMode, s.audio_mode);
}

// Each entry begins with a 16-bit word, high byte first: 0xFFFF ends the sequence, 0 resets the
// chip, a set top bit waits for the low 15 bits in milliseconds (0x800A waits 10), and any other
// value is the length of the bytes that follow.
int Xc5000RunSequence(Xc5000Link& link, const Xc5000Options& o, const uint8_t* seq, size_t size) {
  if (!seq) return kXcOk;
  const ULONG chunk = o.chunk ? o.chunk : 62;
  std::vector<uint8_t> buf(2 + chunk);
  size_t pos = 0;
  while (pos + 2 <= size) {
    const uint16_t l = uint16_t(seq[pos] << 8 | seq[pos + 1]);
    pos += 2;
    // Has to be tested before the wait, since 0xFFFF has the top bit set as well.
    if (l == 0xFFFF) return kXcOk;
    if (l == 0) {
      int rc = link.Reset();
      if (rc) return rc;
      continue;
    }
    if (l & 0x8000) {
      link.Wait(l & 0x7FFF);
      continue;
    }
    // An entry that claims more bytes than are left ends the run before any of it is sent.
    if (size - pos < l) return kXcWriteFailed;
    const uint8_t* e = seq + pos;
    pos += l;
    // Nothing follows the two prefix bytes, so there is nothing to send.
    if (l <= 2) continue;
    buf[0] = e[0];
    buf[1] = e[1];
    // Each write repeats the entry's two prefix bytes. With chunks of 62, an entry of 12,292 bytes
    // has 12,290 of data and takes 199 writes, the last carrying 14.
    for (ULONG at = 2; at < l; at += chunk) {
      const ULONG n = l - at < chunk ? l - at : chunk;
      std::memcpy(buf.data() + 2, e + at, n);
      int rc = link.Write(buf.data(), n + 2);
      if (rc) return rc;
    }
  }
  // Running out of data without an end word also counts as success.
  return kXcOk;
}

// ---- The stand-in sequences ------------------------------------------------------------------

namespace {

// Builds sequences in the format that Xc5000RunSequence reads: three parts for loading in steps,
// and one that joins them.
struct Images {
  std::vector<uint8_t> preamble, body, tail, whole;

  static void word(std::vector<uint8_t>& v, uint16_t w) {
    v.push_back(uint8_t(w >> 8));
    v.push_back(uint8_t(w));
  }
  // An entry of `length` bytes: the register prefix, then filler data.
  static void entry(std::vector<uint8_t>& v, uint16_t length, uint16_t prefix, uint32_t seed) {
    // The length counts the two prefix bytes, which is why the data loop starts at 2.
    word(v, length);
    word(v, prefix);
    for (uint16_t i = 2; i < length; ++i) {
      seed = seed * 1103515245u + 12345u;
      v.push_back(uint8_t(seed >> 16));
    }
  }
  Images() {
    word(preamble, 0x0000);
    entry(preamble, 3, 0x003D, 1);
    word(preamble, 0x800A);
    entry(preamble, 3, 0x0002, 2);
    entry(preamble, 3, 0x0002, 3);
    word(preamble, 0xFFFF);
    entry(body, 12292, 0x0028, 4);
    word(body, 0xFFFF);
    // Six entries of eight bytes and three of six: none is a 4-byte register write.
    const uint16_t prefixes[9] = {0x0006, 0x0007, 0x0009, 0x000A, 0x000B, 0x002D, 0x0002, 0x0002, 0x0000};
    for (int i = 0; i < 9; ++i) entry(tail, i < 6 ? 8 : 6, prefixes[i], 10 + uint32_t(i));
    word(tail, 0x8005);
    word(tail, 0xFFFF);
    // The end word of the first two parts is cut off, or a run of the whole would stop after the
    // preamble.
    whole.assign(preamble.begin(), preamble.end() - 2);
    whole.insert(whole.end(), body.begin(), body.end() - 2);
    whole.insert(whole.end(), tail.begin(), tail.end());
  }
};

// Built once on first use and kept for the life of the program, so the pointers handed out below
// stay valid.
const Images& images() {
  static const Images i;
  return i;
}

}  // namespace

Xc5000Sequence Xc5000Preamble() { return {images().preamble.data(), images().preamble.size()}; }
Xc5000Sequence Xc5000Body() { return {images().body.data(), images().body.size()}; }
Xc5000Sequence Xc5000Tail() { return {images().tail.data(), images().tail.size()}; }
Xc5000Sequence Xc5000WholeImage() { return {images().whole.data(), images().whole.size()}; }

// ---- The stick's tuner object ----------------------------------------------------------------

// Path 1: the bridge's master at 0xC2. Path 2: through the demodulator's second master.
class CXc5000Tuner::Path : public Xc5000Link {
 public:
  Path(CTunerHost* host, bool second) : host_(host), second_(second) {}
  int Write(const uint8_t* bytes, ULONG count) override {
    if (!host_) return kXcWriteFailed;
    if (!second_) return NT_SUCCESS(host_->WriteTuner(bytes, count)) ? kXcOk : kXcWriteFailed;
    // Three leading bytes and at most 124 of data fit the 128-byte block, and the count stays
    // clear of bit 7, which is added below.
    if (count > 0x7F - 3) return kXcWriteFailed;
    // The second master must be idle; a master that never frees itself ends the write.
    for (int i = 0;; ++i) {
      uint8_t s = 0;
      if (!NT_SUCCESS(host_->DemodRead(0x092, &s))) return kXcWriteFailed;
      if (!(s & 0x80)) break;
      // Gives up after 100 waits of 1 ms.
      if (i == 100) return kXcWriteFailed;
      DelayMs(1);
    }
    uint8_t block[0x80];
    block[0] = 0x80;
    block[1] = 0x00;
    block[2] = 0xC2;
    std::memcpy(block + 3, bytes, count);
    if (!NT_SUCCESS(host_->DemodWriteBlock(0x091, block, count + 3))) return kXcWriteFailed;
    // The count is written last, once the block is in place.
    return NT_SUCCESS(host_->DemodWrite(0x090, uint8_t(count | 0x80))) ? kXcOk : kXcWriteFailed;
  }
  int Read(uint8_t* bytes, ULONG count) override {
    if (!host_) return kXcReadFailed;
    if (!second_) return NT_SUCCESS(host_->ReadTuner(bytes, count)) ? kXcOk : kXcReadFailed;
    // This path reads exactly one 16-bit register: the high byte comes from 0x0A2, the low byte
    // from 0x0A1. The first failing step ends the read.
    if (count != 2) return kXcReadFailed;
    if (!NT_SUCCESS(host_->DemodWrite(0x093, 0xC3)) || !NT_SUCCESS(host_->DemodWrite(0x090, 0x42)) ||
        !NT_SUCCESS(host_->DemodRead(0x0A2, &bytes[0])) || !NT_SUCCESS(host_->DemodRead(0x0A1, &bytes[1])))
      return kXcReadFailed;
    return kXcOk;
  }
  int Reset() override { return host_ && NT_SUCCESS(host_->ResetTuner()) ? kXcOk : kXcWriteFailed; }

 private:
  CTunerHost* host_;
  bool second_;
};

CXc5000Tuner::CXc5000Tuner(CTunerHost* host, const CBoardConfig* config) : host_(host), config_(config) {}

// The timeout flag stays set until SetMode or SetFrequency clears it.
int CXc5000Tuner::WriteRegister(uint16_t reg, uint16_t value) {
  Path p(host_, config_ && config_->isNeedI2C2);
  const int rc = Xc5000WriteRegister(p, options_, reg, value);
  if (rc == kXcBusyTimeout) busyTimeout_ = true;
  return rc;
}

// Needs a host. Results of the steps are ignored and kXcOk is returned regardless; with no early
// return, the bus hold is released at the end.
int CXc5000Tuner::LoadFirmware() {
  const bool second = config_ && config_->isNeedI2C2;
  Path direct(host_, false), through(host_, true);
  // Failures inside the load do not end it: the next step runs regardless. The bus is kept
  // for the whole load.
  host_->HoldBus(true);
  WriteRegister(kXcShutdown, 0);
  host_->ResetTuner();
  if (second) {
    // Behind the demodulator, the preamble goes through its second master. The gate is then opened
    // so that body and tail can go directly, and closed again before the start command.
    const auto pre = Xc5000Preamble(), body = Xc5000Body(), tail = Xc5000Tail();
    Xc5000RunSequence(through, options_, pre.data, pre.size);
    host_->SetTunerGate(true);
    Xc5000RunSequence(direct, options_, body.data, body.size);
    Xc5000RunSequence(direct, options_, tail.data, tail.size);
    host_->SetTunerGate(false);
  } else {
    const auto whole = Xc5000WholeImage();
    Xc5000RunSequence(direct, options_, whole.data, whole.size);
  }
  WriteRegister(kXcStart, 0);
  uint16_t product = 0;
  Path p(host_, second);
  Xc5000ReadRegister(p, kXcProduct, &product);
  host_->HoldBus(false);
  return kXcOk;
}

void CXc5000Tuner::TvInit() {
  LoadFirmware();
  // Remembered so that SetFrequency can tell when the standard or the radio setting has changed.
  lastRadio_ = video_ ? video_->radio.load() : 0;
  lastStandard_ = video_ ? video_->tvStandard : 0;
  initialised_ = 1;
  Path p(host_, config_ && config_->isNeedI2C2);
  if (lastRadio_) {
    if (Xc5000WriteStandard(p, options_, kRowDtv6) == kXcBusyTimeout) busyTimeout_ = true;
    WriteRegister(kXcIf, 0x1000);
    return;
  }
  // A standard outside 0 to 3 keeps this row.
  ULONG row = kRowBtsc;
  switch (lastStandard_) {
    case 0: row = video_ && video_->countryCode == 82 ? kRowA2 : kRowBtsc; break;
    case 1: row = kRowBgNicam; break;
    case 2: row = kRowDkNicam; break;
    case 3: row = kRowINicam; break;
  }
  if (Xc5000WriteStandard(p, options_, row) == kXcBusyTimeout) busyTimeout_ = true;
}

void CXc5000Tuner::DigitalInit() {
  LoadFirmware();
  Path p(host_, config_ && config_->isNeedI2C2);
  if (Xc5000WriteStandard(p, options_, kRowDtv6) == kXcBusyTimeout) busyTimeout_ = true;
  WriteRegister(kXcIf, 0x1800);
  WriteRegister(kXcDigitalSetup, 0x8F);
}

// In TV mode with radio on, the tuner is set 3.95 MHz below the requested frequency: 100,000,000
// Hz becomes 96,050,000. The lowered value is range-checked again, so a station just above the
// lower limit is refused.
int CXc5000Tuner::WriteFrequency() {
  if (frequency_ < kXc5000MinHz || frequency_ > kXc5000MaxHz) return kXcOutOfRange;
  ULONG hz = frequency_;
  if (mode_ == kModeTv && video_ && video_->radio) hz -= 3950000;
  Path p(host_, config_ && config_->isNeedI2C2);
  const int rc = Xc5000WriteFrequency(p, options_, hz);
  if (rc == kXcBusyTimeout) busyTimeout_ = true;
  return rc;
}

// Ends by tuning to the stored frequency and returns that result, so a stored value out of range
// gives kXcOutOfRange although the mode has been set.
int CXc5000Tuner::SetMode(ULONG mode) {
  busyTimeout_ = false;
  mode_ = mode;
  if (!host_) return kXcOk;
  initialised_ = 0;
  host_->TunerPowerOn();
  if (mode == kModeDigital)
    DigitalInit();
  else if (mode == kModeTv)
    TvInit();
  initialised_ = 1;
  return SetFrequency(frequency_);
}

// Without a host this reports success and stores nothing.
int CXc5000Tuner::SetFrequency(ULONG hz) {
  if (!host_) return kXcOk;
  busyTimeout_ = false;
  // Out of range: nothing is written and the stored frequency stays.
  if (hz < kXc5000MinHz || hz > kXc5000MaxHz) return kXcOutOfRange;
  frequency_ = hz;
  if (mode_ == kModeTv) {
    const ULONG standard = video_ ? video_->tvStandard : 0, radio = video_ ? video_->radio.load() : 0;
    // A change here costs a complete firmware load before tuning.
    if (!initialised_ || standard != lastStandard_ || radio != lastRadio_) TvInit();
  } else if (mode_ == kModeDigital) {
    // Writes 1 when a transport state is bound and its acquisition is 0, otherwise 0.
    WriteRegister(kXcAcquisition, ts_ && ts_->acquisition == 0 ? 1 : 0);
  }
  return WriteFrequency();
}

// The stored frequency survives, so a later SetMode tunes back to it.
int CXc5000Tuner::Standby() {
  if (!host_) return kXcOk;
  host_->TunerPowerOff();
  mode_ = kModeNone;
  return kXcOk;
}

int CXc5000Tuner::ReadRegister(uint16_t reg, uint16_t* value) {
  if (!host_) return kXcWriteFailed;
  Path p(host_, config_ && config_->isNeedI2C2);
  return Xc5000ReadRegister(p, reg, value);
}

// A failed read also gives 0, so callers cannot tell it from a register that holds 0.
ULONG CXc5000Tuner::ReadLockStatus() {
  Path p(host_, config_ && config_->isNeedI2C2);
  uint16_t v = 0;
  return Xc5000ReadRegister(p, kXcLock, &v) == kXcOk ? v : 0;
}

}  // namespace usbstick
