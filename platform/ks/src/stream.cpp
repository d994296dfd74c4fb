// Pins: creation against the descriptors, states, the frame queue user mode fills with
// stream requests, stream pointers over it, processing, and the properties the framework
// answers itself (pin descriptions, connection state and format, topology).
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "avstream_internal.h"
#include "internal.h"
#include "ks/pnp.h"
#include "registry/reg_key.h"
#include "win/spin.h"
#include "win/text.h"

using namespace ks::av;

namespace {

PIO_STACK_LOCATION cur(PIRP irp) { return IoGetCurrentIrpStackLocation(irp); }

ks::DmaMapper& mapper() {
  static ks::DmaMapper m;
  return m;
}
// Each on a cache line of its own: frames are counted up where requests are queued and down
// where they complete, clones both ways on the completing thread, and one line shared by the
// two counts would travel between those threads with every change of either.
alignas(64) std::atomic<size_t> g_frames{0};
alignas(64) std::atomic<size_t> g_clones{0};

// Frames and clones are kept for reuse (ks::Spares): made on the thread that queues a
// request, let go on the one that completes it.
using ks::Spares;
Spares<Frame>& frame_spares() {
  static auto* s = new Spares<Frame>;
  return *s;
}
Spares<StreamPointer>& clone_spares() {
  static auto* s = new Spares<StreamPointer>;
  return *s;
}

Frame* new_frame() {
  ++g_frames;
  Frame* f = frame_spares().take();
  if (!f) return new Frame;
  std::vector<KSMAPPING> room = std::move(f->mappings);  // its capacity serves the next
  room.clear();
  *f = Frame{};
  f->mappings = std::move(room);
  return f;
}
void delete_frame(Frame* f) {
  --g_frames;
  frame_spares().give(f);
}

ks::Worker& processing_worker() {
  static ks::Worker w(PASSIVE_LEVEL);
  return w;
}

bool is_output(const Pin* p) { return p->pub.DataFlow == KSPIN_DATAFLOW_OUT; }

const KSPIN_DESCRIPTOR_EX* pin_descriptor(const KSFILTER_DESCRIPTOR* fd, ULONG id) {
  if (!fd || id >= fd->PinDescriptorsCount) return nullptr;
  const size_t size = std::max<size_t>(fd->PinDescriptorSize, sizeof(KSPIN_DESCRIPTOR_EX));
  return reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(reinterpret_cast<const uint8_t*>(fd->PinDescriptors) + id * size);
}

bool format_matches(const KSDATARANGE& range, const KSDATAFORMAT& fmt) {
  auto eq = [](const GUID& r, const GUID& f) { return r == f || r == KSDATAFORMAT_TYPE_WILDCARD; };
  return eq(range.MajorFormat, fmt.MajorFormat) && eq(range.SubFormat, fmt.SubFormat) &&
         eq(range.Specifier, fmt.Specifier);
}

// Points the stream pointer at `frame` (or nowhere) with fresh offsets.
void aim(StreamPointer* sp, Frame* frame) {
  sp->frame = frame;
  sp->pub.StreamHeader = frame ? frame->header : nullptr;
  KSSTREAM_POINTER_OFFSET off{};
  if (frame) {
    const bool mapped = sp->pin->pub.Descriptor->Flags & KSPIN_FLAG_GENERATE_MAPPINGS;
    const ULONG bytes = is_output(sp->pin) ? frame->header->FrameExtent : frame->header->DataUsed;
    if (mapped) {
      off.Mappings = frame->mappings.data();
      off.Count = off.Remaining = ULONG(frame->mappings.size());
    } else {
      off.Data = static_cast<uint8_t*>(frame->header->Data);
      off.Count = off.Remaining = bytes;
    }
  }
  sp->pub.OffsetIn = is_output(sp->pin) ? KSSTREAM_POINTER_OFFSET{} : off;
  sp->pub.OffsetOut = is_output(sp->pin) ? off : KSSTREAM_POINTER_OFFSET{};
  sp->pub.Offset = is_output(sp->pin) ? &sp->pub.OffsetOut : &sp->pub.OffsetIn;
}

// Frames to complete once the queue lock is dropped.
using Done = std::vector<Frame*>;

void retire_if_done(Pin* p, Frame* f, Done& done) {
  if (f->left && f->refs == 0) {
    erase_keeping(p->frames, p->spareFrameNodes, f->self);
    done.push_back(f);
  }
}

void finish(Done& done) {
  for (Frame* f : done) {
    IoSetCancelRoutine(f->irp, nullptr);
    const bool cancelled = f->cancelled && f->header->DataUsed == 0;
    f->irp->IoStatus.Status = cancelled ? STATUS_CANCELLED : STATUS_SUCCESS;
    f->irp->IoStatus.Information = cancelled ? 0 : sizeof(KSSTREAM_HEADER);
    PIRP irp = f->irp;
    if (f->mapping && mapper().unmap) mapper().unmap(f->adapter, f->mapping);
    delete_frame(f);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  done.clear();
}

// Moves the leading edge one frame on (queue lock held).
void leading_advance(Pin* p, Done& done) {
  StreamPointer* lead = &p->leading;
  Frame* old = lead->frame;
  const bool wasLocked = lead->locked;
  if (old) {
    if (wasLocked) --old->refs;
    old->left = true;
    if (p->lead != p->frames.end() && *p->lead == old) ++p->lead;
    retire_if_done(p, old, done);
  }
  Frame* next = p->lead == p->frames.end() ? nullptr : *p->lead;
  aim(lead, next);
  lead->locked = wasLocked && next;
  if (lead->locked) ++next->refs;
}

void frame_cancel(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto* pin = static_cast<Pin*>(irp->Tail.Overlay.DriverContext[0]);
  Done done;
  std::vector<StreamPointer*> toCancel;
  {
    std::lock_guard g(pin->queueLock);
    auto it = std::find_if(pin->frames.begin(), pin->frames.end(), [&](Frame* f) { return f->irp == irp; });
    if (it == pin->frames.end()) return;  // being completed right now
    Frame* f = *it;
    f->cancelled = true;
    if (f->refs == 0) {
      if (pin->lead == it) ++pin->lead;
      if (pin->leading.frame == f) aim(&pin->leading, pin->lead == pin->frames.end() ? nullptr : *pin->lead);
      f->left = true;
      retire_if_done(pin, f, done);
    } else {
      for (StreamPointer* c : pin->clones)
        if (c->frame == f && c->cancel) toCancel.push_back(c);
    }
  }
  for (StreamPointer* c : toCancel) c->cancel(&c->pub);
  finish(done);
}

}  // namespace

namespace ks {
void set_dma_mapper(DmaMapper m) { mapper() = std::move(m); }
size_t live_frames() { return g_frames.load(); }
size_t live_clones() { return g_clones.load(); }
}  // namespace ks

namespace ks::av {

bool lower_equal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y));
         });
}

