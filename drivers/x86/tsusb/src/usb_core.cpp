/*
 * Drives a USB device through the bus driver below it by wrapping requests in URBs and IRPs.
 * Control, descriptor and pipe requests go through SubmitUrb, which takes turns on one shared IRP
 * and waits; isochronous and bulk transfers carry their own IRP and URB in a context and report
 * through its callback. Both routes share a failure flag that stops further data transfers once
 * the device stops answering. CUsbCore stacks firmware, I2C bridge and channel manager on the
 * interface: Init must succeed before InitDevice, and teardown runs in the reverse order of
 * construction.
 */
#include "tsusb/usb_core.h"

#include <cstring>

#include "ks/pnp.h"
#include "tsusb/channel.h"
#include "tsusb/fx2_firmware.h"

namespace tsusb {

namespace {

constexpr ULONG kPipe0TransferSize = 0xFFFF;
constexpr ULONG kPipeTransferSize = 0x10000;
constexpr uint16_t URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
// Compared with the URB's own status in BulkDone, which tells an endpoint fault from other
// failures that share the same IRP status.
constexpr USBD_STATUS USBD_STATUS_ENDPOINT_HALTED = static_cast<USBD_STATUS>(0xC0000030);
constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = static_cast<USBD_STATUS>(0xC0000005);

// These statuses make SubmitUrb set failed_. BulkDone uses a narrower test of its own, without
// STATUS_IO_TIMEOUT.
bool device_gone(NTSTATUS st) {
  return st == STATUS_DEVICE_DATA_ERROR || st == STATUS_IO_TIMEOUT || st == STATUS_DEVICE_NOT_CONNECTED;
}

// Rounds small requests up to a full URB, so that every member of the union lies inside the
// allocation whichever request is built in it. The zeroing leaves fields that the builders don't
// set at 0 or null.
PURB alloc_urb(size_t size) { return static_cast<PURB>(AllocZeroed(size < sizeof(URB) ? sizeof(URB) : size)); }

// Fills the next stack location, the one the driver below will read, so it must run after any
// IoReuseIrp, which reinitializes the IRP. The three TRUE flags run the routine on success, error
// and cancel alike; without the cancel case, SubmitUrb's wait after IoCancelIrp would never end.
void prepare(PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE routine, void* context) {
  auto* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  sl->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  sl->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);
}

}  // namespace

// ---- CUsbInterface ----

CUsbInterface::CUsbInterface(CKernelObject* owner, PDEVICE_OBJECT target)
    : CKernelObject(owner, kTypeInterface, kKernelMutex),
      target_(target),
      stackSize_(target ? static_cast<int8_t>(target->StackSize) : 1) {
  // A notification event stays signalled until it is cleared, which is why SubmitUrb clears it
  // before each request.
  KeInitializeEvent(&done_, NotificationEvent, FALSE);
  // The IRP needs a stack location for each driver from the target down, hence the target's
  // StackSize. A failed allocation is not reported here: InitDevice and SubmitUrb check irp_
  // instead.
  irp_ = IoAllocateIrp(stackSize_, FALSE);
}

