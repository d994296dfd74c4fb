/*
 * Configures a USB device through the driver below it, switches its alternate settings and keeps
 * streaming reads running. Initialize must succeed first: it selects the configuration and stores
 * the interface whose pipe handles the reads use. A streaming read goes from StartRead through
 * Submit to OnComplete, whose callback then owns the transfer until it resubmits it; errors and
 * stops lead to Retire instead. A transfer set ties these together with its stop flag, its IRP
 * slots and an idle event that fires when the last transfer has retired. Once Release marks the
 * device gone, new requests are refused.
 */
#include "usbstick/usb_device.h"

#include <cstring>

#include "drvcommon/usb_request.h"
#include "ks/kernel.h"

namespace usbstick {

namespace {

constexpr ULONG kPoolTag = 0x6F726F52;  // "Roro"
constexpr ULONG kConfigFirstRead = 265;
constexpr ULONG kBulkPipeTransfer = 1024;
constexpr ULONG kIsoPipeTransfer = 0xC0000;

// Shared by all device objects: how many hold the full-bandwidth setting. Each device's own
// fullBandwidth_ flag records whether it is counted here.
std::atomic<LONG> g_fullBandwidth{0};

// Decrements but stops at zero. A failed exchange reloads v, so the test for v > 0 is repeated
// against the current count.
void lower_full_bandwidth() {
  LONG v = g_fullBandwidth.load();
  while (v > 0 && !g_fullBandwidth.compare_exchange_weak(v, v - 1)) {
  }
}

// Returns zeroed non-paged memory, or null. Blocks from here must go back through ExFreePool, not
// delete.
void* pool(size_t size) {
  void* p = ExAllocatePoolWithTag(NonPagedPool, size, kPoolTag);
  if (p) std::memset(p, 0, size);
  return p;
}

// URB blocks are never smaller than the union, so that any of its records may be named.
PURB alloc_urb(size_t size) { return static_cast<PURB>(pool(size < sizeof(URB) ? sizeof(URB) : size)); }

// Has to run before the request is submitted, because the bus driver reads these limits when it
// opens the pipes. Pipe 0 is the bulk pipe and pipe 1 the isochronous one, as in BuildBulk and
// BuildIso.
void set_pipe_sizes(USBD_INTERFACE_INFORMATION* info, ULONG pipes) {
  USBD_PIPE_INFORMATION* p = info->Pipes;
  if (pipes > 0) p[0].MaximumTransferSize = kBulkPipeTransfer;
  if (pipes > 1) p[1].MaximumTransferSize = kIsoPipeTransfer;
}

}  // namespace

LONG FullBandwidthCount() { return g_fullBandwidth.load(); }

// ---- transfer sets ----

CUsbTransferSet::CUsbTransferSet(ULONG transfers, ULONG size, ULONG packetsPerTransfer, ULONG packetBytes)
    : count(transfers), transferSize(size), packets(packetsPerTransfer), packetSize(packetBytes) {
  // Starts signalled, so stopping a set that never had a transfer returns at once. StartRead
  // clears it when the first transfer is counted.
  KeInitializeEvent(&idle, NotificationEvent, TRUE);
  KeInitializeSpinLock(&lock);
  // The entries start null, and null means a free slot. A count of 0 still gets a one-element
  // array.
  irps = new PIRP[count ? count : 1]();
  bufferSize = static_cast<size_t>(count) * size;
  buffer = bufferSize ? new uint8_t[bufferSize]() : nullptr;
}

// Nothing is waited for here. StopAndWait must have returned first, since the bus writes into
// buffer and retiring transfers use the slots and the event.
CUsbTransferSet::~CUsbTransferSet() {
  delete[] irps;
  delete[] buffer;
}

// Waits without a timeout until each counted transfer has retired. A transfer that a callback has
// kept is still counted and has no active IRP to cancel, so its owner must resubmit it after
// setting stop, as CTsEngine::Stop does, or the wait never ends.
void CUsbTransferSet::StopAndWait() {
  stop = 1;
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  // Cancels complete on the bus's own thread; a retiring completion waits for this lock
  // before it frees its IRP, so every IRP seen here is alive.
  for (ULONG i = 0; i < count; ++i)
    if (irps[i]) IoCancelIrp(irps[i]);
  KeReleaseSpinLock(&lock, old);
  KeWaitForSingleObject(&idle, Executive, KernelMode, FALSE, nullptr);
}

// ---- the device ----

CUsbDevice::~CUsbDevice() {
  if (interface_) ExFreePool(interface_);
  // The exchange makes the release happen once, even if Release or a switch to another setting has
  // already given the bandwidth back.
  if (fullBandwidth_.exchange(0)) lower_full_bandwidth();
}

NTSTATUS CUsbDevice::SubmitSync(PURB urb) {
  return gone_ ? STATUS_DEVICE_NOT_CONNECTED : drvcommon::SubmitUrbAndWait(lower_, urb);
}

NTSTATUS CUsbDevice::Initialize(PDEVICE_OBJECT pdo, PDEVICE_OBJECT lower, PDEVICE_OBJECT fdo) {
  if (!lower) return STATUS_UNSUCCESSFUL;
  pdo_ = pdo;
  lower_ = lower;
  fdo_ = fdo;
  // Cleared before the first descriptor read, because SubmitSync refuses requests while it is set.
  gone_ = 0;
  if (interface_) ExFreePool(interface_);
  interface_ = nullptr;

  USB_DEVICE_DESCRIPTOR dd{};
  NTSTATUS st = GetDeviceDescriptor(sizeof dd, &dd);
  if (!NT_SUCCESS(st)) return st;
  USB_CONFIGURATION_DESCRIPTOR* cd = GetConfigurationDescriptor();
  if (!cd) return STATUS_UNSUCCESSFUL;
  // Bit 5 of bmAttributes is the remote wake-up capability: 0xA0 gives 1, 0x80 gives 0.
  remoteWakeUp_ = (cd->bmAttributes & 0x20) ? 1 : 0;
  // With -1 for every criterion the parser returns the first interface descriptor. The entry with
  // a null descriptor ends the list.
  USBD_INTERFACE_LIST_ENTRY list[2] = {{USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, -1, -1, -1), nullptr},
                                       {nullptr, nullptr}};
  if (!list[0].InterfaceDescriptor) {
    ExFreePool(cd);
    return STATUS_UNSUCCESSFUL;
  }
  PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
  if (!urb) {
    ExFreePool(cd);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  set_pipe_sizes(list[0].Interface, list[0].InterfaceDescriptor->bNumEndpoints);
  st = SubmitSync(urb);
  if (NT_SUCCESS(st)) {
    configuration_ = urb->UrbSelectConfiguration.ConfigurationHandle;
    // list[0].Interface points into the URB, so the pipe handles must be copied out before the URB
    // is freed below.
    KeepInterface(list[0].Interface);
    if (!interface_) st = STATUS_INSUFFICIENT_RESOURCES;
  }
  ExFreePool(urb);
  ExFreePool(cd);
  if (!NT_SUCCESS(st)) return st;
  return QueryHighSpeed();
}

// Asks the bus driver for its USBDI interface and records whether the device runs at high speed.
// Only a failed IRP allocation is reported as an error; if the query is refused, highSpeed_ keeps
// its former value and the result is still success.
NTSTATUS CUsbDevice::QueryHighSpeed() {
  PIRP irp = IoAllocateIrp(lower_->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  USB_BUS_INTERFACE_USBDI_V1 bi{};
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  auto* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_PNP;
  sl->MinorFunction = IRP_MN_QUERY_INTERFACE;
  sl->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
  sl->Parameters.QueryInterface.Size = sizeof bi;
  sl->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
  sl->Parameters.QueryInterface.Interface = reinterpret_cast<INTERFACE*>(&bi);
  // PnP requests must start out as not supported, so that a stack which ignores the query does not
  // appear to have answered it.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IoSetCompletionRoutine(irp, drvcommon::SignalWaiter, &done, TRUE, TRUE, TRUE);
  NTSTATUS st = IoCallDriver(lower_, irp);
  // The event and bi live on this stack, so the function may not return before the request has
  // completed.
  if (st == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  st = irp->IoStatus.Status;
  IoFreeIrp(irp);
  if (NT_SUCCESS(st) && bi.IsDeviceHighSpeed) {
    highSpeed_ = bi.IsDeviceHighSpeed(bi.BusContext) ? 1 : 0;
    // A successful interface query hands over a reference, which is given back once the speed has
    // been read.
    if (bi.InterfaceDereference) bi.InterfaceDereference(bi.BusContext);
  }
  return STATUS_SUCCESS;
}

// Replaces the stored interface with a private copy of info->Length bytes, which includes the pipe
// array at its end. On a null or too short info, or when memory runs out, interface_ is left null;
// callers test for that, and StartRead then refuses to start.
void CUsbDevice::KeepInterface(const USBD_INTERFACE_INFORMATION* info) {
  if (interface_) ExFreePool(interface_);
  interface_ = nullptr;
  if (!info || info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes)) return;
  interface_ = static_cast<USBD_INTERFACE_INFORMATION*>(pool(info->Length));
  if (interface_) std::memcpy(interface_, info, info->Length);
}

void CUsbDevice::DropFullBandwidth() {
  if (fullBandwidth_.exchange(0)) lower_full_bandwidth();
}

void CUsbDevice::Release() {
  if (interface_) ExFreePool(interface_);
  interface_ = nullptr;
  gone_ = 1;
  DropFullBandwidth();
}

// Aborts the pipes of the current setting one after another, waiting for each. The results are
// ignored so that one failure does not keep the remaining pipes from being aborted.
void CUsbDevice::AbortPipes() {
  if (gone_ || !interface_) return;
  const ULONG pipes = interface_->NumberOfPipes;
  const USBD_PIPE_INFORMATION* p = interface_->Pipes;
  for (ULONG i = 0; i < pipes; ++i) {
    URB urb{};
    urb.UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    urb.UrbPipeRequest.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
    urb.UrbPipeRequest.PipeHandle = p[i].PipeHandle;
    SubmitSync(&urb);
  }
}

// Returns a block the caller must free with ExFreePool, or null. The first read asks for 265
// bytes; a longer descriptor is read again at its full size.
USB_CONFIGURATION_DESCRIPTOR* CUsbDevice::GetConfigurationDescriptor() {
  auto read = [&](ULONG size, ULONG* got) -> uint8_t* {
    auto* buf = static_cast<uint8_t*>(pool(size));
    if (!buf) return nullptr;
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE, 0,
                                 0, buf, nullptr, size, nullptr);
    if (!NT_SUCCESS(SubmitSync(&urb))) {
      ExFreePool(buf);
      return nullptr;
    }
    *got = urb.UrbControlDescriptorRequest.TransferBufferLength;
    return buf;
  };
  ULONG got = 0;
  uint8_t* buf = read(kConfigFirstRead, &got);
  if (!buf) return nullptr;
  // wTotalLength is little-endian in bytes 2 and 3: 0x2C, 0x01 gives 300, which exceeds 265 and
  // leads to the second read. Nine bytes is the size of the configuration header itself.
  const ULONG total = got >= 9 ? static_cast<ULONG>(buf[2] | buf[3] << 8) : 0;
  if (got < 9 || total < 9) {
    ExFreePool(buf);
    return nullptr;
  }
  if (total <= kConfigFirstRead) {
    // wTotalLength must be covered by what arrived, else the walk would read past it.
    if (got < total) {
      ExFreePool(buf);
      return nullptr;
    }
    return reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(buf);
  }
  ExFreePool(buf);
  buf = read(total, &got);
  if (buf && got < total) {
    ExFreePool(buf);
    buf = nullptr;
  }
  return reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(buf);
}

// Reads into a pool block and copies to the caller only on success, so the caller's buffer may be
// on the stack. The length limit matches the 16-bit length field of a control request. Bytes the
// device did not supply arrive as zeros from the cleared block.
NTSTATUS CUsbDevice::GetDeviceDescriptor(ULONG length, void* buffer) {
  if (!buffer || length == 0 || length > 0xFFFF) return STATUS_INVALID_PARAMETER;
  auto* tmp = pool(length);
  if (!tmp) return STATUS_INSUFFICIENT_RESOURCES;
  URB urb{};
  UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, tmp,
                               nullptr, length, nullptr);
  NTSTATUS st = SubmitSync(&urb);
  if (NT_SUCCESS(st)) std::memcpy(buffer, tmp, length);
  ExFreePool(tmp);
  return st;
}