NTSTATUS create_pin(Filter* filter, PIRP irp) {
  auto* sl = cur(irp);
  const auto& c = sl->Parameters.Create;
  if (!c.CreateData || c.CreateDataLength < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT))
    return STATUS_INVALID_BUFFER_SIZE;
  KSPIN_CONNECT connect;
  std::memcpy(&connect, c.CreateData, sizeof connect);
  KSDATAFORMAT head;
  std::memcpy(&head, static_cast<const uint8_t*>(c.CreateData) + sizeof connect, sizeof head);
  const ULONG formatRoom = c.CreateDataLength - ULONG(sizeof connect);
  if (head.FormatSize < sizeof(KSDATAFORMAT) || head.FormatSize > formatRoom) return STATUS_INVALID_BUFFER_SIZE;
  const KSPIN_DESCRIPTOR_EX* pd = pin_descriptor(filter->pub.Descriptor, connect.PinId);
  if (!pd) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard g(filter->control);
    if (filter->pins[connect.PinId].size() >= pd->InstancesPossible) return STATUS_UNSUCCESSFUL;
  }
  const KSPIN_DESCRIPTOR& d = pd->PinDescriptor;
  if (d.MediumsCount) {
    bool ok = false;
    for (ULONG i = 0; i < d.MediumsCount && !ok; ++i)
      ok = d.Mediums[i].Set == connect.Medium.Set && d.Mediums[i].Id == connect.Medium.Id;
    if (!ok) return STATUS_NO_MATCH;
  }
  bool matched = false;
  const KSDATARANGE* range = nullptr;
  for (ULONG i = 0; i < d.DataRangesCount && !matched; ++i) {
    matched = format_matches(*d.DataRanges[i], head);
    if (matched) range = d.DataRanges[i];
  }
  if (!matched) return STATUS_NO_MATCH;

  auto* p = new Pin;
  p->device = filter->device;
  p->filter = filter;
  p->file = sl->FileObject;
  p->pub.Descriptor = pd;
  p->pub.Id = connect.PinId;
  p->pub.Communication = d.Communication;
  p->pub.ConnectionIsExternal = TRUE;
  p->pub.ConnectionInterface = connect.Interface;
  p->pub.ConnectionMedium = connect.Medium;
  p->pub.ConnectionPriority = connect.Priority;
  p->pub.DataFlow = d.DataFlow;
  p->pub.DeviceState = p->pub.ClientState = KSSTATE_STOP;
  p->pub.StreamHeaderSize = sizeof(KSSTREAM_HEADER);
  p->format = static_cast<KSDATAFORMAT*>(::operator new(head.FormatSize));
  std::memcpy(p->format, static_cast<const uint8_t*>(c.CreateData) + sizeof connect, head.FormatSize);
  p->pub.ConnectionFormat = p->format;
  p->leading.pin = p;
  p->leading.pub.Pin = &p->pub;
  aim(&p->leading, nullptr);
  sl->FileObject->FsContext = p;
  {
    std::lock_guard g(filter->control);
    filter->pins[connect.PinId].insert(p);
  }
  NTSTATUS st = STATUS_SUCCESS;
  if (pd->Dispatch && pd->Dispatch->Create) st = pd->Dispatch->Create(&p->pub, irp);
  if (NT_SUCCESS(st) && pd->Dispatch && pd->Dispatch->SetDataFormat)
    st = pd->Dispatch->SetDataFormat(&p->pub, nullptr, nullptr, range, nullptr);
  if (!NT_SUCCESS(st)) {
    {
      std::lock_guard g(filter->control);
      filter->pins[connect.PinId].erase(p);
    }
    sl->FileObject->FsContext = nullptr;
    ::operator delete(p->format);
    delete p;
  }
  return st;
}

