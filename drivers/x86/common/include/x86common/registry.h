// The small set of registry helpers every x86 driver carries: settings and published facts
// live in the DriverData subkey of the device's driver key (created by the installation
// file, never by the drivers), plus the device properties the drivers need (UI number, PCI
// location) and the WDM level of the running system. Passive level only; no state of their
// own, so concurrent callers need no lock.
#pragma once

#include <cstdint>
#include <string>

#include "ks/pnp.h"

namespace x86common {

// Values read through these helpers are at most this long; longer data (strings, long
// binaries) cannot be read and the caller's default stands.
constexpr ULONG kMaxValueBytes = 10;

// DriverData below the device's driver key, opened for reading (KEY_READ); null when either
// key is missing. The caller closes the handle with ZwClose.
HANDLE OpenDriverDataKey(PDEVICE_OBJECT pdo);
// The same key opened for query only (KEY_QUERY_VALUE).
HANDLE OpenDriverDataKeyForQuery(PDEVICE_OBJECT pdo);
// The same key opened for reading and setting values: published facts are written through it.
HANDLE OpenDriverDataKeyForWrite(PDEVICE_OBJECT pdo);

// "name" or "name<index>" (index -1: none); at most 79 characters, as the drivers' 80-byte
// name buffer holds.
std::string BuildValueName(const char* name, int index = -1);

// Copies the value's raw data into `buffer` (size bytes). STATUS_BUFFER_TOO_SMALL with
// nothing copied when the data is longer; otherwise the query's status.
NTSTATUS QueryValueData(HANDLE key, const std::string& name, void* buffer, ULONG size);

// Reads a value and keeps its first byte (width 1), 16-bit word (2) or 32-bit word (4),
// zero-extended; bytes past a shorter value read as 0. Returns 1 when the value was read,
// 0 otherwise (missing key or value, data over 10 bytes, a width other than 1, 2 or 4),
// leaving *value unchanged.
ULONG ReadDriverDataValue(PDEVICE_OBJECT pdo, const char* name, ULONG* value, ULONG width);
// As above with width 4; stores `fallback` and returns 0 when the value cannot be read.
ULONG ReadDriverDataDefault(PDEVICE_OBJECT pdo, const char* name, ULONG* value, ULONG fallback);
// Writes a REG_DWORD into DriverData; 1 on success, 0 when the key is missing or the write
// failed.
ULONG WriteDriverDataDword(PDEVICE_OBJECT pdo, const char* name, ULONG value);

// Gives every active interface of `pdo` in `category` the "FriendlyName" user mode finds the
// filter by; the count of interfaces named.
ULONG WriteInterfaceFriendlyName(PDEVICE_OBJECT pdo, const GUID& category, const char* name);

// The device's UI number; 0 when it has none.
ULONG GetUiNumber(PDEVICE_OBJECT pdo);
// bus << 16 | device << 8 | function of a PCI device.
ULONG GetPciLocation(PDEVICE_OBJECT pdo);
// 4 (WDM 1.20 and later), 3 (1.10), 2 (1.05), else 1 when the driver has a service name, else 0.
ULONG GetWdmLevel(PDRIVER_OBJECT driver);

}  // namespace x86common
