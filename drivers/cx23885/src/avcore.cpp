/*
 * Drives the chip's AV core over the third I2C bus: register access, analog video decoding, and
 * the audio DSP with its microcode. AvCore turns register reads and writes into bus transfers
 * under one lock, and Decoder and AudioCore hold that same lock across longer sequences, so the
 * lock has to be recursive. Decoder remembers the input, standard, size and picture settings,
 * because a standard change resets the core and reapply must send them again. AudioCore loads the
 * DSP before it programs a mode. RouteInput hands an input type to either the decoder or the audio
 * side.
 */
#include "osk885avs/avcore.h"

#include <algorithm>
#include <array>

#include "ks/ks.h"

namespace osk885avs {

namespace {
// Top-byte commands for register 0x800. With kPort the lower 24 bits carry an upload word: the
// data byte in bits 16 to 23 and its index in bits 0 to 15.
constexpr uint32_t kDspRun = 0x03000000, kDspHalt = 0x13000000, kPort = 0x0F000000;
constexpr uint8_t kSharpness[5] = {0, 4, 5, 6, 7};
}  // namespace

// ---- register access ----

AvCore::AvCore(ks::I2cImp& bus3) : bus_(bus3) {
  // This reference is given back by the destructor's Release.
  bus_.AddRef();
  write32(0x800, kDspRun);
  uint8_t v = 0;
  read8(0x100, &v);
  revision_ = v & 0x0F;
}

AvCore::~AvCore() { bus_.Release(); }

// The register address goes high byte first but the value low byte first: 0x1F011012 to register
// 0x8D0 is sent as 08 D0 12 10 01 1F.
bool AvCore::write32(uint16_t reg, uint32_t v) {
  std::lock_guard g(m_);
  const uint8_t b[6] = {uint8_t(reg >> 8), uint8_t(reg), uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return bus_.Write(kAddr8, 6, b);
}

bool AvCore::write8(uint16_t reg, uint8_t v) {
  std::lock_guard g(m_);
  const uint8_t b[3] = {uint8_t(reg >> 8), uint8_t(reg), v};
  return bus_.Write(kAddr8, 3, b);
}

// On a failed transfer *v keeps its old value, so callers either test the result or preset the
// variable.
bool AvCore::read32(uint16_t reg, uint32_t* v) {
  std::lock_guard g(m_);
  const uint8_t a[2] = {uint8_t(reg >> 8), uint8_t(reg)};
  uint8_t b[4] = {};
  if (!bus_.WriteThenRead(kAddr8, 2, a, 4, b)) return false;
  *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}

bool AvCore::read8(uint16_t reg, uint8_t* v) {
  std::lock_guard g(m_);
  const uint8_t a[2] = {uint8_t(reg >> 8), uint8_t(reg)};
  return bus_.WriteThenRead(kAddr8, 2, a, 1, v);
}

// The lock spans both transfers, so no other thread's write can fall between them and be lost. A
// failed read writes nothing. The value is not masked: bits of it outside the mask are set too.
bool AvCore::modify32(uint16_t reg, uint32_t mask, uint32_t value) {
  std::lock_guard g(m_);
  uint32_t old = 0;
  if (!read32(reg, &old)) return false;
  return write32(reg, value | (old & ~mask));
}

bool AvCore::modify8(uint16_t reg, uint8_t mask, uint8_t value) {
  std::lock_guard g(m_);
  uint8_t old = 0;
  if (!read8(reg, &old)) return false;
  return write8(reg, uint8_t(value | (old & ~mask)));
}

// users_ holds one bit per user. The DSP is started only from the halted state, so a second user
// joins without another start command.
void AvCore::enableAudioDsp(uint32_t user) {
  std::lock_guard g(m_);
  users_ |= user;
  if (dspState_ == 0) {
    write32(0x800, kDspRun);
    dspState_ = 2;
  }
  if (users_ == 2 || users_ == 4) modify32(0x8D0, 0x1F000000, 0x1F000000);
}

void AvCore::disableAudioDsp(uint32_t user) {
  std::lock_guard g(m_);
  users_ &= ~user;
  // Halts only when the last user leaves: with users 1 and 2 present, dropping 1 leaves users_ at
  // 2 and the DSP running.
  if (!users_ && dspState_ == 2) {
    write32(0x800, kDspHalt);
    dspState_ = 0;
  }
}

void AvCore::initFrontEnd(int chip) {
  std::lock_guard g(m_);
  if (chip == 1) {
    modify32(0x364, 0x40, 0x40);
    modify32(0x364, 0x80, 0x80);
  }
  write8(0x002, 0x77);
  write8(0x001, 0x40);
  write32(0x11C, 0);
  write32(0x118, 0x414);
  write32(0x10C, 0x1B6DB7B);
  write32(0x108, 0x512);
  write32(0x114, 0x1BF0C9E);
  write32(0x110, 0xA030C);
}

// ---- decoder ----

uint32_t StandardFamily(uint32_t s) { return s & 0x203 ? kFamily525 : s & 0xFF000 ? kFamilySecam : kFamilyPal; }

// Touches no register. The family test looks at the 525-line bits (0x203) first, then SECAM
// (0xFF000), and anything else counts as PAL: 0x1000 gives SECAM, 0x10 PAL.
Decoder::Decoder(AvCore& core, uint32_t ks_standard, int chip)
    : core_(core), chip_(chip), standard_(ks_standard), family_(StandardFamily(ks_standard)) {}

void Decoder::resetCore() {
  std::lock_guard g(core_.lock());
  core_.modify32(0x15C, 0x3800, 0x1000);
  core_.modify32(0x13C, 1, 1);
  core_.modify32(0x13C, 1, 0);
  core_.write32(0x4A4, 0x8000);
  core_.write32(0x4A4, 0);
  core_.modify32(0x498, 0x000FF7FD, 0x802);
  core_.modify32(0x400, 0x1800, 0);
  core_.modify32(0x478, 0x80000000, 0);
  core_.modify32(0x494, 0x0000EFFF, 0x1000);
  core_.modify32(0x420, 0x20000000, 0);
  core_.modify32(0x404, 0xB, 0xB);
  // Sends the remembered input again after the reset; this call also brings a settle, with its 100
  // ms wait.
  selectInput(inputType_, inputChannel_, inputKind_);
  if (chip_ == 1) core_.write32(0x31C, 0x80000000);
}

void Decoder::setStandard(uint32_t family) {
  std::lock_guard g(core_.lock());
  // Must be set before resetCore, whose settle picks its timing values by family_.
  family_ = family;
  resetCore();
  if (family == kFamily525) {
    core_.modify32(0x400, 0xF, 1);
    uint32_t v = 0;
    // Bytes 1 and 3 are cleared first, so the addition cannot carry and merely fills them:
    // 0xAABBCCDD becomes 0x14BB40DD.
    if (core_.read32(0x49C, &v)) core_.write32(0x49C, (v & 0x00FF00FF) + 0x14004000);
  } else if (family == kFamilySecam) {
    core_.modify32(0x400, 0xF, 0xC);
  } else {
    core_.modify32(0x400, 0xF, 4);
    uint32_t v = 0;
    if (core_.read32(0x49C, &v)) core_.write32(0x49C, (v & 0x00FF00FF) + 0x11004000);
  }
  settle();
}

void Decoder::settle() {
  // setStandard and selectInput call this with the core lock held, so other threads' register
  // accesses wait out the delay as well.
  ks::delay_ms(100);
  std::lock_guard g(core_.lock());
  if (family_ == kFamilyPal) {
    core_.modify32(0x474, 0x3FF, 36);
    core_.modify32(0x470, 0x3FF, 137);
  } else if (family_ == kFamily525) {
    // Three fields in one write: 26 in bits 0 to 9, 486 in bits 12 to 21 and 30 in bits 24 to 31.
    // The mask covers exactly these.
    core_.modify32(0x474, 0xFF3FF3FF, 26 | 0x1E6u << 12 | 0x1Eu << 24);
    core_.modify32(0x470, 0x3FF, 127);
  } else {
    core_.modify32(0x474, 0x3FF, 36);
  }
}

// channel and kind are packed by byte, one byte pair per slot for the low three slots. The
// arguments are stored first so that resetCore can repeat the selection.
void Decoder::selectInput(uint32_t type, uint32_t channel, uint32_t kind) {
  std::lock_guard g(core_.lock());
  inputType_ = type;
  inputChannel_ = channel;
  inputKind_ = kind;
  uint32_t ch[3] = {};  // first, second and third analog channel
  for (int k = 0; k < 3; ++k) {
    const uint32_t kd = (kind >> (8 * k)) & 0xFF, byte = (channel >> (8 * k)) & 0xFF;
    // The kind picks the analog channel and the input number is rebased for it: kind 1 with byte 4
    // gives 3, kind 2 with byte 5 gives 1. Other kinds leave the channel at 0, and a later slot of
    // the same kind overrides an earlier one.
    if (kd >= 1 && kd <= 3) ch[kd - 1] = (byte - 3 * (kd - 1) - 1) & (kd == 1 ? 0xF : 0x3);
  }
  uint32_t old = 0;
  if (core_.read32(0x100, &old)) {
    // The mask drops the old selections in the top byte and bits 17 and 18, of which at most one
    // is set again below. Channel values 3, 1 and 0 make the top byte 0x13.
    uint32_t v = ch[2] << 30 | ch[1] << 28 | ch[0] << 24 | (old & 0x00F9FFFF);
    if (kind >> 24)
      v |= 1u << 18;
    else if (((kind >> 8) & 0xFF) == 3)
      v |= 1u << 17;
    core_.write32(0x100, v);
  }
  if (type == 1 || type == 4) {
    core_.modify32(0x400, 0x600, 0);
  } else if (type == 2 || type == 5) {
    core_.modify32(0x400, 0x600, 1 << 9);
    core_.modify32(0x104, 0x180, 0x1B1000);
  } else if (type == 3) {
    core_.modify32(0x400, 0x600, 3 << 9);
  } else {
    core_.modify32(0x400, 0x600, 0);
    core_.modify32(0x104, 0x001B0000, 0x180);
  }
  settle();
}

// The height limit follows family_, so the standard must be set first. Clamping to at least 1
// keeps the divisions from dividing by zero, and the clamped sizes are what reapply uses later.
void Decoder::setScaler(uint32_t width, uint32_t height) {
  const uint32_t lines = family_ == kFamily525 ? 480 : 576;
  width = std::clamp<uint32_t>(width, 1, 720);
  height = std::clamp<uint32_t>(height, 1, lines);
  width_ = width;
  height_ = height;
  std::lock_guard g(core_.lock());
  // The excess over the output width as a fraction of 2^20: 720 gives 0, 360 gives 0x100000.
  core_.write32(0x418, ((720 - width) << 20) / width & 0xFFFFFF);
  // The vertical excess in 1/512 steps, negated into 13 bits: 240 of 480 lines gives -512, stored
  // as 0x1E00.
  core_.write32(0x41C, uint32_t(-int32_t(((lines - height) << 9) / height)) & 0x1FFF);
}

// A value above 10000 is refused before the stored setting changes. Subtracting 128 recentres the
// scaled value as a signed byte, so a scaled 128 is written as 0.
bool Decoder::setBrightness(uint32_t v) {
  if (v > 10000) return false;
  brightness_ = v;
  core_.write8(0x414, uint8_t(Scale(v) - 128));
  return true;
}

bool Decoder::setContrast(uint32_t v) {
  if (v > 10000) return false;
  contrast_ = v;
  core_.write8(0x415, uint8_t(Scale(v)));
  return true;
}

bool Decoder::setHue(uint32_t v) {
  if (v > 10000) return false;
  hue_ = v;
  core_.write8(0x422, uint8_t(Scale(v) - 128));
  return true;
}

bool Decoder::setSaturation(uint32_t v) {
  if (v > 10000) return false;
  saturation_ = v;
  std::lock_guard g(core_.lock());
  core_.write8(0x420, uint8_t(Scale(v)));
  core_.write8(0x421, uint8_t(Scale(v)));
  return true;
}

bool Decoder::setSharpness(uint32_t v) {
  if (v > 100) return false;
  sharpness_ = v;
  // Rounds to the nearest of five steps: 0 to 12 gives 0, 50 gives 2 (register value 5), 88 to 100
  // gives 4.
  const uint32_t index = (v + 12) / 25;
  core_.modify8(0x416, 0x7, kSharpness[index < 5 ? index : 0]);
  return true;
}

void Decoder::reapply() {
  std::lock_guard g(core_.lock());
  // Comes first because it resets the core and fixes the family that setScaler clamps against.
  setStandard(family_);
  setScaler(width_, height_);
  setSaturation(saturation_);
  setHue(hue_);
  setBrightness(brightness_);
  setContrast(contrast_);
  setSharpness(sharpness_);
}

bool Decoder::locked() {
  uint32_t v = 0;
  // Both bits 20 and 21 must be set; a failed read counts as not locked.
  return core_.read32(0x40C, &v) && (v & 0x300000) == 0x300000;
}

// ---- audio core ----

const uint8_t* AudioCore::Microcode() {
  // A stand-in of the documented size: the AV core's own image is vendor data.
  static const std::array<uint8_t, kMicrocodeBytes> image = [] {
    // Filled once, on the first call, from a fixed seed; later calls return the same array.
    std::array<uint8_t, kMicrocodeBytes> a{};
    uint32_t s = 0x885;
    for (auto& b : a) {
      s = s * 1103515245u + 12345u;
      b = uint8_t(s >> 16);
    }
    return a;
  }();
  return image.data();
}

void AudioCore::initialize() {
  core_.write8(0x808, 0xF6);
  const uint8_t* code = Microcode();
  {
    std::lock_guard g(core_.lock());
    uint32_t v = 0;
    core_.read32(0x800, &v);
    core_.write32(0x800, (v & 0xFFFFFF) | kPort);
    // Byte 0xAB at index 0x12 goes out as 0x0FAB0012. The index has only 16 bits before it would
    // run into the data byte. The lock is held for the whole upload so that nothing else writes
    // 0x800 in between.
    for (uint32_t i = 0; i < kMicrocodeBytes; ++i) core_.write32(0x800, kPort | uint32_t(code[i]) << 16 | i);
    core_.dspStarted();
  }
  {
    std::lock_guard g(core_.lock());
    uint32_t v = 0;
    core_.read32(0x800, &v);
    core_.write32(0x800, (v & 0xFFFFFF) | kPort);
    core_.write32(0x800, (v & 0xFFFFFF) | kDspRun);
  }
  std::lock_guard g(core_.lock());
  core_.write32(0x914, 0xA0);
  core_.write32(0x918, 0x1A0);
  core_.write8(0x808, 0xF6);
  setMode(mode_);
  uint32_t port = 0;
  uint8_t ctl = 0, hi = 0, lo = 0;
  // Reading the identifier needs the DSP halted and 0x808 zeroed, so both registers are saved here
  // and restored afterwards. These writes bypass the user bookkeeping; putting back the saved word
  // returns the DSP to the state setMode left.
  core_.read32(0x800, &port);
  core_.write32(0x800, kDspHalt);
  core_.read8(0x808, &ctl);
  core_.write8(0x808, 0);
  ks::delay_ms(50);
  core_.read8(0x806, &hi);
  core_.read8(0x807, &lo);
  id_ = uint16_t(hi << 8 | lo);
  core_.write8(0x808, ctl);
  core_.write32(0x800, port);
}

void AudioCore::setMode(uint32_t mode) {
  std::lock_guard g(core_.lock());
  mode_ = mode;
  core_.write32(0x114, 0x1BF0C9E);
  core_.write32(0x110, 0xA030C);
  core_.write32(0x8F8, 0x801867C);
  core_.write32(0x8FC, 0x801867C);
  for (uint16_t r : {0x900, 0x904, 0x90C}) core_.write32(r, 0x8014FAA);
  core_.modify32(0x144, 0xFFFFFFF0, 0);
  // Bit 0 of 0x810 stays set while the mode is programmed and is cleared as the last step.
  core_.modify8(0x810, 1, 1);
  // User bit 1 keeps the DSP running during the programming. Modes 0, 1 and 3 keep it, while mode
  // 4 and the default case drop it at the end, which halts the DSP if no other user remains.
  core_.enableAudioDsp(1);
  switch (mode) {
    case 0: core_.write32(0x8D0, 0x1F011012); break;
    case 1:
      core_.write32(0x124, 0);
      core_.modify32(0x91C, 1u << 24, 1u << 24);
      core_.write32(0x910, 0);
      core_.write32(0x8D0, 0x63073);
      core_.modify32(0x8D4, 0x7FFF0000, 0x7FFF0000);
      core_.modify32(0x8DC, 0x7FFF0000, 0x7FFF0000);
      break;
    case 3:
      core_.write32(0x124, 0x80);
      core_.write32(0x8D0, 2);
      break;
    case 4:
      core_.write32(0x8D0, 0x1011010);
      core_.modify32(0x808, 0xB06, 0x4F9);
      core_.disableAudioDsp(1);
      break;
    default:
      core_.write32(0x910, 0x12B000C9);
      core_.write32(0x124, 3);
      core_.write32(0x8D0, 0x1F063870);
      setOutputMode(output_);
      core_.write32(0x8D0, 0x63870);
      core_.disableAudioDsp(1);
      break;
  }
  core_.modify8(0x810, 1, 0);
}

void AudioCore::setOutputMode(uint32_t mode) {
  // Stored even when another mode is active, since setMode applies it on entering mode 2.
  output_ = mode;
  if (mode_ != 2) return;
  static constexpr uint8_t kLow[8] = {0xF6, 0xF6, 0xF7, 0xF0, 0xF1, 0xF5, 0xF4, 0xF8};
  core_.write8(0x808, mode < 8 ? kLow[mode] : 0xF6);
}

// Returns KS TV audio mode bits: mono 1, stereo 2, languages A, B and C 0x10, 0x20 and 0x40. A
// failed read or 0xFF reports mono with language A. For example, flags 0x05 give 0x13, then 0x73
// once bit 2 adds B and C.
uint32_t AudioCore::getStatus() {
  if (mode_ != 0 && mode_ != 2) return 0x12;
  uint8_t f = 0;
  if (!core_.read8(0x804, &f) || f == 0xFF) return 0x11;
  uint32_t s;
  if (f & 0x12) {
    const bool plain = output_ == 1 || output_ == 2 || output_ == 7;
    s = plain ? (f & 1 ? 0x73 : 0x71) : (f & 1 ? 0x33 : 0x31);
  } else {
    s = f & 1 ? 0x13 : 0x11;
  }
  if (f & 0x4) s |= 0x60;
  return s;
}

bool AudioCore::setTvAudioMode(uint32_t mode) {
  if (!mode || (mode & ~kTvAudioModes)) return false;
  std::lock_guard g(core_.lock());
  requested_ = mode;
  uint8_t choice = 0;
  // Stereo wins over language B, and B over C, so a request of 0x22 chooses 4.
  if (mode & 0x2)
    choice = 4;
  else if (mode & 0x20)
    choice = 1;
  else if (mode & 0x40)
    choice = output_ == 1 || output_ == 2 || output_ == 7 ? 7 : 2;
  core_.modify8(0x809, 0x0F, choice);
  return true;
}

uint32_t AudioCore::tvAudioMode() {
  std::lock_guard g(core_.lock());
  if (mode_ != 0 && mode_ != 2) return 0x12;
  const uint32_t a = getStatus(), r = requested_;
  // A language counts only if it is both requested and present. Otherwise stereo is reported when
  // present, unless the request holds both mono and language A: with status 0x13, request 0x12
  // gives 0x12 but 0x11 gives 0x11.
  uint32_t m = (r & a & 0x40) ? 0x41 : (r & a & 0x20) ? 0x21 : 0x11;
  if (m == 0x11 && (a & 0x2) && (!(r & 0x1) || !(r & 0x10))) m = 0x12;
  return m;
}

void RouteInput(Decoder& decoder, AudioCore& audio, ks::I2cImp& bus3, uint32_t type, uint32_t channel, uint32_t kind,
                bool tuner_fm) {
  switch (type) {
    case 0: case 1: case 2: case 3: case 4: case 5:
      decoder.selectInput(type, channel, kind);
      return;
    case 6:
      audio.setMode(tuner_fm ? 4 : 2);
      return;
    case 7:
    case 8: {
      constexpr uint8_t kSwitch = 0x98, kReg = 0x0E;
      uint8_t v = 0;
      // Types 7 and 8 differ only in bit 3 of this external register, cleared for 7 and set for 8.
      // If the read fails the switch is left alone, but the audio mode is still set.
      if (bus3.WriteThenRead(kSwitch, 1, &kReg, 1, &v)) {
        v = type == 7 ? uint8_t(v & ~0x08) : uint8_t(v | 0x08);
        const uint8_t w[2] = {kReg, v};
        bus3.Write(kSwitch, 2, w);
      }
      audio.setMode(1);
      return;
    }
    case 9:
      audio.setMode(3);
      return;
    case 10:
      audio.setMode(0);
      return;
    default:
      return;
  }
}

}  // namespace osk885avs
