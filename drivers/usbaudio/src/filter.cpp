// The filter's driver entry, its devices (one filter device per audio function, the one
// control device) and their dispatch.
#include <cstring>
#include <new>
#include <string>

#include "drvcommon/usb_request.h"
#include "ks/pnp.h"
#include "usbaudio/filter.h"

namespace uad {

namespace {

constexpr ULONG kFilterKind = 1, kControlKind = 2;
constexpr ULONG kRemoveLockTag = 0x766F7245;  // "vorE"
constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x100;
constexpr ULONG FILE_REMOVABLE_MEDIA = 0x01;
constexpr ULONG DO_POWER_INRUSH = 0x4000;
constexpr size_t kMaxRegistryPath = 260;

enum PnpState : ULONG { kNotStarted = 0, kStarted = 1, kStopPending = 2, kStopped = 3, kRemovePending = 4,
                        kSurpriseRemovePending = 5, kDeleted = 6 };

struct FilterExtension {
  ULONG kind = kFilterKind;
  PDEVICE_OBJECT self = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  ULONG pnpState = kNotStarted, previousState = kNotStarted;
  IO_REMOVE_LOCK removeLock;
  char16_t name[kMaxInstanceChars] = {};
  ULONG nameLength = 0;  // bytes, terminating null included
  CUadFilterStream* stream = nullptr;
  bool registered = false;
};

struct RegistrationNode {
  RegistrationNode* next = nullptr;
  RegistrationNode* previous = nullptr;
  ULONG nameLength = 0;
  const char16_t* name = nullptr;
  PDEVICE_OBJECT device = nullptr;
};

struct ControlExtension {
  ULONG kind = kControlKind;
  ULONG deleted = 0;
  RegistrationNode* first = nullptr;
  RegistrationNode* last = nullptr;
};

// The driver's own state.
struct DriverState {
  std::string registryPath;
  FAST_MUTEX mutex;
  ULONG instances = 0;
  PDEVICE_OBJECT control = nullptr;
};
DriverState g_driver;

ULONG kind_of(PDEVICE_OBJECT d) { return d->DeviceExtension ? *static_cast<ULONG*>(d->DeviceExtension) : 0; }
FilterExtension* filter_of(PDEVICE_OBJECT d) { return static_cast<FilterExtension*>(d->DeviceExtension); }
ControlExtension* control_of(PDEVICE_OBJECT d) { return static_cast<ControlExtension*>(d->DeviceExtension); }

NTSTATUS complete(PIRP irp, NTSTATUS st, ULONG_PTR information = 0) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

NTSTATUS pass_down(FilterExtension* x, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(x->lower, irp);
}

// Passes the request down and waits for the lower drivers' answer; the IRP stays this
// driver's to complete.
NTSTATUS pass_down_and_wait(FilterExtension* x, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, drvcommon::SignalWaiter, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(x->lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

// A caller's wide instance name of `length` bytes (terminating null included): inside the
// longest instance path and ending in its null.
bool name_fits(const char16_t* name, ULONG length) {
  return name && length >= 2 && length % 2 == 0 && length <= kMaxInstanceChars * 2 && name[length / 2 - 1] == 0;
}

// ---- registration with the control device ----

void create_control_device(PDRIVER_OBJECT driver) {
  PDEVICE_OBJECT control = nullptr;
  if (!NT_SUCCESS(IoCreateDeviceSecure(driver, sizeof(ControlExtension), kUadFilterDevice, FILE_DEVICE_UNKNOWN,
                                       FILE_DEVICE_SECURE_OPEN, FALSE, SDDL_DEVOBJ_SYS_ALL_ADM_ALL, &kUadControlClass,
                                       &control)))
    return;
  new (control->DeviceExtension) ControlExtension();
  control->Flags |= DO_BUFFERED_IO;
  control->Flags &= ~DO_DEVICE_INITIALIZING;
  if (!NT_SUCCESS(IoCreateSymbolicLink(kUadFilterLink, kUadFilterDevice))) {
    control_of(control)->~ControlExtension();
    IoDeleteDevice(control);
    return;
  }
  g_driver.control = control;
}

// Makes the filter device findable; without a control device (its creation failed: a later
// device tries again) it stays a plain pass-through filter.
void register_device(FilterExtension* x) {
  ExAcquireFastMutex(&g_driver.mutex);
  if (!g_driver.control) create_control_device(x->self->DriverObject);
  if (g_driver.control) {
    ++g_driver.instances;
    auto* node = new (std::nothrow) RegistrationNode();
    if (node) {
      ControlExtension* c = control_of(g_driver.control);
      node->nameLength = x->nameLength;
      node->name = x->name;
      node->device = x->self;
      node->previous = c->last;
      (c->last ? c->last->next : c->first) = node;
      c->last = node;
    }
    x->registered = true;
  }
  x->stream->Prepare();
  ExReleaseFastMutex(&g_driver.mutex);
}

void unregister_device(FilterExtension* x) {
  ExAcquireFastMutex(&g_driver.mutex);
  if (x->registered && g_driver.control) {
    ControlExtension* c = control_of(g_driver.control);
    for (RegistrationNode* n = c->first; n; n = n->next) {
      if (n->device != x->self) continue;
      (n->previous ? n->previous->next : c->first) = n->next;
      (n->next ? n->next->previous : c->last) = n->previous;
      delete n;
      break;
    }
    x->registered = false;
    if (--g_driver.instances == 0) {
      c->deleted = 1;
      IoDeleteSymbolicLink(kUadFilterLink);
      c->~ControlExtension();
      IoDeleteDevice(g_driver.control);
      g_driver.control = nullptr;
    }
  }
  delete x->stream;
  x->stream = nullptr;
  ExReleaseFastMutex(&g_driver.mutex);
}

// ---- the control device ----

// Find-device (kernel callers): the stream of the audio function whose instance path differs
// from the caller's in exactly two places (the two functions of one stick differ in their
// interface number only).
NTSTATUS find_device(PIRP irp) {
  auto* sl = IoGetCurrentIrpStackLocation(irp);
  const auto& p = sl->Parameters.DeviceIoControl;
  if (p.IoControlCode != IOCTL_UADFILTER_FIND_DEVICE) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  if (p.InputBufferLength != sizeof(UadBinding) || !p.Type3InputBuffer) return complete(irp, STATUS_SUCCESS);
  UadBinding b;
  std::memcpy(&b, p.Type3InputBuffer, sizeof b);
  if (!name_fits(b.instance, b.length)) return complete(irp, STATUS_INVALID_PARAMETER);
  ExAcquireFastMutex(&g_driver.mutex);
  CUadFilterStream* found = nullptr;
  if (g_driver.control)
    for (RegistrationNode* n = control_of(g_driver.control)->first; n && !found; n = n->next) {
      if (n->nameLength != b.length || !n->name[0]) continue;
      ULONG differ = 0;
      for (ULONG i = 0; i < n->nameLength / 2 && n->name[i]; ++i) differ += n->name[i] != b.instance[i];
      FilterExtension* x = filter_of(n->device);
      if (differ == 2 && x && x->stream && !x->stream->removed()) found = x->stream;
    }
  NTSTATUS st = STATUS_INVALID_PARAMETER;
  ULONG_PTR information = 0;
  if (found) {
    found->Bind(b);
    if (p.OutputBufferLength == sizeof(CUadStream*) && irp->UserBuffer) {
      std::memcpy(irp->UserBuffer, found->self_cell(), sizeof(CUadStream*));
      information = sizeof(CUadStream*);
      st = STATUS_SUCCESS;
    }
  }
  ExReleaseFastMutex(&g_driver.mutex);
  return complete(irp, st, information);
}

// The byte controls (user mode, through the control device that only the system and
// administrators open): one bridge register of the stick whose audio function has the given
// lower-case instance name.
NTSTATUS byte_access(PIRP irp) {
  auto* sl = IoGetCurrentIrpStackLocation(irp);
  const auto& p = sl->Parameters.DeviceIoControl;
  const bool read = p.IoControlCode == IOCTL_UADFILTER_READ_BYTE;
  if (!read && p.IoControlCode != IOCTL_UADFILTER_WRITE_BYTE) return complete(irp, STATUS_INVALID_PARAMETER);
  auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  UadByteRecord head;
  if (!buffer || p.InputBufferLength < sizeof head || (read && p.OutputBufferLength < 3))
    return complete(irp, STATUS_BUFFER_TOO_SMALL);
  std::memcpy(&head, buffer, sizeof head);
  if (head.length < 2 || head.length % 2 || head.length > kMaxInstanceChars * 2 ||
      p.InputBufferLength < sizeof head + head.length)
    return complete(irp, STATUS_INVALID_PARAMETER);
  char16_t name[kMaxInstanceChars];
  std::memcpy(name, buffer + sizeof head, head.length);
  if (name[head.length / 2 - 1] != 0) return complete(irp, STATUS_INVALID_PARAMETER);
  // The match is found under the registration lock; the device is held by its remove lock
  // while its request runs.
  FilterExtension* target = nullptr;
  ExAcquireFastMutex(&g_driver.mutex);
  if (g_driver.control)
    for (RegistrationNode* n = control_of(g_driver.control)->first; n && !target; n = n->next) {
      if (n->nameLength != head.length) continue;
      bool same = true;
      for (ULONG i = 0; i < n->nameLength / 2 && n->name[i] && same; ++i) {
        const char16_t c = n->name[i] >= u'A' && n->name[i] <= u'Z' ? char16_t(n->name[i] + 32) : n->name[i];
        same = c == name[i];
      }
      FilterExtension* x = filter_of(n->device);
      if (same && x && x->stream && NT_SUCCESS(IoAcquireRemoveLock(&x->removeLock, irp))) target = x;
    }
  ExReleaseFastMutex(&g_driver.mutex);
  if (!target) return complete(irp, STATUS_INVALID_PARAMETER);
  uint8_t value = head.value;
  const NTSTATUS st = target->stream->RegisterRequest(read, head.reg, &value);
  IoReleaseRemoveLock(&target->removeLock, irp);
  if (read && NT_SUCCESS(st)) {
    buffer[2] = value;
    return complete(irp, st, 3);
  }
  return complete(irp, st);
}

NTSTATUS control_request(PDEVICE_OBJECT device, PIRP irp) {
  if (control_of(device)->deleted) return complete(irp, STATUS_DEVICE_REMOVED);
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP: return complete(irp, STATUS_SUCCESS);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: return find_device(irp);
    case IRP_MJ_DEVICE_CONTROL: return byte_access(irp);
    default: return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// ---- the filter device ----

NTSTATUS dispatch_pass(PDEVICE_OBJECT device, PIRP irp) {
  if (kind_of(device) == kControlKind) return control_request(device, irp);
  FilterExtension* x = filter_of(device);
  const NTSTATUS lock = IoAcquireRemoveLock(&x->removeLock, irp);
  if (!NT_SUCCESS(lock)) return complete(irp, lock);
  const NTSTATUS st = pass_down(x, irp);
  IoReleaseRemoveLock(&x->removeLock, irp);
  return st;
}

NTSTATUS dispatch_internal(PDEVICE_OBJECT device, PIRP irp) {
  if (kind_of(device) == kControlKind) return control_request(device, irp);
  FilterExtension* x = filter_of(device);
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB &&
      x->stream)
    return x->stream->FunctionUrb(irp);
  return pass_down(x, irp);
}

NTSTATUS dispatch_power(PDEVICE_OBJECT device, PIRP irp) {
  if (kind_of(device) == kControlKind) return control_request(device, irp);
  FilterExtension* x = filter_of(device);
  const NTSTATUS lock = IoAcquireRemoveLock(&x->removeLock, irp);
  if (!NT_SUCCESS(lock)) {
    PoStartNextPowerIrp(irp);
    return complete(irp, lock);
  }
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  const NTSTATUS st = PoCallDriver(x->lower, irp);
  IoReleaseRemoveLock(&x->removeLock, irp);
  return st;
}

// The client loses the stream and the device's USB target is gone (stop and removal).
void let_go(FilterExtension* x) {
  if (!x->stream || x->stream->removed()) return;
  x->stream->DetachClient();
  x->stream->MarkGone();
}

NTSTATUS usage_done(PDEVICE_OBJECT device, PIRP irp, void*) {
  FilterExtension* x = filter_of(device);
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  if (!(x->lower->Flags & DO_POWER_PAGABLE)) device->Flags &= ~DO_POWER_PAGABLE;
  IoReleaseRemoveLock(&x->removeLock, irp);
  return STATUS_SUCCESS;
}

NTSTATUS dispatch_pnp(PDEVICE_OBJECT device, PIRP irp) {
  if (kind_of(device) == kControlKind) return control_request(device, irp);
  FilterExtension* x = filter_of(device);
  const NTSTATUS lock = IoAcquireRemoveLock(&x->removeLock, irp);
  if (!NT_SUCCESS(lock)) return complete(irp, lock);
  auto* sl = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS st = STATUS_SUCCESS;
  auto pass_success = [&] {
    irp->IoStatus.Status = STATUS_SUCCESS;
    st = pass_down(x, irp);
    IoReleaseRemoveLock(&x->removeLock, irp);
    return st;
  };
  switch (sl->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      st = pass_down_and_wait(x, irp);
      if (NT_SUCCESS(st)) {
        x->previousState = x->pnpState;
        x->pnpState = kStarted;
        device->Characteristics |= x->lower->Characteristics & FILE_REMOVABLE_MEDIA;
        if (x->previousState != kStopped)
          register_device(x);
        else
          x->stream->Prepare();
      }
      complete(irp, st, irp->IoStatus.Information);
      IoReleaseRemoveLock(&x->removeLock, irp);
      return st;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
      x->previousState = x->pnpState;
      x->pnpState = kRemovePending;
      return pass_success();
    case IRP_MN_REMOVE_DEVICE: {
      // This request's own hold first, then the lock's: every other request is out.
      IoReleaseRemoveLock(&x->removeLock, irp);
      IoReleaseRemoveLockAndWait(&x->removeLock, irp);
      // The client lets go while the device still answers.
      let_go(x);
      irp->IoStatus.Status = STATUS_SUCCESS;
      st = pass_down(x, irp);
      x->previousState = x->pnpState;
      x->pnpState = kDeleted;
      unregister_device(x);
      IoDetachDevice(x->lower);
      x->~FilterExtension();
      IoDeleteDevice(device);
      return st;
    }
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      if (x->pnpState == kRemovePending) x->pnpState = x->previousState;
      return pass_success();
    case IRP_MN_STOP_DEVICE:
      x->previousState = x->pnpState;
      x->pnpState = kStopped;
      let_go(x);
      return pass_success();
    case IRP_MN_QUERY_STOP_DEVICE:
      x->previousState = x->pnpState;
      x->pnpState = kStopPending;
      return pass_success();
    case IRP_MN_CANCEL_STOP_DEVICE:
      if (x->pnpState == kStopPending) x->pnpState = x->previousState;
      return pass_success();
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
      if (!device->AttachedDevice || (device->AttachedDevice->Flags & DO_POWER_PAGABLE))
        device->Flags |= DO_POWER_PAGABLE;
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, usage_done, nullptr, TRUE, TRUE, TRUE);
      return IoCallDriver(x->lower, irp);
    case IRP_MN_SURPRISE_REMOVAL:
      x->previousState = x->pnpState;
      x->pnpState = kSurpriseRemovePending;
      if (x->stream) {
        // Transfers end at once (the pipes aborted), the client hears of it once, and the
        // stream is never found again.
        x->stream->set_removed();
        x->stream->AbortPipes();
        x->stream->MarkGone();
        x->stream->DetachClient();
      }
      return pass_success();
    default:
      st = pass_down(x, irp);
      IoReleaseRemoveLock(&x->removeLock, irp);
      return st;
  }
}

// Reads this device's own instance path (wide, terminating null included).
bool read_instance_name(PDEVICE_OBJECT pdo, FilterExtension* x) {
  ULONG got = 0;
  if (!NT_SUCCESS(IoGetDeviceProperty(pdo, DevicePropertyInstanceId, sizeof x->name, x->name, &got))) return false;
  if (!name_fits(x->name, got)) return false;
  x->nameLength = got;
  return true;
}

NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  ULONG type = FILE_DEVICE_UNKNOWN;
  if (!IoIsWdmVersionAvailable(1, 0x20)) type = IoGetAttachedDeviceReference(pdo)->DeviceType;
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS st = IoCreateDevice(driver, sizeof(FilterExtension), nullptr, type, 0, FALSE, &fdo);
  if (!NT_SUCCESS(st)) return st;
  auto* x = new (fdo->DeviceExtension) FilterExtension();
  x->self = fdo;
  auto fail = [&](NTSTATUS status) {
    delete x->stream;
    x->~FilterExtension();
    IoDeleteDevice(fdo);
    return status;
  };
  if (!read_instance_name(pdo, x)) return fail(STATUS_UNSUCCESSFUL);
  x->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  if (!x->lower) return fail(STATUS_UNSUCCESSFUL);
  x->stream = new (std::nothrow) CUadFilterStream(x->lower);
  if (!x->stream) {
    IoDetachDevice(x->lower);
    return fail(STATUS_INSUFFICIENT_RESOURCES);
  }
  fdo->Flags |= x->lower->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE | DO_POWER_INRUSH);
  fdo->DeviceType = x->lower->DeviceType;
  fdo->Characteristics = x->lower->Characteristics;
  fdo->StackSize = int8_t(x->lower->StackSize + 1);
  IoInitializeRemoveLock(&x->removeLock, kRemoveLockTag, 1, 100);
  x->pnpState = kNotStarted;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void unload(PDRIVER_OBJECT) {}

}  // namespace

NTSTATUS UadFilterDriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  if (!driver || !registryPath) return STATUS_UNSUCCESSFUL;
  g_driver.registryPath.assign(registryPath, strnlen(registryPath, kMaxRegistryPath - 1));
  for (auto& f : driver->MajorFunction) f = dispatch_pass;
  driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
  driver->MajorFunction[IRP_MJ_POWER] = dispatch_power;
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatch_internal;
  driver->DriverExtension->AddDevice = add_device;
  driver->DriverUnload = unload;
  ExInitializeFastMutex(&g_driver.mutex);
  g_driver.instances = 0;
  g_driver.control = nullptr;
  return STATUS_SUCCESS;
}

}  // namespace uad
