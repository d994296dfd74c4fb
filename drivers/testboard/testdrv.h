// The test board's driver: its entry, the filters it registers and what their users need.
#pragma once

#include "ks/bda.h"

namespace testdrv {

inline constexpr GUID kTsFilterReference = guid("5EA9C066-1DFE-41C5-A2DE-BF766E83C98E");
inline constexpr GUID kTunerFilterReference = guid("91B0CC87-9905-4D65-A0D1-5861C6F22CBF");
inline constexpr GUID kMediumTransport = guid("F102C41F-7FA1-4842-A0C8-DC41176EC844");
inline constexpr GUID KSCATEGORY_BDA_RECEIVER_COMPONENT_ID = guid("FD0A5AF4-B41D-11D2-9C95-00C04F7971E0");
inline constexpr GUID KSCATEGORY_BDA_NETWORK_TUNER_ID = guid("71985F48-1CA1-11D3-9CC8-00C04F7971E0");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT_ID = guid("F4AEB342-0329-4FDD-A8FD-4AFF4926C978");
constexpr ULONG kTsSampleSize = 80 * 752;  // 320 packets a frame

extern const BDA_FILTER_TEMPLATE kTunerTemplate;

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath);

}  // namespace testdrv