NTSTATUS set_pin_state(Pin* p, KSSTATE to) {
  std::lock_guard g(p->control);
  const KSPIN_DISPATCH* dispatch = p->pub.Descriptor->Dispatch;
  while (p->pub.DeviceState != to) {
    const KSSTATE from = p->pub.DeviceState;
    const KSSTATE next = KSSTATE(to > from ? from + 1 : from - 1);
    if (dispatch && dispatch->SetDeviceState) {
      NTSTATUS st = dispatch->SetDeviceState(&p->pub, next, from);
      if (!NT_SUCCESS(st)) return st;
    }
    {
      // Under the queue's lock: queue_stream refuses frames from the moment the pin stops.
      std::lock_guard q(p->queueLock);
      p->pub.DeviceState = p->pub.ClientState = next;
    }
    if (next == KSSTATE_STOP) cancel_all_frames(p);
  }
  if (to >= KSSTATE_PAUSE && !(p->pub.Descriptor->Flags & KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING))
    KsPinAttemptProcessing(&p->pub, FALSE);
  return STATUS_SUCCESS;
}

void cancel_all_frames(Pin* p) {
  Done done;
  {
    // Under the processing mutex as well: a Process call still running on another thread
    // reads the leading edge it was given, which is re-aimed here.
    std::lock_guard pl(p->processLock);
    std::lock_guard g(p->queueLock);
    for (Frame* f : p->frames) {
      f->cancelled = true;
      f->left = true;
    }
    if (p->leading.locked && p->leading.frame) --p->leading.frame->refs;
    p->leading.locked = false;
    p->lead = p->frames.end();
    aim(&p->leading, nullptr);
    std::vector<Frame*> all(p->frames.begin(), p->frames.end());
    for (Frame* f : all) retire_if_done(p, f, done);
  }
  finish(done);
}

void close_pin(Pin* p, PIRP irp) {
  set_pin_state(p, KSSTATE_STOP);
  processing_worker().flush();
  std::vector<StreamPointer*> leftover;
  {
    std::lock_guard g(p->queueLock);
    leftover.assign(p->clones.begin(), p->clones.end());
  }
  if (!leftover.empty()) {
    ks::report_violation(std::to_string(leftover.size()) + " stream pointer clone(s) alive when the pin closed");
    for (StreamPointer* c : leftover) KsStreamPointerDelete(&c->pub);
  }
  cancel_all_frames(p);
  const KSPIN_DISPATCH* dispatch = p->pub.Descriptor->Dispatch;
  if (dispatch && dispatch->Close) dispatch->Close(&p->pub, irp);
  {
    std::lock_guard g(p->filter->control);
    p->filter->pins[p->pub.Id].erase(p);
  }
  if (p->file) p->file->FsContext = nullptr;
  ::operator delete(p->format);
  delete p;
}

void close_filter(Filter* f, PIRP irp) {
  std::vector<Pin*> pins;
  {
    std::lock_guard g(f->control);
    for (auto& set : f->pins) pins.insert(pins.end(), set.begin(), set.end());
  }
  for (Pin* p : pins) close_pin(p, irp);
  if (f->pub.Descriptor->Dispatch && f->pub.Descriptor->Dispatch->Close) f->pub.Descriptor->Dispatch->Close(&f->pub, irp);
  {
    std::lock_guard g(f->device->control);
    f->device->filters.erase(f);
  }
  if (f->factory) --f->factory->instances;
  if (f->file) f->file->FsContext = nullptr;
  if (f->bda && f->freeBda) f->freeBda(f->bda);
  delete f;
}

NTSTATUS queue_stream(Pin* p, PIRP irp) {
  auto* sl = cur(irp);
  const bool read = sl->Parameters.DeviceIoControl.IoControlCode == IOCTL_KS_READ_STREAM;
  if (read != is_output(p)) return STATUS_INVALID_DEVICE_REQUEST;
  const ULONG length = read ? sl->Parameters.DeviceIoControl.OutputBufferLength
                            : sl->Parameters.DeviceIoControl.InputBufferLength;
  auto* header = static_cast<KSSTREAM_HEADER*>(irp->UserBuffer);
  if (!header || length < sizeof(KSSTREAM_HEADER) || header->Size < sizeof(KSSTREAM_HEADER) || header->Size > length)
    return STATUS_INVALID_BUFFER_SIZE;
  if (header->DataUsed > header->FrameExtent || (!header->Data && header->FrameExtent))
    return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard g(p->queueLock);  // the state changes under it (set_pin_state)
    if (p->pub.DeviceState == KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
  }
  if (read) header->DataUsed = 0;
  Frame* f = new_frame();
  f->irp = irp;
  f->header = header;
  if (p->pub.Descriptor->Flags & KSPIN_FLAG_GENERATE_MAPPINGS) {
    const ULONG length = read ? header->FrameExtent : header->DataUsed;
    DMA_ADAPTER* adapter = p->device->adapter;
    if (adapter && mapper().map) {
      f->adapter = adapter;
      f->mapping = mapper().map(adapter, header->Data, length, &f->mappings);
      if (!f->mapping) {
        delete_frame(f);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
    } else {
      // One mapping per page the buffer touches, at the buffer's own addresses.
      auto* at = static_cast<uint8_t*>(header->Data);
      ULONG left = length;
      while (left) {
        const uintptr_t page_left = 4096 - (reinterpret_cast<uintptr_t>(at) & 4095);
        const ULONG n = ULONG(std::min<uintptr_t>(left, page_left));
        KSMAPPING m{};
        m.PhysicalAddress.QuadPart = LONGLONG(reinterpret_cast<uintptr_t>(at));
        m.ByteCount = n;
        f->mappings.push_back(m);
        at += n;
        left -= n;
      }
    }
  }
  irp->Tail.Overlay.DriverContext[0] = p;
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, frame_cancel);
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
    if (f->mapping && mapper().unmap) mapper().unmap(f->adapter, f->mapping);
    delete_frame(f);
    return STATUS_CANCELLED;
  }
  // The state is looked at again under the queue's lock: a stop that came after the first
  // look has flushed the queue already, and a frame queued behind it would never complete.
  bool stopped;
  {
    std::lock_guard g(p->queueLock);
    stopped = p->pub.DeviceState == KSSTATE_STOP;
    if (!stopped) {
      f->self = push_back_reusing(p->frames, p->spareFrameNodes, f);
      if (p->lead == p->frames.end()) p->lead = f->self;
    }
  }
  if (stopped) {
    // A cancel running now finds no frame and leaves the request to us.
    const bool ours = IoSetCancelRoutine(irp, nullptr) != nullptr;
    if (f->mapping && mapper().unmap) mapper().unmap(f->adapter, f->mapping);
    delete_frame(f);
    return ours ? STATUS_INVALID_DEVICE_STATE : STATUS_CANCELLED;
  }
  if (!(p->pub.Descriptor->Flags & KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING)) KsPinAttemptProcessing(&p->pub, FALSE);
  return STATUS_PENDING;
}

}  // namespace ks::av

