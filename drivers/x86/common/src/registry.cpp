/*
 * Reads and writes a device's settings and published facts in the registry and asks the system for
 * its properties. The DriverData helpers share one path: open the subkey, build the value name,
 * query or set, and close the key before judging the result. Their reads pass through
 * QueryValueData, which bounds the data to the caller's buffer, and a value that cannot be read
 * ends in a return of 0, with the fallback stored where one is given.
 */
#include "x86common/registry.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "registry/registry.h"

namespace x86common {

namespace {

constexpr ULONG kStandardRightsAll = 0x1F0000;

HANDLE open_driver_data(PDEVICE_OBJECT pdo, ULONG access) {
  HANDLE driverKey = nullptr;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, kStandardRightsAll, &driverKey)))
    return nullptr;
  HANDLE sub = nullptr;
  NTSTATUS st = ZwOpenKey(&sub, access, driverKey, "DriverData");
  // The subkey handle stands on its own, so the parent is closed whether or not the open
  // succeeded.
  ZwClose(driverKey);
  return NT_SUCCESS(st) ? sub : nullptr;
}

}  // namespace

ULONG WriteInterfaceFriendlyName(PDEVICE_OBJECT pdo, const GUID& category, const char* name) {
  if (!pdo || !name) return 0;
  std::vector<std::string> links;
  if (!NT_SUCCESS(IoGetDeviceInterfaces(category, pdo, 0, &links))) return 0;
  ULONG named = 0;
  for (const std::string& link : links) {
    HANDLE key = nullptr;
    // An interface whose key cannot be opened is passed over and the rest are still named.
    if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(link, KEY_ALL_ACCESS, &key))) continue;
    // The size of REG_SZ data includes the terminator, hence the + 1.
    if (NT_SUCCESS(ZwSetValueKey(key, "FriendlyName", 0, REG_SZ, name, ULONG(std::strlen(name) + 1)))) ++named;
    ZwClose(key);
  }
  return named;
}

HANDLE OpenDriverDataKey(PDEVICE_OBJECT pdo) { return open_driver_data(pdo, KEY_READ); }
HANDLE OpenDriverDataKeyForQuery(PDEVICE_OBJECT pdo) { return open_driver_data(pdo, KEY_QUERY_VALUE); }
HANDLE OpenDriverDataKeyForWrite(PDEVICE_OBJECT pdo) { return open_driver_data(pdo, KEY_READ | KEY_SET_VALUE); }

std::string BuildValueName(const char* name, int index) {
  char buffer[80];
  // "Gain" with index 3 gives "Gain3" and with 0 "Gain0"; only -1 means no number. snprintf cuts a
  // longer name and still terminates it.
  if (index == -1)
    std::snprintf(buffer, sizeof buffer, "%s", name ? name : "");
  else
    std::snprintf(buffer, sizeof buffer, "%s%d", name ? name : "", index);
  return buffer;
}

NTSTATUS QueryValueData(HANDLE key, const std::string& name, void* buffer, ULONG size) {
  if (!key || (!buffer && size)) return STATUS_INVALID_PARAMETER;
  // Room for the record, the name in UTF-16 and the data, as the query lays them out.
  const size_t blockSize = offsetof(KEY_VALUE_FULL_INFORMATION, Name) + name.size() * 2 + 8 + size + 24;
  auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, blockSize, ks::pool_tag("Wdm ")));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG got = 0;
  NTSTATUS st = ZwQueryValueKey(key, name.c_str(), KeyValueFullInformation, block, ULONG(blockSize), &got);
  if (st == STATUS_BUFFER_OVERFLOW) st = STATUS_BUFFER_TOO_SMALL;
  if (NT_SUCCESS(st)) {
    const auto* info = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(block);
    // The block has room to spare, so the query can succeed with data longer than the buffer, such
    // as 11 bytes for 10; this test keeps the copy within bounds.
    if (info->DataLength > size) {
      st = STATUS_BUFFER_TOO_SMALL;
    } else if (size_t(info->DataOffset) + info->DataLength > blockSize) {
      st = STATUS_BUFFER_TOO_SMALL;  // a record that does not fit the block is not trusted
    } else {
      std::memcpy(buffer, block + info->DataOffset, info->DataLength);
    }
  }
  ExFreePoolWithTag(block, ks::pool_tag("Wdm "));
  return st;
}

ULONG ReadDriverDataValue(PDEVICE_OBJECT pdo, const char* name, ULONG* value, ULONG width) {
  HANDLE key = OpenDriverDataKey(pdo);
  if (!key) return 0;
  // Zeroed, so a one-byte value 0x12 read with width 4 gives 0x12.
  uint8_t data[kMaxValueBytes] = {};
  NTSTATUS st = QueryValueData(key, BuildValueName(name), data, sizeof data);
  ZwClose(key);
  if (st != STATUS_SUCCESS) return 0;
  // A null value makes the call a test of whether the data can be read; the width is then not
  // looked at.
  if (value) {
    if (width == 1) {
      *value = data[0];
    } else if (width == 2) {
      *value = ULONG(data[0]) | ULONG(data[1]) << 8;
    } else if (width == 4) {
      ULONG v;
      std::memcpy(&v, data, 4);
      *value = v;
    } else {
      return 0;
    }
  }
  return 1;
}

ULONG ReadDriverDataDefault(PDEVICE_OBJECT pdo, const char* name, ULONG* value, ULONG fallback) {
  HANDLE key = OpenDriverDataKeyForQuery(pdo);
  uint8_t data[kMaxValueBytes] = {};
  NTSTATUS st = key ? QueryValueData(key, BuildValueName(name), data, sizeof data) : STATUS_OBJECT_NAME_NOT_FOUND;
  if (key) ZwClose(key);
  if (!NT_SUCCESS(st)) {
    *value = fallback;
    return 0;
  }
  std::memcpy(value, data, 4);
  return 1;
}

ULONG WriteDriverDataDword(PDEVICE_OBJECT pdo, const char* name, ULONG value) {
  HANDLE key = OpenDriverDataKeyForWrite(pdo);
  if (!key) return 0;
  NTSTATUS st = ZwSetValueKey(key, BuildValueName(name).c_str(), 0, REG_DWORD, &value, 4);
  ZwClose(key);
  return st == STATUS_SUCCESS ? 1 : 0;
}

ULONG GetUiNumber(PDEVICE_OBJECT pdo) {
  ULONG v = 0, got = 0;
  if (!NT_SUCCESS(IoGetDeviceProperty(pdo, DevicePropertyUINumber, 4, &v, &got))) return 0;
  return v;
}

ULONG GetPciLocation(PDEVICE_OBJECT pdo) {
  ULONG bus = 0, address = 0, got = 0;
  IoGetDeviceProperty(pdo, DevicePropertyBusNumber, 4, &bus, &got);
  IoGetDeviceProperty(pdo, DevicePropertyAddress, 4, &address, &got);
  // Bus 2 with address 0x00040001 (device 4, function 1) gives 0x20401. A property that could not
  // be read counts as 0.
  return bus << 16 | ((address >> 16) & 0xFFFF) << 8 | (address & 0xFFFF);
}

ULONG GetWdmLevel(PDRIVER_OBJECT driver) {
  // The newest version is asked for first, since a later system also reports the earlier ones as
  // available.
  if (IoIsWdmVersionAvailable(1, 0x20)) return 4;
  if (IoIsWdmVersionAvailable(1, 0x10)) return 3;
  if (IoIsWdmVersionAvailable(1, 0x05)) return 2;
  return driver && !driver->DriverName.empty() ? 1 : 0;
}

}  // namespace x86common
