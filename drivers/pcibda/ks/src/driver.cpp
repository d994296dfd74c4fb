/*
 * Reads the service key into one settings block, then registers a table of device callbacks with
 * the streaming framework. The mode chosen at entry steers the callbacks: in raw mode add, start,
 * stop and removal are handed to the Raw functions, otherwise they work on a HwDevice kept in the
 * device's Context. That context is made when the device is added, survives stops and restarts,
 * and is freed only on removal.
 */
#include "pcibda/driver.h"

#include <algorithm>

#include <atomic>
#include <cstring>
#include <new>

#include "ks/pnp.h"
#include "pcibda/filters.h"
#include "pcibda/raw.h"
#include "pcibda/services.h"
#include "registry/registry.h"
#include "drvcommon/instances.h"

namespace pcibda {

namespace {

DriverSettings g_settings;
// The driver's instance numbers: the lowest free one for each device started.
drvcommon::InstanceNumbers g_instances;

bool raw_mode() { return g_settings.mode == 1; }

NTSTATUS dev_add(PKSDEVICE ks) {
  if (!ks) return STATUS_UNSUCCESSFUL;
  if (raw_mode()) return RawAddDevice(ks);
  void* p = PoolAllocate(sizeof(HwDevice), 0);
  if (!p) return STATUS_UNSUCCESSFUL;
  // Pool memory is only zeroed, so the object is constructed in place to get its member
  // initialisers; dev_remove runs the matching destructor by hand.
  auto* dev = new (p) HwDevice;
  KeInitializeSpinLock(&dev->remote.lock);
  KeInitializeSpinLock(&dev->noteLock);
  dev->mode = 2;
  dev->TunerType = g_settings.TunerType;
  dev->CardType = g_settings.CardType;
  dev->downScaling = g_settings.IsDownScaling;
  dev->tunerScanTimes = g_settings.TunerScanTimes;
  dev->vcrReg1 = g_settings.VCRReg1;
  dev->vcrReg2 = g_settings.VCRReg2;
  // Limits the volume to 12 bits: a setting of 5000 becomes 4095, while the default 2047 passes
  // unchanged.
  dev->audioVolume = std::min<ULONG>(g_settings.AudioVolume, 0xFFF);
  // The number is held across stop and surprise removal and goes back only in dev_remove, so a
  // restarted device keeps it.
  dev->instance = g_instances.Take();
  ks->Context = dev;
  return STATUS_SUCCESS;
}

NTSTATUS dev_start(PKSDEVICE ks, PIRP irp, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST) {
  if (!ks || !irp) return STATUS_UNSUCCESSFUL;
  if (raw_mode()) return RawStartDevice(ks, translated);
  HwDevice* dev = static_cast<HwDevice*>(ks->Context);
  if (!dev) return STATUS_UNSUCCESSFUL;
  // A start may arrive while the device is still running, for instance when its resources are
  // reassigned; the old run is torn down before the new resources are taken.
  if (dev->started) {
    StopAndReleaseAll(dev);
    StopHardware(dev);
  }
  NTSTATUS st = StartHardware(dev, ks, translated);
  if (!NT_SUCCESS(st)) return st;
  st = CreateFilterFactories(dev, ks);
  // Without its filters the device is of no use, so the hardware start is undone. The context
  // stays in place for a later start or the removal.
  if (!NT_SUCCESS(st)) StopHardware(dev);
  return st;
}

void dev_stop(PKSDEVICE ks, PIRP irp) {
  if (!ks || !irp || !ks->Context) return;
  if (raw_mode()) return RawStopDevice(ks);
  auto* dev = static_cast<HwDevice*>(ks->Context);
  StopAndReleaseAll(dev);
  StopHardware(dev);
}

void dev_surprise(PKSDEVICE ks, PIRP irp) {
  if (!ks || !irp || !ks->Context) return;
  if (raw_mode()) return RawStopDevice(ks);
  // The card is gone: its channels stop and everything it held is let go.
  auto* dev = static_cast<HwDevice*>(ks->Context);
  StopAndReleaseAll(dev);
  StopHardware(dev);
}

void dev_remove(PKSDEVICE ks, PIRP irp) {
  if (!ks || !irp || !ks->Context) return;
  if (raw_mode()) return RawRemoveDevice(ks);
  auto* dev = static_cast<HwDevice*>(ks->Context);
  StopAndReleaseAll(dev);
  StopHardware(dev);
  g_instances.Give(dev->instance);
  dev->~HwDevice();
  PoolFree(dev);
  // With the context cleared, a later stop, power or removal call returns early instead of using
  // freed memory.
  ks->Context = nullptr;
}

// Only transitions into or out of D0 touch the hardware: D0 to D3 saves, D3 to D0 restores, and D1
// to D3 merely records the new state. The state is recorded for a stopped device too.
void dev_power(PKSDEVICE ks, PIRP irp, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
  if (!ks || !irp || !ks->Context || to == from || raw_mode()) return;
  auto* dev = static_cast<HwDevice*>(ks->Context);
  if (to < PowerDeviceD0 || to > PowerDeviceD3) return;
  dev->powerState = ULONG(to);
  if (!dev->started) return;
  if (from == PowerDeviceD0 && to > PowerDeviceD0) PowerDownSave(dev);
  if (from > PowerDeviceD0 && to == PowerDeviceD0) PowerUpRestore(dev);
}

const KSDEVICE_DISPATCH kDeviceDispatch = {dev_add,    dev_start, nullptr, nullptr,      nullptr, dev_stop, nullptr,
                                           nullptr,    dev_remove, nullptr, dev_surprise, nullptr, dev_power, nullptr};
const KSDEVICE_DESCRIPTOR kDeviceDescriptor = {&kDeviceDispatch, 0, nullptr, 0x100};

}  // namespace

const DriverSettings& Settings() { return g_settings; }

// In raw mode dev_add makes no HwDevice, so the cast would be wrong there and null is returned.
HwDevice* DeviceContext(PKSDEVICE ks) { return ks && !raw_mode() ? static_cast<HwDevice*>(ks->Context) : nullptr; }

NTSTATUS ReadServiceValue(const char* keyPath, const char* name, void* out, ULONG size) {
  if (!keyPath || !name || !out || !size || size > 4096) return STATUS_INVALID_PARAMETER;
  HANDLE key = nullptr;
  NTSTATUS st = ZwOpenKey(&key, KEY_ALL_ACCESS, nullptr, keyPath);
  if (!NT_SUCCESS(st)) return st;
  // The 16 extra bytes make room for the type and length header in front of the data. As size is
  // at most 4096, the sum cannot overflow.
  const ULONG blockSize = size + 16;
  auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(PoolAllocate(blockSize, 0));
  if (!info) {
    ZwClose(key);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG got = 0;
  st = ZwQueryValueKey(key, name, KeyValuePartialInformation, info, blockSize, &got);
  if (NT_SUCCESS(st) && (info->Type != REG_DWORD || info->DataLength != size)) st = STATUS_OBJECT_TYPE_MISMATCH;
  if (NT_SUCCESS(st)) std::memcpy(out, info->Data, size);
  PoolFree(info);
  ZwClose(key);
  return st;
}

namespace {

NTSTATUS driver_entry(PDRIVER_OBJECT driver, const char* registryPath, bool rawDma64) {
  if (!driver || !registryPath) return STATUS_UNSUCCESSFUL;
  DriverSettings s;
  s.RawDma64 = rawDma64;
  auto optional = [&](const char* name, ULONG* v) {
    ULONG x = 0;
    // A missing or mistyped value leaves the default from DriverSettings, unlike DriverMode,
    // TunerType and CardType below, whose failed reads end driver entry.
    if (NT_SUCCESS(ReadServiceValue(registryPath, name, &x, 4))) *v = x;
  };
  optional("TunerScanTimes", &s.TunerScanTimes);
  optional("AudioVolume", &s.AudioVolume);
  optional("VCRReg1", &s.VCRReg1);
  optional("VCRReg2", &s.VCRReg2);
  NTSTATUS st = ReadServiceValue(registryPath, "DriverMode", &s.DriverMode, 4);
  if (!NT_SUCCESS(st)) return st;
  // Only the low word counts: 0 and 0x10000 both select raw mode, 1 selects BDA.
  s.mode = (s.DriverMode & 0xFFFF) == 0 ? 1 : 2;
  if (s.mode == 2) {
    ULONG v = 0;
    if (NT_SUCCESS(ReadServiceValue(registryPath, "IsDownScaling", &v, 4))) s.IsDownScaling = (v & 0xFFFF) == 1;
    v = 0;
    st = ReadServiceValue(registryPath, "TunerType", &v, 4);
    if (!NT_SUCCESS(st)) return st;
    // The value must exist, but an unknown number is accepted and becomes 0; CardType is treated
    // the same way above 8.
    s.TunerType = v == 1 || v == 2 ? v : 0;
    v = 0;
    st = ReadServiceValue(registryPath, "CardType", &v, 4);
    if (!NT_SUCCESS(st)) return st;
    s.CardType = v <= 8 ? v : 0;
  }
  // The settings are whole before the framework takes the driver: a failed read leaves
  // nothing of it behind.
  g_settings = s;
  st = KsInitializeDriver(driver, registryPath, &kDeviceDescriptor);
  // This must follow KsInitializeDriver, which fills in the driver's dispatch routines itself and
  // would otherwise overwrite the raw ones.
  if (NT_SUCCESS(st) && raw_mode()) RawInstallDispatch(driver);
  return st;
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  return driver_entry(driver, registryPath, false);
}

NTSTATUS DriverEntry64(PDRIVER_OBJECT driver, const char* registryPath) {
  return driver_entry(driver, registryPath, true);
}

}  // namespace pcibda