// ---- pins of a filter ----

ULONG KsFilterGetChildPinCount(PKSFILTER filter, ULONG pinId) {
  Filter* f = filter_of(filter);
  std::lock_guard g(f->control);
  return pinId < f->pins.size() ? ULONG(f->pins[pinId].size()) : 0;
}

PKSPIN KsFilterGetFirstChildPin(PKSFILTER filter, ULONG pinId) {
  Filter* f = filter_of(filter);
  std::lock_guard g(f->control);
  if (pinId >= f->pins.size() || f->pins[pinId].empty()) return nullptr;
  return &(*f->pins[pinId].begin())->pub;
}

PKSPIN KsPinGetNextSiblingPin(PKSPIN pin) {
  Pin* p = pin_of(pin);
  std::lock_guard g(p->filter->control);
  auto& set = p->filter->pins[p->pub.Id];
  auto it = set.find(p);
  if (it == set.end() || ++it == set.end()) return nullptr;
  return &(*it)->pub;
}

// ---- stream pointers ----

PKSSTREAM_POINTER KsPinGetLeadingEdgeStreamPointer(PKSPIN pin, KSSTREAM_POINTER_STATE state) {
  Pin* p = pin_of(pin);
  std::lock_guard g(p->queueLock);
  if (p->lead == p->frames.end()) return nullptr;
  StreamPointer* lead = &p->leading;
  if (lead->frame != *p->lead) {
    if (lead->locked && lead->frame) --lead->frame->refs;
    lead->locked = false;
    aim(lead, *p->lead);
  }
  if (state == KSSTREAM_POINTER_STATE_LOCKED && !lead->locked) {
    lead->locked = true;
    ++lead->frame->refs;
  }
  return &lead->pub;
}

void ks::mark_frame_cancelled(PKSSTREAM_POINTER sp) {
  auto* s = reinterpret_cast<StreamPointer*>(sp);
  std::lock_guard g(s->pin->queueLock);
  if (s->frame) s->frame->cancelled = true;
}

PKSSTREAM_POINTER KsPinGetTrailingEdgeStreamPointer(PKSPIN, KSSTREAM_POINTER_STATE) { return nullptr; }

NTSTATUS KsStreamPointerLock(PKSSTREAM_POINTER sp) {
  auto* s = reinterpret_cast<StreamPointer*>(sp);
  std::lock_guard g(s->pin->queueLock);
  if (!s->frame) return STATUS_DEVICE_NOT_READY;
  if (!s->clone && !s->locked) {
    s->locked = true;
    ++s->frame->refs;
  }
  s->locked = true;
  return STATUS_SUCCESS;
}

void KsStreamPointerUnlock(PKSSTREAM_POINTER sp, BOOLEAN eject) {
  auto* s = reinterpret_cast<StreamPointer*>(sp);
  Pin* p = s->pin;
  Done done;
  {
    std::lock_guard g(p->queueLock);
    if (s->clone) {
      s->locked = false;
    } else {
      if (eject && s->frame)
        leading_advance(p, done);
      if (s->locked && s->frame) {
        --s->frame->refs;
        retire_if_done(p, s->frame, done);
      }
      s->locked = false;
    }
  }
  finish(done);
}

NTSTATUS KsStreamPointerAdvance(PKSSTREAM_POINTER sp) {
  auto* s = reinterpret_cast<StreamPointer*>(sp);
  Pin* p = s->pin;
  Done done;
  NTSTATUS st = STATUS_SUCCESS;
  {
    std::lock_guard g(p->queueLock);
    if (!s->frame) return STATUS_DEVICE_NOT_READY;
    if (!s->clone) {
      leading_advance(p, done);
      if (!s->frame) st = STATUS_DEVICE_NOT_READY;
    } else {
      auto next = std::next(s->frame->self);
      if (next == p->frames.end()) {
        st = STATUS_DEVICE_NOT_READY;
      } else {
        Frame* old = s->frame;
        --old->refs;
        aim(s, *next);
        ++s->frame->refs;
        retire_if_done(p, old, done);
      }
    }
  }
  finish(done);
  return st;
}

