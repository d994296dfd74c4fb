// RavoUADFilter: the lower filter in the stack of the stick's USB Audio function. While the
// stick's capture driver streams through it, the filter owns the audio streaming interface
// (interface 2): it selects setting 1, keeps eight isochronous reads of 30 packets of up to
// 256 bytes in flight and hands each completed one to the client's sink, and it refuses the
// function driver's own USB requests; otherwise it passes everything down and only notes the
// configuration handle the function driver selects. Its control device
// ("\Device\RavoUADFilter", link "\DosDevices\RavoUADFilter", system and administrators only)
// finds the stream of a stick for the capture driver and reads and writes single bridge
// registers by vendor request for user mode.
#pragma once

#include <atomic>
#include <cstdint>

#include "ks/io.h"
#include "ks/kernel.h"
#include "ks/usb.h"
#include "usbaudio/uad.h"

namespace uad {

NTSTATUS UadFilterDriverEntry(PDRIVER_OBJECT driver, const char* registryPath);

// {CA9486F9-5122-460B-BDE9-239F88C2A2D8}: the control device's class.
constexpr GUID kUadControlClass = {0xca9486f9, 0x5122, 0x460b, {0xbd, 0xe9, 0x23, 0x9f, 0x88, 0xc2, 0xa2, 0xd8}};

constexpr ULONG kTransfers = 8, kPacketsPerTransfer = kUadPacketsPerTransfer, kBytesPerPacket = kUadPacketStride;
constexpr ULONG kBytesPerTransfer = kUadTransferBuffer;
constexpr uint8_t kStreamingInterface = 2;

enum : ULONG { kStreamOpened = 1, kStreamRunning = 2, kStreamStopped = 3, kStreamClosed = 4 };

// The stream object of one audio function.
class CUadFilterStream final : public CUadStream {
 public:
  explicit CUadFilterStream(PDEVICE_OBJECT lower);
  ~CUadFilterStream() override;
  NTSTATUS Control(ULONG reserved, ULONG command) override;

  // Ready for a client (at the device's first start, again after a stop): closed, unbound,
  // no configuration handle yet, the USB target there.
  void Prepare();
  // The client is told it lost the stream, which is stopped and closed (by the stream's state).
  void DetachClient();
  // The device is gone: every later USB request fails with STATUS_DEVICE_NOT_CONNECTED.
  void MarkGone();
  // Sends an abort for every pipe of the saved interface (results ignored).
  void AbortPipes();
  // The find-device request's binding (replacing any earlier one).
  void Bind(const UadBinding& binding);
  // A vendor request to the device: request 1 writes `*value` to register `index`, request 0
  // reads it into `*value`.
  NTSTATUS RegisterRequest(bool read, uint16_t index, uint8_t* value);
  // A URB of the function driver above: passed down while the stream is closed (the
  // configuration handle noted), refused otherwise.
  NTSTATUS FunctionUrb(PIRP irp);

  ULONG state() const { return state_.load(); }
  bool removed() const { return removed_.load(); }
  void set_removed() { removed_ = true; }
  CUadStream* const* self_cell() const { return &self_; }

 private:
  struct Transfer {
    CUadFilterStream* stream;
    PIRP irp;
    PURB urb;
    uint8_t* data;
    ULONG slot;
  };
  NTSTATUS Open();
  NTSTATUS Start();
  NTSTATUS Stop();
  NTSTATUS Close();
  NTSTATUS SelectAlternate(uint8_t alternate);
  NTSTATUS SendSync(PURB urb);
  void FreeBuffers();
  void BuildIso(Transfer* t);
  // Sets the stopping flag and cancels every transfer in flight, then waits for them.
  void CancelAndWait();
  void Retire(Transfer* t);
  static NTSTATUS TransferDone(PDEVICE_OBJECT, PIRP irp, void* context);
  static NTSTATUS FunctionUrbDone(PDEVICE_OBJECT, PIRP irp, void* context);

  // One stream command at a time (the client's and a detach of the device's own).
  FAST_MUTEX commands_;
  KSPIN_LOCK lock_{};
  CUadStream* self_ = this;
  UadBinding binding_{};
  std::atomic<IUadSink*> sink_{nullptr};
  // The USB target.
  std::atomic<USBD_CONFIGURATION_HANDLE> configuration_{nullptr};
  USBD_INTERFACE_INFORMATION* interface_ = nullptr;
  USBD_PIPE_HANDLE pipe_ = nullptr;  // the first pipe, taken at start for the transfers
  PDEVICE_OBJECT lower_;
  std::atomic<ULONG> gone_{0};
  // The transfer set.
  std::atomic<ULONG> stopping_{0};
  std::atomic<LONG> outstanding_{0};
  KEVENT idle_{};
  Transfer* table_[kTransfers] = {};
  uint8_t* buffer_ = nullptr;
  std::atomic<bool> removed_{false};
  std::atomic<ULONG> state_{kStreamClosed};
};

}  // namespace uad
