// The stick driver's only path to the USB bus driver: configuration of interface 0, its
// alternate settings for streaming, the bridge's vendor requests, and the bulk and isochronous
// reads that keep a set of transfers in flight for the streaming engines. Also the small
// system-thread routines the demodulator's polling thread uses.
#pragma once

#include <atomic>
#include <cstdint>

#include "ks/io.h"
#include "ks/usb.h"

namespace usbstick {

// Sticks that hold alternate setting 5 (full-width capture) right now, driver-wide.
LONG FullBandwidthCount();

struct CUsbTransfer;
// Called at dispatch level with a transfer that delivered data; the engine consumes it and
// resubmits (or lets it retire by stopping its set).
using UsbTransferDone = void (*)(CUsbTransfer* transfer);

// The transfers one streaming engine keeps in flight.
struct CUsbTransferSet {
  CUsbTransferSet(ULONG transfers, ULONG transferSize, ULONG packetsPerTransfer = 0, ULONG packetSize = 0);
  ~CUsbTransferSet();
  CUsbTransferSet(const CUsbTransferSet&) = delete;
  CUsbTransferSet& operator=(const CUsbTransferSet&) = delete;

  std::atomic<ULONG> stop{0};
  std::atomic<LONG> outstanding{0};
  KEVENT idle;  // set while nothing is in flight
  KSPIN_LOCK lock;  // guards the IRP slots against a concurrent stop
  PIRP* irps = nullptr;  // one slot per transfer
  ULONG count = 0;
  uint8_t* buffer = nullptr;  // one block for all transfers
  size_t bufferSize = 0;
  ULONG transferSize = 0;
  ULONG packets = 0;
  ULONG packetSize = 0;
  void* engine = nullptr;  // the consumer's own context

  // Sets the stop flag and cancels every transfer in flight; each completion then retires
  // its transfer. Waits (passive level) until the set is idle.
  void StopAndWait();
};

struct CUsbTransfer {
  ULONG index = 0;
  PURB urb = nullptr;
  size_t urbSize = 0;
  PIRP irp = nullptr;
  CUsbTransferSet* set = nullptr;
  uint8_t* buffer = nullptr;
  ULONG length = 0;
  ULONG delivered = 0;  // bytes the last completion brought
  UsbTransferDone done = nullptr;
  class CUsbDevice* device = nullptr;
};

class CUsbDevice {
 public:
  CUsbDevice() = default;
  ~CUsbDevice();
  CUsbDevice(const CUsbDevice&) = delete;
  CUsbDevice& operator=(const CUsbDevice&) = delete;

  NTSTATUS Initialize(PDEVICE_OBJECT pdo, PDEVICE_OBJECT lower, PDEVICE_OBJECT fdo);
  void Release();
  void AbortPipes();

  // Interface 0: setting 5 (full width), 4 (half width), 0 (idle).
  NTSTATUS SelectFullBandwidth();
  NTSTATUS SelectHalfBandwidth();
  NTSTATUS SelectIdle();
  NTSTATUS SelectAlternateSetting(uint8_t interfaceNumber, uint8_t alternate);

  // The configuration descriptor in pool memory (ExFreePool), or null.
  USB_CONFIGURATION_DESCRIPTOR* GetConfigurationDescriptor();
  NTSTATUS GetDeviceDescriptor(ULONG length, void* buffer);
  NTSTATUS VendorRequest(void* buffer, ULONG length, uint8_t request, uint16_t value, uint16_t index, bool in);
  // Abort and reset of the recorded default-pipe handle; nothing while none is recorded.
  NTSTATUS AbortDefaultPipe();
  NTSTATUS ResetDefaultPipe();

  NTSTATUS StartBulkRead(uint8_t* buffer, ULONG length, UsbTransferDone done, CUsbTransferSet* set);
  NTSTATUS StartIsoRead(uint8_t* buffer, ULONG length, UsbTransferDone done, CUsbTransferSet* set);
  NTSTATUS ResubmitBulkRead(CUsbTransfer* transfer);
  NTSTATUS ResubmitIsoRead(CUsbTransfer* transfer);

  bool GetHighSpeed() const { return highSpeed_ != 0; }
  bool GetRemoteWakeUp() const { return remoteWakeUp_ != 0; }
  bool IsGone() const { return gone_ != 0; }
  bool HoldsFullBandwidth() const { return fullBandwidth_ != 0; }
  const USBD_INTERFACE_INFORMATION* InterfaceCopy() const { return interface_; }

 private:
  NTSTATUS SubmitSync(PURB urb);
  NTSTATUS QueryHighSpeed();
  void KeepInterface(const USBD_INTERFACE_INFORMATION* info);
  void DropFullBandwidth();
  NTSTATUS StartRead(uint8_t* buffer, ULONG length, UsbTransferDone done, CUsbTransferSet* set, bool iso);
  NTSTATUS Submit(CUsbTransfer* t, bool iso);
  NTSTATUS Resubmit(CUsbTransfer* t, bool iso);
  void BuildBulk(CUsbTransfer* t);
  void BuildIso(CUsbTransfer* t);
  static NTSTATUS OnComplete(PDEVICE_OBJECT device, PIRP irp, void* context);
  static void Retire(CUsbTransfer* t);

  std::atomic<ULONG> highSpeed_{1};
  std::atomic<USBD_PIPE_HANDLE> defaultPipe_{nullptr};  // vendor requests run on several threads
  std::atomic<ULONG> gone_{0};
  std::atomic<ULONG> fullBandwidth_{0};
  ULONG remoteWakeUp_ = 0;
  USBD_CONFIGURATION_HANDLE configuration_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr, lower_ = nullptr, fdo_ = nullptr;
  USBD_INTERFACE_INFORMATION* interface_ = nullptr;
};

}  // namespace usbstick
