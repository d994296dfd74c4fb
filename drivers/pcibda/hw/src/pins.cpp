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

// A finished block (deferred work at dispatch level): a transport-stream block is copied into
// the oldest queued frame while the demodulator holds the carrier, an audio block of channel 1
// into the audio pin's; dropped otherwise.
void deliver_block(HwDevice* dev, int channel, const uint8_t* block, ULONG length, void*) {
  if (!block) return;
  if (channel == 0 && dev->tsRunning && dev->signalPresent) fill_oldest(dev, kPinTs, block, length, kTsFrameDuration);
  if (channel == 1 && dev->kindRunning[kPinAudio]) fill_oldest(dev, kPinAudio, block, length, kAudioFrameDuration);
}

bool kind_served(int kind) { return kind >= 0 && kind < kPinKinds; }
bool analog_kind(int kind) { return kind != kPinTs && kind != kPinRemote && kind >= 0 && kind < kPinKinds; }
bool parser_kind(int kind) { return kind == kPinVideo || kind == kPinPreview || kind == kPinVbi || kind == kPinCaptions; }
bool video_kind(int kind) { return kind == kPinVideo || kind == kPinPreview; }
// The audio pin has its own channel in radio mode and outside half width.
bool audio_channel(const HwDevice* dev) { return dev->radio || !dev->halfWidth; }

ULONG audio_block(ULONG rate) { return rate == 32000 ? 1280 : rate == 44100 ? 1764 : rate == 48000 ? 1920 : 0; }

void stop_parser(HwDevice* dev) {
  StopParserThread(dev);
  FreePinOutputs(dev->pinOutputs);
  dev->pinOutputs = nullptr;
  FreeAnalogBuffers(dev);
  ReleaseChannel(dev, 0);
  ResetVideoGeometry(dev);
}

