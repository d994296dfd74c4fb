// Requests a USB driver sends down its own device stack and waits for.
#pragma once

#include "ks/io.h"
#include "ks/kernel.h"
#include "ks/usb.h"

namespace drvcommon {

// The completion routine of a request whose sender waits: signals the event it was given and
// keeps the request the sender's (who frees or reuses it).
inline NTSTATUS SignalWaiter(PDEVICE_OBJECT, PIRP, void* event) {
  KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends `urb` to `lower` in a request of its own and waits for it (passive level); the
// request's status.
inline NTSTATUS SubmitUrbAndWait(PDEVICE_OBJECT lower, PURB urb) {
  PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  auto* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  sl->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  sl->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, SignalWaiter, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS st = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return st;
}

}  // namespace drvcommon