NTSTATUS CUsbDevice::VendorRequest(void* buffer, ULONG length, uint8_t request, uint16_t value, uint16_t index,
                                   bool in) {
  if (gone_) return STATUS_DEVICE_NOT_CONNECTED;
  URB urb{};
  // 0xC0 and 0x40 are the request types for a vendor request to the device, inbound and outbound.
  // Only reads may come back short.
  UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, in ? 0xC0 : 0x40, request, value,
                        index, buffer, nullptr, length, nullptr);
  NTSTATUS st = SubmitSync(&urb);
  // The bus may leave the default pipe's handle in the request; kept for abort and reset.
  USBD_PIPE_HANDLE none = nullptr;
  // The exchange succeeds only while nothing is recorded, so the first handle seen is kept.
  if (NT_SUCCESS(st) && urb.UrbControlVendorClassRequest.Reserved)
    defaultPipe_.compare_exchange_strong(none, urb.UrbControlVendorClassRequest.Reserved);
  return st;
}

NTSTATUS CUsbDevice::AbortDefaultPipe() {
  if (gone_) return STATUS_DEVICE_NOT_CONNECTED;
  if (!defaultPipe_.load()) return STATUS_SUCCESS;  // nothing recorded: no request goes out
  URB urb{};
  urb.UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
  urb.UrbPipeRequest.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
  urb.UrbPipeRequest.PipeHandle = defaultPipe_.load();
  return SubmitSync(&urb);
}

