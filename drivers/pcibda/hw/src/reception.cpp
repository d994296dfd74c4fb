// Digital reception: the XC5000 tuner's register protocol and firmware over the tuner
// transfers, the chip's 8-VSB and QAM demodulator settings, the modulation search, tuning with
// the lock wait, and lock, quality and strength from the demodulator's measures.
#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "chiplib/firmware.h"
#include "chiplib/xceive.h"
#include "pcibda/hw_device.h"
#include "pcibda/services.h"

namespace pcibda {

namespace {

constexpr uint16_t kXcPowerDown = 0x0A, kXcInit = 0x00, kXcProduct = 0x08, kXcVideoMode = 0x01, kXcAudioMode = 0x02,
                   kXcIfFrequency = 0x05, kXcSource = 0x0D, kXcFrequency = 0x03, kXcBusy = 0x09;
constexpr size_t kDtv6 = 17;
// Radio stations sit this far below the frequency the TV tuner is set to.
constexpr ULONG kRadioOffsetHz = 4500000;

// The XC5000's firmware: each record's two register bytes lead every piece.
int run_firmware(HwDevice* dev, const chiplib::FirmwareImage* image) {
  if (!image || !image->data) return kI2cOk;
  return RunTunerSequence(dev, image->data, image->size, 2);
}

uint8_t lock_reg(HwDevice* dev, ULONG r) { return ReadChipRegister(dev, r); }

// Strength tables: anchors (index, hundredths of a dB) joined by straight lines.
struct Anchor {
  int index, value;
};
int interpolate(const Anchor* a, size_t n, int index) {
  for (size_t i = 0; i + 1 < n; ++i)
    if (index >= a[i].index && index <= a[i + 1].index) {
      const int span = a[i + 1].index - a[i].index;
      return span ? a[i].value + (a[i + 1].value - a[i].value) * (index - a[i].index) / span : a[i].value;
    }
  return 0;
}
constexpr Anchor kVsb[] = {{0, 2700}, {1, 2700}, {2, 2500}, {3, 2400}, {10, 2000}, {20, 1750}, {40, 1460}, {57, 1150}, {59, 1150}};
constexpr Anchor kQam64[] = {{0, 2900}, {16, 2900}, {48, 2400}, {123, 2000}, {133, 1900}};
constexpr Anchor kQam256[] = {{0, 4000}, {1, 4000}, {11, 3800}, {22, 3620}, {31, 3200}, {61, 2900}, {62, 2900}, {74, 2800}, {79, 2800}};

void write_rows(HwDevice* dev, std::initializer_list<std::pair<ULONG, uint8_t>> rows) {
  for (const auto& [r, v] : rows) WriteChipRegister(dev, r, v);
}

void restart_vsb(HwDevice* dev) {
  WriteChipRegister(dev, 0xA4, 0);
  DelayMilliseconds(10);
  WriteChipRegister(dev, 0xA4, 0xE8);
}

bool poll_lock(HwDevice* dev, ULONG every, ULONG times) {
  for (ULONG i = 0; i < times; ++i) {
    DelayMilliseconds(every);
    if (TestLock(dev)) return true;
  }
  return false;
}

void rearm_remote(HwDevice* dev) {
  WritePortRegister(dev, PORT_INT_CONTROL, ReadPortRegister(dev, PORT_INT_CONTROL) | 4u);
}

// The chip model 1's base settings: the IF and gain rows, 0xA8 to 0xAD by the tuner type.
void model1_base(HwDevice* dev, bool digital) {
  write_rows(dev, {{0x6C, 0x2A}, {0x70, 0xA0}, {0x61, 0x19}, {0x63, 0x80}, {0xA4, 0}, {0xA7, 0}});
  const ULONG t = dev->TunerType;
  if (t == 6 || t == 10)
    write_rows(dev, {{0xA8, 0xFD}, {0xA9, 0x05}, {0xAA, 0xA0}, {0xAB, uint8_t(t == 10 ? 0x75 : 0xFD)},
                     {0xAC, uint8_t(t == 10 ? 0x30 : 0x02)}, {0xAD, 0x50}});
  else
    write_rows(dev, {{0xA8, 0xFD}, {0xA9, 0x05}, {0xAA, 0x30}, {0xAB, 0xFD}, {0xAC, 0x02}, {0xAD, 0x10}});
  write_rows(dev, {{0xAE, 0xAA}, {0xAF, 0}, {0xA7, 0x40}});
  if (t == 14) write_rows(dev, {{0xAA, uint8_t(digital ? 0xF0 : 0x20)}, {0xAD, 0x50}});
}

// The chip model 1's filter coefficients, one set for each reception: 0xB8 to 0xD7, 0xB5 to
// 0xB7, 0xDC to 0xDE and 0xD9, then the IF path in 0xE4 (39 writes). The values are the board's
// stand-in data.
constexpr uint8_t kModel1Coefficients[2][39] = {
    // digital
    {0x48, 0x20, 0x02, 0xF8, 0x0E, 0xEC, 0x1A, 0xE2, 0x24, 0xDA, 0x2C, 0xD4, 0x32, 0xD0, 0x36, 0xCE,
     0x38, 0xCE, 0x36, 0xD0, 0x32, 0xD4, 0x2C, 0xDA, 0x24, 0xE2, 0x1A, 0xEC, 0x0E, 0xF8, 0x02, 0x20,
     0xFB, 0x8E, 0x39, 0x18, 0x77, 0xAF, 0x00},
    // analog
    {0x3C, 0x18, 0x04, 0xF4, 0x10, 0xEA, 0x1C, 0xE0, 0x26, 0xD8, 0x2E, 0xD2, 0x34, 0xCE, 0x38, 0xCC,
     0x3A, 0xCC, 0x38, 0xCE, 0x34, 0xD2, 0x2E, 0xD8, 0x26, 0xE0, 0x1C, 0xEA, 0x10, 0xF4, 0x04, 0x18,
     0x00, 0xBD, 0xA1, 0x10, 0x66, 0x9F, 0x00},
};
void model1_coefficients(HwDevice* dev, bool digital) {
  const uint8_t* set = kModel1Coefficients[digital ? 0 : 1];
  ULONG at = 0;
  for (ULONG r = 0xB8; r <= 0xD7; ++r) WriteChipRegister(dev, r, set[at++]);
  for (ULONG r = 0xB5; r <= 0xB7; ++r) WriteChipRegister(dev, r, set[at++]);
  for (ULONG r = 0xDC; r <= 0xDE; ++r) WriteChipRegister(dev, r, set[at++]);
  const bool type14 = dev->TunerType == 14;
  WriteChipRegister(dev, 0xD9, !digital && type14 ? 0x50 : set[at]);
  WriteChipRegister(dev, 0xE4, digital ? 0xFE : type14 ? 0x1A : 0x20);
}

// The chip model 1's IF restart after a tune: the run register held at 0 while the IF rows
// step, then their settle values (`settle` in 0xAD; 0xF0 after a digital tune).
void model1_if_restart(HwDevice* dev, uint8_t settle) {
  const uint8_t run = ReadChipRegister(dev, 0xA4);
  write_rows(dev, {{0xA4, 0}, {0xAA, 0xA0}, {0xAD, 0x80}, {0xA4, run}, {0xAA, 0x30}, {0xAD, settle}});
  const ULONG t = dev->TunerType;
  if (t == 10 || t == 6) write_rows(dev, {{0xAA, 0xA0}, {0xAD, 0x50}});
  if (t == 14) write_rows(dev, {{0xAA, 0xF0}, {0xAD, 0x50}});
  DelayMilliseconds(50);
}

}  // namespace

void TunerReset(HwDevice* dev) {
  const uint8_t v = ReadChipRegister(dev, 0xE2);
  WriteChipRegister(dev, 0xE2, uint8_t(v & ~0x04));
  DelayMicroseconds(100);
  WriteChipRegister(dev, 0xE2, uint8_t(v | 0x04));
}

int WriteTunerEntry(HwDevice* dev, const uint8_t* entry, size_t n, size_t prefix) {
  if (n <= prefix || prefix >= kI2cChunk) return kI2cBadRequest;
  for (size_t done = prefix; done < n;) {
    const size_t k = std::min<size_t>(kI2cChunk - prefix, n - done);
    uint8_t piece[kI2cChunk];
    std::copy(entry, entry + prefix, piece);
    std::copy(entry + done, entry + done + k, piece + prefix);
    if (const int rc = TunerI2cWrite(dev, piece, ULONG(prefix + k))) return rc;
    done += k;
  }
  return kI2cOk;
}

int RunTunerSequence(HwDevice* dev, const uint8_t* seq, size_t size, size_t prefix) {
  for (size_t at = 0; at + 2 <= size;) {
    const uint16_t w = uint16_t(seq[at] << 8 | seq[at + 1]);
    at += 2;
    if (w == 0xFFFF) break;
    if (w == 0) {
      TunerReset(dev);
    } else if (w & 0x8000) {
      DelayMilliseconds(w & 0x7FFF);
    } else {
      if (w > size - at) return kI2cBadRequest;  // an entry past the sequence's end
      if (const int rc = WriteTunerEntry(dev, seq + at, w, prefix)) return rc;
      at += w;
    }
  }
  return kI2cOk;
}

bool TunerIsXc5000(const HwDevice* dev) { return dev->TunerType == 3 || dev->TunerType == 4; }

size_t Xc5000StandardIndex(const HwDevice* dev) {
  if (dev->reception == kReceptionDigital) return kDtv6;
  if (dev->analogStandard == kAnalogNtscM && dev->countryCode == 82) return dev->TunerType == 4 ? 1 : kDtv6;
  if (dev->analogStandard == kAnalogPalM || dev->analogStandard == 0x800) return 10;
  return 0;
}

int Xc5000WriteRegister(HwDevice* dev, uint16_t reg, uint16_t value) {
  const uint8_t w[4] = {uint8_t(reg >> 8), uint8_t(reg), uint8_t(value >> 8), uint8_t(value)};
  int rc = TunerI2cWrite(dev, w, 4);
  if (rc) return rc;
  for (int poll = 0; poll < 5; ++poll) {
    uint8_t pair[2] = {0x00, uint8_t(kXcBusy)};
    rc = TunerI2cReadPair(dev, pair);
    if (rc) return rc;
    if (!pair[0] && !pair[1]) return kI2cOk;
    DelayMilliseconds(100);
  }
  // Still busy after the fifth poll: the write is not known to have taken.
  return kI2cTimeout;
}

int Xc5000ReadRegister(HwDevice* dev, uint16_t reg, uint16_t* value) {
  uint8_t pair[2] = {uint8_t(reg >> 8), uint8_t(reg)};
  const int rc = TunerI2cReadPair(dev, pair);
  if (!rc && value) *value = uint16_t(pair[0] << 8 | pair[1]);
  return rc;
}

int LoadTuner(HwDevice* dev, ULONG mode) {
  if (dev->TunerType == 1 || dev->TunerType == 2) return FamilyALoad(dev, mode);
  if (!TunerIsXc5000(dev)) return kI2cOk;
  // Write errors do not stop the load: the tuner may answer only after its firmware runs.
  Xc5000WriteRegister(dev, kXcPowerDown, 0);
  TunerReset(dev);
  int rc = run_firmware(dev, chiplib::Xc5000Firmware());
  Xc5000WriteRegister(dev, kXcInit, 0);
  DelayMilliseconds(50);
  uint16_t product = 0;
  Xc5000ReadRegister(dev, kXcProduct, &product);
  const chiplib::Xc5000Standard& s = chiplib::kXc5000Standards[Xc5000StandardIndex(dev)];
  Xc5000WriteRegister(dev, kXcVideoMode, s.video_mode);
  Xc5000WriteRegister(dev, kXcAudioMode, s.audio_mode);
  if (dev->reception == kReceptionDigital) {
    Xc5000WriteRegister(dev, kXcIfFrequency, uint16_t(uint64_t(6000000) * 1024 / 1000000));
    Xc5000WriteRegister(dev, 0x0B, 0x8F);
  }
  return rc;
}

int InitTuner(HwDevice* dev) {
  if (dev->TunerType < 1 || dev->TunerType > 4) return kI2cOk;
  WriteChipRegister(dev, 0x80, uint8_t(ReadChipRegister(dev, 0x80) | 0x80));
  WriteChipRegister(dev, 0xE0, 0xBF);
  // Analog reception loads types 2 and 4 in mode 0.
  const bool mode0 = dev->reception == kReceptionAnalog && (dev->TunerType == 2 || dev->TunerType == 4);
  return LoadTuner(dev, mode0 ? 0 : 1);
}

int SetTunerFrequency(HwDevice* dev, ULONG hz) {
  if (dev->TunerType < 1 || dev->TunerType > 4) return kI2cOk;
  if (hz < 1000000 || hz > 1023000000) return kTunerOutOfRange;
  if (!TunerIsXc5000(dev)) return FamilyATune(dev, hz);
  int rc = Xc5000WriteRegister(dev, kXcSource, dev->antenna ? 0 : 1);
  if (!rc) rc = Xc5000WriteRegister(dev, kXcFrequency, uint16_t(hz / 15625));
  return rc;
}

void PowerDownTuner(HwDevice* dev) {
  if (!TunerIsXc5000(dev)) {
    if (dev->TunerType == 1 || dev->TunerType == 2) {
      const uint8_t w[4] = {0x80, 0x08, 0x00, 0x00};
      TunerI2cWrite(dev, w, 4);
      dev->familyASet = -1;  // the next tune needs the firmware again
    }
    return;
  }
  WriteChipRegister(dev, 0xE2, uint8_t(ReadChipRegister(dev, 0xE2) & ~0x04));
  Xc5000WriteRegister(dev, kXcPowerDown, 0);
}

void SetDemodulation(HwDevice* dev, ULONG type) {
  if (type > 2) type = 2;
  dev->demodulation = type;
  const bool vsb = type == 2;
  WriteChipRegister(dev, 0xA4, 0);
  write_rows(dev, {{0xA3, uint8_t(vsb ? 0x0C : 0x09)}, {0xA8, uint8_t(vsb ? 0xF0 : 0xB0)}});
  write_rows(dev, {{0x81, 0xC4}, {0xA5, 0x81}, {0xA7, 0x40}, {0xA6, 0x67}, {0x21C, 0x30}, {0xA9, 0x05}, {0xAA, 0x77},
                   {0xAB, 0xF0}, {0xAC, 0x05}, {0xAD, 0x77}, {0xAE, 0x41}, {0xAF, 0x66}, {0xD9, 0}, {0x21B, 0xCC},
                   {0x21D, 0x80}});
  if (dev->TunerType == 1 || dev->TunerType == 2)
    write_rows(dev, {{0xB5, 0xFF}, {0xB6, 0x8E}, {0xB7, 0x3A}});
  else if (TunerIsXc5000(dev))
    write_rows(dev, {{0xB5, 0xFB}, {0xB6, 0x8E}, {0xB7, 0x39}});
  else
    write_rows(dev, {{0xB5, 0x00}, {0xB6, 0xBD}, {0xB7, 0xA1}});
  write_rows(dev, {{0xD8, 0x1A}, {0xDC, 0x18}, {0xDD, 0x77}, {0xDE, 0xAF}, {0x21F, 6}, {0x221, 0x10}, {0x228, 0xFF}});
  const bool v3 = dev->ChipVariant == 3;
  if (vsb) {
    write_rows(dev, {{0xB8, 0x48}, {0xB9, 0x20}, {0xBA, 0x02}, {0x21A, 0}});
    if (v3) write_rows(dev, {{0x262, 0x20}, {0x227, 0xA0}, {0x121, 0xFF}, {0x122, 3}});
    WriteChipRegister(dev, 0xA4, 0xE8);
    return;
  }
  const bool q256 = type == 1;
  write_rows(dev, {{0xB8, 0x3E}, {0xB9, 0xF0}, {0x21A, 0}, {0x546, 0x40}});
  if (q256)
    write_rows(dev, {{0x210, 0x26}, {0x211, 0xF6}, {0x212, 0x84}, {0x213, 0x02}, {0x502, 1}});
  else
    write_rows(dev, {{0x210, 0xC8}, {0x211, 0x7A}, {0x212, 0xAB}, {0x213, 0x02}, {0x502, 0}});
  write_rows(dev, {{0x121, 4}, {0x122, 0}, {0x52E, 0x10}});
  if (v3)
    write_rows(dev, {{0x262, 0x20}, {0x21C, 0x30}, {0x210, uint8_t(q256 ? 0x26 : 0xC7)}, {0x211, uint8_t(q256 ? 0xF6 : 0xAA)}});
  WriteChipRegister(dev, 0x123, 0x24);
  DelayMilliseconds(50);
  WriteChipRegister(dev, 0xA4, 0xCA);
}

bool SearchModulation(HwDevice* dev) {
  struct Try {
    ULONG type, every;
  };
  for (const Try& t : {Try{1, 60}, Try{0, 30}, Try{2, 50}}) {
    SetDemodulation(dev, t.type);
    if (t.type != 2) rearm_remote(dev);
    if (poll_lock(dev, t.every, 10)) return true;
  }
  return false;
}

void StartDigital(HwDevice* dev) {
  dev->radio = false;
  dev->reception = kReceptionDigital;
  if (dev->ChipModel == 1) {
    model1_base(dev, true);
    write_rows(dev, {{0xD8, 0x1A}, {0xA6, 0x2C}, {0x78, 4}, {0x81, 0xC4}, {0xA5, 1}, {0xA3, 0x0C}, {0xA4, 0},
                     {0xA4, 0xE8}});
    dev->demodulation = 2;
    model1_coefficients(dev, true);
  } else if (dev->ChipModel == 2) {
    ChipReset(dev);
    rearm_remote(dev);
  }
  InitTuner(dev);
  if (dev->SupportQAM)
    SearchModulation(dev);
  else
    SetDemodulation(dev, 2);
}

// ---- analog reception ----

namespace {

uint8_t rate_code(ULONG rate, uint8_t at32, uint8_t at44, uint8_t at48) {
  return rate == 32000 ? at32 : rate == 48000 ? at48 : at44;
}

// A video decoder sequence of the chip model 2: reset, the input's rows, the half-width and
// sound-rate rows, then its run value after the settling wait.
void decoder_sequence(HwDevice* dev, ULONG input) {
  ChipReset(dev);
  WriteChipRegister(dev, 0xA4, 0);
  for (ULONG r = 0x16; r <= 0x23; ++r)
    if (r != 0x1D) WriteChipRegister(dev, r, 0);
  for (ULONG r = 0x30; r <= 0x5F; ++r) WriteChipRegister(dev, r, 0x40);
  const bool tuner = input == kInputTuner;
  const bool a = tuner && (dev->TunerType == 1 || dev->TunerType == 3);
  const bool types1to4 = dev->TunerType >= 1 && dev->TunerType <= 4;
  const bool type24 = dev->TunerType == 2 || dev->TunerType == 4;
  uint8_t run = 0x9D;
  if (a) {
    run = 0xDD;
    write_rows(dev, {{0xB6, uint8_t(types1to4 ? 0x84 : 0x38)}, {0xB7, uint8_t(types1to4 ? 0xBE : 0xE4)},
                     {0x80, uint8_t(types1to4 ? 0xA0 : 0x20)}, {0x81, 0xC4}});
    if (dev->ChipVariant == 3) WriteChipRegister(dev, 0x262, 0x30);
    if (dev->TunerType == 10) write_rows(dev, {{0xA9, 0x75}, {0xAD, 0x50}, {0xAA, 0x80}});
    WriteChipRegister(dev, 0x22B, dev->countryCode == 82 ? 0x0F : 0x07);
  } else if (input == kInputSVideo) {
    run = 0x9C;
    write_rows(dev, {{0x81, 0x23}, {0xA5, 0x0C}, {0x606, rate_code(dev->sampleRate, 5, 1, 3)}});
    if (type24) WriteChipRegister(dev, 0x112, 0);
  } else {
    write_rows(dev, {{0xA3, 0x12}, {0x81, uint8_t(tuner ? 0x20 : 0x69)}, {0xA5, uint8_t(tuner ? 0 : 0x0C)},
                     {0x606, rate_code(dev->sampleRate, 5, 1, 3)}});
    if (tuner) WriteChipRegister(dev, 0x112, 0);
  }
  // The comb filter: the alternate settings on the tuner input when chosen, else each
  // sequence's own.
  if (tuner && dev->VideoQuality)
    write_rows(dev, {{0x83, 0x0E}, {0x82, 0x10}, {0x6C, 0x05}, {0x6D, 0x10}});
  else if (!a && input != kInputSVideo)
    write_rows(dev, {{0x6C, 0x34}, {0x6D, 0x05}});
  else
    write_rows(dev, {{0x6C, 0x2A}, {0x6D, 0x15}});
  WriteChipRegister(dev, 0x101, dev->halfWidth ? 3 : 0);
  DelayMilliseconds(50);
  WriteChipRegister(dev, 0xA4, run);
}

// The sound decoder's sequence (after the tuner input's sequence A and in radio): its rate
// code, then the run value after the settling wait.
void audio_decoder_sequence(HwDevice* dev) {
  WriteChipRegister(dev, 0x606, rate_code(dev->sampleRate, 4, 0, 2));
  DelayMilliseconds(50);
  WriteChipRegister(dev, 0xA4, 0xDD);
}

// The radio sequence: the decoder run early, the variant's and tuner type's rows, then the
// radio sound's rate code and full-width output.
void radio_sequence(HwDevice* dev) {
  write_rows(dev, {{0xA4, 0}, {0xA4, 0xDD}, {0xA3, 0x1A}, {0x81, 0xC4}, {0x11, 0}});
  if (dev->ChipVariant == 3) WriteChipRegister(dev, 0x262, 0x30);
  if (dev->TunerType == 10) write_rows(dev, {{0xA9, 0x75}, {0xAD, 0x50}, {0xAA, 0x80}});
  write_rows(dev, {{0x22E, 1}, {0x606, rate_code(dev->sampleRate, 0x14, 0x10, 0x12)}, {0x101, 0}});
}

bool model2_sequences(const HwDevice* dev) { return dev->ChipModel == 2 && (dev->ChipVariant == 2 || dev->ChipVariant == 3); }

// The chip model 1's gain control after an input change: search, hold, then `settle`, 30 ms apart.
void gain_steps(HwDevice* dev, uint8_t settle) {
  WriteChipRegister(dev, 0x61, 0x83);
  DelayMilliseconds(30);
  WriteChipRegister(dev, 0x61, 0x43);
  DelayMilliseconds(30);
  WriteChipRegister(dev, 0x61, settle);
}

}  // namespace

namespace {

// The tuner input on the chip model 2: sequence A with the sound decoder's (tuner types 1 and
// 3) or sequence B, then the audio mode, the volume and the mute state.
void tuner_sequences(HwDevice* dev) {
  decoder_sequence(dev, kInputTuner);
  if (dev->TunerType == 1 || dev->TunerType == 3) audio_decoder_sequence(dev);
  ApplyAudioMode(dev);
  ApplyVolume(dev);
}

}  // namespace

void ApplyAudioMode(HwDevice* dev) {
  const ULONG m = dev->audioMode;
  if (dev->ChipModel == 1) {
    if (m == 3) {
      write_rows(dev, {{0xF8, 0x18}, {0xF9, 0x5F}, {0xFA, 0xFF}, {0xF1, 0xA4}});
      return;
    }
    write_rows(dev, {{0xF8, 0x10}, {0xF9, 0x24}, {0xFA, 0}, {0xF1, uint8_t(m == 0 || m == 2 ? 0x01 : 0x82)}});
    return;
  }
  write_rows(dev, {{0xF8, 0x20}, {0xF9, 0x20}, {0xFA, 0}});
  const bool korea = dev->countryCode == 82;
  WriteChipRegister(dev, 0xF1, uint8_t(m == 0 || m == 2 ? 0x01 : m == 3 ? (korea ? 0x0A : 0x24) : (korea ? 0x0C : 0x82)));
}

void SelectVideoInput(HwDevice* dev) {
  const ULONG input = dev->videoInput;
  if (input == kInputTuner) {
    if (dev->radio || !dev->inputChanged) return;
    dev->inputChanged = 0;
    if (model2_sequences(dev)) {
      tuner_sequences(dev);
    } else if (dev->ChipModel == 1) {
      ApplyAudioRouting(dev);
      WriteChipRegister(dev, 0xE4, dev->TunerType == 10 ? 0x1C : 0x20);
      if (dev->TunerType == 14) WriteChipRegister(dev, 0xE4, 0x1A);
      write_rows(dev, {{0x6C, 0x2A}, {0x6D, 0x15}, {0x64, uint8_t(dev->vcrReg2)}});
      // The decoder restarts when it has no picture (but for the tuner types 6 and 10).
      if (!VideoStatusLocked(dev) && dev->TunerType != 6 && dev->TunerType != 10) WriteChipRegister(dev, 0xA4, 0);
      write_rows(dev, {{0xA4, 0xDD}, {0xA3, 0x1A}, {0x81, 0xC4}, {0x11, 0}, {0x78, 4}});
      WriteChipRegister(dev, 0x80, uint8_t(ReadChipRegister(dev, 0x80) & ~0x30));
      gain_steps(dev, uint8_t(dev->vcrReg1));
    }
    if (dev->ChipModel == 2) rearm_remote(dev);
    return;
  }
  if (dev->ChipModel == 1)
    write_rows(dev, {{0xE4, 0xFE}, {0x6C, 0x3A}, {0x6D, 0x50}, {0x64, 0xA0}, {0x80, 0x30}, {0xA3, 2}, {0xA4, 0x9C},
                     {0xA5, 4}, {0x78, 4}});
  dev->inputChanged = input == kInputSVideo ? 2 : 1;
  if (dev->ChipModel == 1) {
    if (input == kInputSVideo)
      write_rows(dev, {{0x81, 0x23}, {0x11, 4}});
    else
      write_rows(dev, {{0x81, 0x68}, {0x82, 0x10}, {0x83, 0}, {0x11, 0}});
    gain_steps(dev, 0x19);
  } else if (model2_sequences(dev)) {
    decoder_sequence(dev, input);
    ApplyAudioMode(dev);
    ApplyVolume(dev);
  }
  if (dev->ChipModel == 2) rearm_remote(dev);
}

void SetVolume(HwDevice* dev, ULONG left, ULONG right) {
  left = std::min<ULONG>(left, 0xFFF);
  right = std::min<ULONG>(right, 0xFFF);
  write_rows(dev, {{0xF2, uint8_t(left >> 4)}, {0xF3, uint8_t(right >> 4)}, {0xF4, uint8_t((left << 4) | (right & 0x0F))}});
}

void ApplyAudioRouting(HwDevice* dev) {
  if (dev->videoInput == kInputTuner)
    WriteChipRegister(dev, 0xA5, dev->audioRouting == 1 && dev->runningVideo > 0 ? 9 : 1);
}

void ApplyVolume(HwDevice* dev) {
  const ULONG v = dev->userMuted || dev->monitorMuted || dev->tuning ? 0 : dev->audioVolume;
  SetVolume(dev, v, v);
}

void MuteAudio(HwDevice* dev, bool on) {
  dev->userMuted = on;
  ApplyVolume(dev);
}

void WritePictureValue(HwDevice* dev, ULONG index) {
  static constexpr ULONG kRegisters[5][2] = {{0x0A, 0}, {0x09, 0}, {0x0B, 0}, {0x0E, 0x0F}, {0x0C, 0x0D}};
  if (index >= 5) return;
  for (ULONG r : kRegisters[index])
    if (r) WriteChipRegister(dev, r, uint8_t(dev->picture[index]));
}

bool RadioSignalTest(HwDevice* dev) {
  const ULONG t = dev->TunerType;
  const int levelLimit = t == 8 || t == 9 ? 16 : t == 10 ? 64 : 40;
  const int noiseLimit = t == 8 || t == 9 ? 80 : t == 10 ? 69 : t == 11 || t == 12 ? 90 : 120;
  const int spreadLimit = t == 11 || t == 12 ? 25 : 20;
  int high = -128, low = 127;
  bool pass = true;
  for (int round = 0; round < 10 && pass; ++round) {
    if (round) DelayMilliseconds(150);
    const int level = int8_t(ReadChipRegister(dev, 0x6ED));
    high = std::max(high, level);
    low = std::min(low, level);
    const int noise = ReadChipRegister(dev, 0xEE);
    pass = std::abs(high) <= levelLimit && std::abs(low) <= levelLimit && noise <= noiseLimit;
  }
  pass = pass && high - low <= spreadLimit;
  dev->signalPresent = pass ? 1 : 0;
  return pass;
}

namespace {

// Radio: muted while the tuner moves to the station 4.5 MHz below the set frequency (the
// sound carrier of the channel the set frequency names), the decoder restarted, the station
// tested, the output mono or stereo by the pilot, the volume back.
bool tune_radio(HwDevice* dev) {
  SetVolume(dev, 0, 0);
  const ULONG hz = dev->analogFrequency;
  const int rc = hz > kRadioOffsetHz ? SetTunerFrequency(dev, hz - kRadioOffsetHz) : kTunerOutOfRange;
  write_rows(dev, {{0xA4, 0}, {0xA4, 0xDD}});
  DelayMilliseconds(300);
  const bool station = rc == kI2cOk && RadioSignalTest(dev);
  if (rc != kI2cOk) dev->signalPresent = 0;
  WriteChipRegister(dev, 0xF1, (ReadChipRegister(dev, 0xF0) & 0x80) ? 2 : 1);
  ApplyVolume(dev);
  return station;
}

}  // namespace

bool TuneAnalog(HwDevice* dev) {
  if (dev->reception != kReceptionAnalog) return false;
  if (dev->radio) return tune_radio(dev);
  WriteChipRegister(dev, 0x61, 0x83);
  if (dev->ChipModel == 1 || model2_sequences(dev)) WriteChipRegister(dev, 0x62, 0);
  const int rc = SetTunerFrequency(dev, dev->analogFrequency);
  if (dev->ChipModel == 2) {
    const uint8_t run = ReadChipRegister(dev, 0xA4);
    WriteChipRegister(dev, 0xA4, 0);
    DelayMilliseconds(100);
    WriteChipRegister(dev, 0xA4, run);
  }
  // No sync on the chip model 1: its IF path restarts.
  if (dev->ChipModel == 1) {
    const uint8_t sync = ReadChipRegister(dev, 0xDF);
    if (sync <= 3 || sync == 0x84 || sync == 0x85) model1_if_restart(dev, 0x20);
  }
  return rc == kI2cOk;
}

void StartAnalog(HwDevice* dev) {
  dev->reception = kReceptionAnalog;
  if (dev->radio) {
    radio_sequence(dev);
    rearm_remote(dev);
    audio_decoder_sequence(dev);
    // The tuner is loaded and tuned as for television: without it no station is heard.
    InitTuner(dev);
    TuneAnalog(dev);
    return;
  }
  if (dev->videoInput == kInputTuner) {
    if (dev->ChipModel == 1) {
      model1_base(dev, false);
      ApplyAudioMode(dev);
      ApplyVolume(dev);
      for (ULONG i = 0; i < 5; ++i) WritePictureValue(dev, i);
      write_rows(dev, {{0xD8, 0}, {0xA6, 0x35}, {0xF8, 0x10}, {0xFB, 0x10}, {0x64, 0xA0}});
      model1_coefficients(dev, false);
      dev->inputChanged = 1;  // the tuner input's decoder settings follow
    } else if (model2_sequences(dev)) {
      tuner_sequences(dev);
    }
  }
  SelectVideoInput(dev);
  InitTuner(dev);
  TuneAnalog(dev);
}

void SleepFrontEnd(HwDevice* dev) {
  write_rows(dev, {{0xA3, 0}, {0xA4, 0}, {0x81, 0xF0}});
  dev->reception = kReceptionNone;
  if (dev->TunerType >= 1 && dev->TunerType <= 4) PowerDownTuner(dev);
}

bool TuneAndWait(HwDevice* dev) {
  if (dev->reception != kReceptionDigital) return false;
  if (SetTunerFrequency(dev, dev->digitalFrequency) == kTunerOutOfRange) {
    dev->signalPresent = 0;
    return false;
  }
  if (dev->ChipModel != 2) {
    model1_if_restart(dev, 0xF0);
    return poll_lock(dev, 50, dev->tunerScanTimes);
  }
  rearm_remote(dev);
  if (dev->SupportQAM) {
    dev->demodulation = dev->modulation == 3 ? 0 : dev->modulation == 11 ? 1 : 2;
    if (!dev->antenna) return SearchModulation(dev);
    SetDemodulation(dev, 2);
  }
  restart_vsb(dev);
  return poll_lock(dev, 50, 5);
}

namespace {

// The analog decoder's lock: the video status test over a bounded number of polls, with the
// gain-control steps of each chip model.
bool analog_lock(HwDevice* dev) {
  if (dev->runningVideo <= 0) return false;
  if (dev->ChipModel == 1) {
    const uint8_t r = ReadChipRegister(dev, 0);
    write_rows(dev, {{0x61, uint8_t(r == 0xA2 ? 0x03 : 0x83)}, {0x62, 0}});
    DelayMilliseconds(50);
    bool locked = false;
    for (ULONG round = 0, pass = 0, fail = 0; round < 40; ++round) {
      if (VideoStatusLocked(dev)) {
        if (++pass > 7) {
          locked = true;
          break;
        }
      } else {
        pass = 0;
        if (++fail > 4) break;
      }
      DelayMilliseconds(50);
    }
    if (locked && r != 0xA2) {
      WriteChipRegister(dev, 0x61, 0x43);
      DelayMilliseconds(50);
    }
    write_rows(dev, {{0x61, uint8_t(locked && dev->videoInput == kInputTuner ? dev->vcrReg1 : 0x19)}, {0x62, 1}});
    return locked;
  }
  const bool v23 = model2_sequences(dev);
  const bool early = VideoStatusLocked(dev);
  WriteChipRegister(dev, 0x61, early && v23 ? 0x03 : 0x83);
  if (v23) WriteChipRegister(dev, 0x62, 0);
  DelayMilliseconds(5);
  if (dev->TunerType == 1 || dev->TunerType == 3) {
    bool settled = false;
    ULONG last = 0;
    for (int i = 0; i < 60 && !settled; ++i) {
      const ULONG sum = ULONG(ReadChipRegister(dev, 0xEB)) + ReadChipRegister(dev, 0xEC);
      settled = sum && last && (sum > last ? sum - last : last - sum) < 10;
      last = sum;
      if (!settled) DelayMilliseconds(5);
    }
    if (!settled) {
      write_rows(dev, {{0x61, 0x19}, {0x62, 1}});
      return false;
    }
  }
  for (ULONG round = 0, pass = 0, fail = 0; round < 20; ++round) {
    if (VideoStatusLocked(dev)) {
      if (++pass > 3) {
        if (!early) {
          WriteChipRegister(dev, 0x61, 0x43);
          DelayMilliseconds(5);
        }
        if (v23) write_rows(dev, {{0x61, 0x03}, {0x62, 0}});
        return true;
      }
    } else {
      pass = 0;
      if (++fail >= 2) {
        const uint8_t sync = ReadChipRegister(dev, 0xDF);
        if (sync > 0x83 || sync <= 2) {
          const uint8_t run = ReadChipRegister(dev, 0xA4);
          WriteChipRegister(dev, 0xA4, 0);
          DelayMilliseconds(10);
          WriteChipRegister(dev, 0xA4, run);
          fail = 0;
        }
      }
      if (fail > 3) break;
    }
    DelayMilliseconds(5);
  }
  if (v23) write_rows(dev, {{0x61, 0x03}, {0x62, 0}});
  return false;
}

}  // namespace

bool TestLock(HwDevice* dev) {
  bool locked = false;
  if (dev->reception == kReceptionDigital)
    locked = dev->demodulation == 2 ? lock_reg(dev, 0x88) == 3 : (lock_reg(dev, 0x541) >> 4) == 0xA;
  else if (dev->reception == kReceptionAnalog && dev->radio)
    return dev->signalPresent != 0;  // the radio signal test's answer at the last tune
  else if (dev->reception == kReceptionAnalog)
    locked = analog_lock(dev);
  dev->signalPresent = locked ? 1 : 0;
  return locked;
}

ULONG ReadSignalQuality(HwDevice* dev) {
  if (dev->reception == kReceptionAnalog) return TestLock(dev) ? 100 : 0;
  if (dev->reception != kReceptionDigital || !TestLock(dev)) return 0;
  if (dev->demodulation == 2) {
    const ULONG e = lock_reg(dev, 0x311);
    return e >= 100 ? 0 : 100 - e;
  }
  const ULONG e = lock_reg(dev, 0x522);
  return e > 23 ? (e >= 124 ? 0 : 124 - e) : 100;
}

LONG ReadSignalStrength(HwDevice* dev) {
  if (!dev->signalPresent || dev->reception != kReceptionDigital) return 0;
  if (dev->demodulation == 2) {
    const int i = lock_reg(dev, 0x311);
    return i > 59 ? 0 : -interpolate(kVsb, std::size(kVsb), i);
  }
  const int raw = lock_reg(dev, 0x522);
  const int i = raw < 24 ? 0 : raw - 24;
  if (dev->demodulation == 0) return raw > 159 || i > 133 ? 0 : -interpolate(kQam64, std::size(kQam64), i);
  return raw > 103 ? 0 : -interpolate(kQam256, std::size(kQam256), i);
}

namespace {

// Once a second in analog reception: the sound output follows what the broadcast carries in
// the chosen audio mode. A second programme that is chosen and not on the air mutes the sound
// until it comes; every other outcome lifts that mute (a mute asked for stays).
void follow_audio_mode(HwDevice* dev) {
  const uint8_t status = ReadChipRegister(dev, 0xF0), output = ReadChipRegister(dev, 0xF1);
  const bool korea = dev->countryCode == 82;
  auto set = [&](uint8_t v) {
    if (output != v) WriteChipRegister(dev, 0xF1, v);
  };
  switch (dev->audioMode) {
    case 0:
    case 2:
      if (status) set(0x01);
      break;
    case 3:
      if (!korea) {
        if (!(status & 0x40)) {
          dev->monitorMuted = true;
          ApplyVolume(dev);
          return;
        }
        set(0x24);
      } else if (status & 0x10) {
        set(0x0A);
      } else {
        // No dual sound: stereo when there is, else mono; the mode follows.
        if (status & 0x20) {
          dev->audioMode = 1;
          set(0x0C);
        } else if (output != 0x01) {
          dev->audioMode = 0;
          set(0x01);
        }
        return;
      }
      break;
    default:
      if (korea)
        set((status & 0x20) ? 0x0C : 0x01);
      else
        set((status & 0x80) ? 0x82 : 0x01);
      break;
  }
  dev->monitorMuted = false;
  ApplyVolume(dev);
}

}  // namespace

void MonitorTick(HwDevice* dev) {
  if (dev->ChipModel != 2) return;
  const LONG tick = dev->monitorTicks;
  if (dev->reception == kReceptionAnalog) {
    if (tick % 40 == 0) follow_audio_mode(dev);
    return;
  }
  if (dev->reception != kReceptionDigital) return;
  if (dev->demodulation == 2) {
    if (tick % 40 == 0) {
      if (ReadChipRegister(dev, 0x88) == 3) {
        dev->vsbMisses = 0;
      } else if (++dev->vsbMisses >= 2) {
        dev->vsbMisses = 0;
        restart_vsb(dev);
      }
    }
    if (dev->holdCounter) {
      --dev->holdCounter;
    } else if (ReadChipRegister(dev, 0x87) != 0) {
      // Equaliser cycling while the demodulator reports trouble.
      dev->holdCounter = 20;
      const uint8_t v = ReadChipRegister(dev, 0x231);
      WriteChipRegister(dev, 0x231, v == 0x13 ? 0x73 : v == 0x73 ? 0x33 : 0x13);
    }
    return;
  }
  if (dev->SupportQAM && tick % 100 == 0 && !TestLock(dev)) {
    WriteChipRegister(dev, 0xA4, 0);
    DelayMilliseconds(5);
    WriteChipRegister(dev, 0xA4, 0xCA);
  }
}

}  // namespace pcibda
