// Small services every part of the PCI BDA driver uses: zeroed pool blocks under the driver's
// tag with the level rules, delays that wait at passive level and stall above it, and an
// overflow-checked 32-bit multiplication.
#pragma once

#include <cstdint>

#include "ks/pnp.h"

namespace pcibda {

// `paged` 0 or 1; refuses a zero length, a call above dispatch level and a paged block at
// dispatch level (nothing returned).
void* PoolAllocate(SIZE_T length, ULONG paged);
// Frees at dispatch level or below; above it the block is kept.
void PoolFree(void* block);
// 1 to 4,000; other values return at once.
void DelayMilliseconds(ULONG ms);
void DelayMicroseconds(ULONG us);
// The 32-bit product; false when it overflowed.
bool CheckedMultiply(ULONG a, ULONG b, ULONG* product);

// The device's driver key (empty name) or a subkey of it; null when it cannot be opened.
// `create` makes a missing subkey (for writes).
HANDLE OpenDriverSubkey(PDEVICE_OBJECT pdo, const char* name, ULONG access, bool create = false);
// A 32-bit value of the device's `DriverData` key: on success `value` receives it, otherwise
// it keeps what it held.
NTSTATUS ReadDriverDataDword(PDEVICE_OBJECT pdo, const char* name, ULONG* value);
NTSTATUS WriteDriverDataDword(PDEVICE_OBJECT pdo, const char* name, ULONG value);
// Bus number in the high 16 bits, the UI number (else the device number) in the low 16 bits.
ULONG DeviceLocation(PDEVICE_OBJECT pdo);

}  // namespace pcibda