// The parser's channel, buffers and thread for the first pin that needs them.
NTSTATUS start_parser(HwDevice* dev) {
  NTSTATUS st = SetupChannel(dev, 0, ChannelUse::AnalogVideo);
  if (NT_SUCCESS(st)) st = AllocateAnalogBuffers(dev, dev->sampleRate);
  if (NT_SUCCESS(st)) {
    dev->pinOutputs = MakePinOutputs(dev);
    st = dev->pinOutputs ? StartParserThread(dev, dev->pinOutputs) : STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!NT_SUCCESS(st)) {
    stop_parser(dev);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

NTSTATUS acquire_analog(HwDevice* dev, int kind, PKSPIN pin) {
  const ULONG state = dev->reception;
  if (state == kReceptionDigital) return STATUS_UNSUCCESSFUL;
  // The format first: a second video pin of another format changes nothing.
  if (video_kind(kind)) {
    const NTSTATUS st = SetVideoFormat(dev, kind, pin->ConnectionFormat);
    if (!NT_SUCCESS(st)) return st;
  }
  if (kind == kPinCaptions) WriteChipRegister(dev, 0x17, 0x21);
  if (parser_kind(kind) && dev->parserPins == 0) {
    const NTSTATUS st = start_parser(dev);
    if (!NT_SUCCESS(st)) return st;
  }
  // In half width the audio is the parser's: its block and the chip's rate follow the pin's.
  if (kind == kPinAudio && !audio_channel(dev) && dev->parser && audio_block(dev->sampleRate)) {
    dev->audioBlock = audio_block(dev->sampleRate);
    const uint8_t code = ReadChipRegister(dev, 0x606) & 1;
    WriteChipRegister(dev, 0x606, uint8_t(code | (dev->sampleRate == 32000 ? 4 : dev->sampleRate == 48000 ? 2 : 0)));
  }
  if (kind == kPinAudio && audio_channel(dev)) {
    const NTSTATUS st = SetupChannel(dev, 1, ChannelUse::Audio, dev->sampleRate);
    if (!NT_SUCCESS(st)) {
      ReleaseChannel(dev, 1);
      return st;
    }
  }
  // A VBI pin that joins a running analog capture starts from the default header, and its
  // first frame says so.
  if (kind == kPinVbi && state == kReceptionAnalog) {
    KIRQL old;
    KeAcquireSpinLock(&dev->noteLock, &old);
    dev->vbiInfo = kDefaultVbiInfo;
    dev->vbiInfoChanged = true;
    KeReleaseSpinLock(&dev->noteLock, old);
  }
  if (parser_kind(kind)) ++dev->parserPins;
  if (video_kind(kind)) ++dev->videoPins;
  FlushQueue(dev, kind);
  dev->pins[kind] = pin;
  ++dev->analogAcquired;
  dev->sink = deliver_block;
  dev->sinkContext = nullptr;
  if (state == kReceptionNone) StartAnalog(dev);
  return STATUS_SUCCESS;
}

// The audio-routing pin's start and stop.
void set_routing(HwDevice* dev, bool on) {
  dev->audioRouting = on ? 1 : 0;
  dev->kindRunning[kPinRouting] = on;
  ApplyAudioRouting(dev);
}

void monitor_down(HwDevice* dev) {
  // The monitor keeps running while any pin runs.
  if (--dev->runningPins <= 0) {
    dev->runningPins = 0;
    StopMonitorTimer(dev);
  }
}

// Gives a chain of spare queue entries back to the pool.
void free_entries(QueueEntry* e) {
  while (e) {
    QueueEntry* next = e->next;
    PoolFree(e);
    e = next;
  }
}

}  // namespace

FrameQueue::~FrameQueue() { free_entries(spare); }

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

ULONG MinimumFrame(const HwDevice* dev, int kind) {
  switch (kind) {
    case kPinTs: return kTsBlock;
    case kPinRemote: return kRemoteRecord;
    case kPinVideo:
    case kPinPreview: return dev->videoFormats[kind - kPinVideo].frameSize;
    case kPinVbi: return kVbiBufferBytes;
    case kPinAudio: return audio_block(dev->sampleRate);
    case kPinCaptions: return 2;
    default: return 0;
  }
}

NTSTATUS AcquirePin(HwDevice* dev, int kind, PKSPIN pin) {
  if (!dev || !pin || kind < 0 || kind >= kPinKinds) return STATUS_UNSUCCESSFUL;
  if (!kind_served(kind)) return STATUS_NOT_SUPPORTED;
  if (kind == kPinRemote) {
    FlushQueue(dev, kind);
    return STATUS_SUCCESS;
  }
  if (dev->pins[kind]) return STATUS_UNSUCCESSFUL;
  if (analog_kind(kind)) return acquire_analog(dev, kind, pin);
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
  dev->sink = deliver_block;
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
  const bool hasClock = NT_SUCCESS(KsPinGetReferenceClockInterface(pin, &clock)) && clock;
  if (kind == kPinTs) {
    dev->tsClock = hasClock;
    dev->tsRunning = true;
    StartChannel(dev, 0);
    return STATUS_SUCCESS;
  }
  if (kind == kPinRouting) {
    set_routing(dev, true);
    return STATUS_SUCCESS;
  }
  dev->kindClock[kind] = hasClock;
  if (kind == kPinAudio) {
    dev->audioRouting = 0;
    dev->kindRunning[kind] = true;
    if (audio_channel(dev)) StartChannel(dev, 1);
    return STATUS_SUCCESS;
  }
  if (dev->runningVideo == 0) {
    InitAnalogBuffers(dev);
    dev->parserEnabled = true;
    StartChannel(dev, 0);
  }
  dev->kindRunning[kind] = true;
  ++dev->runningVideo;
  ApplyAudioRouting(dev);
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
  if (kind == kPinRouting) {
    set_routing(dev, false);
    return STATUS_SUCCESS;
  }
  if (kind == kPinTs) {
    dev->tsRunning = false;
    StopChannel(dev, 0);
  } else if (kind == kPinAudio) {
    dev->kindRunning[kind] = false;
    if (audio_channel(dev)) StopChannel(dev, 1);
    dev->audioRouting = 1;
    WriteChipRegister(dev, 0xA5, 0);
  } else {
    dev->kindRunning[kind] = false;
    if (--dev->runningVideo <= 0) {
      dev->runningVideo = 0;
      dev->parserEnabled = false;
      StopChannel(dev, 0);
      WriteChipRegister(dev, 0xA5, 0);
    }
  }
  // The deferred work of a block finished before the stop is done with the queue.
  KeFlushQueuedDpcs();
  if (kind == kPinTs) dev->tsClock = false;
  dev->kindClock[kind] = false;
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
  if (parser_kind(kind)) {
    std::lock_guard delivered(dev->parserDelivery);  // no delivery to it still in flight
  }
  if (kind == kPinTs) {
    ReleaseChannel(dev, 0);
    if (dev->tsAcquired && --dev->tsAcquired == 0) dev->reception = kReceptionNone;
  } else {
    // The last pin that needs the parser stops its thread before the buffers go.
    if (parser_kind(kind) && dev->parserPins && --dev->parserPins == 0) stop_parser(dev);
    if (video_kind(kind) && dev->videoPins) --dev->videoPins;
    if (kind == kPinCaptions) WriteChipRegister(dev, 0x17, 1);
    if (kind == kPinAudio && audio_channel(dev)) ReleaseChannel(dev, 1);
    if (dev->analogAcquired && --dev->analogAcquired == 0) dev->reception = kReceptionNone;
  }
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
  if (kind == kPinTs || kind == kPinRemote) clone->StreamHeader->DataUsed = 0;
  guard.acquire();
  QueueEntry* e = guard.queue()->spare;
  if (e) {
    guard.queue()->spare = e->next;
  } else {
    guard.release();
    e = static_cast<QueueEntry*>(PoolAllocate(sizeof(QueueEntry), 0));
    if (!e) {
      KsStreamPointerDelete(clone);
      KsStreamPointerUnlock(lead, FALSE);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    guard.acquire();
  }
  e->clone = clone;
  e->next = nullptr;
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
  FrameQueue& fq = *guard.queue();
  QueueEntry* e = fq.head;
  QueueEntry* spare = fq.spare;
  fq.head = fq.tail = fq.spare = nullptr;
  guard.release();
  free_entries(spare);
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
  PKSSTREAM_POINTER clone = nullptr;
  if (e) {
    fq.head = e->next;
    if (fq.head)
      fq.head->prev = nullptr;
    else
      fq.tail = nullptr;
    clone = e->clone;
    e->next = fq.spare;
    fq.spare = e;
  }
  guard.release();
  return clone;
}

void DeliverFrame(HwDevice* dev, int kind, PKSSTREAM_POINTER clone, ULONG used, LONGLONG duration,
                  const LONGLONG* time, ULONG options) {
  if (!clone) return;
  KSSTREAM_HEADER* h = clone->StreamHeader;
  h->DataUsed = used;
  h->PresentationTime.Numerator = h->PresentationTime.Denominator = 1;
  h->Duration = duration;
  const bool clock = time || (kind == kPinTs ? dev->tsClock : kind >= 0 && kind < kPinKinds && dev->kindClock[kind]);
  h->PresentationTime.Time = time ? *time : clock ? KsPinGetReferenceTime(clone->Pin) : 0;
  h->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID |
                    (clock ? KSSTREAM_HEADER_OPTIONSF_TIMEVALID : 0) | options;
  PKSPIN pin = clone->Pin;
  KsStreamPointerDelete(clone);
  if (pin) KsPinAttemptProcessing(pin, TRUE);
}

void StopAndReleaseAll(HwDevice* dev) {
  for (int kind = 0; kind < kPinKinds; ++kind) {
    PKSPIN pin = pin_of_kind(dev, kind);
    if (!pin) continue;
    const bool running = kind == kPinTs       ? dev->tsRunning.load()
                         : kind == kPinRemote ? dev->remote.running
                                              : dev->kindRunning[kind].load();
    if (running) StopPin(dev, kind, pin);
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

namespace pcibda {

void NoteTunerChange(HwDevice* dev, const TunerChangeInfo& change) {
  KIRQL old;
  KeAcquireSpinLock(&dev->noteLock, &old);
  dev->tunerChange = change;
  dev->tunerChanged = true;
  KeReleaseSpinLock(&dev->noteLock, old);
  if (change.dwFlags & kTuneBegin) {
    dev->tuning = true;
    ApplyVolume(dev);
  } else if (change.dwFlags & kTuneEnd) {
    dev->tuning = false;
    ApplyVolume(dev);
  }
}

void SetVbiInfo(HwDevice* dev, const VbiInfoHeader& info) {
  KIRQL old;
  KeAcquireSpinLock(&dev->noteLock, &old);
  dev->vbiInfo = info;
  KeReleaseSpinLock(&dev->noteLock, old);
}

}  // namespace pcibda
