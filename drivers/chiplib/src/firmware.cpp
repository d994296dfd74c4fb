/*
 * Builds the firmware images, channel tables and SCODE blocks for the XC3028, XC5000 and OR51132
 * parts in memory and hands out pointers to them. One Catalogue object owns all the storage; it is
 * constructed on the first accessor call and lives until the program ends. Payload bytes come from
 * a seeded generator, so each run produces the same images.
 */
#include "chiplib/firmware.h"

#include <cstdio>
#include <vector>

namespace chiplib {
namespace {

// Deterministic filler for the stand-in images.
struct Filler {
  uint32_t s;
  uint8_t next() {
    s = s * 1103515245u + 12345u;
    return uint8_t(s >> 16);
  }
};

// A command sequence: optional reset, sleeps, data records of the given lengths, end word.
std::vector<uint8_t> Sequence(bool reset, std::vector<uint16_t> sleeps, const std::vector<uint16_t>& lengths,
                              uint8_t command, uint32_t seed) {
  // Each word is stored high byte first. Zero means reset, a set top bit means sleep (100 ms
  // becomes 0x8064) and 0xFFFF ends the sequence, so record lengths must stay within 1 to 0x7FFF
  // to be told apart.
  std::vector<uint8_t> v;
  auto word = [&](uint16_t w) {
    v.push_back(uint8_t(w >> 8));
    v.push_back(uint8_t(w));
  };
  if (reset) word(0x0000);
  for (auto ms : sleeps) word(uint16_t(0x8000 | ms));
  Filler f{seed};
  for (auto len : lengths) {
    word(len);
    v.push_back(command);
    // The length counts the command byte, so the filler loop starts at 1 and adds len - 1 bytes.
    for (uint16_t i = 1; i < len; ++i) v.push_back(f.next() & 0x7F);
  }
  word(0xFFFF);
  return v;
}

// Yields the longest record, then the requested number of 5-byte ones, then the rest. Lengths(953,
// 2985, 1, 4) sums to 6794 bytes; with 1906 for the length words and 8 for reset, two sleeps and
// end, the image is 8708 bytes.
std::vector<uint16_t> Lengths(size_t count, uint16_t longest, uint16_t fives, uint16_t rest) {
  std::vector<uint16_t> l{longest};
  for (size_t i = 1; i < count; ++i) l.push_back(i <= fives ? 5 : rest);
  return l;
}

// Images, sets and table heads point into this object's own vectors and members. It must therefore
// not be copied or moved, and no vector may change size once a pointer to its data has been taken.
struct Catalogue {
  std::vector<uint8_t> base8708, base8720, std_analog, std_atsc, std_dvbt8, std_dvbt7, xc5000, xc5000_pcie;
  FirmwareImage img8708, img8720, img_analog, img_atsc, img_dvbt8, img_dvbt7, img_xc5000, img_xc5000_pcie;
  uint8_t scode[8][16 * 12];
  Xc3028FirmwareSet sets[11];
  std::vector<Xc3028ChannelEntry> tables[7];
  Xc3028ChannelTable table_heads[7];
  std::vector<uint8_t> oren[6];
  OrenImages oren7, oren4;

  static FirmwareImage Img(const std::vector<uint8_t>& v) { return FirmwareImage{v.data(), v.size()}; }

