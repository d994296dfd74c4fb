// pellwick's stream-class adapter: the device object built in the device extension at
// initialisation (the USB core, the instance number and the stream table), the device and
// stream request dispatch, the transport input pin that the BDA filter joins by medium and
// the transport-stream capture pin fed by the channel, and the private access commands.
#pragma once

#include <cstdint>

#include "ks/streamclass.h"
#include "tsusb/channel.h"
#include "tsusb/usb_core.h"

namespace tsusb {

inline constexpr GUID KSCATEGORY_BDA_RECEIVER_COMPONENT = {0xfd0a5af4, 0xb41d, 0x11d2, {0x9c, 0x95, 0x00, 0xc0, 0x4f, 0x79, 0x71, 0xe0}};
inline constexpr GUID PINNAME_BDA_TRANSPORT = {0x78216a81, 0xcfa8, 0x493e, {0x97, 0x11, 0x36, 0xa6, 0x1c, 0x08, 0xbd, 0x9d}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT = {0xe06d8023, 0xdb46, 0x11cf, {0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT = {0xf4aeb342, 0x0329, 0x4fdd, {0xa8, 0xfd, 0x4a, 0xff, 0x49, 0x26, 0xc9, 0x78}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT = {0x8deda6fd, 0xac5f, 0x4334, {0x8e, 0xcf, 0xa4, 0xba, 0x8f, 0xa7, 0xd0, 0xf0}};
// {8685331E-30B1-4058-88FB-369A2E000377}: the BDA filter's transport output carries it too.
inline constexpr GUID PellwickTransportMedium = {0x8685331e, 0x30b1, 0x4058, {0x88, 0xfb, 0x36, 0x9a, 0x2e, 0x00, 0x03, 0x77}};

constexpr ULONG kStreamCount = 2;
constexpr ULONG kInstanceBase = 0x20000;
constexpr ULONG kInstanceEntries = 16;
constexpr ULONG kOutputFrame = 58656;  // 312 packets
constexpr ULONG kFramingFrames = 16, kFramingSize = 0x10000;

// The stable number of a device among the attached ones: by its key (idProduct << 16 |
// bcdDevice), or, with a release of 0xFFFF, by a hash of its driver key name and address;
// the number is the release itself while no other entry has the same release, else the
// entry's index. The entry is held for `owner` until it goes. False when all 16 entries
// belong to other devices (the device is refused).
bool AssignInstanceNumber(PDEVICE_OBJECT pdo, ULONG key, ULONG* number, ULONG* slot, void* owner);
void ResetInstanceTable();

NTSTATUS TsUsbEntry(PDRIVER_OBJECT driver, const char* registryPath);

}  // namespace tsusb
