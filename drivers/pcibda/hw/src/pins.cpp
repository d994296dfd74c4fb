// The pins' data paths: the owner of the device's streams, the reception each pin acquisition
// starts, the per-kind queues of stream-pointer clones, and the transport-stream delivery that
// copies finished DMA blocks into the queued frames.
#include <cstring>

#include "pcibda/hw_device.h"
#include "pcibda/services.h"

namespace pcibda {

namespace {

int queue_of(int kind) {
  switch (kind) {
    case kPinTs:
    case kPinVideo:
      return 0;
    case kPinPreview:
      return 1;
    case kPinVbi:
      return 2;
    case kPinAudio:
      return 3;
    case kPinCaptions:
      return 4;
    default:
      return -1;
  }
}

// One lock per queue (the shared queue of kinds 0 and 1 too): the list is never changed under
// two different locks.
RegisterLock* lock_of(HwDevice* dev, int q) { return dev->locks[2 + q]; }

// A finished transport-stream block (deferred work at dispatch level): copied into the oldest
// queued frame while the demodulator holds the carrier; dropped otherwise.
void deliver_ts(HwDevice* dev, int channel, const uint8_t* block, ULONG length, void*) {
  if (channel != 0 || !block || !dev->tsRunning || !dev->signalPresent) return;
  PKSSTREAM_POINTER clone = TakeFrame(dev, kPinTs);
  if (!clone) return;
  ULONG used = 0;
  if (clone->OffsetOut.Data && clone->OffsetOut.Remaining >= length) {
    std::memcpy(clone->OffsetOut.Data, block, length);
    used = length;
  }
  DeliverFrame(dev, kPinTs, clone, used, kTsFrameDuration);
}

bool kind_served(int kind) { return kind == kPinTs; }

void monitor_down(HwDevice* dev) {
  // The monitor keeps running while any pin runs.
  if (--dev->runningPins <= 0) {
    dev->runningPins = 0;
    StopMonitorTimer(dev);
  }
}

}  // namespace

NTSTATUS ClaimOwner(HwDevice* dev, uint32_t process) {
  if (!dev) return STATUS_UNSUCCESSFUL;
  KIRQL old;
  KeAcquireSpinLock(&dev->ownerLock, &old);
  NTSTATUS st = STATUS_SUCCESS;
  if (process) {
    if (dev->owner && dev->owner != process)
      st = STATUS_UNSUCCESSFUL;
    else
      dev->owner = process;
  } else {
    dev->owner = 0;
  }
  KeReleaseSpinLock(&dev->ownerLock, old);
  return st;
}

ULONG MinimumFrame(const HwDevice*, int kind) { return kind == kPinTs ? kTsBlock : 0; }

NTSTATUS AcquirePin(HwDevice* dev, int kind, PKSPIN pin) {
  if (!dev || !pin || kind < 0 || kind >= kPinKinds) return STATUS_UNSUCCESSFUL;
  if (!kind_served(kind)) return STATUS_NOT_SUPPORTED;
  if (dev->pins[kind]) return STATUS_UNSUCCESSFUL;
  const ULONG state = dev->reception;
  if (state == kReceptionAnalog || (state == kReceptionDigital && dev->tsAcquired)) return STATUS_UNSUCCESSFUL;
  const NTSTATUS st = SetupChannel(dev, 0, ChannelUse::TransportStream);
  if (!NT_SUCCESS(st)) {
    ReleaseChannel(dev, 0);
    return st;
  }
  FlushQueue(dev, kind);
  ++dev->tsAcquired;
  dev->pins[kind] = pin;
  dev->sink = deliver_ts;
  dev->sinkContext = nullptr;
  if (state == kReceptionNone) StartDigital(dev);
  return STATUS_SUCCESS;
}

NTSTATUS StartPin(HwDevice* dev, int kind, PKSPIN pin) {
  if (!dev || kind < 0 || kind >= kPinKinds || !kind_served(kind) || !pin || dev->pins[kind] != pin)
    return STATUS_UNSUCCESSFUL;
  // Under the pin's processing mutex: the process callback moves the same leading edge.
  KsPinAcquireProcessingMutex(pin);
  while (NT_SUCCESS(QueueFrame(dev, kind))) {
  }
  KsPinReleaseProcessingMutex(pin);
  ++dev->runningPins;
  StartMonitorTimer(dev);
  void* clock = nullptr;
  dev->tsClock = NT_SUCCESS(KsPinGetReferenceClockInterface(pin, &clock)) && clock;
  dev->tsRunning = true;
  StartChannel(dev, 0);
  return STATUS_SUCCESS;
}

NTSTATUS StopPin(HwDevice* dev, int kind, PKSPIN pin) {
  if (!dev || kind < 0 || kind >= kPinKinds || !kind_served(kind) || !pin || dev->pins[kind] != pin)
    return STATUS_UNSUCCESSFUL;
  monitor_down(dev);
  dev->tsRunning = false;
  StopChannel(dev, 0);
  // The deferred work of a block finished before the stop is done with the queue.
  KeFlushQueuedDpcs();
  dev->tsClock = false;
  return STATUS_SUCCESS;
}

NTSTATUS ReleasePin(HwDevice* dev, int kind, PKSPIN pin) {
  if (!dev || kind < 0 || kind >= kPinKinds || !kind_served(kind) || !pin || dev->pins[kind] != pin)
    return STATUS_UNSUCCESSFUL;
  FlushQueue(dev, kind);
  ReleaseChannel(dev, 0);
  dev->pins[kind] = nullptr;
  if (dev->tsAcquired && --dev->tsAcquired == 0) dev->reception = kReceptionNone;
  if (dev->reception == kReceptionNone) SleepFrontEnd(dev);
  return STATUS_SUCCESS;
}

NTSTATUS QueueFrame(HwDevice* dev, int kind) {
  const int q = queue_of(kind);
  if (!dev || q < 0 || !dev->pins[kind]) return STATUS_UNSUCCESSFUL;
  PKSSTREAM_POINTER lead = KsPinGetLeadingEdgeStreamPointer(dev->pins[kind], KSSTREAM_POINTER_STATE_LOCKED);
  if (!lead) return STATUS_UNSUCCESSFUL;
  const ULONG minimum = MinimumFrame(dev, kind);
  if (!minimum || !lead->StreamHeader || lead->StreamHeader->FrameExtent < minimum) {
    // Kept by kernel streaming: the leading edge stays on it.
    KsStreamPointerUnlock(lead, FALSE);
    return STATUS_UNSUCCESSFUL;
  }
  PKSSTREAM_POINTER clone = nullptr;
  NTSTATUS st = KsStreamPointerClone(lead, nullptr, 0, &clone);
  if (!NT_SUCCESS(st)) {
    KsStreamPointerUnlock(lead, FALSE);
    return st;
  }
  auto* e = static_cast<QueueEntry*>(PoolAllocate(sizeof(QueueEntry), 0));
  if (!e) {
    KsStreamPointerDelete(clone);
    KsStreamPointerUnlock(lead, FALSE);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (kind == kPinTs) clone->StreamHeader->DataUsed = 0;
  e->clone = clone;
  e->next = nullptr;
  RegisterLock* lock = lock_of(dev, q);
  lock->Acquire();
  FrameQueue& fq = dev->queues[q];
  e->prev = fq.tail;
  if (fq.tail)
    fq.tail->next = e;
  else
    fq.head = e;
  fq.tail = e;
  lock->Release();
  st = KsStreamPointerAdvance(lead);
  KsStreamPointerUnlock(lead, FALSE);
  return st;
}

void FlushQueue(HwDevice* dev, int kind) {
  const int q = queue_of(kind);
  if (!dev || q < 0 || !lock_of(dev, q)) return;
  RegisterLock* lock = lock_of(dev, q);
  lock->Acquire();
  QueueEntry* e = dev->queues[q].head;
  dev->queues[q] = {};
  lock->Release();
  while (e) {
    QueueEntry* next = e->next;
    if (e->clone) {
      e->clone->StreamHeader->DataUsed = 0;
      KsStreamPointerDelete(e->clone);
    }
    PoolFree(e);
    e = next;
  }
}

PKSSTREAM_POINTER TakeFrame(HwDevice* dev, int kind) {
  const int q = queue_of(kind);
  if (!dev || q < 0) return nullptr;
  RegisterLock* lock = lock_of(dev, q);
  lock->Acquire();
  FrameQueue& fq = dev->queues[q];
  QueueEntry* e = fq.head;
  if (e) {
    fq.head = e->next;
    if (fq.head)
      fq.head->prev = nullptr;
    else
      fq.tail = nullptr;
  }
  lock->Release();
  if (!e) return nullptr;
  PKSSTREAM_POINTER clone = e->clone;
  PoolFree(e);
  return clone;
}

void DeliverFrame(HwDevice* dev, int kind, PKSSTREAM_POINTER clone, ULONG used, LONGLONG duration) {
  if (!clone) return;
  KSSTREAM_HEADER* h = clone->StreamHeader;
  h->DataUsed = used;
  h->PresentationTime.Numerator = h->PresentationTime.Denominator = 1;
  h->Duration = duration;
  const bool clock = kind == kPinTs && dev->tsClock;
  h->PresentationTime.Time = clock ? KsPinGetReferenceTime(clone->Pin) : 0;
  h->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID |
                    (clock ? KSSTREAM_HEADER_OPTIONSF_TIMEVALID : 0);
  PKSPIN pin = clone->Pin;
  KsStreamPointerDelete(clone);
  if (pin) KsPinAttemptProcessing(pin, TRUE);
}

void StopAndReleaseAll(HwDevice* dev) {
  for (int kind = 0; kind < kPinKinds; ++kind) {
    PKSPIN pin = dev->pins[kind];
    if (!pin) continue;
    if (kind == kPinTs && dev->tsRunning) StopPin(dev, kind, pin);
    ReleasePin(dev, kind, pin);
  }
}

}  // namespace pcibda