  Catalogue() {
    // XC3028 bases: reset, 100 ms and 10 ms sleeps, 953/955 data records, longest 2985 bytes.
    base8708 = Sequence(true, {100, 10}, Lengths(953, 2985, 1, 4), 0x2A, 1);
    base8720 = Sequence(true, {100, 10}, Lengths(955, 2985, 1, 4), 0x2A, 2);
    // Standard images: 21 records (analog, 163 bytes) or 20 (digital, 151 bytes).
    std::vector<uint16_t> ana(21, 5), dig(20, 5);
    for (int i = 0; i < 14; ++i) ana[i] = 6;
    for (int i = 0; i < 9; ++i) dig[i] = 6;
    std_analog = Sequence(false, {}, ana, 0x2B, 3);
    std_atsc = Sequence(false, {}, dig, 0x2B, 4);
    std_dvbt8 = Sequence(false, {}, dig, 0x2B, 5);
    std_dvbt7 = Sequence(false, {}, dig, 0x2B, 6);
    // XC5000: reset, 10 ms, seven records with a two-byte command, the largest 12292 bytes.
    xc5000 = Sequence(true, {10}, {12292, 4, 4, 3, 3, 3, 3}, 0x28, 7);
    // The PCIe revision's XC5000 sequence: reset, two 10 ms sleeps, thirteen records, 12370 bytes.
    xc5000_pcie = Sequence(true, {10, 10}, {12292, 5, 5, 5, 5, 3, 3, 3, 3, 3, 3, 3, 3}, 0x28, 8);
    // Taken only after the vectors above have their final contents, because an image is just a
    // pointer and a size.
    img8708 = Img(base8708);
    img8720 = Img(base8720);
    img_analog = Img(std_analog);
    img_atsc = Img(std_atsc);
    img_dvbt8 = Img(std_dvbt8);
    img_dvbt7 = Img(std_dvbt7);
    img_xc5000 = Img(xc5000);
    img_xc5000_pcie = Img(xc5000_pcie);
    // One generator feeds the SCODE blocks and then the OR51132 images, so changing the size or
    // order of the former changes the bytes of the latter.
    Filler f{9};
    for (auto& t : scode)
      for (auto& b : t) b = f.next();
    // Slots are chosen by enum value, so the order of these lines does not matter. Eleven sets
    // share eight SCODE blocks: blocks 3, 6 and 7 each serve two sets.
    sets[int(Xc3028Set::Ntsc)] = {&img8708, &img_analog, scode[0]};
    sets[int(Xc3028Set::PalI)] = {&img8720, &img_analog, scode[1]};
    sets[int(Xc3028Set::PalBG)] = {&img8720, &img_analog, scode[2]};
    sets[int(Xc3028Set::SecamL1)] = {&img8720, &img_analog, scode[3]};
    sets[int(Xc3028Set::PalDK)] = {&img8720, &img_analog, scode[3]};
    sets[int(Xc3028Set::AtscA)] = {&img8708, &img_atsc, scode[4]};
    sets[int(Xc3028Set::AtscB)] = {&img8708, &img_atsc, scode[5]};
    sets[int(Xc3028Set::Dvbt8A)] = {&img8720, &img_dvbt8, scode[6]};
    sets[int(Xc3028Set::Dvbt8B)] = {&img8720, &img_dvbt8, scode[7]};
    sets[int(Xc3028Set::Dvbt7A)] = {&img8720, &img_dvbt7, scode[6]};
    sets[int(Xc3028Set::Dvbt7B)] = {&img8720, &img_dvbt7, scode[7]};
    BuildTables();
    // OR51132 parts: model 7 digital 1611 + 11449, analog 2635 + 9621; model 4 digital 585 + 8073.
    const size_t sizes[6] = {1611, 11449, 2635, 9621, 585, 8073};
    for (int i = 0; i < 6; ++i) {
      oren[i].resize(sizes[i]);
      for (auto& b : oren[i]) b = f.next();
      // The first byte marks the half of a pair: 0x7D for even entries, 0x7E for odd ones.
      oren[i][0] = i % 2 ? 0x7E : 0x7D;
    }
    oren7 = {Img(oren[0]), Img(oren[1]), Img(oren[2]), Img(oren[3])};
    // Model 4 has no analog pair; its two slots hold a null pointer and size 0.
    oren4 = {Img(oren[4]), Img(oren[5]), {nullptr, 0}, {nullptr, 0}};
  }

  static void Add(std::vector<Xc3028ChannelEntry>& t, int code, double mhz, uint8_t scode) {
    Xc3028ChannelEntry e{};
    char buf[8];
    // Channel codes are four characters, right-aligned with spaces and copied without the
    // terminator, so 7 becomes three spaces and a 7.
    std::snprintf(buf, sizeof buf, "%4d", code);
    for (int i = 0; i < 4; ++i) e.code[i] = buf[i];
    // Frequency in 15.625 kHz steps, rounded to nearest: 55.25 MHz gives 3536. The 16-bit field
    // holds values below 1024 MHz.
    e.divider = uint16_t(mhz * 1000000.0 / 15625.0 + 0.5);
    e.scode = scode;
    t.push_back(e);
  }