// Like the abort, this succeeds without sending anything until a vendor request has recorded a
// handle. Callers abort first, since a pipe is to be reset only when no transfer is pending on it.
NTSTATUS CUsbDevice::ResetDefaultPipe() {
  if (gone_) return STATUS_DEVICE_NOT_CONNECTED;
  if (!defaultPipe_.load()) return STATUS_SUCCESS;
  URB urb{};
  urb.UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
  urb.UrbPipeRequest.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  urb.UrbPipeRequest.PipeHandle = defaultPipe_.load();
  return SubmitSync(&urb);
}

// Selects the setting and replaces the stored pipe handles with those of the new one. The old
// handles stop being valid, so streaming reads should be stopped before the switch.
NTSTATUS CUsbDevice::SelectAlternateSetting(uint8_t interfaceNumber, uint8_t alternate) {
  if (gone_) return STATUS_DEVICE_NOT_CONNECTED;
  USB_CONFIGURATION_DESCRIPTOR* cd = GetConfigurationDescriptor();
  if (!cd) return STATUS_UNSUCCESSFUL;
  USB_INTERFACE_DESCRIPTOR* id = USBD_ParseConfigurationDescriptorEx(cd, cd, interfaceNumber, alternate, -1, -1, -1);
  if (!id) {
    ExFreePool(cd);
    return STATUS_UNSUCCESSFUL;
  }
  // id points into cd, so the endpoint count is taken before cd is freed. It also sizes the
  // request, which carries one pipe record per endpoint.
  const ULONG pipes = id->bNumEndpoints;
  ExFreePool(cd);
  const size_t size = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes);
  PURB urb = alloc_urb(size);
  if (!urb) return STATUS_UNSUCCESSFUL;
  UsbBuildSelectInterfaceRequest(urb, static_cast<uint16_t>(size), configuration_, interfaceNumber, alternate);
  urb->UrbSelectInterface.Interface.NumberOfPipes = pipes;
  set_pipe_sizes(&urb->UrbSelectInterface.Interface, pipes);
  NTSTATUS st = SubmitSync(urb);
  if (NT_SUCCESS(st)) {
    KeepInterface(&urb->UrbSelectInterface.Interface);
    if (!interface_) st = STATUS_INSUFFICIENT_RESOURCES;
  }
  ExFreePool(urb);
  return st;
}

