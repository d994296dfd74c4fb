// The pins' data paths: the owner of the device's streams, the reception each pin acquisition
// starts, the per-kind queues of stream-pointer clones, and the transport-stream delivery that
// copies finished DMA blocks into the queued frames.
#include <algorithm>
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
// two different locks. The remote-control data's list has the remote buffer's spin lock.
struct QueueGuard {
  HwDevice* dev;
  int kind;
  KIRQL old = PASSIVE_LEVEL;
  // Only for a valid guard of a queue kind.
  int index() const {
    const int q = queue_of(kind);
    return q < 0 ? 0 : q;
  }
  RegisterLock* lock() const { return dev->locks[2 + index()]; }
  FrameQueue* queue() const { return kind == kPinRemote ? &dev->remote.queue : &dev->queues[index()]; }
  bool valid() const { return kind == kPinRemote || (queue_of(kind) >= 0 && lock()); }
  void acquire() {
    if (kind == kPinRemote)
      KeAcquireSpinLock(&dev->remote.lock, &old);
    else
      lock()->Acquire();
  }
  void release() {
    if (kind == kPinRemote)
      KeReleaseSpinLock(&dev->remote.lock, old);
    else
      lock()->Release();
  }
};

PKSPIN pin_of_kind(HwDevice* dev, int kind) { return kind == kPinRemote ? dev->remote.pin : dev->pins[kind]; }

// Copies `length` bytes into the kind's oldest queued frame and delivers it; without a queued
// frame the bytes are dropped.
void fill_oldest(HwDevice* dev, int kind, const uint8_t* bytes, ULONG length, LONGLONG duration) {
  PKSSTREAM_POINTER clone = TakeFrame(dev, kind);
  if (!clone) return;
  ULONG used = 0;
  if (clone->OffsetOut.Data && clone->OffsetOut.Remaining >= length) {
    std::memcpy(clone->OffsetOut.Data, bytes, length);
    used = length;
  }
  DeliverFrame(dev, kind, clone, used, duration);
}

// A finished transport-stream block (deferred work at dispatch level): copied into the oldest
// queued frame while the demodulator holds the carrier; dropped otherwise.
void deliver_ts(HwDevice* dev, int channel, const uint8_t* block, ULONG length, void*) {
  if (channel != 0 || !block || !dev->tsRunning || !dev->signalPresent) return;
  fill_oldest(dev, kPinTs, block, length, kTsFrameDuration);
}

bool kind_served(int kind) { return kind == kPinTs || kind == kPinRemote; }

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

ULONG MinimumFrame(const HwDevice*, int kind) { return kind == kPinTs ? kTsBlock : kind == kPinRemote ? kRemoteRecord : 0; }

