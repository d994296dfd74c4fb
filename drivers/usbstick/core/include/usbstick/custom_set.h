// The stick's answers to the shared custom tuner set on its analog TV tuner filter: EEPROM
// reads and writes, chip registers, raw I2C and serial-bus transfers, the capability word and
// the instance query (items 0xFACE to 0xFAD5). The BDA builds do not offer these items.
//
// A record is the 24-byte property header followed by the payload; the caller sends it as
// the property and receives it back as the data. Every request works on the hardware of the
// device it was sent to, never on a driver-wide one, so two sticks are kept apart.
#pragma once

#include <cstdint>

#include "drvcommon/custom_set.h"
#include "ks/avstream.h"
#include "usbstick/bda_driver.h"

namespace usbstick {

// The set's ids and the status word of a request that ran are the shared ones.
namespace custom = drvcommon::custom;
constexpr uint32_t kStickCapabilities = 0x00618073;
// The data areas' sizes (record sizes as the shared set gives them).
constexpr ULONG kEepromArea = 12, kI2cArea = 12, kI2cMaxCount = 8;

// Kinds of raw access: 0 read, 1 write, 2 read after a sub-address, 3 write after one.
enum : ULONG { kRawRead = 0, kRawWrite = 1, kRawReadSub = 2, kRawWriteSub = 3 };

// One raw transfer with the demodulator's polling held off (GPIO 1 high) for its length. The
// EEPROM at 0xA0 is read and written by the EEPROM mode of the board's configuration (2: 16-bit
// indexed, 1: 8-bit indexed, both with each pair of bytes swapped; 0: the serial EEPROM at
// address 0xC0). `data` holds at least count + 1 bytes for an odd serial-EEPROM access.
NTSTATUS RawDeviceAccess(CStickDevice* d, ULONG type, uint8_t address, uint8_t subAddress, ULONG count,
                         uint8_t* data);

// One request of the custom set: `in` is the caller's record, `out` the record returned (both
// of the item's record size). The result as the item answers it.
NTSTATUS CustomRequest(CStickDevice* d, ULONG id, bool set, const uint8_t* in, uint8_t* out);

// The items for the analog tuner filter's automation table (get and set handlers that find
// the device through the request's filter).
extern const KSPROPERTY_ITEM kStickCustomItems[8];

}  // namespace usbstick
