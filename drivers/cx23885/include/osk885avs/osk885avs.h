// The CX23885 PCIe capture driver (AVStream and BDA minidriver): its entry, the identifiers
// its users pair filters by, and what tests and the device host reach of a running device.
#pragma once

#include "ks/bda.h"

namespace osk885avs {

// TS capture filters of tuner 1 and tuner 2 and the BDA tuner filters' templates.
inline constexpr GUID kTsFilterReference[2] = {guid("5EA9C066-1DFE-41C5-A2DE-BF766E83C98E"),
                                               guid("3A8F6C52-7D1E-4B09-9E64-5C2B81D0A7F3")};
inline constexpr GUID kTunerFilterReference[2] = {guid("E01E1072-3DF3-4C23-B99F-6A27A7CC7CD2"),
                                                  guid("8BBBB682-A55D-4B2E-BE83-C44B07BEB653")};
// Mediums joining each tuner's transport output with its TS capture input; the identifier is
// the board's UI number (plus 16 for tuner 2).
inline constexpr GUID kMediumTransport[2] = {guid("F102C41F-7FA1-4842-A0C8-DC41176EC844"),
                                             guid("721FF0B2-920E-4FCB-8666-C1B543C8FCE8")};
// The video capture filter's template.
inline constexpr GUID kVideoCaptureReference = guid("B3C1E7A4-52D8-4F06-9A7E-3D6C0F18E295");
// The board's I2C bus 1 for sibling drivers.
inline constexpr GUID kI2cBusInterface = guid("279CF1DC-86EC-47E4-B50A-63CB7C7AA3F9");

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath);

// Registers the board models ("cx885-dvbt", "cx885-dvbt-dual") with the device host;
// register_with_host also registers this driver in-process as "osk885avs" (else the host
// loads the module osk885avs.so).
void register_models();
void register_with_host();

// Devices of this driver that exist (added and not yet removed), for tests.
ULONG devices_in_use();

}  // namespace osk885avs