NTSTATUS AcquirePin(HwDevice* dev, int kind, PKSPIN pin) {
  if (!dev || !pin || kind < 0 || kind >= kPinKinds) return STATUS_UNSUCCESSFUL;
  if (!kind_served(kind)) return STATUS_NOT_SUPPORTED;
  if (kind == kPinRemote) {
    FlushQueue(dev, kind);
    return STATUS_SUCCESS;
  }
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

// The pin must be the kind's (the remote pin is always taken).
bool pin_matches(HwDevice* dev, int kind, PKSPIN pin) {
  return dev && kind >= 0 && kind < kPinKinds && kind_served(kind) && pin &&
         (kind == kPinRemote || dev->pins[kind] == pin);
}

void remote_interrupt(HwDevice* dev, bool on) {
  const ULONG ctl = ReadPortRegister(dev, PORT_INT_CONTROL);
  WritePortRegister(dev, PORT_INT_CONTROL, on ? ctl | 4u : ctl & ~4u);
}

NTSTATUS StartPin(HwDevice* dev, int kind, PKSPIN pin) {
  if (!pin_matches(dev, kind, pin)) return STATUS_UNSUCCESSFUL;
  // Under the pin's processing mutex: the process callback moves the same leading edge.
  KsPinAcquireProcessingMutex(pin);
  while (NT_SUCCESS(QueueFrame(dev, kind))) {
  }
  KsPinReleaseProcessingMutex(pin);
  ++dev->runningPins;
  StartMonitorTimer(dev);
  if (kind == kPinRemote) {
    KIRQL old;
    KeAcquireSpinLock(&dev->remote.lock, &old);
    dev->remote.running = true;
    dev->remote.fill = 0;
    KeReleaseSpinLock(&dev->remote.lock, old);
    remote_interrupt(dev, true);
    return STATUS_SUCCESS;
  }
  void* clock = nullptr;
  dev->tsClock = NT_SUCCESS(KsPinGetReferenceClockInterface(pin, &clock)) && clock;
  dev->tsRunning = true;
  StartChannel(dev, 0);
  return STATUS_SUCCESS;
}

NTSTATUS StopPin(HwDevice* dev, int kind, PKSPIN pin) {
  if (!pin_matches(dev, kind, pin)) return STATUS_UNSUCCESSFUL;
  monitor_down(dev);
  if (kind == kPinRemote) {
    KIRQL old;
    KeAcquireSpinLock(&dev->remote.lock, &old);
    dev->remote.running = false;
    KeReleaseSpinLock(&dev->remote.lock, old);
    // Deferred work under way re-arms the receiver before its enable is taken away.
    KeFlushQueuedDpcs();
    remote_interrupt(dev, false);
    return STATUS_SUCCESS;
  }
  dev->tsRunning = false;
  StopChannel(dev, 0);
  // The deferred work of a block finished before the stop is done with the queue.
  KeFlushQueuedDpcs();
  dev->tsClock = false;
  return STATUS_SUCCESS;
}

NTSTATUS ReleasePin(HwDevice* dev, int kind, PKSPIN pin) {
  if (!pin_matches(dev, kind, pin)) return STATUS_UNSUCCESSFUL;
  if (kind == kPinRemote) {
    FlushQueue(dev, kind);
    return STATUS_SUCCESS;
  }
  // The pin goes before its queue is flushed: a frame being queued now sees it gone.
  dev->pins[kind] = nullptr;
  FlushQueue(dev, kind);
  ReleaseChannel(dev, 0);
  if (dev->tsAcquired && --dev->tsAcquired == 0) dev->reception = kReceptionNone;
  if (dev->reception == kReceptionNone) SleepFrontEnd(dev);
  return STATUS_SUCCESS;
}

NTSTATUS QueueFrame(HwDevice* dev, int kind) {
  if (!dev || kind < 0 || kind >= kPinKinds) return STATUS_UNSUCCESSFUL;
  QueueGuard guard{dev, kind};
  if (!guard.valid() || !pin_of_kind(dev, kind)) return STATUS_UNSUCCESSFUL;
  PKSSTREAM_POINTER lead = KsPinGetLeadingEdgeStreamPointer(pin_of_kind(dev, kind), KSSTREAM_POINTER_STATE_LOCKED);
  if (!lead) return STATUS_UNSUCCESSFUL;
  const ULONG minimum = MinimumFrame(dev, kind);
  if (!minimum || !lead->StreamHeader || lead->StreamHeader->FrameExtent < minimum) {
    // Kept by kernel streaming: the leading edge stays on it.
    KsStreamPointerUnlock(lead, FALSE);
    return STATUS_UNSUCCESSFUL;
  }
  PKSSTREAM_POINTER clone = nullptr;
  // The remote data's clones carry 4 bytes of context.
  NTSTATUS st = KsStreamPointerClone(lead, nullptr, kind == kPinRemote ? 4 : 0, &clone);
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
  if (kind == kPinTs || kind == kPinRemote) clone->StreamHeader->DataUsed = 0;
  e->clone = clone;
  e->next = nullptr;
  guard.acquire();
  // Looked at again under the queue's lock: a pin released meanwhile (a device stop or removal
  // under a running graph) has had its queue flushed, and a frame queued behind that flush
  // would never be completed.
  if (pin_of_kind(dev, kind) != clone->Pin) {
    guard.release();
    PoolFree(e);
    KsStreamPointerDelete(clone);
    KsStreamPointerUnlock(lead, FALSE);
    return STATUS_UNSUCCESSFUL;
  }
  FrameQueue& fq = *guard.queue();
  e->prev = fq.tail;
  if (fq.tail)
    fq.tail->next = e;
  else
    fq.head = e;
  fq.tail = e;
  guard.release();
  st = KsStreamPointerAdvance(lead);
  KsStreamPointerUnlock(lead, FALSE);
  return st;
}

void FlushQueue(HwDevice* dev, int kind) {
  if (!dev || kind < 0 || kind >= kPinKinds) return;
  QueueGuard guard{dev, kind};
  if (!guard.valid()) return;
  guard.acquire();
  QueueEntry* e = guard.queue()->head;
  *guard.queue() = {};
  guard.release();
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
  if (!dev || kind < 0 || kind >= kPinKinds) return nullptr;
  QueueGuard guard{dev, kind};
  if (!guard.valid()) return nullptr;
  guard.acquire();
  FrameQueue& fq = *guard.queue();
  QueueEntry* e = fq.head;
  if (e) {
    fq.head = e->next;
    if (fq.head)
      fq.head->prev = nullptr;
    else
      fq.tail = nullptr;
  }
  guard.release();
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
    PKSPIN pin = pin_of_kind(dev, kind);
    if (!pin) continue;
    if ((kind == kPinTs && dev->tsRunning) || (kind == kPinRemote && dev->remote.running)) StopPin(dev, kind, pin);
    ReleasePin(dev, kind, pin);
  }
}