NTSTATUS KsStreamPointerAdvanceOffsets(PKSSTREAM_POINTER sp, ULONG inEaten, ULONG outEaten, BOOLEAN eject) {
  auto* s = reinterpret_cast<StreamPointer*>(sp);
  Pin* p = s->pin;
  {
    std::lock_guard g(p->queueLock);
    if (!s->frame) return STATUS_DEVICE_NOT_READY;
    const ULONG eaten = is_output(p) ? outEaten : inEaten;
    KSSTREAM_POINTER_OFFSET* off = sp->Offset;
    ULONG n = eaten;
    if (n > off->Remaining) {
      ks::report_violation("stream pointer advanced past the end of its frame");
      n = off->Remaining;
    }
    const bool mapped = p->pub.Descriptor->Flags & KSPIN_FLAG_GENERATE_MAPPINGS;
    ULONG bytes = n;
    if (mapped) {
      bytes = 0;
      for (ULONG i = 0; i < n; ++i) bytes += off->Mappings[i].ByteCount;
      off->Mappings += n;
    } else {
      off->Data += n;
    }
    off->Remaining -= n;
    if (is_output(p)) s->frame->header->DataUsed += bytes;
    if (off->Remaining != 0 && !eject) return STATUS_SUCCESS;
  }
  return KsStreamPointerAdvance(sp);
}

void KsStreamPointerAdvanceOffsetsAndUnlock(PKSSTREAM_POINTER sp, ULONG inEaten, ULONG outEaten, BOOLEAN eject) {
  auto* s = reinterpret_cast<StreamPointer*>(sp);
  Frame* before = s->frame;
  KsStreamPointerAdvanceOffsets(sp, inEaten, outEaten, eject);
  if (s->frame == before || !s->clone) KsStreamPointerUnlock(sp, FALSE);
}

NTSTATUS KsStreamPointerClone(PKSSTREAM_POINTER sp, void (*cancel)(PKSSTREAM_POINTER), ULONG contextSize,
                              PKSSTREAM_POINTER* clone) {
  auto* s = reinterpret_cast<StreamPointer*>(sp);
  if (!clone) return STATUS_INVALID_PARAMETER;
  Pin* p = s->pin;
  std::lock_guard g(p->queueLock);
  if (!s->frame) return STATUS_DEVICE_NOT_READY;
  StreamPointer* c = clone_spares().take();
  if (c)
    *c = StreamPointer{};
  else
    c = new StreamPointer{};
  c->pin = p;
  c->clone = true;
  c->locked = true;
  c->cancel = cancel;
  c->pub = s->pub;
  c->frame = s->frame;
  c->pub.Offset = is_output(p) ? &c->pub.OffsetOut : &c->pub.OffsetIn;
  c->context = contextSize ? new uint8_t[contextSize]() : nullptr;
  c->pub.Context = c->context;
  ++c->frame->refs;
  c->self = push_back_reusing(p->clones, p->spareCloneNodes, c);
  ++g_clones;
  *clone = &c->pub;
  return STATUS_SUCCESS;
}

void KsStreamPointerDelete(PKSSTREAM_POINTER sp) {
  auto* s = reinterpret_cast<StreamPointer*>(sp);
  if (!s->clone) {
    ks::report_violation("the leading edge deleted as if it were a clone");
    return;
  }
  Pin* p = s->pin;
  Done done;
  {
    std::lock_guard g(p->queueLock);
    erase_keeping(p->clones, p->spareCloneNodes, s->self);
    if (s->frame) {
      --s->frame->refs;
      retire_if_done(p, s->frame, done);
    }
  }
  delete[] s->context;
  clone_spares().give(s);
  --g_clones;
  finish(done);
}

PKSSTREAM_POINTER KsPinGetFirstCloneStreamPointer(PKSPIN pin) {
  Pin* p = pin_of(pin);
  std::lock_guard g(p->queueLock);
  return p->clones.empty() ? nullptr : &p->clones.front()->pub;
}

PKSSTREAM_POINTER KsStreamPointerGetNextClone(PKSSTREAM_POINTER sp) {
  auto* s = reinterpret_cast<StreamPointer*>(sp);
  if (!s->clone) return nullptr;  // the leading edge is in no clone list
  Pin* p = s->pin;
  std::lock_guard g(p->queueLock);
  auto it = std::next(s->self);
  if (it == p->clones.end()) return nullptr;
  return &(*it)->pub;
}

void KsStreamPointerScheduleTimeout(PKSSTREAM_POINTER, void (*)(PKSSTREAM_POINTER), ULONGLONG) {}
void KsStreamPointerCancelTimeout(PKSSTREAM_POINTER) {}

ULONG KsPinGetAvailableByteCount(PKSPIN pin, LONG* inputDataBytes, LONG* outputBufferBytes) {
  Pin* p = pin_of(pin);
  std::lock_guard g(p->queueLock);
  LONG bytes = 0;
  for (auto it = p->lead; it != p->frames.end(); ++it)
    bytes += LONG(is_output(p) ? (*it)->header->FrameExtent : (*it)->header->DataUsed);
  if (inputDataBytes) *inputDataBytes = is_output(p) ? 0 : bytes;
  if (outputBufferBytes) *outputBufferBytes = is_output(p) ? bytes : 0;
  return ULONG(bytes);
}

// ---- processing ----

void KsPinAcquireProcessingMutex(PKSPIN pin) { pin_of(pin)->processLock.lock(); }
void KsPinReleaseProcessingMutex(PKSPIN pin) { pin_of(pin)->processLock.unlock(); }

