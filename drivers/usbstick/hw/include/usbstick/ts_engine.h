// The transport-stream engine: keeps bulk reads in flight on the stick's TS pipe and hands
// each completed buffer, while the demodulator is locked, to the transport-stream pin. A pin
// that cannot take a buffer makes the engine hold up to 28 of them before it drops data.
//
// One thread at a time offers buffers to the pin, oldest first, and it copies without the
// engine's lock: it takes the oldest buffer out of the queue under the lock (the buffer is its
// own while the pin copies it) and decides its fate under the lock again. A completion or a
// pin's call that comes while an offer runs leaves its buffer to that offer, which goes on
// while the pin takes them, so neither thread waits for the other's copy.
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
  // Set while the stream is stopped: an offer calls the routine without the engine's lock.
  void SetDelivery(TsDeliver deliver, void* context);

  NTSTATUS Allocate();
  void Free();
  NTSTATUS Start();
  void Stop();

  // Offers the queued buffers, oldest first, until the pin refuses one: the pin calls it when
  // it has frames again, since with every transfer held no completion would come to do it.
  // With nothing held it returns at once, without the engine's lock (the pin calls it for
  // every frame it is given, and mostly nothing waits).
  void Drain();
  // Buffers held for the pin, the one being offered included.
  ULONG Queued();
  uint64_t DeliveredBytes() const { return delivered_; }
  uint64_t DroppedBytes() const { return dropped_; }

 private:
  static void OnTransfer(CUsbTransfer* t);
  void Completed(CUsbTransfer* t);
  // Under the lock: when no offer runs and a buffer is held, the oldest becomes the offered
  // one (out of the queue) and true is returned: the caller then runs `Offer`.
  bool BeginOfferLocked();
  // Offers the buffer `BeginOfferLocked` took, and the next ones while the pin takes them;
  // called without the lock. Its last act is the read of a buffer again: once the stream
  // stops, that read retires the transfer and the engine may go.
  void Offer();

  CUsbDevice* usb_;
  const std::atomic<ULONG>* locked_;
  const CTsSettings* ts_ = nullptr;
  std::unique_ptr<CUsbTransferSet> set_;
  KSPIN_LOCK lock_;
  std::deque<CUsbTransfer*> queue_;
  // The oldest held buffer while an offer has it, and the pin's call for buffers during that
  // offer (a refusal is then tried again: the pin may have had no frame only before the call).
  CUsbTransfer* offered_ = nullptr;
  bool askedAgain_ = false;
  // Buffers held, the offered one included: written under the lock where either changes,
  // read by Drain without it. A buffer is counted before its offer looks for a frame, and the
  // pin queues a frame before it calls Drain, so a Drain that reads none held comes before
  // an offer that then finds the frame. Both sides change or read it by read-modify-write:
  // whichever comes second in its order sees the first's count, and a Drain that comes first
  // hands its queued frame on to the offer that then looks (no fence needed).
  std::atomic<ULONG> held_{0};
  void CountHeldLocked() { held_.exchange(ULONG(queue_.size()) + (offered_ ? 1 : 0)); }
  TsDeliver deliver_ = nullptr;
  void* context_ = nullptr;
  std::atomic<uint64_t> delivered_{0}, dropped_{0};
};

}  // namespace usbstick
