/*
 * Passes device requests from arriving threads to the one already handling them. busy_ marks a
 * handler at work: Enter sets it, and Next clears it in the same hold of the lock that finds the
 * deque empty, so a request is queued only while a handler will still call Next.
 */
#include "x86common/request_queue.h"

#include "ks/kernel.h"

namespace x86common {

bool DeviceRequestQueue::Enter(PHW_STREAM_REQUEST_BLOCK srb, uint32_t poolTag) {
  if (!ready_) {
    KeInitializeSpinLock(&lock_);
    busy_ = false;
    pending_ = ks::pool_new<std::deque<PHW_STREAM_REQUEST_BLOCK>>(poolTag);
    if (!pending_) {
      srb->Status = STATUS_INSUFFICIENT_RESOURCES;
      StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
      return false;
    }
    ready_ = true;
  }
  KIRQL old;
  KeAcquireSpinLock(&lock_, &old);
  if (busy_) {
    pending_->push_back(srb);
    KeReleaseSpinLock(&lock_, old);
    return false;
  }
  busy_ = true;
  KeReleaseSpinLock(&lock_, old);
  return true;
}

PHW_STREAM_REQUEST_BLOCK DeviceRequestQueue::Next() {
  KIRQL old;
  KeAcquireSpinLock(&lock_, &old);
  PHW_STREAM_REQUEST_BLOCK next = nullptr;
  if (pending_->empty()) {
    busy_ = false;
  } else {
    next = pending_->front();
    pending_->pop_front();
  }
  KeReleaseSpinLock(&lock_, old);
  return next;
}

void DeviceRequestQueue::Retire(uint32_t poolTag) {
  KIRQL old;
  KeAcquireSpinLock(&lock_, &old);
  // busy_ is set when a request entered after Next found the queue empty; its thread still uses
  // the queue, so it stays.
  auto* q = busy_ ? nullptr : pending_;
  if (q) {
    pending_ = nullptr;
    ready_ = false;
  }
  KeReleaseSpinLock(&lock_, old);
  ks::pool_delete(q, poolTag);
}

}  // namespace x86common