void KsPinAttemptProcessing(PKSPIN pin, BOOLEAN asynchronous) {
  Pin* p = pin_of(pin);
  const ULONG flags = p->pub.Descriptor->Flags;
  const KSPIN_DISPATCH* dispatch = p->pub.Descriptor->Dispatch;
  if (!dispatch || !dispatch->Process) return;
  if (asynchronous || (KeGetCurrentIrql() >= DISPATCH_LEVEL && !(flags & KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING))) {
    // A pin that needs frames and has none past its leading edge has nothing to process: the
    // worker would find the same and return. A frame queued after this look asks on its own
    // (or, with KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING, the driver's next attempt sees it), so
    // a driver that asks after every frame it completes, as capture drivers do from their
    // DPCs, costs no hand-over to the worker per frame.
    if (!(flags & KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING)) {
      std::lock_guard g(p->queueLock);
      if (p->lead == p->frames.end()) return;
    }
    if (p->attemptQueued.exchange(true, std::memory_order_acq_rel)) return;
    processing_worker().post([pin] {
      pin_of(pin)->attemptQueued.store(false, std::memory_order_release);
      KsPinAttemptProcessing(pin, FALSE);
    });
    return;
  }
  {
    std::lock_guard g(p->attemptLock);
    if (p->processing) {
      p->again = true;
      return;
    }
    p->processing = true;
  }
  for (;;) {
    KSSTATE state;
    {
      // Written under the queue's lock when the pin changes state.
      std::lock_guard g(p->queueLock);
      state = p->pub.DeviceState;
    }
    bool run = state >= KSSTATE_PAUSE && !((flags & KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY) && state != KSSTATE_RUN);
    if (run && !(flags & KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING)) {
      std::lock_guard g(p->queueLock);
      run = p->lead != p->frames.end();
    }
    if (run) {
      std::lock_guard g(p->processLock);
      dispatch->Process(&p->pub);
    }
    std::lock_guard g(p->attemptLock);
    if (!p->again) {
      p->processing = false;
      return;
    }
    p->again = false;
  }
}

