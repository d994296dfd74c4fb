// The card's kernel-streaming filters in BDA mode: the transport-stream capture filter with its
// pin data path, the BDA network tuner filter with its RF tuner and 8-VSB demodulator nodes,
// and the remote-control filter whose pin streams the receiver's records.
// Each board's filters carry its instance number in their mediums, so that they join only
// with each other.
#pragma once

#include "ks/avstream.h"
#include "ks/bda.h"
#include "pcibda/hw_device.h"

namespace pcibda {

inline constexpr GUID KSPROPSETID_BdaAutodemodulate = guid("DDF15B12-BD25-11D2-9CA0-00C04F7971E0");
inline constexpr GUID KSPROPSETID_OskaTunerCustom = guid("1AEB4FC5-6B60-4A33-944B-51ECF1CEB199");
inline constexpr GUID kTransportMedium = guid("D123520B-511C-49FA-846A-165E7BE3F3AF");
inline constexpr GUID kTunerFilterReference = guid("3FF44EE6-8547-402A-94F3-D447F4D7C4EF");
inline constexpr GUID kCaptureFilterReference = guid("5BB3DBD1-9E1E-424C-9281-6B5E7109F111");
inline constexpr GUID KSCATEGORY_OskaPciRemote = guid("96D17EC1-161C-4760-B5A2-3A2EB22D61A5");
inline constexpr GUID kRemoteFilterReference = guid("E48101DF-F51A-4C9E-99DF-E8B19812DF67");
inline constexpr GUID kRemoteDataSubtype = guid("6746422E-CFF9-40D3-8C14-DF88AC1F7BB7");
// The remote filter's sets: the receiver's record (flag byte and 40 samples) and the board's
// register access.
inline constexpr GUID KSPROPSETID_OskaRemote = guid("F59B573C-867E-4EC5-B3E2-73AC0C7F6244");
inline constexpr GUID KSPROPSETID_OskaRegisterAccess = guid("A58FEE80-48F7-4CF1-A05F-869D1FAF763D");
enum RemoteItem : ULONG { kRemoteIdle = 0, kRemoteSamples = 1, kRemotePending = 2, kRemoteOn = 3, kRemoteOff = 4 };
// Register-access kinds: port register, chip register, anything else the tuner's register.
enum RegisterKind : ULONG { kRegisterPort = 0, kRegisterChip = 1 };
// The tuner's modulation item of the custom set.
constexpr ULONG kCustomModulationItem = 0x20;

// Makes the filter factories of a started device (once per device object); the first failing
// step's status.
NTSTATUS CreateFilterFactories(HwDevice* dev, PKSDEVICE ks);

// The modulation code the filter answers from the demodulation type (3, 11 or 23); false for
// a type without one.
bool ModulationCode(const HwDevice* dev, ULONG* code);

}  // namespace pcibda