// The shared count is raised before the switch, so other devices already see this claim while it
// is in progress. If the count was 1, it becomes 2 and returns to 1 when the switch fails. A
// device that already held the bandwidth changes neither its flag nor the count on failure.
NTSTATUS CUsbDevice::SelectFullBandwidth() {
  if (gone_) return STATUS_DEVICE_NOT_CONNECTED;
  const bool held = fullBandwidth_ != 0;
  if (!held) ++g_fullBandwidth;
  NTSTATUS st = SelectAlternateSetting(0, 5);
  if (!NT_SUCCESS(st)) {
    if (!held) lower_full_bandwidth();
    return st;
  }
  fullBandwidth_ = 1;
  return st;
}

NTSTATUS CUsbDevice::SelectHalfBandwidth() {
  if (gone_) return STATUS_DEVICE_NOT_CONNECTED;
  NTSTATUS st = SelectAlternateSetting(0, 4);
  // Leaving setting 5 for 4 gives its bandwidth back like going idle does.
  if (NT_SUCCESS(st)) DropFullBandwidth();
  return st;
}

NTSTATUS CUsbDevice::SelectIdle() {
  if (gone_) return STATUS_DEVICE_NOT_CONNECTED;
  // Given back before the switch, so the claim ends even if selecting setting 0 fails;
  // SelectHalfBandwidth keeps it on failure.
  DropFullBandwidth();
  return SelectAlternateSetting(0, 0);
}