  void BuildTables() {
    // North American cable and air plans (picture carriers); SCODE index by band.
    for (int variant = 0; variant < 2; ++variant) {
      auto& cable = tables[variant == 0 ? int(Xc3028Table::CableA) : int(Xc3028Table::CableB)];
      auto& air = tables[variant == 0 ? int(Xc3028Table::AirA) : int(Xc3028Table::AirB)];
      // Variant B indices are 8 higher than those of variant A: cable channel 14 at 121.25 MHz
      // gets 1 in CableA and 9 in CableB.
      auto sc = [&](double mhz) { return uint8_t(variant * 8 + (mhz < 100 ? 0 : mhz < 300 ? 1 : 2)); };
      // Entries run in channel order, not frequency order: 94 is at 643.25 MHz, 95 drops to 91.25,
      // and 100 resumes at 649.25.
      for (int k = 1; k <= 125; ++k) {
        double f = k == 1 ? 73.25 : k <= 4 ? 55.25 + 6 * (k - 2) : k <= 6 ? 77.25 + 6 * (k - 5)
                 : k <= 13 ? 175.25 + 6 * (k - 7) : k <= 22 ? 121.25 + 6 * (k - 14) : k <= 94 ? 217.25 + 6 * (k - 23)
                 : k <= 99 ? 91.25 + 6 * (k - 95) : 649.25 + 6 * (k - 100);
        Add(cable, k, f, sc(f));
      }
      for (int k = 2; k <= 69; ++k) {
        double f = k <= 4 ? 55.25 + 6 * (k - 2) : k <= 6 ? 77.25 + 6 * (k - 5) : k <= 13 ? 175.25 + 6 * (k - 7)
                                                                                   : 471.25 + 6 * (k - 14);
        Add(air, k, f, sc(f));
      }
    }
    // European plan: band I/III and UHF 21-69 (59 entries); the flat copy has SCODE 0.
    auto& eu = tables[int(Xc3028Table::European)];
    auto& flat = tables[int(Xc3028Table::EuropeanFlat)];
    for (int k = 1; k <= 69; ++k) {
      double f;
      if (k <= 3)
        f = 47.75 + 7 * (k - 1);
      else if (k <= 10)
        f = 174.75 + 7 * (k - 4);
      else if (k >= 21)
        f = 470.75 + 8 * (k - 21);
      else
        continue;
      Add(eu, k, f, uint8_t(k <= 3 ? 1 : k <= 10 ? 2 : 3));
      Add(flat, k, f, 0);
    }
    // 7 MHz plan: channels 0-12 and 27-69 (56 entries).
    auto& p7 = tables[int(Xc3028Table::Plan7MHz)];
    const double vhf[13] = {46.25, 57.25, 64.25, 86.25, 95.25, 102.25, 175.25,
                            182.25, 189.25, 196.25, 209.25, 216.25, 223.25};
    for (int k = 0; k <= 12; ++k) Add(p7, k, vhf[k], 0);
    for (int k = 27; k <= 69; ++k) Add(p7, k, 520.25 + 7 * (k - 27), 0);
    // Comes last because every push_back above may move a vector's storage.
    for (int i = 0; i < 7; ++i) table_heads[i] = {uint32_t(tables[i].size()), tables[i].data()};
  }
};

const Catalogue& Cat() {
  static const Catalogue c;
  return c;
}

}  // namespace

// The enum value is used as an index with no range check.
const Xc3028FirmwareSet* Xc3028Firmware(Xc3028Set set) { return &Cat().sets[int(set)]; }
const Xc3028ChannelTable* Xc3028Channels(Xc3028Table table) { return &Cat().table_heads[int(table)]; }
const FirmwareImage* Xc5000Firmware() { return &Cat().img_xc5000; }
const FirmwareImage* Xc5000PcieFirmware() { return &Cat().img_xc5000_pcie; }
// Any model other than 7 receives the model 4 images.
const OrenImages& OrenFirmware(int model) { return model == 7 ? Cat().oren7 : Cat().oren4; }

}  // namespace chiplib
