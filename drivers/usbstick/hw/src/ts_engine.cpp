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
  CountHeldLocked();
  KeReleaseSpinLock(&lock_, old);
  // A resubmission after the stop flag retires the transfer.
  for (CUsbTransfer* t : queued) usb_->ResubmitBulkRead(t);
  set_->StopAndWait();
}

ULONG CTsEngine::Queued() {
  KIRQL old;
  KeAcquireSpinLock(&lock_, &old);
  const ULONG n = ULONG(queue_.size()) + (offered_ ? 1 : 0);
  KeReleaseSpinLock(&lock_, old);
  return n;
}

void CTsEngine::OnTransfer(CUsbTransfer* t) { static_cast<CTsEngine*>(t->set->engine)->Completed(t); }

// At dispatch level on the bus's thread: queue the buffer while locked, then offer the oldest
// held one to the pin unless an offer runs already (it takes this buffer in turn).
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
  const bool offer = BeginOfferLocked();
  CountHeldLocked();
  KeReleaseSpinLock(&lock_, old);
  // With an offer of ours under way the transfer it holds keeps the engine alive past this read.
  if (again) usb_->ResubmitBulkRead(again);
  if (offer) Offer();
}

bool CTsEngine::BeginOfferLocked() {
  if (offered_ || queue_.empty() || !set_ || set_->stop) return false;
  offered_ = queue_.front();
  queue_.pop_front();
  askedAgain_ = false;
  return true;
}

void CTsEngine::Offer() {
  for (;;) {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    CUsbTransfer* head = offered_;
    const TsDeliver deliver = deliver_;
    void* const context = context_;
    KeReleaseSpinLock(&lock_, old);
    // The copy: without the lock, the buffer ours until its fate is settled below.
    const bool taken = deliver && deliver(context, head->buffer, head->delivered);
    KeAcquireSpinLock(&lock_, &old);
    offered_ = nullptr;
    CUsbTransfer* done = nullptr;
    bool again = taken;
    if (taken) {
      delivered_ += head->delivered;
      done = head;
    } else if (set_->stop) {
      done = head;  // retires
    } else if (askedAgain_) {
      // The pin asked for buffers while it refused this one: offered again at once.
      queue_.push_front(head);
      again = true;
    } else if (queue_.size() < kMaxQueued) {
      queue_.push_front(head);  // held at the front while fewer than 29 wait
    } else {
      dropped_ += head->delivered;  // past 28 held the oldest is read again, its data dropped
      done = head;
    }
    const bool more = again && BeginOfferLocked();
    CountHeldLocked();
    KeReleaseSpinLock(&lock_, old);
    if (done) usb_->ResubmitBulkRead(done);
    if (!more) return;
  }
}

void CTsEngine::Drain() {
  // The frame that brought this call was queued before this look (see held_).
  if (held_.fetch_add(0) == 0) return;
  KIRQL old;
  KeAcquireSpinLock(&lock_, &old);
  if (offered_) askedAgain_ = true;
  const bool offer = BeginOfferLocked();
  KeReleaseSpinLock(&lock_, old);
  if (offer) Offer();
}

}  // namespace usbstick
