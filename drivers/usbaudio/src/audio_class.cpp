#include "usbaudio/audio_class.h"

#include <cstring>
#include <new>
#include <vector>

#include "drvcommon/usb_request.h"
#include "ks/kernel.h"
#include "ks/usb.h"

namespace uad {

namespace {

constexpr ULONG kReads = 2, kPackets = 8, kPacketBytes = 256;

struct ClassExtension;
struct Read {
  ClassExtension* x = nullptr;
  PIRP irp = nullptr;
  std::vector<uint64_t> urb = std::vector<uint64_t>(GET_ISO_URB_SIZE(kPackets) / 8 + 1);
  std::vector<uint8_t> data = std::vector<uint8_t>(kPackets * kPacketBytes);
  PURB get() { return reinterpret_cast<PURB>(urb.data()); }
};

struct ClassExtension {
  PDEVICE_OBJECT self = nullptr, lower = nullptr;
  UsbAudioClassCounters counters;
  USBD_CONFIGURATION_HANDLE config = nullptr;  // of the selection at start
  USBD_PIPE_HANDLE pipe = nullptr;
  KSPIN_LOCK lock{};
  std::atomic<ULONG> stopping{0};
  KEVENT idle{};
  Read reads[kReads];
};
ClassExtension* ext(PDEVICE_OBJECT d) { return static_cast<ClassExtension*>(d->DeviceExtension); }

NTSTATUS call_and_wait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, drvcommon::SignalWaiter, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

NTSTATUS submit_sync(ClassExtension* x, PURB urb) { return drvcommon::SubmitUrbAndWait(x->lower, urb); }

NTSTATUS read_done(PDEVICE_OBJECT, PIRP irp, void* context);

void send_read(Read* r) {
  PURB urb = r->get();
  std::memset(urb, 0, GET_ISO_URB_SIZE(kPackets));
  auto& t = urb->UrbIsochronousTransfer;
  t.Hdr.Length = uint16_t(GET_ISO_URB_SIZE(kPackets));
  t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  t.PipeHandle = r->x->pipe;
  t.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
  t.TransferBuffer = r->data.data();
  t.TransferBufferLength = ULONG(r->data.size());
  t.NumberOfPackets = kPackets;
  for (ULONG i = 0; i < kPackets; ++i) t.IsoPacket[i].Offset = i * kPacketBytes;
  auto* sl = IoGetNextIrpStackLocation(r->irp);
  sl->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  sl->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  sl->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(r->irp, read_done, r, TRUE, TRUE, TRUE);
  IoCallDriver(r->x->lower, r->irp);
}

void retire(Read* r) {
  ClassExtension* x = r->x;
  KIRQL old;
  KeAcquireSpinLock(&x->lock, &old);
  PIRP irp = r->irp;
  r->irp = nullptr;
  KeReleaseSpinLock(&x->lock, old);
  IoFreeIrp(irp);
  if (x->counters.inFlight.fetch_sub(1) == 1) KeSetEvent(&x->idle, 0, FALSE);
}

NTSTATUS read_done(PDEVICE_OBJECT, PIRP irp, void* context) {
  auto* r = static_cast<Read*>(context);
  ClassExtension* x = r->x;
  const bool ok = NT_SUCCESS(irp->IoStatus.Status) && USBD_SUCCESS(r->get()->UrbHeader.Status);
  if (!ok && !x->stopping) ++x->counters.refused;
  if (!ok || x->stopping) {
    retire(r);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  ++x->counters.completed;
  KIRQL old;
  KeAcquireSpinLock(&x->lock, &old);
  const bool stopping = x->stopping != 0;
  if (!stopping) IoReuseIrp(irp, STATUS_SUCCESS);
  KeReleaseSpinLock(&x->lock, old);
  if (stopping)
    retire(r);
  else
    send_read(r);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Setting 1 of the streaming interface, then the reads.
NTSTATUS stream(ClassExtension* x) {
  URB iface{};
  PURB urb = &iface;
  UsbBuildSelectInterfaceRequest(urb, uint16_t(GET_SELECT_INTERFACE_REQUEST_SIZE(1)), x->config, 2, 1);
  const NTSTATUS st = submit_sync(x, urb);
  if (!NT_SUCCESS(st) || urb->UrbSelectInterface.Interface.NumberOfPipes < 1) return NT_SUCCESS(st) ? STATUS_UNSUCCESSFUL : st;
  x->pipe = urb->UrbSelectInterface.Interface.Pipes[0].PipeHandle;
  x->stopping = 0;
  KeClearEvent(&x->idle);
  for (Read& r : x->reads) {
    r.x = x;
    r.irp = IoAllocateIrp(x->lower->StackSize, FALSE);
    if (!r.irp) continue;
    ++x->counters.inFlight;
    send_read(&r);
  }
  if (x->counters.inFlight == 0) KeSetEvent(&x->idle, 0, FALSE);
  return STATUS_SUCCESS;
}

// The function's configuration, then streaming.
NTSTATUS configure(ClassExtension* x) {
  std::vector<uint8_t> config(9);
  for (int pass = 0; pass < 2; ++pass) {
    _URB_CONTROL_DESCRIPTOR_REQUEST r{};
    UsbBuildGetDescriptorRequest(reinterpret_cast<PURB>(&r), sizeof r, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                                 config.data(), nullptr, ULONG(config.size()), nullptr);
    const NTSTATUS st = submit_sync(x, reinterpret_cast<PURB>(&r));
    if (!NT_SUCCESS(st)) return st;
    if (r.TransferBufferLength < 9) return STATUS_UNSUCCESSFUL;
    const size_t total = size_t(config[2] | config[3] << 8);
    if (pass == 0) config.resize(total < 9 ? 9 : total);
  }
  auto* cd = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(config.data());
  USBD_INTERFACE_LIST_ENTRY list[3] = {
      {USBD_ParseConfigurationDescriptorEx(cd, cd, 1, 0, -1, -1, -1), nullptr},
      {USBD_ParseConfigurationDescriptorEx(cd, cd, 2, 0, -1, -1, -1), nullptr},
      {nullptr, nullptr}};
  if (!list[0].InterfaceDescriptor || !list[1].InterfaceDescriptor) return STATUS_UNSUCCESSFUL;
  PURB select = USBD_CreateConfigurationRequestEx(cd, list);
  if (!select) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS st = submit_sync(x, select);
  x->config = select->UrbSelectConfiguration.ConfigurationHandle;
  ExFreePool(select);
  return NT_SUCCESS(st) ? stream(x) : st;
}

void stop_reads(ClassExtension* x) {
  KIRQL old;
  KeAcquireSpinLock(&x->lock, &old);
  x->stopping = 1;
  for (Read& r : x->reads)
    if (r.irp) IoCancelIrp(r.irp);
  KeReleaseSpinLock(&x->lock, old);
  if (x->counters.inFlight > 0) KeWaitForSingleObject(&x->idle, Executive, KernelMode, FALSE, nullptr);
}

NTSTATUS pass(PDEVICE_OBJECT device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext(device)->lower, irp);
}

NTSTATUS power(PDEVICE_OBJECT device, PIRP irp) {
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ext(device)->lower, irp);
}

NTSTATUS pnp(PDEVICE_OBJECT device, PIRP irp) {
  ClassExtension* x = ext(device);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      IoCopyCurrentIrpStackLocationToNext(irp);
      NTSTATUS st = call_and_wait(x->lower, irp);
      if (NT_SUCCESS(st)) st = configure(x);
      irp->IoStatus.Status = st;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return st;
    }
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL: stop_reads(x); return pass(device, irp);
    case IRP_MN_REMOVE_DEVICE: {
      stop_reads(x);
      // Off the stack before the request goes down: the filter below deletes its device.
      PDEVICE_OBJECT lower = x->lower;
      IoDetachDevice(lower);
      IoSkipCurrentIrpStackLocation(irp);
      const NTSTATUS st = IoCallDriver(lower, irp);
      x->~ClassExtension();
      IoDeleteDevice(device);
      return st;
    }
    default: return pass(device, irp);
  }
}

NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS st = IoCreateDevice(driver, sizeof(ClassExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(st)) return st;
  auto* x = new (fdo->DeviceExtension) ClassExtension();
  x->self = fdo;
  KeInitializeSpinLock(&x->lock);
  KeInitializeEvent(&x->idle, NotificationEvent, TRUE);
  x->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  if (!x->lower) {
    x->~ClassExtension();
    IoDeleteDevice(fdo);
    return STATUS_UNSUCCESSFUL;
  }
  fdo->StackSize = int8_t(x->lower->StackSize + 1);
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS UsbAudioClassDriverEntry(PDRIVER_OBJECT driver, const char*) {
  if (!driver) return STATUS_UNSUCCESSFUL;
  for (auto& f : driver->MajorFunction) f = pass;
  driver->MajorFunction[IRP_MJ_PNP] = pnp;
  driver->MajorFunction[IRP_MJ_POWER] = power;
  driver->DriverExtension->AddDevice = add_device;
  return STATUS_SUCCESS;
}

NTSTATUS usb_audio_class_restart(PDEVICE_OBJECT fdo) {
  ClassExtension* x = fdo && fdo->DeviceExtension ? ext(fdo) : nullptr;
  if (!x || !x->config) return STATUS_INVALID_DEVICE_STATE;
  if (x->counters.inFlight > 0) return STATUS_DEVICE_BUSY;
  return stream(x);
}

const UsbAudioClassCounters* usb_audio_class_counters(PDEVICE_OBJECT fdo) {
  return fdo && fdo->DeviceExtension ? &ext(fdo)->counters : nullptr;
}

}  // namespace uad
