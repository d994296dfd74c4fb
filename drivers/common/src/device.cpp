#include "drvcommon/device.h"

#include <cstring>

#include "ks/io.h"
#include "ks/pnp.h"
#include "registry/registry.h"

namespace drvcommon {

NTSTATUS SystemThread::start(void (*routine)(void*), void* context) {
  NTSTATUS st = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context);
  if (!NT_SUCCESS(st)) return st;
  return ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, ObjectType::Thread, KernelMode, &object, nullptr);
}

void SystemThread::join() {
  if (!handle) return;
  if (object) {
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
  }
  ZwClose(handle);
  handle = nullptr;
  object = nullptr;
}

NTSTATUS PollerThread::start(void (*routine)(void*), void* context) {
  KeInitializeEvent(&stopEvent, NotificationEvent, FALSE);
  return thread.start(routine, context);
}

bool PollerThread::wait_ms(ULONG ms) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = -LONGLONG(ms) * 10000;
  return KeWaitForSingleObject(&stopEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT;
}

void PollerThread::stop() {
  if (!thread.running()) return;
  KeSetEvent(&stopEvent, 0, FALSE);
  thread.join();
}

bool read_driver_dword(PKSDEVICE ks, const char* name, ULONG* v) {
  HANDLE key = nullptr, data = nullptr;
  bool got = false;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(ks->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key)))
    return false;
  if (NT_SUCCESS(ZwOpenKey(&data, KEY_READ, key, "DriverData"))) {
    ULONG value = 0;
    got = NT_SUCCESS(ks_read_dword(data, name, &value));
    if (got) *v = value;
    ZwClose(data);
  }
  ZwClose(key);
  return got;
}

void write_driver_dword(PKSDEVICE ks, const char* name, ULONG v) {
  HANDLE key = nullptr, data = nullptr;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(ks->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key)))
    return;
  if (NT_SUCCESS(ZwCreateKey(&data, KEY_ALL_ACCESS, key, "DriverData"))) {
    ZwSetValueKey(data, name, 0, REG_DWORD, &v, 4);
    ZwClose(data);
  }
  ZwClose(key);
}

void write_friendly_name(PKSFILTERFACTORY factory, const std::string& name) {
  for (const auto& link : KsFilterFactoryGetSymbolicLinks(factory)) {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(link, KEY_ALL_ACCESS, &key))) continue;
    ZwSetValueKey(key, "FriendlyName", 0, REG_SZ, name.c_str(), ULONG(name.size() + 1));
    ZwClose(key);
  }
}

NTSTATUS DeviceMemory::open(PKSDEVICE ks, const CM_PARTIAL_RESOURCE_DESCRIPTOR& memory, ULONG common_size) {
  DEVICE_DESCRIPTION desc{};
  desc.Master = TRUE;
  desc.ScatterGather = TRUE;
  desc.Dma32BitAddresses = TRUE;
  desc.InterfaceType = PCIBus;
  desc.MaximumLength = 0xFFFFFFF8;
  ULONG mapRegisters = 0;
  adapter = IoGetDmaAdapter(ks->PhysicalDeviceObject, &desc, &mapRegisters);
  if (!adapter) return STATUS_INSUFFICIENT_RESOURCES;
  common = static_cast<uint8_t*>(adapter->DmaOperations->AllocateCommonBuffer(adapter, common_size, &commonBus, FALSE));
  if (!common) return STATUS_INSUFFICIENT_RESOURCES;
  commonSize = common_size;
  std::memset(common, 0, common_size);
  KsDeviceRegisterAdapterObject(ks, adapter, 0xFFFFFFF8, sizeof(KSMAPPING));
  window = MmMapIoSpace(memory.u.Memory.Start, memory.u.Memory.Length, MmNonCached);
  windowLength = memory.u.Memory.Length;
  return window ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void DeviceMemory::close(PKSDEVICE ks) {
  if (window) MmUnmapIoSpace(window, windowLength);
  window = nullptr;
  if (common) adapter->DmaOperations->FreeCommonBuffer(adapter, commonSize, commonBus, common, FALSE);
  common = nullptr;
  if (adapter) adapter->DmaOperations->PutDmaAdapter(adapter);
  adapter = nullptr;
  KsDeviceRegisterAdapterObject(ks, nullptr, 0, 0);
}

NTSTATUS query_board_interface(PIRP irp, const GUID& bus_type, uint16_t bus_version, ks::I2cImp* bus,
                               ULONG location_key) {
  const auto& q = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryInterface;
  if (!q.InterfaceType) return STATUS_NOT_SUPPORTED;
  const bool master = *q.InterfaceType == bus_type, access = *q.InterfaceType == GUID_OskaTunerAccess;
  if (!master && !access) return STATUS_NOT_SUPPORTED;
  if (!bus) return STATUS_DEVICE_NOT_READY;
  if (q.Size < 8 || !q.Interface) return STATUS_INVALID_PARAMETER;
  if (master) {
    if (bus_version && q.Version != bus_version) return STATUS_INVALID_PARAMETER;
    if (!ks::requester_privileged(irp)) return STATUS_ACCESS_DENIED;
    bus->AddRef();
    std::memcpy(q.Interface, &bus, sizeof bus);
    return STATUS_SUCCESS;
  }
  uint32_t w[2];
  std::memcpy(w, q.Interface, 8);
  if (w[0] != 0x11100001) return STATUS_NOT_SUPPORTED;
  w[1] = location_key;
  std::memcpy(q.Interface, w, 8);
  return STATUS_SUCCESS;
}

ULONG IrReporter::report(PKSDEVICE ks, uint32_t code, ULONG normal_wait_ms) {
  return report([ks](ULONG v) { write_driver_dword(ks, "OskaIrCode", v); }, code, normal_wait_ms);
}

ULONG IrReporter::report(const std::function<void(ULONG)>& write, uint32_t code, ULONG normal_wait_ms) {
  if ((code & 0xFFFF0000) == 0x34300000) return 5000;  // the receiver's idle pattern: poll slowly
  if (code != last_ || code != 0) {
    counter_ = uint8_t(counter_ + 1);
    last_ = code;
    write(code + counter_);
  }
  return normal_wait_ms;
}

}  // namespace drvcommon
