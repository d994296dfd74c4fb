// osk88bda, the BDA tuner and demodulator driver of the x86 CX2388x and Bt878 boards, and pellbda, the
// same driver on the USB stick's I2C bridge (a child of pellwick). A BDA device is
// a child of its board's capture driver and owns no hardware: it borrows the bus and pins
// (access.h) and drives the chips through the chip library's tuner object. It shows one BDA
// network tuner filter per device (DVB-T, DVB-S or ATSC, from "TunerModel"), yields the tuner
// to the stream-class tuner driver of the same board while that side owns it, tells the
// board's transport-stream capture device before and after each retune, and keeps the tuner
// locked from a tracking thread.
#pragma once

#include <cstdint>
#include <string>

#include "drvcommon/country.h"
#include "ks/avstream.h"
#include "x86tuner/tune.h"

namespace x86tuner {

// The medium between the BDA filter's transport output and the transport-stream capture
// filter of the same board (its id is the board's UI number).
inline constexpr GUID OskaTransportMedium = guid("94F52A57-CAA9-432D-8A31-CE3D51EE5884");
// The same medium of the USB stick: pellbda's transport output to pellwick's transport input.
inline constexpr GUID PellwickTransportMedium = guid("8685331E-30B1-4058-88FB-369A2E000377");
// The DiSEqC message set of a satellite tuner node (id 0, set only).
inline constexpr GUID KSPROPSETID_OskaDiseqc = guid("FAA8F3E5-31D4-4E41-88EF-D9EB716F6EC9");
inline constexpr GUID kBdaFilterReference = guid("DAB19659-EDD6-4724-8EB4-233DBC6E1055");
inline constexpr GUID KSCATEGORY_BDA_NETWORK_TUNER_ID = guid("71985F48-1CA1-11D3-9CC8-00C04F7971E0");

// The data of the DiSEqC set: the message bytes, their count at 524, four parameters after.
struct OskaDiseqcMessage {
  uint8_t bytes[524];
  uint32_t length;
  uint32_t unused;
  uint32_t parameters[4];
};
static_assert(sizeof(OskaDiseqcMessage) == 548);

namespace bda {

using Network = drvcommon::Network;
// The network a "TunerModel" value serves (none: the device does not start).
Network NetworkOfModel(uint32_t model);

// What the machine's "Country" setting decides for terrestrial tuning: Australia's raster
// rules, Taiwan's 6 MHz channels and the window of 7 MHz channels [lower, upper) in kHz.
struct CountryRule {
  bool australia = false, taiwan = false;
  bool bounds = false;  // a country has been read (the window below is set)
  uint32_t lower = 0, upper = 0;
};
// The rule after reading `name` (any case); an empty name changes nothing.
CountryRule ApplyCountry(CountryRule rule, const std::string& name);

// Australia: a frequency of the 8 MHz raster near 522,000 + 8000 b kHz (b <= 42) moves to the
// matching point of the 7 MHz raster from 522,500 kHz; others stay.
uint32_t AdjustAustralianUhf(uint32_t khz);
// Australia: the VHF offset channel 125 kHz above a 191,500-233,500 kHz centre ending in 500,
// tried when the centre does not lock; 0 when there is none.
uint32_t AdjustAustralianVhf(uint32_t khz);
// The channel bandwidth (MHz) for a frequency under `rule`.
uint32_t SelectBandwidth(const CountryRule& rule, bool atsc, bool dvbt, uint32_t khz);

// The statistics of the chip library's signal word (quality in the low 16 bits, level in the
// high 16): the quality word and the signal value, never below 0.
struct Signal {
  uint32_t strengthWord, value;
};
Signal SignalOfWord(uint32_t word);
// The chip library's modulation code of a BDA modulation type.
uint32_t LibraryModulation(int32_t modulation);

// The longest DiSEqC message the bus carries (framing, address, command, three data bytes).
constexpr uint32_t kMaxDiseqcBytes = 6;

}  // namespace bda

NTSTATUS Osk88BdaEntry(PDRIVER_OBJECT driver, const char* registryPath);
// pellbda: the same driver on the USB stick's I2C bridge; its transport output carries
// PellwickTransportMedium and its filter is named "Pellwick, BDA Tuner".
NTSTATUS PellBdaEntry(PDRIVER_OBJECT driver, const char* registryPath);
// osk88bda as the Bt878 boards' module is built: on OskaVcap's bus with the Bt878 family of
// transactions and the older chip library revision (its CX22702 combination, tuner type 13).
NTSTATUS Osk88BdaBt878Entry(PDRIVER_OBJECT driver, const char* registryPath);

// Tests and diagnostics: a combination maker tried before the library's own for tuner objects
// made after the call (null: the library's choice), and the tracking passes made so far by
// every device of the driver.
void SetBdaCombinationMaker(CombinationMaker maker);
uint64_t BdaTrackingPasses();

}  // namespace x86tuner
