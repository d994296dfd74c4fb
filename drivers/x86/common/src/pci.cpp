/*
 * Sends a configuration read or write to the device below and waits for it, so callers see a
 * synchronous call; the power-state change is a read and a write made this way.
 */
#include "x86common/pci.h"

#include <cstring>

namespace x86common {

namespace {
NTSTATUS config_done(PDEVICE_OBJECT, PIRP, void* event) {
  KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE);
  // Stops completion here: the IRP still belongs to PciConfig, which reads its status and frees
  // it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace

NTSTATUS PciConfig(PDEVICE_OBJECT lower, bool write, void* buffer, ULONG offset, ULONG length) {
  if (!write) std::memset(buffer, 0, length);
  PIRP irp = IoAllocateIrp(int8_t(lower->StackSize + 1), FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // Stays as the result when no driver below handles the request.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_PNP;
  sl->MinorFunction = write ? IRP_MN_WRITE_CONFIG : IRP_MN_READ_CONFIG;
  sl->Parameters.ReadWriteConfig.WhichSpace = 0;
  sl->Parameters.ReadWriteConfig.Buffer = buffer;
  sl->Parameters.ReadWriteConfig.Offset = offset;
  sl->Parameters.ReadWriteConfig.Length = length;
  IoSetCompletionRoutine(irp, config_done, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS st = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return st;
}

void SetPciPowerState(PDEVICE_OBJECT lower, DEVICE_POWER_STATE state) {
  ULONG v = 0;
  if (!NT_SUCCESS(PciConfig(lower, false, &v, 0x50, 4))) return;
  // Only bits 1-0 change: 0x0103 becomes 0x0100 for D0, and the other bits go back as read.
  v = (v & ~3u) | (state == PowerDeviceD3 ? 3u : 0u);
  PciConfig(lower, true, &v, 0x50, 4);
}

}  // namespace x86common
