// The XC3028 with the ZL10353 of the PCIe revision (tuner type 19): twelve firmware sets, the
// analog set chosen by the standard and its sound system (A2 or NICAM), the digital set by the
// channel width and the demodulator's chip id.
#pragma once

#include <cstdint>

#include "chiplib/firmware.h"
#include "chiplib/xccombo.h"

namespace frontend {

enum class Xc3028PcieSet {
  NtscBtsc, PalINicam, PalBgA2, PalBgNicam, SecamL1Nicam, PalDkA2, PalDkNicam,  // analog
  Atsc, Dvbt8A, Dvbt7A, Dvbt7B, Dvbt8B,                                           // digital
};
inline constexpr int kXc3028PcieSets = 12;
const chiplib::Xc3028FirmwareSet* Xc3028PcieFirmware(Xc3028PcieSet set);

class CXc3028ZarlinkDvbtTuner : public chiplib::CXc3028ZarlinkDvbtTuner {
 public:
  explicit CXc3028ZarlinkDvbtTuner(uint8_t addr) : chiplib::CXc3028ZarlinkDvbtTuner(addr) {}
  // The base behaviour, then the analog set of the key (NICAM or A2 by the sound system for
  // PAL-B/G and PAL-D/K) and the analog table of the channel width; another set than before
  // makes the next tune download again.
  void SetAtvStandard(uint32_t key, uint32_t audio) override;
  // Only the digital set and table; the analog ones follow the current standard.
  void DispatchFirmware(uint32_t bw) override;
  const chiplib::Xc3028FirmwareSet* analog_firmware() const { return analog_set_; }
  const chiplib::Xc3028FirmwareSet* digital_firmware() const { return digital_set_; }
  const chiplib::Xc3028ChannelTable* analog_channels() const { return analog_table_; }
  const chiplib::Xc3028ChannelTable* digital_channels() const { return digital_table_; }
};

}  // namespace frontend
