#include <algorithm>
#include <cstring>
#include <new>

#include "drvcommon/usb_request.h"
#include "usbaudio/filter.h"

namespace uad {

namespace {

constexpr ULONG kTag = 0x766F7245;  // "vorE"
constexpr ULONG kConfigurationRead = 265;
constexpr ULONG kFirstPipeTransfer = 64000;

void* pool(size_t bytes) {
  void* p = ExAllocatePoolWithTag(NonPagedPool, bytes, kTag);
  if (p) std::memset(p, 0, bytes);
  return p;
}

}  // namespace

CUadFilterStream::CUadFilterStream(PDEVICE_OBJECT lower) : lower_(lower) {
  ExInitializeFastMutex(&commands_);
  Prepare();
}

CUadFilterStream::~CUadFilterStream() {
  if (state_ == kStreamRunning) CancelAndWait();
  FreeBuffers();
  if (interface_) ExFreePool(interface_);
}

void CUadFilterStream::Prepare() {
  KeInitializeSpinLock(&lock_);
  KeInitializeEvent(&idle_, NotificationEvent, TRUE);
  self_ = this;
  state_ = kStreamClosed;
  binding_ = UadBinding{};
  sink_ = nullptr;
  configuration_ = nullptr;
  gone_ = 0;
  stopping_ = 0;
  removed_ = false;
}

void CUadFilterStream::Bind(const UadBinding& binding) {
  binding_ = binding;
  sink_ = binding.sink;
}

NTSTATUS CUadFilterStream::Control(ULONG, ULONG command) {
  ExAcquireFastMutex(&commands_);
  NTSTATUS st = STATUS_INVALID_PARAMETER;
  switch (command) {
    case UAD_STREAM_OPEN: st = Open(); break;
    case UAD_STREAM_START: st = Start(); break;
    case UAD_STREAM_STOP: st = Stop(); break;
    case UAD_STREAM_CLOSE: st = Close(); break;
    default: break;
  }
  ExReleaseFastMutex(&commands_);
  return st;
}

void CUadFilterStream::DetachClient() {
  ExAcquireFastMutex(&commands_);
  const ULONG s = state_;
  if (s != kStreamClosed) {
    if (IUadSink* sink = sink_.load()) sink->Notify(nullptr, UAD_SINK_DETACH, 0);
    if (s == kStreamRunning) Stop();
    Close();
  }
  ExReleaseFastMutex(&commands_);
}

void CUadFilterStream::MarkGone() {
  ExAcquireFastMutex(&commands_);
  gone_ = 1;
  if (interface_) ExFreePool(interface_);
  interface_ = nullptr;
  ExReleaseFastMutex(&commands_);
}

NTSTATUS CUadFilterStream::SendSync(PURB urb) {
  return gone_ ? STATUS_DEVICE_NOT_CONNECTED : drvcommon::SubmitUrbAndWait(lower_, urb);
}

void CUadFilterStream::AbortPipes() {
  // (The saved interface changes only under the command lock.)
  ExAcquireFastMutex(&commands_);
  for (ULONG p = 0; interface_ && p < interface_->NumberOfPipes; ++p) {
    _URB_PIPE_REQUEST r{};
    r.Hdr.Length = sizeof r;
    r.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
    r.PipeHandle = interface_->Pipes[p].PipeHandle;
    SendSync(reinterpret_cast<PURB>(&r));
  }
  ExReleaseFastMutex(&commands_);
}

NTSTATUS CUadFilterStream::RegisterRequest(bool read, uint16_t index, uint8_t* value) {
  if (gone_) return STATUS_DEVICE_NOT_CONNECTED;
  URB urb{};
  uint8_t byte = 0;
  UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        read ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, read ? 0xC0 : 0x40,
                        read ? 0 : 1, read ? 0 : *value, index, read ? &byte : nullptr, nullptr, read ? 1 : 0, nullptr);
  const NTSTATUS st = SendSync(&urb);
  if (read && NT_SUCCESS(st)) *value = byte;
  return st;
}

