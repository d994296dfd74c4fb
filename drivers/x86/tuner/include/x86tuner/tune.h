// osk88tune, the stream-class TV tuner driver of the CX2388x boards, oskatune, the older
// build of the same source for the Bt878 boards, and pelltune, its build for the USB stick's
// I2C bridge. A tuner device is a child of its board's
// capture driver and owns no hardware: the bus, the pins and the private commands are
// borrowed (access.h), the chips are driven by the chip library's tuner object. The device
// shows one pinless filter (KSCATEGORY_TVTUNER) with the standard tuner property set and the
// custom tuner set, serves the private tuner-access interface to the drivers above, polls the
// infrared receiver on the tuner's bus and switches the board's transport-stream device.
#pragma once

#include <cstdint>

#include "chiplib/base.h"
#include "ks/streamclass.h"

namespace x86tuner {

inline constexpr GUID PROPSETID_TUNER = guid("6A2E0605-28E4-11D0-A18C-00A0C9118956");
inline constexpr GUID KSPROPSETID_OskaTunerCustom = guid("1AEB4FC5-6B60-4A33-944B-51ECF1CEB199");
inline constexpr GUID KSCATEGORY_TVTUNER = guid("A799A800-A46D-11D0-A18C-00A02401DCD4");
inline constexpr GUID kTunerVideoMedium = guid("A19DC0E0-3B39-11D1-905F-0000C0CC16BA");
inline constexpr GUID kTunerAudioMedium = guid("A19DC0E1-3B39-11D1-905F-0000C0CC16BA");

// The status word of a custom-set request the driver carried out.
constexpr ULONG kServed = 0x0BADFACE;
// The length of the T-DMB ensemble report (item 0xFAD6, kind 3).
constexpr ULONG kEnsembleReportSize = 504;

// osk88tune (CX2388x boards, library revision 5.3.50), oskatune (Bt878 boards, 5.3.40) and
// pelltune (the USB stick, 5.3.50, on the stick's I2C bridge; it names its filter
// "Pellwick, WDM TvTuner").
NTSTATUS Osk88TuneEntry(PDRIVER_OBJECT driver, const char* registryPath);
NTSTATUS OskaTuneEntry(PDRIVER_OBJECT driver, const char* registryPath);
NTSTATUS PellTuneEntry(PDRIVER_OBJECT driver, const char* registryPath);

// Tests and diagnostics: a tuner-demodulator combination maker tried before the library's
// own (null: the library's choice), for tuner objects made after the call.
using CombinationMaker = chiplib::CVelmoTunerDemod* (*)(uint32_t type, uint8_t tunerAddress);
void SetCombinationMaker(CombinationMaker maker);

}  // namespace x86tuner
