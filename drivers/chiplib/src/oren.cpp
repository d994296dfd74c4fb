/*
 * Loads firmware into one of two demodulator models, 7 or 4, and builds two ATSC tuners on top.
 * The usual path is InitHardware, LoadFirmware, Run, EnableSerial: the reset clears tune_state_, a
 * completed load sets it, and mode changes use it to decide whether the image must be sent again.
 * Lock and quality come from status reads, which logarithmic tables turn into SNR values.
 */
#include "chiplib/oren.h"

#include <cmath>

#include "chiplib/lg.h"

namespace chiplib {
namespace {

struct OrenTables {
  // m7 needs 1025 entries because QualityWord clamps its index to 0x4000 >> 4 = 1024; m4 is
  // indexed by a single byte.
  uint16_t m7[1025], m4[256];
  OrenTables() {
    for (int i = 0; i < 1024; ++i) m7[i] = uint16_t(std::lround(3233.0 - 1000.0 * std::log10(i + 1.0)));
    m7[1020] = 224;  // published tail rows
    m7[1021] = m7[1022] = m7[1023] = 223;
    m7[1024] = 100;
    for (int i = 0; i < 255; ++i) m4[i] = uint16_t(std::lround(4856.0 - 2000.0 * std::log10(i + 1.0)));
    m4[255] = 0;
  }
};
const OrenTables& Tables() {
  static const OrenTables t;
  return t;
}

constexpr BandEntry kSony[2] = {
    {kKeyNtscM, 45750000, 0, 31250, {{454000000, 0x8648, 0}, {160000000, 0x8642, 0}, {55250000, 0x8641, 0}}, 0, 0, 0,
     0},
    {kKeyAtsc, 45750000, 0, 31250, {{454000000, 0x8648, 0}, {160000000, 0x8642, 0}, {55250000, 0x8641, 0}}, 0, 0, 0,
     0}};
constexpr BandPlan kSonyPlan{0, 1, 55250000, 801250000, 0x10001, 2, kSony};

uint32_t Word(uint32_t snr, uint32_t full) {
  uint32_t pct = snr * 100 / full;
  return snr << 16 | (pct > 100 ? 100 : pct);
}

}  // namespace

const uint16_t* OrenSnrTable(int model) { return model == 7 ? Tables().m7 : Tables().m4; }

COrenDemod::COrenDemod(uint8_t addr) : CAtscTunerBase(addr) {
  demod_kind_ = 1;
  demod_address_ = 0x2A;
  gpio_[kLineDemodReset] = 0x01;
}

void COrenDemod::SetTunerType(uint16_t model) {
  tuner_type_ = model;
  if (model == 7) {
    const auto& img = OrenFirmware(7);
    dig1_ = img.digital1;
    dig2_ = img.digital2;
    ana1_ = img.analog1;
    ana2_ = img.analog2;
    gpio_[kLineDemodReset] = 0x20;
  } else {
    const auto& img = OrenFirmware(4);
    dig1_ = img.digital1;
    dig2_ = img.digital2;
    ana1_ = ana2_ = FirmwareImage{nullptr, 0};
    gpio_[kLineDemodReset] = 0x01;
    tuner_type_ = 4;
  }
}

int COrenDemod::InitHardware() {
  ResetDevices(3);
  Delay(200);
  // The reset pulse wipes whatever image the chip ran.
  tune_state_ = 0;
  return 1;
}

int COrenDemod::SendPart(const FirmwareImage& part) { return WriteTo(demod_address_, part.data, uint32_t(part.size)); }

int COrenDemod::LoadFirmware(uint32_t digital) {
  const FirmwareImage& p1 = digital ? dig1_ : ana1_;
  const FirmwareImage& p2 = digital ? dig2_ : ana2_;
  if (p1.size) {
    // A failed send returns before tune_state_ is set, so after InitHardware the next mode change
    // loads the image again.
    if (!SendPart(p1)) return 0;
    Delay(200);
  }
  if (p2.size) {
    if (tuner_type_ == 7) {
      Send({0x00, 0xB1});
      Send({0x00, 0xB0});
    }
    if (!SendPart(p2)) return 0;
    Delay(100);
  }
  digital_ = digital ? 1 : 0;
  tune_state_ = 1;
  return p1.size && p2.size ? 1 : 0;
}

int COrenDemod::ReadStatus(uint8_t item, uint8_t* buf, uint32_t len) {
  if (tuner_type_ == 7) {
    if (!Send({0x04, item}) || !Send({0x00, 0x00})) return 0;
    Delay(7);
    return ReadFrom(demod_address_, buf, len);
  }
  if (!Send({0x04, 0x00, item})) return 0;
  Delay(7);
  uint8_t two[2] = {0, 0};
  // Two bytes are read here and the first is kept, so only buf[0] is filled, whatever len says.
  if (!ReadFrom(demod_address_, two, 2)) return 0;
  buf[0] = two[0];
  return 1;
}

uint32_t COrenDemod::VersionQuery() {
  uint8_t v[8] = {};
  Send({0x10, 0x10, 0x00});
  Send({0x04, 0x18});
  Send({0x00, 0x00});
  int ok = ReadFrom(demod_address_, v, 8);
  // Sent before ok is examined, so the query is closed even when the read failed.
  Send({0x10, 0x00, 0x00});
  uint8_t scratch[4];
  ReadStatus(0, scratch, 4);
  ReadStatus(8, scratch, 2);
  if (!ok) return 0;
  return uint32_t(v[0] | v[1] << 8) << 16 | uint32_t(v[2] | v[3] << 8);
}

int COrenDemod::Run(uint32_t modulation) {
  modulation_ = uint16_t(modulation);
  if (!Send({0x7F, 0x01})) return 0;
  Delay(50);
  Send({0x7F, 0x01});
  if (tuner_type_ == 7) {
    Delay(5);
    VersionQuery();
  }
  Delay(20);
  return 1;
}

int COrenDemod::EnableSerial(uint32_t on) {
  serial_output_ = on;
  if (tuner_type_ != 7) return Send({0x04, 0x01, uint8_t(on ? 0x10 : 0x00)});
  if (on) return Send({0x12, 0x00, 0x50});
  // The single & makes all three sends happen even if one of them fails.
  return Send({0x12, 0x08, 0x00}) & Send({0x14, 0x07, 0x21}) & Send({0x14, 0x06, 0x44});
}

void COrenDemod::PostCommitTune() {
  if (tuner_type_ == 7)
    Send({0x02, 0x80});
  else
    Send({0x03, 0x02});
}

uint32_t COrenDemod::QualityWord() {
  uint8_t b[2] = {0, 0};
  if (tuner_type_ == 7) {
    ReadStatus(2, b, 2);
    uint32_t v = uint32_t(b[0] | b[1] << 8);
    // Readings from 0x4000 up share the last row. A raw 1600 gives index 100 and 1229 from the
    // table; Word puts 1229 in the upper half and 1229 * 100 / 1470 = 83 percent in the lower.
    uint32_t idx = (v < 0x4000 ? v : 0x4000) >> 4;
    return Word(OrenSnrTable(7)[idx], 1470);
  }
  ReadStatus(4, b, 1);
  return Word(OrenSnrTable(4)[b[0]], 2000);
}

int COrenDemod::IsLocked(uint32_t* out) {
  if (out) *out = 0;
  uint32_t lock;
  if (tuner_type_ == 7) {
    uint8_t b[2] = {0, 0};
    ReadStatus(0, b, 2);
    lock = uint32_t(b[0] | b[1] << 8) & 0x100;
  } else {
    // Analog mode has no digital lock to test, so it counts as locked, with *out left at 0.
    if (!digital_) return 1;
    uint8_t b = 0;
    lock = ReadStatus(3, &b, 1) && (b & 1);
  }
  if (lock && out) {
    uint32_t w = QualityWord();
    // A value below 50 percent gets one second chance after 700 ms; the second reading is reported
    // whatever it is.
    if ((w & 0xFFFF) < 50) {
      Delay(700);
      w = QualityWord();
    }
    *out = w;
  }
  // For model 7 a lock returns 0x100, not 1, so callers should test for non-zero.
  return int(lock);
}

// ---- Philips 1236 ----------------------------------------------------------------------------

COrenPhilips1236AtscTuner::COrenPhilips1236AtscTuner(uint8_t addr) : COrenDemod(addr) {
  inputs_ = 2;
  SetTunerType(4);
  // Power-down clears the loaded state, so the digital image is sent again after it.
  capabilities_ |= 0x800;
  band_plan_ = &kTemic4042Plan;
  SelectBand(kKeyAtsc);
}

int COrenPhilips1236AtscTuner::DigitalBringUp() {
  // Zero means that the image is already loaded, not that something failed; SetTvMode then only
  // switches the serial output on.
  if (tune_state_) return 0;
  InitHardware();
  LoadFirmware(1);
  Delay(300);
  Run(kVsb8);
  Delay(20);
  Run(kVsb8);
  Delay(100);
  EnableSerial(1);
  return 1;
}

uint32_t COrenPhilips1236AtscTuner::SetTvMode(uint32_t mode) {
  CAtscTunerBase::SetTvMode(mode);
  if (mode == 1 && !DigitalBringUp()) EnableSerial(1);
  MuteAudio(mode == 1 ? 1 : (tune_state_ ? 0 : 1));
  return 1;
}

void COrenPhilips1236AtscTuner::SetInputPort(uint32_t port) {
  input_port_ = port;
  GpioWrite(port == 0 ? 0x08 : 0, 0x08);
}

int COrenPhilips1236AtscTuner::CommitTune(uint32_t hz) {
  frequency_ = hz;
  TuneRecord rec;
  if (!BuildTuneRecord(hz, &rec)) return 0;
  if (input_port_ == 0) rec.band_word |= 0x0001;
  int r = CommitGenericTunerFrequency(hz, rec);
  if (digital_) PostCommitTune();
  return r;
}

// ---- Sony 451 --------------------------------------------------------------------------------

COrenSony451AtscTuner::COrenSony451AtscTuner(uint8_t addr) : COrenDemod(addr) {
  countdown_ = 0;
  SetTunerType(7);
  gpio_[kLineMute] = 0x40;
  capabilities_ |= 0x800;
  band_plan_ = &kSonyPlan;
  SelectBand(kKeyAtsc);
}

void COrenSony451AtscTuner::SetSwitch(uint32_t on) {
  if (tune_state_) Send({0x14, 0x06, uint8_t(on ? 0xCC : 0x44)});
}

void COrenSony451AtscTuner::AudioSwitch(uint32_t state) {
  MuteAudio(state);
  Delay(200);
  SetSwitch(state);
}

uint32_t COrenSony451AtscTuner::SetTvMode(uint32_t mode) {
  // Taken before the base class handles the mode. With firmware loaded, a recognised version word
  // overrides it below.
  bool running_digital = digital_ != 0;
  CAtscTunerBase::SetTvMode(mode);
  if_hz_ = 45750000;
  bool unrecognised = false;
  if (tune_state_) {
    // A failed query gives 0, which matches neither code and so forces a reload.
    uint32_t v = VersionQuery() >> 16;
    if (v == 0x1120)
      running_digital = true;
    else if (v == 0x1220)
      running_digital = false;
    else
      unrecognised = true;
  }
  bool wanted = mode == 1;
  if (wanted != running_digital || !tune_state_ || unrecognised) {
    // Must precede InitHardware, which clears tune_state_: without that, SetSwitch sends nothing.
    // For analog, EnableSerial(0) later sends the same bytes as SetSwitch(0).
    SetSwitch(1);
    InitHardware();
    LoadFirmware(wanted);
    Run(kVsb8);
    EnableSerial(wanted);
  }
  // After a switch to analog, the first successful CommitTune counts this down to 0 and calls
  // AudioSwitch(0).
  countdown_ = mode == 1 ? 0 : 1;
  return 1;
}

int COrenSony451AtscTuner::CommitTune(uint32_t hz) {
  frequency_ = hz;
  TuneRecord rec;
  if (!BuildTuneRecord(hz, &rec)) return 0;
  int r = CommitGenericTunerFrequency(hz, rec);
  if (!r) return 0;
  PostCommitTune();
  if (countdown_ && --countdown_ == 0) AudioSwitch(0);
  if (hz == 67250001) AudioSwitch(1);
  return r;
}

}  // namespace chiplib