NTSTATUS RemoteFilterOpen(HwDevice* dev) {
  KIRQL old;
  KeAcquireSpinLock(&dev->remote.lock, &old);
  const bool room = dev->remote.openFilters < 2;
  if (room) ++dev->remote.openFilters;
  KeReleaseSpinLock(&dev->remote.lock, old);
  return room ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void RemoteFilterClose(HwDevice* dev) {
  KIRQL old;
  KeAcquireSpinLock(&dev->remote.lock, &old);
  if (dev->remote.openFilters > 0) --dev->remote.openFilters;
  KeReleaseSpinLock(&dev->remote.lock, old);
}

NTSTATUS RemoteAttach(HwDevice* dev, PKSPIN pin) {
  KIRQL old;
  KeAcquireSpinLock(&dev->remote.lock, &old);
  const bool ok = dev->remote.openFilters > 0 && !dev->remote.pin;
  if (ok) dev->remote.pin = pin;
  KeReleaseSpinLock(&dev->remote.lock, old);
  return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void RemoteDetach(HwDevice* dev, PKSPIN pin) {
  KIRQL old;
  KeAcquireSpinLock(&dev->remote.lock, &old);
  if (dev->remote.pin == pin) dev->remote.pin = nullptr;
  KeReleaseSpinLock(&dev->remote.lock, old);
}

void RemoteData(HwDevice* dev) {
  RemoteBuffer& r = dev->remote;
  KIRQL old;
  KeAcquireSpinLock(&r.lock, &old);
  const ULONG fill = r.fill;
  KeReleaseSpinLock(&r.lock, old);
  // Without a streaming pin the record is collected all the same and waits for the remote
  // set's poll.
  // Model 2 reads the receiver's data register a byte at a time up to a whole record; model 1
  // takes eight bytes per interrupt.
  uint8_t bytes[kRemoteRecord];
  ULONG n = 0;
  if (dev->ChipModel == 2) {
    n = kRemoteRecord - fill;
  } else if (fill <= kRemoteRecord - 8) {
    n = 8;
  }
  for (ULONG i = 0; i < n; ++i) bytes[i] = ReadChipRegister(dev, 0xE3);
  KeAcquireSpinLock(&r.lock, &old);
  std::memcpy(r.data + r.fill, bytes, std::min<ULONG>(n, kRemoteRecord - r.fill));
  r.fill = std::min<ULONG>(r.fill + n, kRemoteRecord);
  const bool whole = r.fill == kRemoteRecord && r.running;
  uint8_t record[kRemoteRecord];
  if (whole) {
    std::memcpy(record, r.data, kRemoteRecord);
    r.fill = 0;
  }
  KeReleaseSpinLock(&r.lock, old);
  if (whole) fill_oldest(dev, kPinRemote, record, kRemoteRecord, 0);
}

}  // namespace pcibda
