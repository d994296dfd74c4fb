/*
 * Operates two related demodulators, told apart at run time, and a tuner module built on them.
 * InitHardware resets the chip, identifies it and writes the matching register table; from then on
 * s5h1411_ selects the register numbers, so Identify has to run before the other operations. Run
 * leaves power-down, sets the modulation and then the serial output. IsLocked polls the lock bits
 * and then QualityWord, which looks up the SNR in a table chosen by chip and modulation.
 */
#include "chiplib/samsung.h"

#include <vector>

namespace chiplib {
namespace {

constexpr RegPair16 kInit1409[] = {
    {0xFA, 0x0000}, {0xE2, 0x0100}, {0x1C, 0x002D}, {0x1F, 0x002D}, {0x20, 0x001D}, {0x22, 0x004A},
    {0x28, 0x1010}, {0x21, 0x0001}, {0x09, 0x0050}, {0x50, 0x030E}, {0x23, 0x0020}, {0x29, 0x110F},
    {0x44, 0x0510}, {0x2A, 0x10B4}, {0x2B, 0x10AE}, {0x61, 0x0010}, {0x71, 0x0023}, {0x72, 0x05C0},
    {0x59, 0x1162}, {0x58, 0x2222}, {0x5A, 0x3211}, {0x63, 0x4A00}, {0x65, 0x0800}, {0x54, 0x0104},
    {0x31, 0x020D}, {0x2C, 0x0031}, {0x5D, 0x0370}, {0x5E, 0x0296}, {0x32, 0x0100}, {0x96, 0x000C},
    {0x9C, 0x2E37}, {0x9D, 0x2C37}, {0x9E, 0x2C37}, {0x81, 0x0002}, {0x82, 0x0600}, {0x86, 0x0002},
    {0x8A, 0x2C38}, {0x8B, 0x2A37}, {0x92, 0x302F}, {0x93, 0x3332}, {0xAC, 0x1003}, {0xAD, 0x103F},
    {0xB1, 0x000E}, {0xF5, 0x0000}, {0xF5, 0x0001}};
static_assert(sizeof kInit1409 / sizeof kInit1409[0] == 45);

// Some registers, such as 0xB5, appear twice with different values, so the entries cannot be
// sorted or merged. Numbers above 0xFF take the second bus address, see WriteRegister16.
constexpr RegPair16 kInit1411[] = {
    {0x00, 0x0171}, {0x08, 0x0047}, {0x1C, 0x0400}, {0x1E, 0x0400}, {0x24, 0x0231}, {0x25, 0x1011},
    {0x26, 0x0F07}, {0x27, 0x0C02}, {0x28, 0x070D}, {0x29, 0x2820}, {0x2A, 0x102E}, {0x2B, 0x0220},
    {0x2E, 0x0D0F}, {0x2F, 0x1013}, {0x31, 0x171B}, {0x32, 0x0B0F}, {0x33, 0x0F10}, {0x34, 0x170E},
    {0x35, 0x4B10}, {0x36, 0x0F17}, {0x3C, 0x1577}, {0x3D, 0x0815}, {0x3E, 0x77EE}, {0x40, 0x1E09},
    {0x41, 0x0F0C}, {0x42, 0x1F10}, {0x4D, 0x0509}, {0x4E, 0x0A00}, {0x50, 0x0000}, {0x5B, 0x0000},
    {0x5C, 0x0008}, {0x57, 0x1101}, {0x65, 0x007C}, {0x68, 0x0512}, {0x69, 0x0258}, {0x70, 0x0004},
    {0x71, 0x0007}, {0x76, 0x00A9}, {0x78, 0x3141}, {0x7A, 0x3141}, {0xB3, 0x8003}, {0xB5, 0xAFBB},
    {0xB5, 0xA6BB}, {0xB6, 0x0609}, {0xB7, 0x2F06}, {0xB8, 0x003F}, {0xB9, 0x2700}, {0xBA, 0xFAC8},
    {0xBE, 0x1003}, {0xCE, 0x2000}, {0xCF, 0x0400}, {0xD0, 0x0400}, {0xD1, 0x0400}, {0xD2, 0x0400},
    {0xD3, 0x0800}, {0xD4, 0x2000}, {0xDB, 0x4A9B}, {0xDC, 0x1000}, {0xDE, 0x0001}, {0xDF, 0x0000},
    {0xE1, 0x0110}, {0xE3, 0x0101}, {0x1F3, 0x0000}, {0x1F3, 0x0001}, {0x108, 0x0600}, {0x118, 0x4201},
    {0x121, 0x1030}, {0x10C, 0x5679}, {0x10D, 0x579B}, {0x124, 0x0102}, {0x131, 0x7488}, {0x132, 0x0A08},
    {0x13D, 0x8689}, {0x149, 0x0048}, {0x157, 0x2012}, {0x104, 0x0400}, {0x158, 0x00C0}, {0x15B, 0x0100},
    {0xF7, 0x0000}, {0xF7, 0x0001}};
static_assert(sizeof kInit1411 / sizeof kInit1411[0] == 80);

// Keys fall from row to row and QualityWord stops at the first one below the reading, so the order
// must be kept.
constexpr SnrPair kVsb1409[] = {
    {923, 3000}, {918, 2950}, {915, 2850}, {911, 2850}, {906, 2800}, {901, 2750}, {896, 2700}, {891, 2650},
    {885, 2600}, {879, 2550}, {873, 2500}, {864, 2450}, {858, 2400}, {850, 2350}, {841, 2300}, {832, 2250},
    {823, 2200}, {812, 2150}, {802, 2100}, {788, 2050}, {778, 2000}, {767, 1950}, {753, 1900}, {740, 1850},
    {725, 1800}, {707, 1750}, {689, 1700}, {671, 1650}, {656, 1600}, {637, 1550}, {616, 1500}, {542, 1450},
    {519, 1400}, {507, 1350}, {497, 1300}, {492, 1250}, {474, 1200}, {300, 111}};
constexpr SnrPair kVsb1411[] = {
    {937, 3000}, {935, 2905}, {933, 2900}, {930, 2805}, {929, 2800}, {925, 2705}, {921, 2700}, {916, 2605},
    {913, 2600}, {909, 2505}, {906, 2500}, {901, 2405}, {895, 2400}, {889, 2305}, {883, 2300}, {874, 2205},
    {868, 2200}, {860, 2105}, {852, 2100}, {845, 2005}, {835, 2000}, {826, 1905}, {816, 1900}, {804, 1805},
    {792, 1800}, {778, 1705}, {767, 1700}, {751, 1605}, {740, 1600}, {720, 1505}, {705, 1500}, {688, 1405},
    {672, 1400}, {652, 1305}, {633, 1300}, {615, 1205}, {575, 1200}};

// The QAM tables: published head and tail pairs, the pairs between them spread evenly (the
// vendor's intermediate pairs are not available).
std::vector<SnrPair> QamTable(std::vector<SnrPair> head, std::vector<SnrPair> tail, size_t count) {
  std::vector<SnrPair> t = head;
  // Both lists must be non-empty and count at least their combined size, or this unsigned
  // subtraction wraps.
  size_t middle = count - head.size() - tail.size();
  SnrPair a = head.back(), b = tail.front();
  for (size_t i = 1; i <= middle; ++i) {
    // For q64_1409, 56 pairs go in. The first lies 1/57 of the way from 23 to 95 and from 2680 to
    // 2020; with fractions dropped that is key 24 and SNR 2668.
    double f = double(i) / double(middle + 1);
    t.push_back({uint16_t(a.key + (b.key - a.key) * f), uint16_t(a.snr - (a.snr - b.snr) * f)});
  }
  t.insert(t.end(), tail.begin(), tail.end());
  return t;
}

struct QamTables {
  std::vector<SnrPair> q64_1409 = QamTable({{12, 3000}, {15, 2900}, {18, 2800}, {22, 2700}, {23, 2680}},
                                           {{95, 2020}, {96, 2010}, {104, 2000}}, 64);
  std::vector<SnrPair> q64_1411 =
      QamTable({{1968, 3000}, {2384, 2900}, {2960, 2800}, {3648, 2700}, {3888, 2608}},
               {{24272, 1802}, {24768, 1801}, {25344, 1800}}, 84);
  std::vector<SnrPair> q256_1409 = QamTable({{12, 4000}, {13, 3900}, {15, 3800}, {17, 3700}, {19, 3600}},
                                            {{105, 2620}, {106, 2610}, {110, 2600}}, 70);
  std::vector<SnrPair> q256_1411 =
      QamTable({{2368, 4000}, {2592, 3900}, {2816, 3800}, {3152, 3700}, {3536, 3600}},
               {{26128, 2402}, {26608, 2401}, {27088, 2400}}, 90);
};
const QamTables& Qam() {
  // Built on first use and not changed afterwards, so the pointers Sh14xxSnrTable hands out stay
  // valid.
  static const QamTables t;
  return t;
}

constexpr BandEntry kSanyo[2] = {
    {kKeyNtscM, 45750000, 0, 62500, {{470000000, 0xBB08, 0}, {174000000, 0xBB02, 0}, {55250000, 0xBB01, 0}}, 0, 1,
     0xC1, 0},
    {kKeyAtsc, 44000000, 1750000, 62500, {{470000000, 0x8B18, 0}, {174000000, 0x8B12, 0}, {55250000, 0x8B11, 0}}, 0,
     1, 0xC1, 0}};
constexpr BandPlan kSanyoPlan{0, 1, 55250000, 801250000, 0x10001, 2, kSanyo};

}  // namespace

SnrPairTable Sh14xxSnrTable(bool s5h1411, uint32_t modulation) {
  const auto& q = Qam();
  if (modulation == kQam64)
    return s5h1411 ? SnrPairTable{q.q64_1411.data(), uint32_t(q.q64_1411.size()), 2580}
                   : SnrPairTable{q.q64_1409.data(), uint32_t(q.q64_1409.size()), 2580};
  if (modulation == kQam256)
    return s5h1411 ? SnrPairTable{q.q256_1411.data(), uint32_t(q.q256_1411.size()), 3420}
                   : SnrPairTable{q.q256_1409.data(), uint32_t(q.q256_1409.size()), 3420};
  // The counts are literals and must follow any change to the arrays.
  return s5h1411 ? SnrPairTable{kVsb1411, 37, 2450} : SnrPairTable{kVsb1409, 38, 2450};
}

CSh14xxDemod::CSh14xxDemod(uint8_t addr) : CAtscTunerBase(addr) {
  demod_kind_ = 10;
  demod_address_ = 0x32;
  gpio_[kLineDemodReset] = 0x01;
  capabilities_ |= 0x18;
}

int CSh14xxDemod::ReadRegister16(uint16_t reg, uint16_t* out) {
  if (reg < 0x100) return CVelmoTunerDemod::ReadRegister16(reg, out);
  uint8_t keep = demod_address_;
  // Registers from 0x100 up are reached at a bus address two higher, by their low byte: with
  // address 0x32, 0x1F3 is register 0xF3 at 0x34. demod_address_ is swapped for this one call and
  // must be put back, as the lower registers depend on it.
  demod_address_ = uint8_t(keep + 2);
  int r = CVelmoTunerDemod::ReadRegister16(uint8_t(reg), out);
  demod_address_ = keep;
  return r;
}

int CSh14xxDemod::WriteRegister16(uint16_t reg, uint16_t value) {
  if (reg < 0x100) return CVelmoTunerDemod::WriteRegister16(reg, value);
  uint8_t keep = demod_address_;
  demod_address_ = uint8_t(keep + 2);
  int r = CVelmoTunerDemod::WriteRegister16(uint8_t(reg), value);
  demod_address_ = keep;
  return r;
}

uint16_t CSh14xxDemod::R16(uint16_t reg) {
  // Starting from 0 means that a read which stores nothing yields 0.
  uint16_t v = 0;
  ReadRegister16(reg, &v);
  return v;
}

void CSh14xxDemod::WriteTable(const RegPair16* t, size_t n, bool read_back) {
  for (size_t i = 0; i < n; ++i) {
    WriteRegister16(t[i].reg, t[i].value);
    if (read_back) R16(t[i].reg);
  }
}

void CSh14xxDemod::Identify() {
  uint16_t a = R16(0x38), b = R16(0x39);
  // Both words must match. Anything else, including two zero reads, selects the other chip's
  // registers and tables.
  s5h1411_ = a == 0x1BE4 && b == 0x3655;
  table_loaded_ = 0;
}

void CSh14xxDemod::SoftReset() {
  uint16_t r = s5h1411_ ? 0xF7 : 0xF5;
  WriteRegister16(r, 0);
  WriteRegister16(r, 1);
}

int CSh14xxDemod::Initialize() {
  if (tune_state_) return 1;
  ResetTuneState();
  return InitHardware();
}

int CSh14xxDemod::InitHardware() {
  derived_flag_ = 0;
  ResetDevices(3);
  Identify();
  if (s5h1411_)
    WriteTable(kInit1411, sizeof kInit1411 / sizeof kInit1411[0]);
  else
    WriteTable(kInit1409, sizeof kInit1409 / sizeof kInit1409[0]);
  table_loaded_ = 1;
  return 1;
}

void CSh14xxDemod::PowerDown(uint32_t on) {
  if (on == power_down_) return;
  table_loaded_ = 0;
  WriteRegister16(s5h1411_ ? 0xF4 : 0xF2, on ? 1 : 0);
  power_down_ = on;
}

int CSh14xxDemod::Run(uint32_t modulation) {
  modulation_ = uint16_t(modulation);
  PowerDown(0);
  SetModulation(modulation);
  EnableSerial(serial_wanted_);
  return 1;
}

int CSh14xxDemod::EnableSerial(uint32_t on) {
  serial_output_ = on;
  int r = s5h1411_ ? WriteRegister16(0xBD, on ? 0x1101 : 0x1001) : WriteRegister16(0xAB, on ? 0x0100 : 0x0000);
  serial_output_ = on;
  return r;
}

int CSh14xxDemod::SetModulation(uint32_t code) {
  modulation_ = uint16_t(code);
  // The code is remembered even in analog mode, where no register is written.
  if (!digital_) return 0;
  if (code == kQam64 || code == kQam256) {
    if (s5h1411_) {
      const RegPair16 t[] = {{0xF6, 1}, {0x116, 0x1100}, {0x117, uint16_t(code == kQam64 ? 0x0101 : 0x0111)},
                             {0xCD, 0x00F0}};
      WriteTable(t, 4);
    } else {
      for (int i = 0; i < 3; ++i) {
        WriteRegister16(0xF4, 1);
        WriteRegister16(0x85, code == kQam64 ? 0x0100 : 0x0101);
      }
    }
  } else if (code == kVsb8) {
    if (s5h1411_) {
      WriteRegister16(0xF6, 0);
      WriteRegister16(0xCD, 0x00F1);
    } else {
      for (int i = 0; i < 3; ++i) WriteRegister16(0xF4, 0);
    }
  }
  SoftReset();
  return 1;
}

void CSh14xxDemod::HandleInterleave4Qam() {
  if (s5h1411_ || (modulation_ != kQam64 && modulation_ != kQam256)) return;
  uint16_t status = R16(0xF1), b2 = R16(0xB2), ad = R16(0xAD);
  if (status & 0x8000) {
    // State 2 keeps the writes from being repeated at every poll. Losing lock sets state 1, so the
    // next lock copies the value again.
    if (interleave_ == 2) return;
    interleave_ = 2;
    WriteRegister16(0x96, 0x0020);
    // Copies the top four bits of 0xB2 into bits 8 to 11 of 0xAD: 0x3ABC and 0x103F give 0x133F.
    WriteRegister16(0xAD, uint16_t((ad & ~0x0F00) | ((b2 >> 12) & 0x0F) << 8));
    WriteRegister16(0xAB, serial_output_ ? 0x1100 : 0x1000);
  } else {
    interleave_ = 1;
    WriteRegister16(0x96, 0x0008);
    WriteRegister16(0xAB, serial_output_ ? 0x1101 : 0x1001);
  }
}

uint32_t CSh14xxDemod::QualityWord() {
  SnrPairTable t = Sh14xxSnrTable(s5h1411_, modulation_);
  uint32_t snr = 0;
  if (modulation_ == kVsb8) {
    uint32_t x = R16(s5h1411_ ? 0xF2 : 0xF1) & 0x3FF;
    // VSB readings rise with quality while QAM readings fall, hence the opposite comparisons. In
    // kVsb1409 a reading of 500 passes 507 and stops at 497, giving 1300 and 1300 * 100 / 2450 =
    // 53 percent. If no key qualifies, snr stays 0.
    for (uint32_t i = 0; i < t.count; ++i)
      if (t.pairs[i].key < x) {
        snr = t.pairs[i].snr;
        break;
      }
  } else {
    uint32_t x = R16(s5h1411_ ? 0xF1 : 0xF0);
    if (!s5h1411_) x &= 0xFF;
    // In q64_1409 a reading of 20 stops at key 22 and gives 2700; the percentage is then capped at
    // 100.
    for (uint32_t i = 0; i < t.count; ++i)
      if (t.pairs[i].key > x) {
        snr = t.pairs[i].snr;
        break;
      }
  }
  uint32_t pct = snr * 100 / t.full_scale;
  return snr << 16 | (pct > 100 ? 100 : pct);
}

int CSh14xxDemod::IsLocked(uint32_t* out) {
  if (out) *out = 0;
  // Analog counts as locked, with *out at 0.
  if (!digital_) return 1;
  if (modulation_ > 3) return 0;
  bool vsb = modulation_ == kVsb8;
  bool bit;
  if (!s5h1411_) {
    bit = R16(0xF1) & 0x8000;
  } else {
    bit = R16(0xF2) & 0x8000;
    // This chip gets a second look after 100 ms. VSB then goes by bit 0 of 0x5E; QAM rereads the
    // lock bit after another 100 ms, but only if bit 4 or bit 8 of 0xF0 is set.
    if (!bit) {
      Delay(100);
      if (vsb) {
        bit = R16(0x5E) & 1;
      } else if (R16(0xF0) & 0x110) {
        Delay(100);
        bit = R16(0xF2) & 0x8000;
      }
    }
  }
  R16(s5h1411_ ? 0xBD : 0xAB);
  // Comes before the lock test because its branch for lost lock must run too.
  if (!vsb) HandleInterleave4Qam();
  if (!bit) return 0;
  uint32_t w = 0;
  int rounds = vsb ? 4 : 8;
  // Ends early above 70 percent; otherwise the delays add up to 300 ms for VSB or 700 ms for QAM.
  // The last reading decides: 50 or more counts as locked, and *out receives it even when the
  // result is 0.
  for (int i = 0; i < rounds; ++i) {
    w = QualityWord();
    if ((w & 0xFFFF) > 70) break;
    if (i + 1 < rounds) Delay(100);
  }
  if (out) *out = w;
  return (w & 0xFFFF) >= 50 ? 1 : 0;
}

uint32_t CSh14xxDemod::IsChipPresent() {
  // Not a passive probe: it resets the hardware and reloads the register table, so the modulation
  // must be set again afterwards.
  InitHardware();
  SoftReset();
  EnableSerial(serial_wanted_);
  return chip_present_;
}

CSanyo6A27AtscTuner::CSanyo6A27AtscTuner(uint8_t addr) : CSh14xxDemod(addr) {
  tuner_type_ = 24;
  gpio_[kLineMute] = 0x02;
  band_plan_ = &kSanyoPlan;
  SelectBand(kKeyAtsc);
}

int CSanyo6A27AtscTuner::CommitTune(uint32_t hz) {
  uint32_t old = frequency_;
  uint8_t control = 0xE1;
  PreCommitTune();
  frequency_ = hz;
  TuneRecord rec;
  // Returns before the gate is opened, so a failure here cannot leave it open.
  if (!BuildTuneRecord(hz, &rec)) return 0;
  SetTunerI2cGate(1);
  int r = CommitGenericTunerFrequency(hz, rec);
  if (digital_) {
    if (modulation_ == kQam256) control = 0xE3;
    if (hz != old) PostCommitTune();
  } else {
    PostCommitTune();
  }
  frequency_ = hz;
  Delay(100);
  // Goes out 100 ms after the tune, while the gate is still open: 0xE3 for digital 256-QAM, 0xE1
  // otherwise. Its outcome is not part of r.
  WriteTuner(&control, 1);
  SetTunerI2cGate(0);
  return r;
}

}  // namespace chiplib
