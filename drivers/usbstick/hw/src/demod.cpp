/*
 * Programs the demodulator chip through its host's register calls and follows the signal, for
 * digital reception as well as for the analog decoder. Start chooses the side; a digital program
 * stores its modulation in the shared transport settings, and lock, SNR and quality are read from
 * the registers of that modulation. Once StartPolling has run, a thread calls Poll, which restarts
 * a decoder without lock on the digital side, follows the broadcast sound on the analog one and
 * sets the LED on both. While GPIO 1 is high the polls leave the chip alone and GetLock reports
 * lock.
 */
#include "usbstick/demod.h"

#include <algorithm>
#include <cstdlib>

namespace usbstick {

namespace {

constexpr uint16_t kRun = 0x0A4, kVsbStatus = 0x088, kVsbEqActivity = 0x087, kQamStatus = 0x541, kVsbError = 0x311,
                   kQamError = 0x522, kEqualiser = 0x231, kLedPower = 0x0E0, kLedMode = 0x0E2;

struct RegValue {
  uint16_t reg;
  uint8_t value;
};

// The common front of the digital programs: IF and AGC loop set-up.
constexpr RegValue kDigitalFront[] = {{0x081, 0xC4}, {0x0A3, 0x1A}, {0x0A4, 0xDD}, {0x0A5, 0x09}, {0x0A6, 0x00},
                                      {0x0A7, 0x00}};
constexpr RegValue kQamBody[] = {{0x0AA, 0x3C}, {0x0AD, 0x0C}, {0x121, 0x01}, {0x122, 0x00}, {0x52E, 0x00},
                                 {0x546, 0x00}};
constexpr RegValue kVsbBody[] = {{0x0A8, 0x00}, {0x0A9, 0x00}, {0x0AA, 0x3C}, {0x0AB, 0x00}, {0x0AC, 0x00},
                                 {0x0AD, 0x0C}, {0x0AE, 0x00}, {0x0AF, 0x00}, {0x0D8, 0x04}, {0x121, 0x00},
                                 {0x21B, 0x08}, {0x21C, 0x00}, {0x21D, 0x00}, {0x227, 0x20}, {0x262, 0x00}};

}  // namespace

ULONG ModulationOfCode(ULONG code) { return code == kCodeQam64 ? kModQam64 : code == kCodeQam256 ? kModQam256 : kModVsb8; }
ULONG CodeOfModulation(ULONG m) { return m == kModQam64 ? kCodeQam64 : m == kModQam256 ? kCodeQam256 : kCodeVsb8; }

// 8-VSB: 61 entries, 27 dB falling to 11.5 dB at entry 59; entry 60 (and beyond) 0.
LONG VsbSnrEntry(ULONG i) {
  static constexpr LONG head[11] = {2700, 2700, 2500, 2400, 2300, 2300, 2200, 2200, 2100, 2100, 2000};
  if (i > 59) return 0;
  if (i <= 10) return head[i];
  // Values are hundredths of a dB, and the division drops its remainder: entry 20 is 2000 - 8500 /
  // 49 = 1827, entry 59 is 1150.
  return 2000 - LONG((i - 10) * 850 / 49);
}

// 256-QAM: 81 entries, 40 dB falling to 28 dB at entry 79; entry 80 is 0.
LONG Qam256SnrEntry(ULONG i) {
  if (i >= 80) return 0;
  return 4000 - LONG(i * 1200 / 79);
}

// 64-QAM: 137 entries, 17 of 29 dB, falling to 19.7 dB at entry 132, 19 dB at 133, then 0.
LONG Qam64SnrEntry(ULONG i) {
  if (i <= 16) return 2900;
  if (i <= 132) return 2900 - LONG((i - 16) * 930 / 116);
  if (i == 133) return 1900;
  return 0;
}

CKq4417Demod::CKq4417Demod(CDemodHost* host, const CBoardConfig* config) : host_(host), config_(config) {
  polling_.pollPeriodMs = 1000;
  polling_.poll = &CKq4417Demod::PollEntry;
  polling_.context = this;
}

// The thread holds this object as its context, so it has to end before the members go.
CKq4417Demod::~CKq4417Demod() { StopPolling(); }

void CKq4417Demod::Write(uint16_t reg, uint8_t value) {
  // Programs go on past a failed write, as the chip takes the rest regardless.
  if (host_) host_->DemodWrite(reg, value);
}

uint8_t CKq4417Demod::Read(uint16_t reg) {
  uint8_t v = 0;
  // A failed read answers 0, which both lock tests take as no lock.
  if (host_ && !NT_SUCCESS(host_->DemodRead(reg, &v))) return 0;
  return v;
}

// Only tuner type 0 has values that depend on the modulation, so a program stores its modulation
// before it calls this. Without a board configuration type 1 is assumed.
void CKq4417Demod::SetAgc() {
  const ULONG tunerType = config_ ? config_->tunerType : 1;
  const bool vsb = ts_ && ts_->modulation == kModVsb8;
  if (tunerType == 1) {
    Write(0x0B5, 0xFB), Write(0x0B6, 0x8E), Write(0x0B7, 0x39);
  } else if (tunerType != 0) {
    Write(0x0B5, 0xFF), Write(0x0B6, 0x8E), Write(0x0B7, 0x39);
  } else if (vsb) {
    Write(0x0B5, 0xFF), Write(0x0B6, 0x42), Write(0x0B7, 0x5F);
  } else {
    Write(0x0B5, 0x00), Write(0x0B6, 0xBD), Write(0x0B7, 0xA1);
  }
}

void CKq4417Demod::ProgramQam(bool q256) {
  if (ts_) ts_->modulation = q256 ? kModQam256 : kModQam64;
  polling_.pollPeriodMs = 500;
  if (!host_) return;
  host_->DemodSoftReset();
  host_->TunerPowerOn();
  SetAgc();
  for (const auto& w : kDigitalFront) Write(w.reg, w.value);
  for (uint16_t r = 0x0B8; r <= 0x0D7; ++r) Write(r, 0x00);
  for (const auto& w : kQamBody) Write(w.reg, w.value);
  static constexpr uint8_t k64[4] = {0xC7, 0xAA, 0xAB, 0x02}, k256[4] = {0x26, 0xF6, 0x84, 0x02};
  for (uint16_t i = 0; i < 4; ++i) Write(uint16_t(0x210 + i), q256 ? k256[i] : k64[i]);
  if (!config_ || config_->tunerType != 1) Write(0x21A, 0x01);
  Write(0x21C, 0x00);
  for (uint16_t r = 0x250; r <= 0x262; ++r) Write(r, 0x00);
  if (q256) Write(0x526, 0x01);
  // The constellation last: the chip acquires once it is written.
  Write(0x502, q256 ? 0x01 : 0x00);
}

void CKq4417Demod::ProgramVsb() {
  if (ts_) ts_->modulation = kModVsb8;
  polling_.pollPeriodMs = 25;
  holdOff_ = 0;
  eqTimer_ = 0;
  if (!host_) return;
  host_->DemodSoftReset();
  host_->TunerPowerOn();
  host_->ReapplyTunerFrequency();
  SetAgc();
  Write(0x081, 0xC4);
  for (const auto& w : kDigitalFront)
    if (w.reg != 0x081) Write(w.reg, w.value);
  for (const auto& w : kVsbBody) Write(w.reg, w.value);
  Write(kEqualiser, 0x13);
}

ULONG CKq4417Demod::GetLock() {
  ULONG lock = 0;
  if (host_ && host_->GetGpio1()) {
    lock = 1;
  } else if (ts_ && ts_->modulation == kModVsb8) {
    lock = Read(kVsbStatus) == 3;
  } else if (ts_) {
    // Only the upper four bits count: 0xA7 is lock, 0xB0 is not.
    lock = (Read(kQamStatus) & 0xF0) == 0xA0;
  }
  locked_ = lock;
  return lock;
}

LONG CKq4417Demod::GetSnr() {
  if (!host_ || host_->GetGpio1() || !ts_ || !GetLock()) return 0;
  // The table value comes back negated: an error measure of 5 gives -2300.
  if (ts_->modulation == kModVsb8) return -VsbSnrEntry(Read(kVsbError));
  const ULONG v = Read(kQamError);
  // The table starts at a measure of 24, so a reading of 64 takes entry 40 and gives -3393; past
  // 104, which is the last entry, the answer is 0.
  if (ts_->modulation == kModQam256) return v > 104 ? 0 : -Qam256SnrEntry(v < 24 ? 0 : v - 24);
  return v > 160 ? 0 : -Qam64SnrEntry(v < 24 ? 0 : v - 24);
}

ULONG CKq4417Demod::GetQuality() {
  if (host_ && host_->GetGpio1()) return 1;
  if (!ts_ || !GetLock()) return 0;
  if (ts_->modulation == kModVsb8) {
    const ULONG e = Read(kVsbError);
    return e > 100 ? 0 : 100 - e;
  }
  const ULONG e = Read(kQamError);
  // Readings up to 24 count as full quality and each step above costs one point: 74 gives 50, and
  // 124 or more gives 0.
  return e > 23 ? (e > 124 ? 0 : 124 - e) : 100;
}

void CKq4417Demod::RestartDecoder() {
  const uint8_t v = Read(kRun);
  Write(kRun, 0);
  Write(kRun, v);
}

bool CKq4417Demod::LookForLock(ULONG looks, ULONG waitMs) {
  for (ULONG i = 0; i < looks; ++i) {
    DelayMs(waitMs);
    if (GetLock()) return true;
  }
  return false;
}

void CKq4417Demod::AutomaticAcquisition() {
  // PollDigital leaves the decoder alone while this is set, so no restart falls into the middle of
  // a trial program.
  acquiring_ = 1;
  if (host_) host_->PauseTs(true);
  if (host_) host_->ReapplyTunerFrequency();
  ProgramQam(true);
  bool lock = LookForLock(10, 30);
  if (!lock) {
    ProgramQam(false);
    lock = LookForLock(10, 30);
  }
  // Without the fallback a failed search ends with the 64-QAM program still in the chip, and the
  // polls go on trying with that one.
  if (!lock && config_ && config_->vsbFallback) {
    ProgramVsb();
    LookForLock(10, 30);
  }
  acquiring_ = 0;
  if (host_) host_->PauseTs(false);
}

void CKq4417Demod::StartDigital() {
  polling_.pollPeriodMs = 1000;
  pollCounter_ = 0;
  holdOff_ = 0;
  eqTimer_ = 0;
  // Acquisition 0 asks for the search through the modulations; any other value, or no settings at
  // all, goes straight to 8-VSB.
  if (ts_ && ts_->acquisition == 0)
    AutomaticAcquisition();
  else
    ProgramVsb();
}

NTSTATUS CKq4417Demod::Start(ULONG side) {
  side_ = side;
  SetLedPower(true);
  pollCounter_ = 0;
  if (side == kSideDigital) StartDigital();
  return STATUS_SUCCESS;
}

NTSTATUS CKq4417Demod::Stop() {
  SetLedPower(false);
  Write(kRun, 0);
  // Once the side is stopped, Poll and Tune do nothing more to the chip until the next Start.
  side_ = kSideStopped;
  locked_ = 0;
  if (host_) host_->DemodSoftReset();
  return STATUS_SUCCESS;
}

NTSTATUS CKq4417Demod::Tune() {
  if (side_ != kSideDigital) return STATUS_SUCCESS;
  if (ts_ && ts_->acquisition == 0) {
    AutomaticAcquisition();
    return STATUS_SUCCESS;
  }
  acquiring_ = 1;
  if (host_) host_->PauseTs(true);
  ProgramVsb();
  if (host_) host_->PauseTs(false);
  if (!GetLock()) {
    // A program just written may need a little longer, so one second look follows after 50 ms;
    // each look refreshes locked_.
    DelayMs(50);
    GetLock();
  }
  // The watch goes on whether or not this look found lock: a carrier that locks later is
  // still followed, and one that never does is still restarted.
  acquiring_ = 0;
  return STATUS_SUCCESS;
}

NTSTATUS CKq4417Demod::StartPolling() {
  if (pollingRunning_) return STATUS_SUCCESS;
  polling_.stop = 0;
  polling_.firstDelayMs = 0;
  const NTSTATUS st = StartSystemThread(&polling_);
  // A failed start leaves the flag clear, so a later call tries again and StopPolling has nothing
  // to stop.
  pollingRunning_ = NT_SUCCESS(st);
  return st;
}

void CKq4417Demod::StopPolling() {
  if (!pollingRunning_) return;
  StopSystemThread(&polling_);
  pollingRunning_ = false;
}

void CKq4417Demod::PollEntry(void* self) { static_cast<CKq4417Demod*>(self)->Poll(); }

void CKq4417Demod::Poll() {
  if (side_ == kSideAnalog) {
    // GPIO 1 high: the chip is out of reach (its reads answer 0), nothing to follow.
    if (!video_ || video_->paused || (host_ && host_->GetGpio1())) return;
    if (!video_->radio && config_ && config_->isNeedLEDCtrl) SetLedState(IsVideoPresent(video_->tvStandard) ? 2 : 0);
    if (++pollCounter_ % 2 == 0 && !video_->radio) FollowBroadcastAudio();
    return;
  }
  PollDigital();
}

// The sound the broadcast carries: stereo from the pilot (bit 7 of 0x0F0; bit 5 in Korea),
// the second language from its carrier (bit 6; bit 4 in Korea), else mono. An output of 64 is
// the line input's and left alone.
void CKq4417Demod::FollowBroadcastAudio() {
  const uint8_t status = Read(0x0F0), mode = Read(0x0F1);
  if (mode == 64) return;
  if (audioModeHold_) {
    // While the hold is on, stereo (12 or 130) is put back to mono and everything else is left as
    // it is.
    if (mode == 12 || mode == 130) SwitchAudio(0, 1);
    return;
  }
  const bool korea = video_->countryCode == 82;
  ULONG modeClass = 0;
  uint8_t value = 1;
  switch (video_->audioMode) {
    case 0:
    case 2:
      // A status of 0 is also what a failed read gives, so in these modes the output is not
      // switched on it.
      if (status == 0) return;
      break;
    case 1:
      if (status & 0x80) modeClass = 1, value = 130;
      else if ((status & 0x20) && korea) modeClass = 1, value = 12;
      break;
    case 3:
      if (status & 0x40) modeClass = 3, value = 36;
      else if ((status & 0x10) && korea) modeClass = 3, value = 10;
      break;
    default: return;
  }
  if (mode != value) SwitchAudio(modeClass, value);
}

void CKq4417Demod::PollDigital() {
  if (side_ != kSideDigital || !ts_) return;
  if (host_ && host_->GetGpio1()) return;
  if (ts_->modulation != lastModulation_) {
    lastModulation_ = ts_->modulation;
    pollCounter_ = 0;
  }
  if (acquiring_) return;
  ++pollCounter_;
  const bool lock = GetLock() != 0;
  if (ts_->modulation == kModVsb8) {
    // At the program's period of 25 ms this is a restart every half second without lock.
    if (!lock && pollCounter_ % 20 == 0) RestartDecoder();
    if (holdOff_) --holdOff_;
    if (eqTimer_) --eqTimer_;
    // After a hit the activity register is read again only on the 20th poll that follows, about
    // half a second later.
    if (holdOff_ == 0 && Read(kVsbEqActivity) != 0) {
      holdOff_ = 20;
      // The first activity only starts the timer. Activity that returns within its 24000 polls,
      // about ten minutes, moves the equaliser one step round 0x13, 0x73, 0x33 and back to 0x13.
      if (eqTimer_) {
        const uint8_t e = Read(kEqualiser);
        Write(kEqualiser, e == 0x13 ? 0x73 : e == 0x73 ? 0x33 : 0x13);
      }
      eqTimer_ = 24000;
    }
  } else if (!lock && pollCounter_ % 4 == 0) {
    RestartDecoder();
  }
  if (config_ && config_->isNeedLEDCtrl) SetLedState(!lock ? 0 : SignalGood() ? 2 : 1);
}

// 8-VSB: the error measure indexes SNRs from 27 dB down to 11.5 dB (the last value holds past
// entry 59); QAM: the smoothed measure / 128 indexes 256 entries falling evenly, 64-QAM from
// 29 dB to 19 dB, 256-QAM from 40 dB to 28 dB.
bool CKq4417Demod::SignalGood() {
  if (!ts_ || !GetLock()) return false;
  LONG value = 0, threshold = 0;
  if (ts_->modulation == kModVsb8) {
    const ULONG index = Read(kVsbError);
    // In tenths of a dB here: index 10 gives 200 and just meets the threshold, index 20 gives 182
    // and misses it.
    value = (index <= 59 ? VsbSnrEntry(index) : VsbSnrEntry(59)) / 10;
    threshold = 200;
  } else {
    // The sum settles near 128 times the reading, about 3840 for a steady 30, so one stray reading
    // moves it little.
    snrAccumulator_ += LONG(Read(kQamError)) - (snrAccumulator_ >> 7);
    // The held copy follows only a change of more than 384, three steps of the index, which keeps
    // the result from flickering.
    if (std::abs(snrAccumulator_ - snrHeld_) > 384) snrHeld_ = snrAccumulator_;
    const LONG index = std::clamp<LONG>(snrHeld_ / 128, 0, 255);
    const bool q256 = ts_->modulation == kModQam256;
    value = q256 ? 400 - index * 120 / 255 : 290 - index * 100 / 255;
    threshold = q256 ? 320 : 250;
  }
  // One dB of hysteresis each way: for 8-VSB the LED goes from 1 to 2 at 21 dB and falls back only
  // below 19 dB.
  if (ledState_ == 1) threshold += 10;
  if (ledState_ == 2) threshold -= 10;
  return value >= threshold;
}

// ---- the analog decoder ----

NTSTATUS CKq4417Demod::SetPicture(ULONG control, LONG value) {
  if (control >= kPictureControls || !host_) return STATUS_UNSUCCESSFUL;
  static constexpr uint16_t first[kPictureControls] = {0x00A, 0x00B, 0x00E, 0x00C, 0x009};
  const bool pair = control == kHue || control == kSaturation;
  NTSTATUS st = host_->DemodWrite(first[control], uint8_t(value));
  if (NT_SUCCESS(st) && pair) st = host_->DemodWrite(uint16_t(first[control] + 1), uint8_t(value));
  // Remembered only when each write reports success.
  if (NT_SUCCESS(st)) picture_[control] = value;
  return st;
}

NTSTATUS CKq4417Demod::SetInput(ULONG input) {
  if (!host_) return STATUS_UNSUCCESSFUL;
  // The decoder's input selection of each program: 0xC4 the TV program's, 0x28 composite
  // channel 7, 0x23 S-video.
  const uint8_t select = input == 1 ? 0x28 : input == 2 ? 0x23 : 0xC4;
  if (input == 0) host_->TunerPowerOn();
  return host_->DemodWrite(0x081, select);
}

NTSTATUS CKq4417Demod::SwitchAudio(ULONG modeClass, uint8_t value) {
  if (!host_) return STATUS_UNSUCCESSFUL;
  const bool second = modeClass == 3;
  host_->DemodWrite(0x0F2, second ? 0xFF : 0x7F);
  host_->DemodWrite(0x0F3, second ? 0xFF : 0x7F);
  host_->DemodWrite(0x0F9, second ? 0x4F : 0x20);
  return host_->DemodWrite(0x0F1, value);
}

NTSTATUS CKq4417Demod::SetAudioMode(ULONG mode, ULONG country) {
  const uint8_t value = mode == 1 ? (country == 82 ? 12 : 130) : mode == 3 ? (country == 82 ? 10 : 36) : 1;
  return SwitchAudio(mode == 3 ? 3 : 0, value);
}

NTSTATUS CKq4417Demod::Mute(bool on) {
  if (!host_) return STATUS_UNSUCCESSFUL;
  // Unmuted at the configured volume's default of 2047.
  constexpr ULONG volume = 2047;
  // 2047 / 16 gives 0x7F, and 2047 * 16 + 15 = 0x7FFF leaves 0xFF as the low byte.
  const uint8_t a = on ? 0 : uint8_t(volume / 16), b = on ? 0 : uint8_t((volume * 16 + (volume & 0x0F)) & 0xFF);
  host_->DemodWrite(0x0F2, a);
  host_->DemodWrite(0x0F3, a);
  return host_->DemodWrite(0x0F4, b);
}

ULONG CKq4417Demod::IsVideoPresent(ULONG tvStandard) {
  const uint8_t need = tvStandard == 0 ? 0xA2 : 0xB5;
  // Every bit of the mask must be set: for standard 0 a reading of 0xA3 passes and 0xA0 does not.
  locked_ = (Read(0x000) & need) == need ? 1 : 0;
  return locked_;
}

ULONG CKq4417Demod::IsLocked(ULONG tvStandard) {
  int positives = 0, negatives = 0;
  for (int look = 0; look < 10; ++look) {
    const bool present = IsVideoPresent(tvStandard) != 0;
    if (present) {
      // Three good looks have to follow each other, while bad ones add up: good and bad by turns
      // ends at the third bad look, the sixth in all, as not locked.
      if (++positives == 3) break;
    } else {
      positives = 0;
      if (++negatives == 3) break;
    }
  }
  locked_ = positives == 3 ? 1 : 0;
  return locked_;
}

// Power: on clears bits 5 and 6 and sets bits 1 and 2 of register 0x0E0; off clears all four
// and sets bits 5 and 6. The other bits (the infrared receiver's switch) are kept.
void CKq4417Demod::SetLedPower(bool on) {
  if (!config_ || !config_->isNeedLEDCtrl) return;
  const uint8_t v = uint8_t(Read(kLedPower) & ~0x66);
  Write(kLedPower, uint8_t(v | (on ? 0x06 : 0x60)));
}

void CKq4417Demod::SetLedState(uint8_t state) {
  if (!config_ || !config_->isNeedLEDCtrl) return;
  Write(kLedMode, state == 1 ? 4 : state == 2 ? 2 : 0);
  ledState_ = state;
}

NTSTATUS CKq4417Demod::ReadRegister(uint16_t reg, uint8_t* value) {
  if (!host_ || !value) return STATUS_UNSUCCESSFUL;
  return host_->DemodRead(reg, value);
}

}  // namespace usbstick
