// The CX2388x capture driver (AVStream and BDA minidriver): its entry, the identifiers its
// users pair filters by, and what tests and the device host reach of a running device.
#pragma once

#include "ks/bda.h"

namespace osk88avs {

inline constexpr GUID kTsFilterReference = guid("5EA9C066-1DFE-41C5-A2DE-BF766E83C98E");
inline constexpr GUID kTunerFilterReference = guid("91B0CC87-9905-4D65-A0D1-5861C6F22CBF");
// Medium joining the BDA tuner's transport output with the TS capture input; the medium
// identifier is the board's instance index.
inline constexpr GUID kMediumTransport = guid("F102C41F-7FA1-4842-A0C8-DC41176EC844");
inline constexpr GUID KSCATEGORY_BDA_RECEIVER_COMPONENT_ID = guid("FD0A5AF4-B41D-11D2-9C95-00C04F7971E0");
inline constexpr GUID KSCATEGORY_BDA_NETWORK_TUNER_ID = guid("71985F48-1CA1-11D3-9CC8-00C04F7971E0");

// Transport-stream capture: `dwTP_PACKET_SIZE` packets, `80 x stride` bytes a buffer.
constexpr ULONG kLinesPerBlock = 80;
ULONG ts_stride(ULONG packet_size);

// Machine-wide settings key (LP64 view only).
inline constexpr const char* kSettingsKey = "Software\\Velmo\\VantraHDTV";

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath);

// Registers the board models ("cx88-dvbt", ...) with the device host; register_with_host also
// registers this driver in-process as "osk88avs" (else the host loads the module osk88avs.so).
void register_models();
void register_with_host();

// Boards started by this driver (instances in use), for tests.
ULONG instances_in_use();

}  // namespace osk88avs
