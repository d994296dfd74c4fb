#include "usbstick/audio_link.h"

#include <algorithm>
#include <cstring>

namespace usbstick {

void CAudioStaging::Deliver(PURB urb) {
  if (!urb) return;
  const auto& r = urb->UrbIsochronousTransfer;
  const auto* base = static_cast<const uint8_t*>(r.TransferBuffer);
  if (!base) return;
  // The packets lie in the filter's transfer buffer, where each has its place; the URB's
  // TransferBufferLength counts the bytes read, which ends short of the last packets' places.
  for (ULONG i = 0; i < std::min(r.NumberOfPackets, uad::kUadPacketsPerTransfer); ++i) {
    const USBD_ISO_PACKET_DESCRIPTOR& p = r.IsoPacket[i];
    if (USBD_ERROR(p.Status)) continue;
    if (p.Offset > uad::kUadTransferBuffer || p.Length > uad::kUadTransferBuffer - p.Offset) continue;
    const uint8_t* from = base + p.Offset;
    ULONG left = p.Length;
    while (left) {
      const ULONG take = std::min(left, kBuffer - fill_);
      std::memcpy(staging_ + fill_, from, take);
      fill_ += take;
      from += take;
      left -= take;
      if (fill_ == kBuffer) {
        if (emit_) emit_(context_, staging_, kBuffer);
        fill_ = 0;
      }
    }
  }
}

NTSTATUS CAudioLink::Initialize(CBridgeHardware* hardware, const std::string& instancePath) {
  if (!hardware || instancePath.empty() || instancePath.size() > kMaxInstancePath) return STATUS_INSUFFICIENT_RESOURCES;
  hardware_ = hardware;
  instance_.assign(instancePath.begin(), instancePath.end());
  binding_.length = ULONG((instance_.size() + 1) * sizeof(char16_t));
  binding_.instance = instance_.c_str();
  binding_.sink = this;
  return STATUS_SUCCESS;
}

void CAudioLink::Reset() {
  hardware_ = nullptr;
  stream_ = nullptr;
  bound_ = nullptr;
  running_ = open_ = 0;
  linked_ = 0;
}

// The filter's stream of this stick, looked up afresh at every first open.
bool CAudioLink::FindDevice() {
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT control = nullptr;
  if (!NT_SUCCESS(IoGetDeviceObjectPointer(kUadFilterLink, 0x1F01FF, &file, &control))) return false;
  binding_.sink = this;
  stream_ = nullptr;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  UadBinding in = binding_;
  CUadStream* out = nullptr;
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_UADFILTER_FIND_DEVICE, control, &in, sizeof in, &out, sizeof out,
                                           TRUE, &done, &iosb);
  NTSTATUS st = STATUS_INSUFFICIENT_RESOURCES;
  if (irp) {
    st = IoCallDriver(control, irp);
    if (st == STATUS_PENDING) {
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
      st = iosb.Status;
    }
    IoFreeIrp(irp);  // the request is the sender's once completed
  }
  ObDereferenceObject(file);
  if (!NT_SUCCESS(st) || !out) return false;
  stream_ = out;
  return true;
}

NTSTATUS CAudioLink::Command(ULONG command) { return stream_ ? stream_->Control(0, command) : STATUS_UNSUCCESSFUL; }

NTSTATUS CAudioLink::Open(CAudioStreamRecord* record) {
  if (!hardware_) return STATUS_UNSUCCESSFUL;
  if (open_ == 0) {
    NTSTATUS st = hardware_->OpenAnalogSide();
    if (!NT_SUCCESS(st)) return st;
    linked_ = FindDevice() ? 1 : 0;
    if (linked_) {
      st = Command(UAD_STREAM_OPEN);
      if (!NT_SUCCESS(st)) {
        hardware_->CloseAnalogSide();
        linked_ = 0;
        return st;
      }
    }
  }
  if (!record || record->kind != 4 || bound_) {
    if (open_ == 0) {
      if (linked_) Command(UAD_STREAM_CLOSE);
      linked_ = 0;
      hardware_->CloseAnalogSide();
    }
    return STATUS_UNSUCCESSFUL;
  }
  ++open_;
  bound_ = record;
  return STATUS_SUCCESS;
}

NTSTATUS CAudioLink::Close(CAudioStreamRecord* record) {
  if (!record || record != bound_ || record->kind != 4 || !open_) return STATUS_UNSUCCESSFUL;
  bound_ = nullptr;
  if (--open_) return STATUS_SUCCESS;
  NTSTATUS st = STATUS_SUCCESS;
  if (linked_) st = Command(UAD_STREAM_CLOSE);
  linked_ = 0;
  hardware_->CloseAnalogSide();
  return st;
}

NTSTATUS CAudioLink::Start(CAudioStreamRecord* record) {
  if (running_ == 0 && linked_) {
    const NTSTATUS st = Command(UAD_STREAM_START);
    if (!NT_SUCCESS(st)) return st;
  }
  if (record && record == bound_ && record->kind == 4) {
    ++running_;
    return STATUS_SUCCESS;
  }
  if (running_ == 0 && linked_) Command(UAD_STREAM_STOP);
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS CAudioLink::Stop(CAudioStreamRecord* record) {
  if (!record || record != bound_ || !running_) return STATUS_UNSUCCESSFUL;
  if (--running_ == 0 && linked_) return Command(UAD_STREAM_STOP);
  return STATUS_SUCCESS;
}

NTSTATUS CAudioLink::Notify(PURB urb, ULONG event, ULONG) {
  if (event == UAD_SINK_DATA) {
    CAudioStreamRecord* r = bound_;
    if (r && r->data) r->data->Deliver(urb);
  } else if (event == UAD_SINK_DETACH) {
    linked_ = 0;
  }
  return STATUS_SUCCESS;
}

}  // namespace usbstick