// ---- streaming reads ----

NTSTATUS CUsbDevice::StartBulkRead(uint8_t* buffer, ULONG length, UsbTransferDone done, CUsbTransferSet* set) {
  return StartRead(buffer, length, done, set, false);
}
NTSTATUS CUsbDevice::StartIsoRead(uint8_t* buffer, ULONG length, UsbTransferDone done, CUsbTransferSet* set) {
  return StartRead(buffer, length, done, set, true);
}

// Allocates a transfer, claims a slot in the set and submits it. A failure before Submit leaves
// the set as it was. Later outcomes go through completion or Retire, so the caller must not free
// anything itself.
NTSTATUS CUsbDevice::StartRead(uint8_t* buffer, ULONG length, UsbTransferDone done, CUsbTransferSet* set, bool iso) {
  if (gone_) return STATUS_DEVICE_NOT_CONNECTED;
  if (!set || !buffer || !interface_ || interface_->NumberOfPipes < (iso ? 2u : 1u)) return STATUS_INVALID_PARAMETER;
  // Multiplied in 64 bits: 0x10000 packets of 0x10000 bytes would wrap to 0 in a ULONG and pass
  // the check.
  if (iso && (set->packets == 0 || static_cast<uint64_t>(set->packets) * set->packetSize > length))
    return STATUS_INVALID_PARAMETER;
  auto* t = static_cast<CUsbTransfer*>(pool(sizeof(CUsbTransfer)));
  if (!t) return STATUS_INSUFFICIENT_RESOURCES;
  // Constructed in pool memory, which is why Retire calls the destructor explicitly before
  // ExFreePool.
  new (t) CUsbTransfer();
  t->urbSize = iso ? GET_ISO_URB_SIZE(set->packets) : sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
  t->urb = alloc_urb(t->urbSize);
  t->irp = t->urb ? IoAllocateIrp(lower_->StackSize, FALSE) : nullptr;
  if (!t->urb || !t->irp) {
    if (t->urb) ExFreePool(t->urb);
    ExFreePool(t);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  t->set = set;
  t->buffer = buffer;
  t->length = length;
  t->done = done;
  t->device = this;
  // The first free slot: a count-based index would land on a live transfer's slot once an
  // earlier one has retired.
  KIRQL old;
  KeAcquireSpinLock(&set->lock, &old);
  ULONG slot = set->count;
  for (ULONG i = 0; i < set->count; ++i)
    if (!set->irps[i]) {
      slot = i;
      break;
    }
  if (slot < set->count) {
    set->irps[slot] = t->irp;
    // Counted and cleared under the lock together with the slot, so a transfer in a slot is also
    // one that StopAndWait waits for.
    if (set->outstanding.fetch_add(1) == 0) KeClearEvent(&set->idle);
  }
  KeReleaseSpinLock(&set->lock, old);
  // This transfer was never counted, so it is freed here; Retire would lower outstanding once too
  // often.
  if (slot == set->count) {
    IoFreeIrp(t->irp);
    ExFreePool(t->urb);
    ExFreePool(t);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Must be set before Submit, since the transfer may complete and retire before that call
  // returns.
  t->index = slot;
  return Submit(t, iso);
}

// Built afresh for each submission because the bus overwrites the length with the bytes received;
// t->length restores the full request.
void CUsbDevice::BuildBulk(CUsbTransfer* t) {
  std::memset(t->urb, 0, t->urbSize);
  const USBD_PIPE_INFORMATION* p = interface_ ? interface_->Pipes : nullptr;
  UsbBuildInterruptOrBulkTransferRequest(t->urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), p ? p[0].PipeHandle : nullptr,
                                         t->buffer, nullptr, t->length,
                                         USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
}

void CUsbDevice::BuildIso(CUsbTransfer* t) {
  std::memset(t->urb, 0, t->urbSize);
  auto& r = t->urb->UrbIsochronousTransfer;
  const USBD_PIPE_INFORMATION* p = interface_ ? interface_->Pipes : nullptr;
  r.Hdr.Length = static_cast<uint16_t>(t->urbSize);
  r.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  r.PipeHandle = p && interface_->NumberOfPipes > 1 ? p[1].PipeHandle : nullptr;
  // The ASAP flag lets the bus choose the starting frame, so StartFrame is not used.
  r.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
  r.TransferBuffer = t->buffer;
  r.TransferBufferLength = t->length;
  r.StartFrame = 0;
  r.NumberOfPackets = t->set->packets;
  USBD_ISO_PACKET_DESCRIPTOR* d = r.IsoPacket;
  // Packets lie at fixed strides: a packetSize of 1024 gives offsets 0, 1024, 2048, however little
  // each one receives.
  for (ULONG i = 0; i < t->set->packets; ++i) d[i].Offset = i * t->set->packetSize;
}

NTSTATUS CUsbDevice::Submit(CUsbTransfer* t, bool iso) {
  // A stop that began before this point cancels nothing of this submission (its IRP may
  // have been reused after the cancel), so the transfer retires here instead; a stop that
  // begins later finds the IRP and cancels it.
  if (t->set->stop) {
    Retire(t);
    return STATUS_CANCELLED;
  }
  if (iso)
    BuildIso(t);
  else
    BuildBulk(t);
  auto* sl = IoGetNextIrpStackLocation(t->irp);
  sl->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  sl->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  sl->Parameters.Others.Argument1 = t->urb;
  // Asked for on success, error and cancel alike; without the cancel case a stopped transfer would
  // never retire and the idle wait would not end.
  IoSetCompletionRoutine(t->irp, OnComplete, t, TRUE, TRUE, TRUE);
  // The completion may already have freed t by the time this returns, so nothing may touch it
  // afterwards.
  return IoCallDriver(lower_, t->irp);
}

// The request is made ready again under the set's lock, where a stop cancels its requests:
// a stop either comes first (the transfer retires here) or cancels the request once it is
// ready, never while its cancel flag is being cleared.
NTSTATUS CUsbDevice::Resubmit(CUsbTransfer* t, bool iso) {
  if (gone_) {
    // Retired even though nothing can be sent, so that outstanding still falls to zero and a
    // waiting stop can finish.
    Retire(t);
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  CUsbTransferSet* set = t->set;
  KIRQL old;
  KeAcquireSpinLock(&set->lock, &old);
  const bool stopping = set->stop != 0;
  if (!stopping) IoReuseIrp(t->irp, STATUS_SUCCESS);
  KeReleaseSpinLock(&set->lock, old);
  // Done after the lock is released, because Retire takes the same lock.
  if (stopping) {
    Retire(t);
    return STATUS_CANCELLED;
  }
  return Submit(t, iso);
}

NTSTATUS CUsbDevice::ResubmitBulkRead(CUsbTransfer* t) { return Resubmit(t, false); }

NTSTATUS CUsbDevice::ResubmitIsoRead(CUsbTransfer* t) { return Resubmit(t, true); }

// Failed or stopped transfers retire and are not retried, so each error leaves one read fewer in
// flight. The return value keeps the I/O manager away from the IRP, which by then may have been
// freed or sent again.
NTSTATUS CUsbDevice::OnComplete(PDEVICE_OBJECT, PIRP irp, void* context) {
  auto* t = static_cast<CUsbTransfer*>(context);
  if (t->set->stop || !NT_SUCCESS(irp->IoStatus.Status) || USBD_ERROR(t->urb->UrbHeader.Status)) {
    Retire(t);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  // Also right for isochronous reads, as both URB records place this field at the same offset.
  t->delivered = t->urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
  if (t->done)
    t->done(t);
  else
    Retire(t);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The slot is emptied under the lock before the IRP is freed, so a concurrent stop cannot cancel a
// freed one. The set pointer is saved first because t is gone by the end.
void CUsbDevice::Retire(CUsbTransfer* t) {
  CUsbTransferSet* set = t->set;
  KIRQL old;
  KeAcquireSpinLock(&set->lock, &old);
  if (t->index < set->count && set->irps[t->index] == t->irp) set->irps[t->index] = nullptr;
  KeReleaseSpinLock(&set->lock, old);
  IoFreeIrp(t->irp);
  ExFreePool(t->urb);
  t->~CUsbTransfer();
  ExFreePool(t);
  // A previous value of 1 means this was the last transfer. The event may release a waiter that
  // destroys the set, so this must remain the final step.
  if (set->outstanding.fetch_sub(1) == 1) KeSetEvent(&set->idle, 0, FALSE);
}

}  // namespace usbstick
