// A function driver for tests that only attaches to each physical device it is given and
// passes plug-and-play and power requests down; the test sends its own requests to the lower
// device of a stack, as the driver under test would.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "ks/io.h"

namespace attach_driver {

inline std::vector<std::pair<PDEVICE_OBJECT, PDEVICE_OBJECT>>& stacks() {  // (fdo, lower)
  static std::vector<std::pair<PDEVICE_OBJECT, PDEVICE_OBJECT>> s;
  return s;
}
inline PDEVICE_OBJECT lower_of(PDEVICE_OBJECT fdo) {
  for (auto& [f, l] : stacks())
    if (f == fdo) return l;
  return nullptr;
}
inline NTSTATUS pass_pnp(PDEVICE_OBJECT fdo, PIRP irp) {
  PDEVICE_OBJECT lower = lower_of(fdo);
  const uint8_t minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  IoSkipCurrentIrpStackLocation(irp);
  NTSTATUS st = IoCallDriver(lower, irp);
  if (minor == IRP_MN_REMOVE_DEVICE) {
    IoDetachDevice(lower);
    IoDeleteDevice(fdo);
    std::erase_if(stacks(), [&](auto& s) { return s.first == fdo; });
  }
  return st;
}
inline NTSTATUS pass_power(PDEVICE_OBJECT fdo, PIRP irp) {
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(lower_of(fdo), irp);
}
inline NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS st = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(st)) return st;
  stacks().push_back({fdo, IoAttachDeviceToDeviceStack(fdo, pdo)});
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}
inline NTSTATUS entry(PDRIVER_OBJECT driver, const char*) {
  driver->DriverExtension->AddDevice = add_device;
  driver->MajorFunction[IRP_MJ_PNP] = pass_pnp;
  driver->MajorFunction[IRP_MJ_POWER] = pass_power;
  return STATUS_SUCCESS;
}

}  // namespace attach_driver