NTSTATUS KsPinGetReferenceClockInterface(PKSPIN pin, void** clock) {
  void* c = pin ? ks::av::pin_of(pin)->masterClock.load() : nullptr;
  if (clock) *clock = c;
  return c ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
LONGLONG KsPinGetReferenceTime(PKSPIN) { return win::clock().now(); }

// ---- properties the framework answers ----

namespace ks::av {
namespace {

struct Reply {
  PIRP irp;
  void* out;
  ULONG outLen;
  // Copies `size` bytes, or answers the size (empty buffer: STATUS_BUFFER_OVERFLOW).
  NTSTATUS put(const void* data, ULONG size) {
    irp->IoStatus.Information = size;
    if (outLen == 0) return STATUS_BUFFER_OVERFLOW;
    if (outLen < size || !out) {
      irp->IoStatus.Information = 0;
      return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, data, size);
    return STATUS_SUCCESS;
  }
};

std::vector<uint8_t> multiple(ULONG count, const std::vector<std::pair<const void*, ULONG>>& items) {
  std::vector<uint8_t> out(sizeof(KSMULTIPLE_ITEM));
  for (auto& [data, size] : items) {
    out.resize((out.size() + 7) & ~size_t(7));
    size_t at = out.size();
    out.resize(at + size);
    std::memcpy(out.data() + at, data, size);
  }
  KSMULTIPLE_ITEM head{ULONG(out.size()), count};
  std::memcpy(out.data(), &head, sizeof head);
  return out;
}

}  // namespace

NTSTATUS serve_filter_property(Filter* f, PIRP irp, bool* handled) {
  auto* sl = cur(irp);
  const ULONG inLen = sl->Parameters.DeviceIoControl.InputBufferLength;
  auto* req = static_cast<KSPROPERTY*>(sl->Parameters.DeviceIoControl.Type3InputBuffer);
  *handled = false;
  if (!req || inLen < sizeof(KSPROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
  const bool pinSet = req->Set == KSPROPSETID_Pin, topoSet = req->Set == KSPROPSETID_Topology;
  if (!pinSet && !topoSet) return STATUS_NOT_FOUND;
  *handled = true;
  if (req->Flags != KSPROPERTY_TYPE_GET) return STATUS_NOT_FOUND;
  Reply r{irp, irp->UserBuffer, sl->Parameters.DeviceIoControl.OutputBufferLength};
  const KSFILTER_DESCRIPTOR* fd = f->pub.Descriptor;
  if (topoSet) {
    switch (req->Id) {
      case KSPROPERTY_TOPOLOGY_CATEGORIES: {
        std::vector<std::pair<const void*, ULONG>> items;
        for (ULONG i = 0; i < fd->CategoriesCount; ++i) items.push_back({&fd->Categories[i], sizeof(GUID)});
        auto m = multiple(fd->CategoriesCount, items);
        return r.put(m.data(), ULONG(m.size()));
      }
      case KSPROPERTY_TOPOLOGY_NODES: {
        std::vector<std::pair<const void*, ULONG>> items;
        const size_t size = std::max<size_t>(fd->NodeDescriptorSize, sizeof(KSNODE_DESCRIPTOR));
        for (ULONG i = 0; i < fd->NodeDescriptorsCount; ++i) {
          auto* nd = reinterpret_cast<const KSNODE_DESCRIPTOR*>(reinterpret_cast<const uint8_t*>(fd->NodeDescriptors) +
                                                                 i * size);
          items.push_back({nd->Type, sizeof(GUID)});
        }
        auto m = multiple(fd->NodeDescriptorsCount, items);
        return r.put(m.data(), ULONG(m.size()));
      }
      case KSPROPERTY_TOPOLOGY_CONNECTIONS: {
        std::vector<std::pair<const void*, ULONG>> items;
        for (ULONG i = 0; i < fd->ConnectionsCount; ++i) items.push_back({&fd->Connections[i], sizeof(KSTOPOLOGY_CONNECTION)});
        auto m = multiple(fd->ConnectionsCount, items);
        return r.put(m.data(), ULONG(m.size()));
      }
      default: return STATUS_NOT_FOUND;
    }
  }
  if (req->Id == KSPROPERTY_PIN_CTYPES) {
    ULONG n = fd->PinDescriptorsCount;
    return r.put(&n, sizeof n);
  }
  if (inLen < sizeof(KSP_PIN)) return STATUS_INVALID_BUFFER_SIZE;
  const ULONG id = reinterpret_cast<KSP_PIN*>(req)->PinId;
  const KSPIN_DESCRIPTOR_EX* pd = pin_descriptor(fd, id);
  if (!pd) return STATUS_INVALID_PARAMETER;
  const KSPIN_DESCRIPTOR& d = pd->PinDescriptor;
  switch (req->Id) {
    case KSPROPERTY_PIN_CINSTANCES: {
      std::lock_guard g(f->control);
      KSPIN_CINSTANCES c{pd->InstancesPossible, ULONG(f->pins[id].size())};
      return r.put(&c, sizeof c);
    }
    case KSPROPERTY_PIN_DATAFLOW: return r.put(&d.DataFlow, sizeof(ULONG));
    case KSPROPERTY_PIN_COMMUNICATION: return r.put(&d.Communication, sizeof(ULONG));
    case KSPROPERTY_PIN_CATEGORY:
      if (!d.Category) return STATUS_NOT_FOUND;
      return r.put(d.Category, sizeof(GUID));
    case KSPROPERTY_PIN_DATARANGES: {
      std::vector<std::pair<const void*, ULONG>> items;
      for (ULONG i = 0; i < d.DataRangesCount; ++i) items.push_back({d.DataRanges[i], d.DataRanges[i]->FormatSize});
      auto m = multiple(d.DataRangesCount, items);
      return r.put(m.data(), ULONG(m.size()));
    }
    case KSPROPERTY_PIN_MEDIUMS: {
      std::vector<std::pair<const void*, ULONG>> items;
      KSPIN_MEDIUM standard{KSMEDIUMSETID_Standard, 0, 0};
      if (d.MediumsCount == 0) items.push_back({&standard, sizeof standard});
      for (ULONG i = 0; i < d.MediumsCount; ++i) items.push_back({&d.Mediums[i], sizeof(KSPIN_MEDIUM)});
      auto m = multiple(ULONG(items.size()), items);
      return r.put(m.data(), ULONG(m.size()));
    }
    case KSPROPERTY_PIN_NAME: {
      // The name the installed media categories give the pin's name (else its category).
      const GUID* key = d.Name ? d.Name : d.Category;
      if (!key) return STATUS_NOT_FOUND;
      vantra::registry::RegKey k(HKEY_LOCAL_MACHINE, std::string(ks::kMediaCategories) + "\\" + guid_to_string(*key),
                                 false, KEY_READ);
      const auto name = k.ReadString("Name");
      if (!name) return STATUS_NOT_FOUND;
      const std::u16string text = win::utf8_to_utf16(*name);
      return r.put(text.c_str(), ULONG((text.size() + 1) * sizeof(char16_t)));
    }
    default: *handled = false; return STATUS_NOT_FOUND;
  }
}

// A new connection format for a pin that exists: it must fit one of the pin's ranges, and the
// pin's driver decides through its set-data-format routine, which sees the new format as the
// connection's and the old one beside it. A refusal puts the old format back. A pin of a fixed
// format, or whose driver takes no format changes, keeps the one it was made with.
NTSTATUS set_pin_format(Pin* p, const void* data, ULONG size) {
  if (!data || size < sizeof(KSDATAFORMAT)) return STATUS_BUFFER_TOO_SMALL;
  KSDATAFORMAT head;
  std::memcpy(&head, data, sizeof head);
  if (head.FormatSize < sizeof(KSDATAFORMAT) || head.FormatSize > size) return STATUS_INVALID_BUFFER_SIZE;
  std::lock_guard g(p->control);
  const KSPIN_DESCRIPTOR_EX* pd = p->pub.Descriptor;
  if ((pd->Flags & KSPIN_FLAG_FIXED_FORMAT) || !pd->Dispatch || !pd->Dispatch->SetDataFormat)
    return STATUS_INVALID_DEVICE_REQUEST;
  const KSPIN_DESCRIPTOR& d = pd->PinDescriptor;
  const KSDATARANGE* range = nullptr;
  for (ULONG i = 0; i < d.DataRangesCount && !range; ++i)
    if (format_matches(*d.DataRanges[i], head)) range = d.DataRanges[i];
  if (!range) return STATUS_NO_MATCH;
  auto* next = static_cast<KSDATAFORMAT*>(::operator new(head.FormatSize));
  std::memcpy(next, data, head.FormatSize);
  KSDATAFORMAT* old = p->format;
  p->format = next;
  p->pub.ConnectionFormat = next;
  const NTSTATUS st = pd->Dispatch->SetDataFormat(&p->pub, old, nullptr, range, nullptr);
  KSDATAFORMAT* drop = NT_SUCCESS(st) ? old : next;
  if (!NT_SUCCESS(st)) {
    p->format = old;
    p->pub.ConnectionFormat = old;
  }
  ::operator delete(drop);
  return st;
}

// Whether a pin's own automation table has the property (the driver's answer comes first).
bool table_has(const KSAUTOMATION_TABLE* t, const GUID& set, ULONG id) {
  if (!t) return false;
  for (ULONG i = 0; i < t->PropertySetsCount; ++i) {
    const KSPROPERTY_SET& s = t->PropertySets[i];
    if (!s.Set || *s.Set != set) continue;
    for (ULONG k = 0; k < s.PropertiesCount; ++k)
      if (s.PropertyItem[k].PropertyId == id) return true;
  }
  return false;
}

// The one-item form of a pin's framing.
struct SimpleFraming {
  ULONG requirements, poolType, frames, frameSize, fileAlignment, reserved;
};
static_assert(sizeof(SimpleFraming) == 24);

// A pin's allocator framing as its descriptor declares it (or as the pin edited its copy):
// the whole record, or the one-item form for a pin with a single item.
NTSTATUS serve_framing(const KSALLOCATOR_FRAMING_EX* f, ULONG id, Reply& r) {
  if (id == KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX)
    return r.put(f, ULONG(offsetof(KSALLOCATOR_FRAMING_EX, FramingItem) + f->CountItems * sizeof(KS_FRAMING_ITEM)));
  if (f->CountItems != 1) return STATUS_NOT_FOUND;
  const KS_FRAMING_ITEM& i = f->FramingItem[0];
  constexpr GUID kPaged = guid("D833F8F8-7894-11D1-B069-00A0C9063786");
  const SimpleFraming s{i.Flags, i.MemoryType == kPaged ? 1u : 0u, i.Frames, i.FramingRange.Range.MaxFrameSize,
                        i.FileAlignment, 0};
  return r.put(&s, sizeof s);
}

NTSTATUS serve_pin_property(Pin* p, PIRP irp, bool* handled) {
  auto* sl = cur(irp);
  const ULONG inLen = sl->Parameters.DeviceIoControl.InputBufferLength;
  auto* req = static_cast<KSPROPERTY*>(sl->Parameters.DeviceIoControl.Type3InputBuffer);
  *handled = false;
  if (!req || inLen < sizeof(KSPROPERTY)) return STATUS_NOT_FOUND;
  Reply r{irp, irp->UserBuffer, sl->Parameters.DeviceIoControl.OutputBufferLength};
  if (req->Set == KSPROPSETID_Stream && req->Id == KSPROPERTY_STREAM_MASTERCLOCK) {
    *handled = true;
    if (req->Flags == KSPROPERTY_TYPE_GET) {
      const HANDLE c = p->masterClock.load();
      return r.put(&c, sizeof c);
    }
    if (req->Flags != KSPROPERTY_TYPE_SET) return STATUS_NOT_FOUND;
    if (r.outLen < sizeof(HANDLE) || !r.out) return STATUS_BUFFER_TOO_SMALL;
    HANDLE c;
    std::memcpy(&c, r.out, sizeof c);
    if (c && c != KS_SYSTEM_CLOCK) return STATUS_INVALID_HANDLE;
    if (p->pub.DeviceState != KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
    p->masterClock = c;
    return STATUS_SUCCESS;
  }
  if (req->Set != KSPROPSETID_Connection) return STATUS_NOT_FOUND;
  if (req->Id == KSPROPERTY_CONNECTION_STATE) {
    *handled = true;
    if (req->Flags == KSPROPERTY_TYPE_GET) return r.put(&p->pub.DeviceState, sizeof(ULONG));
    if (req->Flags == KSPROPERTY_TYPE_SET) {
      if (r.outLen < sizeof(ULONG) || !r.out) return STATUS_BUFFER_TOO_SMALL;
      ULONG to;
      std::memcpy(&to, r.out, sizeof to);
      if (to > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
      return set_pin_state(p, KSSTATE(to));
    }
    return STATUS_NOT_FOUND;
  }
  if (req->Id == KSPROPERTY_CONNECTION_DATAFORMAT) {
    *handled = true;
    if (req->Flags == KSPROPERTY_TYPE_GET) {
      std::lock_guard g(p->control);
      return r.put(p->format, p->format->FormatSize);
    }
    if (req->Flags == KSPROPERTY_TYPE_SET) return set_pin_format(p, r.out, r.outLen);
    return STATUS_NOT_FOUND;
  }
  if (req->Id == KSPROPERTY_CONNECTION_ALLOCATORFRAMING || req->Id == KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX) {
    const KSPIN_DESCRIPTOR_EX* pd = p->pub.Descriptor;
    const KSALLOCATOR_FRAMING_EX* f = pd->AllocatorFraming;
    if (!f || f->CountItems == 0 || req->Flags != KSPROPERTY_TYPE_GET ||
        table_has(pd->AutomationTable, KSPROPSETID_Connection, req->Id))
      return STATUS_NOT_FOUND;
    const NTSTATUS st = serve_framing(f, req->Id, r);
    *handled = st != STATUS_NOT_FOUND;
    return st;
  }
  return STATUS_NOT_FOUND;
}

}  // namespace ks::av