CUsbInterface::~CUsbInterface() {
  UninitDevice();
  if (irp_) IoFreeIrp(irp_);
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from finishing the IRP, so it
// still belongs to this object and can be read and reused after the event is set.
NTSTATUS CUsbInterface::SyncDone(PDEVICE_OBJECT, PIRP, void* context) {
  KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one URB and blocks until it completes, for at most kSyncTimeout before it is cancelled.
// The URB stays the caller's to free, which is possible on every return because no path leaves it
// in flight.
NTSTATUS CUsbInterface::SubmitUrb(PURB urb) {
  const uint16_t fn = urb->UrbHeader.Function;
  // On a failed device only data and control transfers are refused here. Other functions, such as
  // pipe abort and reset, still go down.
  if (DeviceFailed() && (fn == URB_FUNCTION_CONTROL_TRANSFER || fn == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
                  fn == URB_FUNCTION_ISOCH_TRANSFER))
    return STATUS_DEVICE_DATA_ERROR;
  // The wait below may block, which is not allowed at DISPATCH_LEVEL, so completion routines can't
  // count on this method.
  if (KeGetCurrentIrql() > APC_LEVEL) return STATUS_UNSUCCESSFUL;
  if (!irp_ || !target_) return STATUS_INSUFFICIENT_RESOURCES;
  // One IRP and one event serve all synchronous requests, so the lock is held from preparing the
  // IRP until its status has been read.
  ObjectLock lock(*this);
  // The USBDInitIrp service value, 1 by default, selects a full IoReuseIrp; with 0 only the fields
  // that the last request changed are reset by hand.
  if (initIrp_) {
    IoReuseIrp(irp_, STATUS_NOT_SUPPORTED);
  } else {
    irp_->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp_->IoStatus.Information = 0;
    irp_->Cancel = FALSE;
    irp_->PendingReturned = FALSE;
  }
  KeClearEvent(&done_);
  prepare(irp_, urb, SyncDone, &done_);
  NTSTATUS st = IoCallDriver(target_, irp_);
  if (st == STATUS_PENDING) {
    LARGE_INTEGER t;
    // A negative due time is relative to now; a positive one would be taken as an absolute system
    // time.
    t.QuadPart = -kSyncTimeout;
    if (KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, &t) == STATUS_TIMEOUT) {
      // The one IRP is reused by the next request: wait for its completion, which a
      // cancel always brings, before anyone touches it again.
      IoCancelIrp(irp_);
      KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
      InterlockedExchange(&failed_, 1);
      return STATUS_IO_TIMEOUT;
    }
    st = irp_->IoStatus.Status;
  } else {
    // The call finished at once, so SyncDone has already run and the IRP holds the final status.
    st = irp_->IoStatus.Status;
  }
  if (device_gone(st)) InterlockedExchange(&failed_, 1);
  return st;
}

NTSTATUS CUsbInterface::GetDeviceDescriptor() {
  PURB urb = alloc_urb(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                               &device_, nullptr, sizeof device_, nullptr);
  NTSTATUS st = SubmitUrb(urb);
  if (NT_SUCCESS(st) && urb->UrbControlDescriptorRequest.TransferBufferLength < sizeof device_)
    st = STATUS_UNSUCCESSFUL;  // a short descriptor leaves its ids unknown
  FreePool(urb);
  return st;
}

// Reads the configuration descriptor in at most two rounds. If the first brings, say, 64 bytes and
// wTotalLength is 200, the buffer is dropped and the second round asks for 200; if the total
// already fits in what arrived, one round is enough. On success config_ owns the buffer until
// UninitDevice.
NTSTATUS CUsbInterface::GetConfigurationDescriptor() {
  ULONG size = kConfigFirstRead;
  for (int round = 0; round < 2; ++round) {
    auto* buffer = static_cast<USB_CONFIGURATION_DESCRIPTOR*>(AllocZeroed(size));
    PURB urb = alloc_urb(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    if (!buffer || !urb) {
      FreePool(buffer);
      FreePool(urb);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE, 0,
                                 0, buffer, nullptr, size, nullptr);
    ++configReads_;
    NTSTATUS st = SubmitUrb(urb);
    const ULONG got = urb->UrbControlDescriptorRequest.TransferBufferLength;
    // The IRP can succeed while the URB itself carries an error, so both are checked; in that case
    // the caller gets STATUS_UNSUCCESSFUL.
    const bool failed = !NT_SUCCESS(st) || USBD_ERROR(urb->UrbHeader.Status);
    FreePool(urb);
    if (failed || got < sizeof(USB_CONFIGURATION_DESCRIPTOR) || buffer->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
      FreePool(buffer);
      return NT_SUCCESS(st) ? STATUS_UNSUCCESSFUL : st;
    }
    if (buffer->wTotalLength <= got) {
      config_ = buffer;
      configLength_ = buffer->wTotalLength;
      return STATUS_SUCCESS;
    }
    size = buffer->wTotalLength;
    FreePool(buffer);
  }
  return STATUS_UNSUCCESSFUL;  // the total changed between the two reads
}

// The -1 arguments match anything, so the first interface in the descriptor is chosen. The list
// ends with a null entry, as the request builder requires.
NTSTATUS CUsbInterface::SelectConfiguration() {
  USBD_INTERFACE_LIST_ENTRY list[2] = {
      {USBD_ParseConfigurationDescriptorEx(config_, config_, -1, -1, -1, -1, -1), nullptr}, {nullptr, nullptr}};
  if (!list[0].InterfaceDescriptor) return STATUS_UNSUCCESSFUL;
  PURB urb = USBD_CreateConfigurationRequestEx(config_, list);
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  // This points into the URB, so the transfer limits must be written before the submit, and the
  // result must be copied out before the URB is freed.
  USBD_INTERFACE_INFORMATION* info = list[0].Interface;
  for (ULONG p = 0; p < list[0].InterfaceDescriptor->bNumEndpoints; ++p)
    info->Pipes[p].MaximumTransferSize = p == 0 ? kPipe0TransferSize : kPipeTransferSize;
  NTSTATUS st = SubmitUrb(urb);
  if (NT_SUCCESS(st)) {
    configuration_ = urb->UrbSelectConfiguration.ConfigurationHandle;
    FreePool(interface_);
    // The structure ends in a variable number of pipes, so the copy takes info->Length bytes
    // rather than sizeof. Pipe() hands out pointers into this copy.
    interface_ = static_cast<USBD_INTERFACE_INFORMATION*>(AllocZeroed(info->Length));
    if (interface_) std::memcpy(interface_, info, info->Length);
    else st = STATUS_INSUFFICIENT_RESOURCES;
  }
  // The URB was allocated by USBD_CreateConfigurationRequestEx, not alloc_urb, so it goes back
  // through ExFreePool.
  ExFreePool(urb);
  return st;
}

// An active interface returns success at once and keeps its stored callback and context, so
// CUsbCore::InitDevice may call this again after Init. The steps depend on each other: selecting a
// configuration needs the descriptor read before it.
NTSTATUS CUsbInterface::InitDevice(UsbNotify callback, void* context, const void*) {
  if (IsActive()) return STATUS_SUCCESS;
  if (!irp_) return STATUS_INSUFFICIENT_RESOURCES;
  initIrp_ = ReadServiceDword("USBDInitIrp", 1);
  allowMinorOffence_ = ReadServiceDword("USBDAllowMinorOffense", 0);
  NTSTATUS st = GetDeviceDescriptor();
  if (NT_SUCCESS(st)) st = GetConfigurationDescriptor();
  if (NT_SUCCESS(st)) st = SelectConfiguration();
  if (!NT_SUCCESS(st)) return st;
  for (auto& m : resetMarks_) m = 0;
  callback_ = callback;
  context_ = context;
  Activate();
  return STATUS_SUCCESS;
}

// Keeps irp_, so InitDevice can run again later. The pointers are nulled so that a repeated call,
// such as the destructor's, frees nothing twice, and Pipe() then finds no pipes.
void CUsbInterface::UninitDevice() {
  FreePool(config_);
  config_ = nullptr;
  configLength_ = 0;
  FreePool(interface_);
  interface_ = nullptr;
  callback_ = nullptr;
  context_ = nullptr;
  Deactivate();
}

ULONG CUsbInterface::PipeCount() const { return interface_ ? interface_->NumberOfPipes : 0; }

// Returns null for a missing pipe or before a configuration is selected. The kMaxPipes bound also
// covers StartBulkTransfer, which indexes resetMarks_ after this check.
const USBD_PIPE_INFORMATION* CUsbInterface::Pipe(ULONG index) const {
  if (!interface_ || index >= interface_->NumberOfPipes || index >= kMaxPipes) return nullptr;
  return &interface_->Pipes[index];
}

// A missing pipe counts as bulk, which sends StartTransfer to StartBulkTransfer, where the null
// from Pipe() is turned into an error.
USBD_PIPE_TYPE CUsbInterface::GetPipeType(ULONG index) const {
  const auto* p = Pipe(index);
  return p ? p->PipeType : UsbdPipeTypeBulk;
}

NTSTATUS CUsbInterface::VendorRequest(uint8_t request, uint16_t value, uint16_t index, void* data, ULONG length,
                                      bool in) {
  // The length field of a USB setup packet has 16 bits, so 0xFFFF is the largest data stage. A
  // null data pointer is accepted only with length 0.
  if (length > 0xFFFF || (length && !data)) return STATUS_INVALID_PARAMETER;
  PURB urb = alloc_urb(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, 0, request, value, index,
                        length ? data : nullptr, nullptr, length, nullptr);
  const NTSTATUS st = SubmitUrb(urb);
  FreePool(urb);
  return st;
}

// length is the buffer size on entry and the bytes moved on return, or 0 if the submitted transfer
// failed. The early error returns leave it unchanged.
NTSTATUS CUsbInterface::PipeTransfer(ULONG index, void* buffer, ULONG* length) {
  const auto* p = Pipe(index);
  if (!p || !p->PipeHandle || (p->PipeType != UsbdPipeTypeBulk && p->PipeType != UsbdPipeTypeInterrupt))
    return STATUS_UNSUCCESSFUL;
  PURB urb = alloc_urb(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  const bool in = (p->EndpointAddress & 0x80) != 0;
  UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), p->PipeHandle, buffer,
                                         nullptr, *length,
                                         USBD_SHORT_TRANSFER_OK | (in ? USBD_TRANSFER_DIRECTION_IN : 0), nullptr);
  const NTSTATUS st = SubmitUrb(urb);
  *length = NT_SUCCESS(st) ? urb->UrbBulkOrInterruptTransfer.TransferBufferLength : 0;
  FreePool(urb);
  return st;
}

// A synchronous pipe request (reset or abort) on the pipe's handle.
NTSTATUS CUsbInterface::PipeRequest(ULONG index, uint16_t function) {
  const auto* p = Pipe(index);
  if (!p) return STATUS_UNSUCCESSFUL;
  PURB urb = alloc_urb(sizeof(_URB_PIPE_REQUEST));
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  urb->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
  urb->UrbHeader.Function = function;
  urb->UrbPipeRequest.PipeHandle = p->PipeHandle;
  const NTSTATUS st = SubmitUrb(urb);
  FreePool(urb);
  return st;
}

NTSTATUS CUsbInterface::UsbResetPipe(ULONG index) { return PipeRequest(index, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL); }
NTSTATUS CUsbInterface::AbortPipe(ULONG index) { return PipeRequest(index, URB_FUNCTION_ABORT_PIPE); }

// Isochronous and bulk transfers usually return STATUS_PENDING and call back from their completion
// routine. The default case, interrupt pipes among them, blocks instead and calls back before it
// returns.
NTSTATUS CUsbInterface::StartTransfer(ULONG index, void* buffer, ULONG length, UsbTransferContext* context) {
  switch (GetPipeType(index)) {
    case UsbdPipeTypeIsochronous: return StartIsoTransfer(index, buffer, length, context);
    case UsbdPipeTypeBulk: return StartBulkTransfer(index, buffer, length, context);
    default: return SyncTransferWithCallback(index, buffer, length, context);
  }
}

// Each context brings its own IRP and URB, so several transfers can be in flight at once without
// SubmitUrb's lock. A context must not be started again before its completion routine has run.
NTSTATUS CUsbInterface::CallAsync(UsbTransferContext* c, PIO_COMPLETION_ROUTINE routine) {
  if (!c->irp || !c->urb) return STATUS_INVALID_PARAMETER;
  IoReuseIrp(c->irp, STATUS_NOT_SUPPORTED);
  prepare(c->irp, c->urb, routine, c);
  return IoCallDriver(target_, c->irp);
}

NTSTATUS CUsbInterface::StartIsoTransfer(ULONG index, void* buffer, ULONG length, UsbTransferContext* c) {
  if (DeviceFailed()) return STATUS_DEVICE_DATA_ERROR;
  const auto* p = Pipe(index);
  if (!p || p->PipeType != UsbdPipeTypeIsochronous || !p->PipeHandle || !c) return STATUS_UNSUCCESSFUL;
  // The low 11 bits are the packet size; the bits above them encode extra transactions per
  // microframe. For example, 0x1400 gives 0x400, or 1024 bytes.
  const ULONG packet = p->MaximumPacketSize & 0x7FF;
  if (!packet || !buffer) return STATUS_UNSUCCESSFUL;
  // Rounds up to whole packets: 1000 bytes with 512-byte packets give 1511 / 512 = 2. The transfer
  // length then becomes 1024, so the buffer must have room for n * packet bytes, not just length.
  // A length of 0 gives n = 0 and is refused below.
  const ULONG n = (length + packet - 1) / packet;
  if (n == 0 || n > kMaxIsoPackets || GET_ISO_URB_SIZE(n) > c->urbSize) return STATUS_INVALID_PARAMETER;
  std::memset(c->urb, 0, GET_ISO_URB_SIZE(n));
  auto& r = c->urb->UrbIsochronousTransfer;
  r.Hdr.Length = static_cast<uint16_t>(GET_ISO_URB_SIZE(n));
  r.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  r.PipeHandle = p->PipeHandle;
  r.TransferFlags = USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP |
                    ((p->EndpointAddress & 0x80) ? USBD_TRANSFER_DIRECTION_IN : 0);
  r.TransferBufferLength = n * packet;
  r.TransferBuffer = buffer;
  r.NumberOfPackets = n;
  USBD_ISO_PACKET_DESCRIPTOR* packets = r.IsoPacket;
  for (ULONG i = 0; i < n; ++i) packets[i].Offset = i * packet;
  c->iface = this;
  c->pipe = index;
  c->length = length;
  return CallAsync(c, IsoDone);
}

// Adds up packet lengths until the first failed packet, so later ones are not counted. Each
// packet's data stays at its own offset, so with short packets the sum is not the length of one
// continuous run.
NTSTATUS CUsbInterface::IsoDone(PDEVICE_OBJECT, PIRP irp, void* context) {
  auto* c = static_cast<UsbTransferContext*>(context);
  auto& r = c->urb->UrbIsochronousTransfer;
  NTSTATUS st = STATUS_SUCCESS;
  ULONG delivered = 0;
  USBD_ISO_PACKET_DESCRIPTOR* packets = r.IsoPacket;
  for (ULONG i = 0; i < r.NumberOfPackets; ++i) {
    if (!USBD_SUCCESS(packets[i].Status)) {
      st = STATUS_UNSUCCESSFUL;
      break;
    }
    delivered += packets[i].Length;
  }
  // A packet error takes precedence; the IRP's status is used only when every packet looked good.
  if (!NT_SUCCESS(irp->IoStatus.Status) && NT_SUCCESS(st)) st = irp->IoStatus.Status;
  irp->IoStatus.Information = delivered;
  if (c->callback) c->callback(c, st, delivered);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS CUsbInterface::StartBulkTransfer(ULONG index, void* buffer, ULONG length, UsbTransferContext* c) {
  if (DeviceFailed()) return STATUS_DEVICE_DATA_ERROR;
  const auto* p = Pipe(index);
  if (!p || (p->PipeType != UsbdPipeTypeBulk && p->PipeType != UsbdPipeTypeInterrupt) || !c)
    return STATUS_UNSUCCESSFUL;
  // The exchange reads and clears the mark in one step, so one mark set by BulkDone leads to a
  // single abort and reset. Both are synchronous and finish before the new transfer is sent.
  if (InterlockedExchange(&resetMarks_[index], 0)) {
    AbortPipe(index);
    UsbResetPipe(index);
  }
  if (!p->PipeHandle || c->urbSize < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)) return STATUS_UNSUCCESSFUL;
  const bool in = (p->EndpointAddress & 0x80) != 0;
  UsbBuildInterruptOrBulkTransferRequest(c->urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), p->PipeHandle, buffer,
                                         nullptr, length,
                                         USBD_SHORT_TRANSFER_OK | (in ? USBD_TRANSFER_DIRECTION_IN : 0), nullptr);
  c->iface = this;
  c->pipe = index;
  c->length = length;
  return CallAsync(c, BulkDone);
}

