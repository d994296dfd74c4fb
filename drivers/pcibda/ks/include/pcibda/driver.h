// The PCI BDA driver's outer layer: driver entry with the settings of its service key, the
// choice of BDA or raw mode, and the kernel-streaming device dispatch (add, start, stop,
// surprise removal, removal, power) over the hardware side.
#pragma once

#include "ks/avstream.h"
#include "pcibda/hw_device.h"

namespace pcibda {

// Driver-wide settings, read once at driver entry.
struct DriverSettings {
  ULONG TunerScanTimes = 20;
  ULONG AudioVolume = 2047;
  ULONG VCRReg1 = 89;
  ULONG VCRReg2 = 160;
  ULONG DriverMode = 0;
  ULONG mode = 0;  // 1 raw, 2 BDA
  bool IsDownScaling = false;
  ULONG TunerType = 0;
  ULONG CardType = 0;
  bool RawDma64 = false;  // the 64-bit module: raw mode's adapter with 64-bit addresses
};
const DriverSettings& Settings();

// Reads value `name` of the key at `keyPath` (a registry path as driver entry receives it):
// a REG_DWORD of exactly `size` bytes; anything else fails and leaves `out` alone.
NTSTATUS ReadServiceValue(const char* keyPath, const char* name, void* out, ULONG size);

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath);
// The 64-bit module's entry: as DriverEntry, but raw mode's DMA adapter takes 64-bit bus
// addresses. The card's descriptors and table register hold 32 bits, so a transfer with a
// piece above 4 GiB is still refused rather than programmed with a cut address.
NTSTATUS DriverEntry64(PDRIVER_OBJECT driver, const char* registryPath);

// The hardware context of a started BDA-mode device (null otherwise).
HwDevice* DeviceContext(PKSDEVICE ks);

}  // namespace pcibda
