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
  set_ = std::make_unique<CUsbTransferSet>(transfers, size + 2);
  if (!set_->buffer) {
    set_.reset();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  set_->engine = this;
  return STATUS_SUCCESS;
}

void CTsEngine::Free() { set_.reset(); }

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
// queued one to the pin; one it cannot take waits at the front, up to 28 held.
void CTsEngine::Completed(CUsbTransfer* t) {
  const bool keep = t->delivered && locked_ && *locked_;
  CUsbTransfer* resubmit = nullptr;
  KIRQL old;
  KeAcquireSpinLock(&lock_, &old);
  if (set_->stop) {
    KeReleaseSpinLock(&lock_, old);
    usb_->ResubmitBulkRead(t);  // retires it
    return;
  }
  if (keep)
    queue_.push_back(t);
  else
    resubmit = t;
  CUsbTransfer* head = nullptr;
  if (!queue_.empty()) {
    head = queue_.front();
    queue_.pop_front();
  }
  TsDeliver deliver = deliver_;
  void* context = context_;
  KeReleaseSpinLock(&lock_, old);
  if (resubmit) {
    if (resubmit->delivered) dropped_ += resubmit->delivered;
    usb_->ResubmitBulkRead(resubmit);
  }
  if (!head) return;
  if (deliver && deliver(context, head->buffer, head->delivered)) {
    delivered_ += head->delivered;
    usb_->ResubmitBulkRead(head);
    return;
  }
  KeAcquireSpinLock(&lock_, &old);
  const bool hold = !set_->stop && queue_.size() < kMaxQueued;
  if (hold) queue_.push_front(head);
  KeReleaseSpinLock(&lock_, old);
  if (!hold) {
    dropped_ += head->delivered;
    usb_->ResubmitBulkRead(head);
  }
}

}  // namespace usbstick