// Takes everything it needs from the context before the callback, because the callback may start
// the same context again. The callback gets 0 bytes on failure, whatever the URB reports.
NTSTATUS CUsbInterface::BulkDone(PDEVICE_OBJECT, PIRP irp, void* context) {
  auto* c = static_cast<UsbTransferContext*>(context);
  CUsbInterface* self = c->iface;
  const ULONG delivered = c->urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
  irp->IoStatus.Information = delivered;
  const NTSTATUS st = irp->IoStatus.Status;
  if (st == STATUS_DEVICE_DATA_ERROR || st == STATUS_DEVICE_NOT_CONNECTED) InterlockedExchange(&self->failed_, 1);
  // A halted or silent endpoint gets a reset before its next transfer; the failure itself
  // is reported as it is.
  const USBD_STATUS us = c->urb->UrbHeader.Status;
  // Only a mark is left here because a reset needs SubmitUrb, which refuses to run above
  // APC_LEVEL, where completions may arrive. Marks are set only with USBDAllowMinorOffense on,
  // which is off by default.
  if (self->allowMinorOffence_ && st == STATUS_UNSUCCESSFUL &&
      (us == USBD_STATUS_ENDPOINT_HALTED || us == USBD_STATUS_DEV_NOT_RESPONDING) && c->pipe < kMaxPipes)
    InterlockedExchange(&self->resetMarks_[c->pipe], 1);
  if (c->callback) c->callback(c, st, NT_SUCCESS(st) ? delivered : 0);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS CUsbInterface::SyncTransferWithCallback(ULONG index, void* buffer, ULONG length, UsbTransferContext* c) {
  if (DeviceFailed()) return STATUS_DEVICE_DATA_ERROR;
  ULONG n = length;
  const NTSTATUS st = PipeTransfer(index, buffer, &n);
  if (c && c->callback) c->callback(c, st, length);
  return st;
}

// ---- CUsbCore ----

CUsbCore::CUsbCore(PDEVICE_OBJECT target) : CKernelObject(nullptr, kTypeCore, kSpinLock), target_(target) {}

// Channels hold references to the interface, the firmware and the bridge, so they go first and the
// interface last.
CUsbCore::~CUsbCore() {
  UninitDevice();
  channels_.reset();
  bridge_.reset();
  firmware_.reset();
  interface_.reset();
  Deactivate();
}

// Builds the layers bottom up, each ready before the next one uses it. The device ids are read
// first because the firmware object takes them. On failure the parts built so far stay until the
// destructor. The channel manager is only created here; InitDevice starts it.
bool CUsbCore::Init() {
  interface_ = std::make_unique<CUsbInterface>(this, target_);
  if (!NT_SUCCESS(interface_->InitDevice(nullptr, nullptr, nullptr))) return false;
  const auto& d = interface_->DeviceDescriptor();
  bcdDevice_ = d.bcdDevice;
  idVendor_ = d.idVendor;
  idProduct_ = d.idProduct;
  firmware_ = std::make_unique<CFx2Firmware>(this, *interface_, idVendor_, idProduct_, bcdDevice_);
  if (!NT_SUCCESS(firmware_->InitDevice(nullptr, nullptr, nullptr))) return false;
  bridge_ = std::make_unique<CFx2I2cBridge>(this, *firmware_);
  if (!NT_SUCCESS(bridge_->InitDevice(nullptr, nullptr, nullptr))) return false;
  channels_ = std::make_unique<CChannelManager>(this, *interface_, *firmware_, bridge_.get());
  Activate();
  return true;
}

// Layers that are still active return quickly, so this serves both the first start after Init and
// a restart after PowerDown.
NTSTATUS CUsbCore::InitDevice(UsbNotify callback, void* context, const void* configuration) {
  if (!IsActive()) return STATUS_IO_DEVICE_ERROR;
  callback_ = callback;
  context_ = context;
  NTSTATUS st = interface_->InitDevice(callback, context, nullptr);
  if (NT_SUCCESS(st)) st = firmware_->InitDevice(callback, context, nullptr);
  if (NT_SUCCESS(st)) st = bridge_->InitDevice(callback, context, nullptr);
  if (!NT_SUCCESS(st)) return st;
  // Without pipes the channels are not started. The status returned depends on whether the system
  // offers WDM 1.20, so callers must expect either value.
  if (interface_->PipeCount() == 0)
    return IoIsWdmVersionAvailable(1, 0x20) ? STATUS_UNSUCCESSFUL : STATUS_MORE_PROCESSING_REQUIRED;
  return channels_ ? channels_->InitDevice(callback, context, configuration) : STATUS_SUCCESS;
}

// Leaves the core itself active and its objects allocated, which lets Reinit pass the IsActive
// check in InitDevice.
void CUsbCore::UninitDevice() {
  if (channels_) channels_->UninitDevice();
  if (bridge_) bridge_->UninitDevice();
  if (firmware_) firmware_->UninitDevice();
  if (interface_) interface_->UninitDevice();
}

// PowerOff comes first, while the firmware and the interface beneath it are still up.
void CUsbCore::PowerDown() {
  if (firmware_ && firmware_->IsActive()) firmware_->PowerOff();
  UninitDevice();
}

// Reuses the callback and context from the last InitDevice; the channel manager gets a null
// configuration.
NTSTATUS CUsbCore::Reinit() { return InitDevice(callback_, context_, nullptr); }

// An unknown selector leaves *value untouched, so callers should set it beforehand.
void CUsbCore::GetDeviceIds(ULONG selector, ULONG* value) const {
  if (!value) return;
  switch (selector) {
    case 1: *value = idVendor_; break;
    case 2: *value = idProduct_; break;
    case 3: *value = bcdDevice_; break;
    default: break;
  }
}

}  // namespace tsusb
