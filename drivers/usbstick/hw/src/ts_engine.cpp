#include "usbstick/ts_engine.h"

namespace usbstick {

CTsEngine::CTsEngine(CUsbDevice* usb, const std::atomic<ULONG>* locked) : usb_(usb), locked_(locked) {
  KeInitializeSpinLock(&lock_);
}

CTsEngine::~CTsEngine() {
  Stop();
  Free();
}

void CTsEngine::SetDelivery(TsDeliver deliver, void* context) {
  KIRQL old;
  KeAcquireSpinLock(&lock_, &old);
  deliver_ = deliver;
  context_ = context;
  KeReleaseSpinLock(&lock_, old);
}

NTSTATUS CTsEngine::Allocate() {
  const ULONG transfers = ts_ && ts_->transfers ? ts_->transfers : 8;
  const ULONG size = ts_ && ts_->transferSize ? ts_->transferSize : 58656;
  // Each transfer's slot has two bytes of slack beyond what it reads.
  auto set = std::make_unique<CUsbTransferSet>(transfers, size + 2);
  if (!set->buffer) return STATUS_INSUFFICIENT_RESOURCES;
  set->engine = this;
  KIRQL old;
  KeAcquireSpinLock(&lock_, &old);
  set_.swap(set);
  KeReleaseSpinLock(&lock_, old);
  return STATUS_SUCCESS;
}

// The pin's process callback may look at the set meanwhile (Drain): it goes under the lock.
void CTsEngine::Free() {
  std::unique_ptr<CUsbTransferSet> gone;
  KIRQL old;
  KeAcquireSpinLock(&lock_, &old);
  gone.swap(set_);
  KeReleaseSpinLock(&lock_, old);
}

NTSTATUS CTsEngine::Start() {
  if (!set_ || !usb_) return STATUS_UNSUCCESSFUL;
  set_->stop = 0;
  const ULONG length = set_->transferSize - 2;
  for (ULONG i = 0; i < set_->count; ++i) {
    const NTSTATUS st = usb_->StartBulkRead(set_->buffer + size_t(i) * set_->transferSize, length, OnTransfer, set_.get());
    if (st != STATUS_PENDING && !NT_SUCCESS(st)) {
      Stop();
      return st;
    }
    usb_->AbortDefaultPipe();
    usb_->ResetDefaultPipe();
  }
  return STATUS_SUCCESS;
}

void CTsEngine::Stop() {
  if (!set_) return;
  std::deque<CUsbTransfer*> queued;
  KIRQL old;
  KeAcquireSpinLock(&lock_, &old);
  set_->stop = 1;
  queued.swap(queue_);
  KeReleaseSpinLock(&lock_, old);
  // A resubmission after the stop flag retires the transfer.
  for (CUsbTransfer* t : queued) usb_->ResubmitBulkRead(t);
  set_->StopAndWait();
}

ULONG CTsEngine::Queued() {
  KIRQL old;
  KeAcquireSpinLock(&lock_, &old);
  const ULONG n = ULONG(queue_.size());
  KeReleaseSpinLock(&lock_, old);
  return n;
}

void CTsEngine::OnTransfer(CUsbTransfer* t) { static_cast<CTsEngine*>(t->set->engine)->Completed(t); }

// At dispatch level on the bus's thread: queue the buffer while locked, then offer the oldest
// queued one to the pin; one it cannot take waits at the front, up to 28 held. Offers run
// under the engine's lock, so that buffers reach the pin in the order they were read.
void CTsEngine::Completed(CUsbTransfer* t) {
  const bool keep = t->delivered && locked_ && *locked_;
  KIRQL old;
  KeAcquireSpinLock(&lock_, &old);
  if (set_->stop) {
    KeReleaseSpinLock(&lock_, old);
    usb_->ResubmitBulkRead(t);  // retires it
    return;
  }
  CUsbTransfer* again = nullptr;
  if (keep) {
    queue_.push_back(t);
  } else {
    if (t->delivered) dropped_ += t->delivered;
    again = t;
  }
  bool taken = false;
  CUsbTransfer* done = OfferLocked(&taken);
  KeReleaseSpinLock(&lock_, old);
  if (again) usb_->ResubmitBulkRead(again);
  if (done) usb_->ResubmitBulkRead(done);
}

CUsbTransfer* CTsEngine::OfferLocked(bool* taken) {
  *taken = false;
  if (queue_.empty()) return nullptr;
  CUsbTransfer* head = queue_.front();
  if (deliver_ && deliver_(context_, head->buffer, head->delivered)) {
    queue_.pop_front();
    delivered_ += head->delivered;
    *taken = true;
    return head;
  }
  // Held while fewer than 29 wait; past that the oldest is read again, its data dropped.
  if (queue_.size() <= kMaxQueued) return nullptr;
  queue_.pop_front();
  dropped_ += head->delivered;
  return head;
}

void CTsEngine::Drain() {
  for (;;) {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    bool taken = false;
    CUsbTransfer* done = set_ && !set_->stop ? OfferLocked(&taken) : nullptr;
    KeReleaseSpinLock(&lock_, old);
    if (!done) return;
    usb_->ResubmitBulkRead(done);
    if (!taken) return;
  }
}

}  // namespace usbstick