NTSTATUS CUadFilterStream::SelectAlternate(uint8_t alternate) {
  if (gone_) return STATUS_DEVICE_NOT_CONNECTED;
  // The configuration descriptor: a first read, and the whole of it when it is longer.
  auto* config = static_cast<uint8_t*>(pool(kConfigurationRead));
  if (!config) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG size = kConfigurationRead;
  auto read = [&](ULONG* got) {
    _URB_CONTROL_DESCRIPTOR_REQUEST r{};
    UsbBuildGetDescriptorRequest(reinterpret_cast<PURB>(&r), sizeof r, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config,
                                 nullptr, size, nullptr);
    const NTSTATUS st = SendSync(reinterpret_cast<PURB>(&r));
    *got = std::min(r.TransferBufferLength, size);
    return st;
  };
  ULONG got = 0;
  NTSTATUS st = read(&got);
  ULONG total = got >= 9 ? ULONG(config[2] | config[3] << 8) : 0;
  if (NT_SUCCESS(st) && (got < 9 || total < 9)) st = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(st) && total > size) {
    ExFreePool(config);
    config = static_cast<uint8_t*>(pool(total));
    if (!config) return STATUS_INSUFFICIENT_RESOURCES;
    size = total;
    st = read(&got);
    if (NT_SUCCESS(st) && got < total) st = STATUS_UNSUCCESSFUL;
  }
  if (!NT_SUCCESS(st)) {
    ExFreePool(config);
    return st;
  }
  auto* cd = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(config);
  cd->wTotalLength = uint16_t(std::min(total, size));
  USB_INTERFACE_DESCRIPTOR* id = USBD_ParseConfigurationDescriptorEx(cd, cd, kStreamingInterface, alternate, -1, -1, -1);
  if (!id) {
    ExFreePool(config);
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG pipes = id->bNumEndpoints;
  ExFreePool(config);
  const size_t length = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes);
  auto* urb = static_cast<PURB>(pool(length));
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  UsbBuildSelectInterfaceRequest(urb, uint16_t(length), configuration_.load(), kStreamingInterface, alternate);
  if (pipes) urb->UrbSelectInterface.Interface.Pipes[0].MaximumTransferSize = kFirstPipeTransfer;
  st = SendSync(urb);
  if (NT_SUCCESS(st)) {
    const USBD_INTERFACE_INFORMATION& got_if = urb->UrbSelectInterface.Interface;
    auto* copy = static_cast<USBD_INTERFACE_INFORMATION*>(pool(got_if.Length));
    if (copy) {
      std::memcpy(copy, &got_if, got_if.Length);
      if (interface_) ExFreePool(interface_);
      interface_ = copy;
    } else {
      st = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  ExFreePool(urb);
  return st;
}

NTSTATUS CUadFilterStream::Open() {
  state_ = kStreamOpened;
  const NTSTATUS st = SelectAlternate(1);
  if (!NT_SUCCESS(st)) return st;
  if (!buffer_) buffer_ = static_cast<uint8_t*>(pool(kTransfers * kBytesPerTransfer));
  return buffer_ ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void CUadFilterStream::BuildIso(Transfer* t) {
  std::memset(t->urb, 0, GET_ISO_URB_SIZE(kPacketsPerTransfer));
  auto& r = t->urb->UrbIsochronousTransfer;
  r.Hdr.Length = uint16_t(GET_ISO_URB_SIZE(kPacketsPerTransfer));
  r.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  r.PipeHandle = pipe_;
  r.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
  r.TransferBuffer = t->data;
  r.TransferBufferLength = kBytesPerTransfer;
  r.NumberOfPackets = kPacketsPerTransfer;
  r.StartFrame = 0;
  for (ULONG i = 0; i < kPacketsPerTransfer; ++i) {
    r.IsoPacket[i].Offset = i * kBytesPerPacket;
    r.IsoPacket[i].Length = 0;
  }
  auto* sl = IoGetNextIrpStackLocation(t->irp);
  sl->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  sl->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  sl->Parameters.Others.Argument1 = t->urb;
  IoSetCompletionRoutine(t->irp, TransferDone, t, TRUE, TRUE, TRUE);
}

NTSTATUS CUadFilterStream::Start() {
  // Only an opened or stopped stream starts: its buffer is there and nothing is in flight.
  if (!buffer_ || (state_ != kStreamOpened && state_ != kStreamStopped)) return STATUS_INVALID_DEVICE_STATE;
  pipe_ = interface_ && interface_->NumberOfPipes ? interface_->Pipes[0].PipeHandle : nullptr;
  KeClearEvent(&idle_);
  stopping_ = 0;
  NTSTATUS st = STATUS_SUCCESS;
  for (ULONG i = 0; i < kTransfers; ++i) {
    if (gone_) {
      st = STATUS_DEVICE_NOT_CONNECTED;
      break;
    }
    auto* t = static_cast<Transfer*>(pool(sizeof(Transfer)));
    PURB urb = t ? static_cast<PURB>(pool(GET_ISO_URB_SIZE(kPacketsPerTransfer))) : nullptr;
    PIRP irp = urb ? IoAllocateIrp(int8_t(lower_->StackSize), FALSE) : nullptr;
    if (!irp) {
      if (urb) ExFreePool(urb);
      if (t) ExFreePool(t);
      st = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    t->stream = this;
    t->irp = irp;
    t->urb = urb;
    t->data = buffer_ + i * kBytesPerTransfer;
    t->slot = i;
    {
      KIRQL old;
      KeAcquireSpinLock(&lock_, &old);
      table_[i] = t;
      KeReleaseSpinLock(&lock_, old);
    }
    outstanding_.fetch_add(1);
    BuildIso(t);
    const NTSTATUS sent = IoCallDriver(lower_, irp);
    if (!NT_SUCCESS(sent) && sent != STATUS_PENDING) {
      st = sent;
      break;
    }
  }
  if (NT_SUCCESS(st)) {
    state_ = kStreamRunning;
    return STATUS_SUCCESS;
  }
  CancelAndWait();
  return st;
}

void CUadFilterStream::CancelAndWait() {
  KIRQL old;
  KeAcquireSpinLock(&lock_, &old);
  stopping_ = 1;
  for (Transfer* t : table_)
    if (t) IoCancelIrp(t->irp);
  KeReleaseSpinLock(&lock_, old);
  if (outstanding_.load() > 0) KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
}

void CUadFilterStream::Retire(Transfer* t) {
  {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    table_[t->slot] = nullptr;
    KeReleaseSpinLock(&lock_, old);
  }
  IoFreeIrp(t->irp);
  ExFreePool(t->urb);
  ExFreePool(t);
  if (outstanding_.fetch_sub(1) == 1) KeSetEvent(&idle_, 0, FALSE);
}

NTSTATUS CUadFilterStream::TransferDone(PDEVICE_OBJECT, PIRP irp, void* context) {
  auto* t = static_cast<Transfer*>(context);
  CUadFilterStream* s = t->stream;
  if (s->stopping_ || s->gone_ || !NT_SUCCESS(irp->IoStatus.Status) || !USBD_SUCCESS(t->urb->UrbHeader.Status)) {
    s->Retire(t);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  if (IUadSink* sink = s->sink_.load()) sink->Notify(t->urb, UAD_SINK_DATA, 0);
  // Made ready again under the lock a stop cancels under: the stop either comes first (the
  // transfer retires) or finds the request ready and cancels it.
  KIRQL old;
  KeAcquireSpinLock(&s->lock_, &old);
  const bool stopping = s->stopping_ != 0;
  if (!stopping) IoReuseIrp(irp, STATUS_SUCCESS);
  KeReleaseSpinLock(&s->lock_, old);
  if (stopping) {
    s->Retire(t);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  s->BuildIso(t);
  IoCallDriver(s->lower_, irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS CUadFilterStream::Stop() {
  state_ = kStreamStopped;
  CancelAndWait();
  return STATUS_SUCCESS;
}

void CUadFilterStream::FreeBuffers() {
  if (buffer_) ExFreePool(buffer_);
  buffer_ = nullptr;
}

NTSTATUS CUadFilterStream::Close() {
  // Nothing may still write into the buffer that goes.
  if (state_ == kStreamRunning) CancelAndWait();
  const NTSTATUS st = SelectAlternate(0);
  FreeBuffers();
  state_ = kStreamClosed;
  return st;
}

NTSTATUS CUadFilterStream::FunctionUrb(PIRP irp) {
  if (state_ != kStreamClosed) {
    irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_UNSUCCESSFUL;
  }
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, FunctionUrbDone, this, TRUE, TRUE, TRUE);
  return IoCallDriver(lower_, irp);
}

NTSTATUS CUadFilterStream::FunctionUrbDone(PDEVICE_OBJECT, PIRP irp, void* context) {
  auto* s = static_cast<CUadFilterStream*>(context);
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
  if (NT_SUCCESS(irp->IoStatus.Status) && urb && urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION &&
      urb->UrbSelectConfiguration.ConfigurationHandle) {
    USBD_CONFIGURATION_HANDLE none = nullptr;
    s->configuration_.compare_exchange_strong(none, urb->UrbSelectConfiguration.ConfigurationHandle);
  }
  return STATUS_SUCCESS;
}

}  // namespace uad
