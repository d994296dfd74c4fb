// The transport-stream engine: keeps bulk reads in flight on the stick's TS pipe and hands
// each completed buffer, while the demodulator is locked, to the transport-stream pin. A pin
// that cannot take a buffer makes the engine hold up to 28 of them before it drops data.
#pragma once

#include <atomic>
#include <deque>
#include <memory>

#include "ks/kernel.h"
#include "usbstick/records.h"
#include "usbstick/usb_device.h"

namespace usbstick {

// The pin's delivery routine: true when it took the bytes (copied them out).
using TsDeliver = bool (*)(void* context, const uint8_t* data, ULONG length);

class CTsEngine {
 public:
  static constexpr ULONG kMaxQueued = 28;
  // `locked`: the demodulator's locked word.
  CTsEngine(CUsbDevice* usb, const std::atomic<ULONG>* locked);
  ~CTsEngine();
  CTsEngine(const CTsEngine&) = delete;
  CTsEngine& operator=(const CTsEngine&) = delete;

  void BindTsSettings(const CTsSettings* ts) { ts_ = ts; }
  void SetDelivery(TsDeliver deliver, void* context);

  NTSTATUS Allocate();
  void Free();
  NTSTATUS Start();
  void Stop();

  // Offers the queued buffers, oldest first, until the pin refuses one: the pin calls it when
  // it has frames again, since with every transfer held no completion would come to do it.
  void Drain();
  ULONG Queued();
  uint64_t DeliveredBytes() const { return delivered_; }
  uint64_t DroppedBytes() const { return dropped_; }

 private:
  static void OnTransfer(CUsbTransfer* t);
  void Completed(CUsbTransfer* t);
  // Offers the oldest queued buffer to the pin (under the lock): the transfer to read again
  // (taken, or dropped past 28 held), or null when none or it stays queued.
  CUsbTransfer* OfferLocked(bool* taken);

  CUsbDevice* usb_;
  const std::atomic<ULONG>* locked_;
  const CTsSettings* ts_ = nullptr;
  std::unique_ptr<CUsbTransferSet> set_;
  KSPIN_LOCK lock_;
  std::deque<CUsbTransfer*> queue_;
  TsDeliver deliver_ = nullptr;
  void* context_ = nullptr;
  std::atomic<uint64_t> delivered_{0}, dropped_{0};
};

}  // namespace usbstick
