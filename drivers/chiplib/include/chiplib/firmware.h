// Firmware catalogue of the chips that run downloaded firmware (XC3028, XC5000, OR51132).
// The vendor images are not part of this source: the catalogue holds stand-ins with the
// documented sizes and record framing, so every download path runs as it does with the
// real images; a build that has the vendor data replaces the image bytes, not the code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace chiplib {

// An I2C command sequence (records opened by a 16-bit big-endian word) or a raw part.
struct FirmwareImage {
  const uint8_t* data;
  size_t size;
};

struct Xc3028FirmwareSet {
  const FirmwareImage* base;
  const FirmwareImage* standard;
  const uint8_t* scode;  // 16 entries of 12 bytes
};

struct Xc3028ChannelEntry {
  char code[4];      // right-aligned with spaces
  uint16_t divider;  // picture carrier / 15625 Hz
  uint8_t scode;
  uint8_t zero;
};
static_assert(sizeof(Xc3028ChannelEntry) == 8);

struct Xc3028ChannelTable {
  uint32_t count;
  const Xc3028ChannelEntry* entries;
};

enum class Xc3028Set { Ntsc, PalI, PalBG, SecamL1, PalDK, AtscA, AtscB, Dvbt8A, Dvbt7A, Dvbt8B, Dvbt7B };
enum class Xc3028Table { CableA, CableB, AirA, AirB, European, EuropeanFlat, Plan7MHz };

const Xc3028FirmwareSet* Xc3028Firmware(Xc3028Set set);
const Xc3028ChannelTable* Xc3028Channels(Xc3028Table table);
const FirmwareImage* Xc5000Firmware();
// The sequence the PCIe driver's revision of the library downloads.
const FirmwareImage* Xc5000PcieFirmware();

// OR51132 images: each part starts with its own download command (0x7D part 1, 0x7E part 2).
struct OrenImages {
  FirmwareImage digital1, digital2, analog1, analog2;
};
const OrenImages& OrenFirmware(int model);

}  // namespace chiplib
