// A small double of the audio filter's control device ("\\DosDevices\\RavoUADFilter"): the
// find-device request records the instance path and the sink it was given and answers with a
// stream double that records its commands; and a completed isochronous transfer of the
// filter's shape to hand to the sink.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ks/io.h"
#include "ks/usb.h"
#include "usbstick/audio_link.h"

namespace stick_testing {

// The filter's stream and control device as the link sees them.
struct StreamDouble : usbstick::CUadStream {
  std::vector<ULONG> commands;
  ULONG refuse = 0;  // a command answered with failure
  NTSTATUS Control(ULONG, ULONG command) override {
    commands.push_back(command);
    return command == refuse ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
  }
};
inline StreamDouble* g_stream = nullptr;
inline std::u16string g_path;
inline usbstick::IUadSink* g_sink = nullptr;

inline NTSTATUS complete(PIRP irp, NTSTATUS st) {
  irp->IoStatus.Status = st;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}
inline NTSTATUS control_open(PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); }
inline NTSTATUS control_request(PDEVICE_OBJECT, PIRP irp) {
  const auto& p = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
  if (p.IoControlCode != usbstick::IOCTL_UADFILTER_FIND_DEVICE || p.InputBufferLength != sizeof(usbstick::UadBinding))
    return complete(irp, STATUS_SUCCESS);
  const auto* b = static_cast<const usbstick::UadBinding*>(p.Type3InputBuffer);
  g_path.assign(b->instance, b->length / 2 - 1);
  g_sink = b->sink;
  if (!g_stream || p.OutputBufferLength != 8) return complete(irp, STATUS_INVALID_PARAMETER);
  *static_cast<usbstick::CUadStream**>(irp->UserBuffer) = g_stream;
  return complete(irp, STATUS_SUCCESS);
}
inline NTSTATUS filter_entry(PDRIVER_OBJECT driver, const char*) {
  PDEVICE_OBJECT control = nullptr;
  NTSTATUS st = IoCreateDevice(driver, 0, "\\Device\\RavoUADFilter", FILE_DEVICE_UNKNOWN, 0, FALSE, &control);
  if (!NT_SUCCESS(st)) return st;
  driver->MajorFunction[IRP_MJ_CREATE] = driver->MajorFunction[IRP_MJ_CLOSE] = driver->MajorFunction[IRP_MJ_CLEANUP] =
      control_open;
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = control_request;
  return IoCreateSymbolicLink(usbstick::kUadFilterLink, "\\Device\\RavoUADFilter");
}

// A completed transfer of the filter's shape: 30 packets in 256-byte slots, `bytes` each.
struct Transfer {
  std::vector<uint8_t> buffer = std::vector<uint8_t>(30 * 256);
  std::vector<uint64_t> urb = std::vector<uint64_t>(GET_ISO_URB_SIZE(30) / 8 + 1);
  PURB get() { return reinterpret_cast<PURB>(urb.data()); }
  Transfer(uint8_t* next, ULONG bytes) {
    auto& r = get()->UrbIsochronousTransfer;
    r.TransferBuffer = buffer.data();
    r.TransferBufferLength = 30 * bytes;  // as completed: the bytes read
    r.NumberOfPackets = 30;
    for (ULONG i = 0; i < 30; ++i) {
      r.IsoPacket[i].Offset = i * 256;
      r.IsoPacket[i].Length = bytes;
      for (ULONG k = 0; k < bytes; ++k) buffer[i * 256 + k] = (*next)++;
    }
  }
};

}  // namespace stick_testing
