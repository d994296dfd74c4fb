#include "frontend/xc3028.h"

#include <array>

namespace frontend {
namespace {

using chiplib::Xc3028Firmware;
using chiplib::Xc3028FirmwareSet;
using chiplib::Xc3028Set;

// SCODE tables of the two sets the library's catalogue lacks (PAL-B/G NICAM, PAL-D/K A2): 16
// entries of 12 bytes each, the project's own stand-in data as the rest of the catalogue.
struct ExtraScodes {
  uint8_t bg_nicam[16 * 12], dk_a2[16 * 12];
  ExtraScodes() {
    uint32_t x = 0x3028A2u;
    for (auto* t : {bg_nicam, dk_a2})
      for (int i = 0; i < 16 * 12; ++i) {
        x = x * 1103515245u + 12345u;
        t[i] = uint8_t(x >> 16);
      }
  }
};

const std::array<Xc3028FirmwareSet, kXc3028PcieSets>& Sets() {
  static const ExtraScodes extra;
  // Images from the catalogue: the analog sets share the 163-byte standard image (NTSC on the
  // 8708-byte base, the others on the 8720-byte one); PAL-D/K NICAM keeps the SECAM-L1 table.
  static const std::array<Xc3028FirmwareSet, kXc3028PcieSets> sets = [] {
    const Xc3028FirmwareSet& bg = *Xc3028Firmware(Xc3028Set::PalBG);
    return std::array<Xc3028FirmwareSet, kXc3028PcieSets>{
        *Xc3028Firmware(Xc3028Set::Ntsc),
        *Xc3028Firmware(Xc3028Set::PalI),
        bg,
        Xc3028FirmwareSet{bg.base, bg.standard, extra.bg_nicam},
        *Xc3028Firmware(Xc3028Set::SecamL1),
        Xc3028FirmwareSet{bg.base, bg.standard, extra.dk_a2},
        Xc3028FirmwareSet{bg.base, bg.standard, Xc3028Firmware(Xc3028Set::SecamL1)->scode},
        *Xc3028Firmware(Xc3028Set::AtscB),  // the one types 27 and 28 download
        *Xc3028Firmware(Xc3028Set::Dvbt8A),
        *Xc3028Firmware(Xc3028Set::Dvbt7A),
        *Xc3028Firmware(Xc3028Set::Dvbt7B),
        *Xc3028Firmware(Xc3028Set::Dvbt8B),
    };
  }();
  return sets;
}

}  // namespace

const Xc3028FirmwareSet* Xc3028PcieFirmware(Xc3028PcieSet set) { return &Sets()[size_t(set)]; }

void CXc3028ZarlinkDvbtTuner::SetAtvStandard(uint32_t key, uint32_t audio) {
  chiplib::CVelmoTunerDemod::SetAtvStandard(key, audio);
  analog_table_ = chiplib::Xc3028Channels(bandwidth_ == 7 ? chiplib::Xc3028Table::Plan7MHz
                                                          : chiplib::Xc3028Table::European);
  const bool nicam = audio == chiplib::kAudioNicam;
  const Xc3028FirmwareSet* set = analog_set_;
  switch (key) {
    case chiplib::kKeyNtscM: set = Xc3028PcieFirmware(Xc3028PcieSet::NtscBtsc); break;
    case chiplib::kKeyPalI: set = Xc3028PcieFirmware(Xc3028PcieSet::PalINicam); break;
    case chiplib::kKeyPalB:
    case chiplib::kKeyPalG:
      set = Xc3028PcieFirmware(nicam ? Xc3028PcieSet::PalBgNicam : Xc3028PcieSet::PalBgA2);
      break;
    case chiplib::kKeyPalDK:
      set = Xc3028PcieFirmware(nicam ? Xc3028PcieSet::PalDkNicam : Xc3028PcieSet::PalDkA2);
      break;
    case chiplib::kKeySecamL1: set = Xc3028PcieFirmware(Xc3028PcieSet::SecamL1Nicam); break;
    default: break;
  }
  if (set != analog_set_) fw_loaded_ = 0;
  analog_set_ = set;
}

// The width is taken at once so that the analog table chosen with it matches.
void CXc3028ZarlinkDvbtTuner::DispatchFirmware(uint32_t bw) {
  const bool a = layout_a();
  if (bw == 7) {
    digital_set_ = Xc3028PcieFirmware(a ? Xc3028PcieSet::Dvbt7A : Xc3028PcieSet::Dvbt7B);
    digital_table_ = chiplib::Xc3028Channels(chiplib::Xc3028Table::Plan7MHz);
  } else {
    digital_set_ = Xc3028PcieFirmware(a ? Xc3028PcieSet::Dvbt8A : Xc3028PcieSet::Dvbt8B);
    digital_table_ = chiplib::Xc3028Channels(chiplib::Xc3028Table::EuropeanFlat);
  }
  bandwidth_ = bw;
  SetAtvStandard(analog_key_, audio_);
}

}  // namespace frontend
