// Configuration-space access of the x86 drivers through the bus driver's read/write-config
// requests, and the power-state bits of the power-management register they set around
// power changes.
#pragma once

#include "ks/io.h"

namespace x86common {

// Reads (or writes) `length` bytes at `offset` of the device's configuration space through
// `lower` (the next device down); a failed read leaves the buffer zeroed.
NTSTATUS PciConfig(PDEVICE_OBJECT lower, bool write, void* buffer, ULONG offset, ULONG length);
// Bits 1-0 of the word at 0x50: 3 for D3, else 0.
void SetPciPowerState(PDEVICE_OBJECT lower, DEVICE_POWER_STATE state);

}  // namespace x86common
