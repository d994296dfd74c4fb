// The stream class on the AVStream layer. Each device keeps the minidriver's extension, its
// configuration (mapped register windows, interrupt, DMA buffer) and every request it has
// handed out; requests the class waits for (device and control requests) carry an event,
// data requests carry the stream pointer clone of their frame, which goes when the request
// completes. Requests are found again by address, so a completion of an unknown or already
// completed request is reported as a broken rule instead of touching freed memory.
#include "ks/streamclass.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "internal.h"

namespace {

// One tag for each extension allocated here, device, stream and request alike; the free calls must
// pass the same one.
constexpr uint32_t kTag = ks::pool_tag("StrC");
// Counted down by tick_timeouts, which the device's tick calls once a second: a request issued
// between two ticks expires on the 15th one, so 14 to 15 seconds after it went out.
constexpr ULONG kControlTimeoutSeconds = 15;

PIO_STACK_LOCATION cur(PIRP irp) { return IoGetCurrentIrpStackLocation(irp); }

struct ScDevice;
struct ScStream;

// One-shot timer of a stream or device. The routine and context are written by whichever thread
// schedules and read in the DPC, hence the atomics. The DPC is given this object's address, so a
// Timer must not move after init_timer.
struct Timer {
  KTIMER timer;
  KDPC dpc;
  std::atomic<PHW_TIMER_ROUTINE> routine{nullptr};
  std::atomic<void*> context{nullptr};
};

struct Request;
using PendingMap = std::map<HW_STREAM_REQUEST_BLOCK*, Request*>;

// One request from new_request to free_request. Device and control requests are freed by the code
// that waited for them. Data requests have no waiter: complete() frees them, or drop_data or
// pin_close does when the stream gives them up.
struct Request {
  enum Kind { kDevice, kControl, kData } kind = kDevice;
  // The minidriver sees only this block, and its address is the key in ScDevice::pending, so a
  // Request must stay where it is while it is out.
  HW_STREAM_REQUEST_BLOCK srb{};
  ScDevice* dev = nullptr;
  ScStream* stream = nullptr;
  // Initialised for device and control requests only; nobody may wait on it or set it for a data
  // request.
  KEVENT done;
  void* extension = nullptr;
  PKSSTREAM_POINTER clone = nullptr;
  // Backs srb.ScatterGatherBuffer, so it must not grow once the request has been issued.
  std::vector<KSSCATTER_GATHER> sg;
  bool abandoned = false;  // given up by the class (stream stopped); freed when it completes
  int holds = 0;           // the class is asking the minidriver to cancel it: kept until then
  bool finished = false;   // completed while held
  // Its entry among the device's outstanding requests, kept while it is not one (the entry
  // goes in on the issuing thread and comes out on the completing one: no allocation).
  PendingMap::node_type entry;
};

// An open pin. The minidriver knows it by the address of obj, which is also the key in g_streams;
// obj carries the stream extension and the entry points for control and data packets.
struct ScStream {
  HW_STREAM_OBJECT obj{};
  ScDevice* dev = nullptr;
  PKSPIN pin = nullptr;
  Timer timer;
};

// What the class builds per stream for the AVStream layer.
struct PinTables {
  // The parts point at each other: table at sets, each of the minidriver's sets at its vector in
  // items. They have to stay in place for as long as a descriptor refers to table.
  std::vector<std::vector<KSPROPERTY_ITEM>> items;
  std::vector<KSPROPERTY_SET> sets;
  KSAUTOMATION_TABLE table{};
};

// Per-device state, made in device_add and deleted in device_remove. Hardware resources come and
// go with each start and stop, while the published descriptors stay over a restart.
struct ScDevice {
  PKSDEVICE ks = nullptr;
  // Points into g_adapters, whose map nodes do not move; registering the same driver again
  // rewrites the value this points to.
  const HW_INITIALIZATION_DATA* init = nullptr;
  void* ext = nullptr;
  // Handed to the minidriver by pointer during initialisation. What it writes back matters later:
  // publish takes StreamDescriptorSize from here.
  PORT_CONFIGURATION_INFORMATION config{};
  std::vector<ACCESS_RANGE> ranges;
  // Mapped addresses and lengths, kept apart from ranges because port ranges appear there too and
  // must not be unmapped.
  std::vector<std::pair<void*, SIZE_T>> windows;
  PKINTERRUPT interrupt = nullptr;
  DMA_ADAPTER* adapter = nullptr;
  void* dmaBuffer = nullptr;
  // Bus address of the first byte of dmaBuffer; StreamClassGetPhysicalAddress adds offsets to it.
  LARGE_INTEGER dmaLogical{};
  // True from a successful SRB_INITIALIZE_DEVICE until the device is uninitialised. Opening a pin,
  // power changes and surprise removal depend on it.
  bool initialized = false;

  // Published streams and the descriptors made of them.
  std::vector<uint8_t> descriptor;
  // The filter descriptor points at this array and each entry points into pinTables, so the two
  // are rebuilt together.
  std::vector<KSPIN_DESCRIPTOR_EX> pins;
  // The same without bus mappings, for the streams whose data the processor moves.
  std::vector<KSPIN_DESCRIPTOR_EX> processorPins;
  std::vector<PinTables> pinTables;
  PinTables filterTables;
  std::vector<GUID> categories;
  KSFILTER_DESCRIPTOR filter{};
  // Non-null once the filter is published, which makes publish leave the descriptors alone on a
  // restart.
  PKSFILTERFACTORY factory = nullptr;

  // Held for a lookup or an insert by the thread that issues requests and the one that
  // completes them (a DPC), back to back in a busy stream: spins before it sleeps.
  win::SpinFirst<> m;
  // Requests the minidriver has not completed yet, by block address. Holds and abandoned requests
  // stay here too, until the completion arrives or the stream closes.
  PendingMap pending;
  // A subset of pending: an entry joins while its request is still pending and leaves together
  // with it. outstanding() subtracts the two sizes on that basis.
  std::set<Request*> abandoned;
  // Recursive because a minidriver may call back into the class from inside a packet routine, for
  // example to reenumerate its streams, which issues another request on the same thread.
  std::recursive_mutex sync;  // the class's serialisation, unless the minidriver turned it off
  Timer timer;                // the device's own timer
  KTIMER tick;
  KDPC tickDpc;
};

// Guards the three maps below. It is separate from each device's m, which guards only that
// device's requests.
win::SpinFirst<> g_m;  // looked up at every completion
std::map<PDRIVER_OBJECT, HW_INITIALIZATION_DATA> g_adapters;
// Finds the device for a callback that brings nothing but the minidriver's extension pointer.
std::map<void*, ScDevice*> g_by_extension;
// Holds only streams whose open succeeded; timer scheduling and clock queries look them up here.
std::map<PHW_STREAM_OBJECT, ScStream*> g_streams;
std::atomic<bool> g_auto_timeouts{true};

// Bumped (under g_m) whenever g_by_extension changes.
std::atomic<uint64_t> g_by_extension_changes{0};

ScDevice* device_of_extension(void* ext) {
  // Every completion looks its device up: a thread keeps its last answer while the table
  // stays as it was, so the completing and the issuing threads do not meet on the lock.
  struct Last {
    void* ext = nullptr;
    ScDevice* dev = nullptr;
    // The counter starts at 0, so this value makes a thread's first lookup miss the cache, even
    // for a null extension.
    uint64_t changes = ~0ULL;
  };
  // Unknown extensions are cached too, as a null device. Adding or removing a device moves the
  // counter on, so a stale answer, good or null, is not used again.
  static thread_local Last last;
  const uint64_t now = g_by_extension_changes.load(std::memory_order_acquire);
  if (last.changes == now && last.ext == ext) return last.dev;
  std::lock_guard g(g_m);
  auto it = g_by_extension.find(ext);
  ScDevice* d = it == g_by_extension.end() ? nullptr : it->second;
  // The counter is read again under the lock. It changes only under g_m, so it belongs to exactly
  // the table just searched, which the value read before locking might not.
  last = {ext, d, g_by_extension_changes.load(std::memory_order_relaxed)};
  return d;
}
ScDevice* device_of(PKSDEVICE d) { return d ? static_cast<ScDevice*>(d->Context) : nullptr; }

bool synchronised(ScDevice* d) { return !d->init->TurnOffSynchronization; }

// ---- requests ----

// Data requests are made on the thread that queues frames and freed on the one that
// completes them: kept for reuse.
ks::Spares<Request>& request_spares() {
  // Never destroyed, so a request given back while the process winds down still finds the list.
  static auto* s = new ks::Spares<Request>;
  return *s;
}

void release_request(Request* r) { request_spares().give(r); }

// Makes a zeroed request with its block filled in, or returns null when the per-request extension
// cannot be allocated. Nothing is registered yet: the caller fills CommandData and then calls
// issue or run.
Request* new_request(ScDevice* d, ScStream* s, Request::Kind kind, SRB_COMMAND command) {
  Request* r = request_spares().take();
  if (r) {
    // Assigning a fresh Request would throw away the vector's storage and the map node, so both
    // are moved out first and put back afterwards. The clear drops the last frame's list but keeps
    // its capacity.
    std::vector<KSSCATTER_GATHER> room = std::move(r->sg);  // its capacity serves the next
    PendingMap::node_type entry = std::move(r->entry);
    room.clear();
    *r = Request{};
    r->sg = std::move(room);
    r->entry = std::move(entry);
  } else {
    r = new Request;
  }
  r->kind = kind;
  r->dev = d;
  r->stream = s;
  // Only device and control requests are waited for (a fresh event is already unsignalled).
  if (kind != Request::kData) KeInitializeEvent(&r->done, NotificationEvent, FALSE);
  if (d->init->PerRequestExtensionSize) {
    r->extension = ExAllocatePoolWithTag(NonPagedPool, d->init->PerRequestExtensionSize, kTag);
    if (!r->extension) {
      release_request(r);
      return nullptr;
    }
    std::memset(r->extension, 0, d->init->PerRequestExtensionSize);
  }
  auto& srb = r->srb;
  srb.SizeOfThisPacket = sizeof(HW_STREAM_REQUEST_BLOCK);
  srb.Command = command;
  srb.Status = STATUS_PENDING;
  srb.StreamObject = s ? &s->obj : nullptr;
  srb.HwDeviceExtension = d->ext;
  srb.SRBExtension = r->extension;
  // Data requests keep both counters at zero, which tick_timeouts takes as no limit: a frame may
  // wait for as long as the hardware needs.
  if (kind != Request::kData) srb.TimeoutOriginal = srb.TimeoutCounter = kControlTimeoutSeconds;
  // The flag follows the stream, not the kind: opening and closing a stream are device requests
  // and still carry it.
  if (s) srb.Flags |= SRB_HW_FLAGS_STREAM_REQUEST;
  if (kind == Request::kData) srb.Flags |= SRB_HW_FLAGS_DATA_TRANSFER;
  return r;
}

// Releases the extension and returns the request for reuse. It must be out of pending by then, or
// be removed under the same lock, and its clone must already be dealt with.
void free_request(Request* r) {
  if (r->extension) ExFreePoolWithTag(r->extension, kTag);
  release_request(r);
}

// Hands the request to the minidriver's entry for its kind.
void issue(Request* r) {
  ScDevice* d = r->dev;
  {
    // Registered before the call because the minidriver may complete the request from inside it.
    // The lock is released first, since that completion takes d->m again in take().
    std::lock_guard g(d->m);
    // A recycled request brings the node of its last use, and inserting it allocates nothing. A
    // request without one, such as a new one, gets its node from the map.
    if (r->entry) {
      r->entry.key() = &r->srb;
      r->entry.mapped() = r;
      d->pending.insert(std::move(r->entry));
    } else {
      d->pending[&r->srb] = r;
    }
  }
  auto call = [&] {
    if (r->kind == Request::kDevice)
      d->init->HwReceivePacket(&r->srb);
    else if (r->kind == Request::kControl)
      r->stream->obj.ReceiveControlPacket(&r->srb);
    else
      r->stream->obj.ReceiveDataPacket(&r->srb);
  };
  // With synchronisation on, one thread at a time is inside the device's packet routines. When
  // call returns, a data request may already be completed and freed, so r must not be touched
  // after it.
  if (synchronised(d)) {
    std::lock_guard g(d->sync);
    call();
  } else {
    call();
  }
}

// Issues a device or control request and waits for its completion; returns its status.
NTSTATUS run(Request* r) {
  if (r->kind == Request::kControl && !r->stream->obj.ReceiveControlPacket) {
    free_request(r);
    return STATUS_NOT_IMPLEMENTED;
  }
  // The wait has no limit of its own: it ends when complete() sets the event, called for the
  // minidriver or by tick_timeouts. The caller then reads its results from the block and frees the
  // request.
  issue(r);
  KeWaitForSingleObject(&r->done, Executive, KernelMode, FALSE, nullptr);
  return r->srb.Status;
}

// Takes the request out of the outstanding ones; null when it is not (any more) one of them.
// Takes the request out of the outstanding ones; null when it is not (any more) one of them,
// or when the class holds it for a cancellation (which then finishes it).
Request* take(ScDevice* d, HW_STREAM_REQUEST_BLOCK* srb, bool* wasAbandoned, bool* known) {
  std::lock_guard g(d->m);
  *wasAbandoned = false;
  // Only the address is compared, the block itself is not read before it is found. A null result
  // with known set therefore means the request is held, not that the completion was wrong.
  auto it = d->pending.find(srb);
  *known = it != d->pending.end();
  if (!*known) return nullptr;
  Request* r = it->second;
  // Extracting keeps the map node with the request for its next issue.
  r->entry = d->pending.extract(it);
  // drop_data is still using this request. Marking it finished leaves the rest to that thread,
  // which sees the mark under the same lock and calls finish_data.
  if (r->holds) {
    r->finished = true;
    return nullptr;
  }
  if (r->abandoned) {
    d->abandoned.erase(r);
    *wasAbandoned = true;
  }
  return r;
}

// Ends a data request: settles the frame's byte count, lets the frame go, then frees the request.
// The header is reached through the clone, so it has to be written before the clone is deleted.
void finish_data(Request* r) {
  KSSTREAM_HEADER* h = r->srb.CommandData.DataBufferArray;
  // Never more data than the frame holds, whatever the minidriver says.
  if (h && h->DataUsed > h->FrameExtent) h->DataUsed = h->FrameExtent;
  // A failed transfer delivers nothing: a capture frame that failed after 500 bytes goes back with
  // DataUsed 0 and marked cancelled.
  if (r->clone && !NT_SUCCESS(r->srb.Status)) {
    if (h) h->DataUsed = 0;
    ks::mark_frame_cancelled(r->clone);
  }
  if (r->clone) KsStreamPointerDelete(r->clone);
  free_request(r);
}

// Both notification calls and the time-out end here. The block's address finds the request and its
// kind decides what happens, so it makes no difference which notification the minidriver used.
void complete(ScDevice* d, HW_STREAM_REQUEST_BLOCK* srb, const char* what) {
  bool abandoned = false, known = false;
  Request* r = take(d, srb, &abandoned, &known);
  if (!known) {
    ks::report_violation(std::string(what) + ": a request the class does not have out (completed twice?)");
    return;
  }
  if (!r) return;  // held for a cancellation, which finishes it
  // Its frame was already given back by drop_data, so only the request's own memory is left to
  // release.
  if (abandoned) {
    free_request(r);
    return;
  }
  // Once the event is set the waiting thread may free r at once, so the KeSetEvent has to be the
  // last use of it.
  if (r->kind == Request::kData)
    finish_data(r);
  else
    KeSetEvent(&r->done, 0, FALSE);
}

// ---- timers ----

void timer_dpc(PKDPC, void* context, void*, void*) {
  // Cancelling clears the routine, so a DPC that was already queued at that moment finds null and
  // does nothing.
  auto* t = static_cast<Timer*>(context);
  if (PHW_TIMER_ROUTINE routine = t->routine.load()) routine(t->context.load());
}
void init_timer(Timer* t) {
  KeInitializeTimer(&t->timer);
  KeInitializeDpc(&t->dpc, timer_dpc, t);
}
// This does not wait for a routine that is already running. Callers about to free what the routine
// uses follow it with KeFlushQueuedDpcs.
void cancel_timer(Timer* t) {
  KeCancelTimer(&t->timer);
  t->routine = nullptr;
}

// Runs once a second while the device is started. With automatic time-outs switched off it does
// nothing, and tick_timeouts can be called directly instead.
void tick_dpc(PKDPC, void* context, void*, void*) {
  if (g_auto_timeouts) ks::sc::tick_timeouts(static_cast<ScDevice*>(context)->ks->FunctionalDeviceObject);
}

// ---- property requests ----

const KSPROPERTY_SET* sets_of(ScDevice* d, ScStream* s, ULONG* count) {
  // The arrays are the minidriver's own, as it returned them in the stream descriptor. Without a
  // stream the device's sets are meant, otherwise those of the stream with the pin's number.
  auto* desc = reinterpret_cast<HW_STREAM_DESCRIPTOR*>(d->descriptor.data());
  if (!s) {
    *count = desc->StreamHeader.NumDevPropArrayEntries;
    return desc->StreamHeader.DevicePropertiesArray;
  }
  const HW_STREAM_INFORMATION& info = desc->StreamInfo[s->obj.StreamNumber];
  *count = info.NumStreamPropArrayEntries;
  return info.StreamPropertiesArray;
}

// Handles get and set, on filter and pin. A request on a pin becomes a control request for its
// stream, one on the filter a device request; the set is passed as an index into the minidriver's
// array.
NTSTATUS forward_property(PIRP irp, KSIDENTIFIER* request, void* data, bool set) {
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  ScDevice* d = device_of(KsGetDevice(filter));
  PKSPIN pin = KsGetPinFromIrp(irp);
  ScStream* s = pin ? static_cast<ScStream*>(pin->Context) : nullptr;
  if (!d || (pin && !s)) return STATUS_INVALID_DEVICE_STATE;
  ULONG count = 0;
  const KSPROPERTY_SET* sets = sets_of(d, s, &count);
  // count stands for not found, since valid indexes end at count - 1. The loop runs to the end, so
  // with a duplicated set the last one counts.
  ULONG index = count;
  for (ULONG i = 0; i < count; ++i)
    if (sets[i].Set && *sets[i].Set == request->Set) index = i;
  if (index == count) return STATUS_NOT_FOUND;
  // Lives on this stack frame. That works because run returns only after the minidriver has
  // completed the request.
  STREAM_PROPERTY_DESCRIPTOR pd{request, index, data, KsGetRequestInputLength(irp),
                                cur(irp)->Parameters.DeviceIoControl.OutputBufferLength};
  SRB_COMMAND command = s ? (set ? SRB_SET_STREAM_PROPERTY : SRB_GET_STREAM_PROPERTY)
                          : (set ? SRB_SET_DEVICE_PROPERTY : SRB_GET_DEVICE_PROPERTY);
  Request* r = new_request(d, s, s ? Request::kControl : Request::kDevice, command);
  if (!r) return STATUS_INSUFFICIENT_RESOURCES;
  r->srb.CommandData.PropertyInfo = &pd;
  r->srb.Irp = irp;
  NTSTATUS st = run(r);
  // Never more than the caller's buffer holds, whatever the minidriver says it wrote.
  irp->IoStatus.Information = set ? 0 : std::min<ULONG>(r->srb.ActualBytesTransferred, pd.PropertyOutputSize);
  free_request(r);
  return st;
}
NTSTATUS get_property(PIRP irp, KSIDENTIFIER* request, void* data) { return forward_property(irp, request, data, false); }
NTSTATUS set_property(PIRP irp, KSIDENTIFIER* request, void* data) { return forward_property(irp, request, data, true); }

// The minidriver's sets with the class's handlers in place of its "supported" marks.
void build_tables(PinTables* t, ULONG count, const KSPROPERTY_SET* sets) {
  // Used for each pin and for the filter. The items are copied because the handlers are replaced,
  // and the minidriver's own arrays stay as they are for sets_of.
  t->items.clear();
  t->sets.clear();
  for (ULONG i = 0; i < count && sets; ++i) {
    std::vector<KSPROPERTY_ITEM> items(sets[i].PropertyItem, sets[i].PropertyItem + sets[i].PropertiesCount);
    for (auto& it : items) {
      // A non-null entry from the minidriver is only a mark and is not called. Null stays null, so
      // an operation it does not support is not forwarded.
      it.GetPropertyHandler = it.GetPropertyHandler ? get_property : nullptr;
      it.SetPropertyHandler = it.SetPropertyHandler ? set_property : nullptr;
      it.SupportHandler = nullptr;
    }
    t->items.push_back(std::move(items));
  }
  // A second pass, so that every item vector is in its final place before a set stores its
  // address.
  for (ULONG i = 0; i < count && sets; ++i)
    t->sets.push_back(KSPROPERTY_SET{sets[i].Set, ULONG(t->items[i].size()), t->items[i].data(), 0, nullptr});
  t->table = KSAUTOMATION_TABLE{ULONG(t->sets.size()), sizeof(KSPROPERTY_ITEM), t->sets.data(), 0, 0, nullptr, 0, 0,
                                nullptr};
}

// KSPROPERTY_PIN_DATAINTERSECTION: each of the caller's ranges in turn until the minidriver
// makes a format of one.
NTSTATUS intersect(PIRP irp, KSIDENTIFIER* request, void* data) {
  ScDevice* d = device_of(KsGetDevice(KsGetFilterFromIrp(irp)));
  if (!d) return STATUS_INVALID_DEVICE_STATE;
  const ULONG inLen = KsGetRequestInputLength(irp);
  const ULONG outLen = cur(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  auto* desc = reinterpret_cast<HW_STREAM_DESCRIPTOR*>(d->descriptor.data());
  // A request too short to hold a pin number passes this test unread; walk_data_ranges then
  // rejects it for its length.
  if (inLen >= sizeof(KSP_PIN) && reinterpret_cast<KSP_PIN*>(request)->PinId >= desc->StreamHeader.NumberOfStreams)
    return STATUS_INVALID_PARAMETER;
  // Stands if no range yields a format, or if the list is empty. A malformed list is reported by
  // the walk itself and takes precedence over this answer.
  NTSTATUS answer = STATUS_NO_MATCH;
  NTSTATUS st = ks::sc::walk_data_ranges(reinterpret_cast<uint8_t*>(request), inLen, [&](KSDATARANGE* range) {
    STREAM_DATA_INTERSECT_INFO info{reinterpret_cast<KSP_PIN*>(request)->PinId, range, data, outLen};
    Request* r = new_request(d, nullptr, Request::kDevice, SRB_GET_DATA_INTERSECTION);
    if (!r) {
      answer = STATUS_INSUFFICIENT_RESOURCES;
      return false;
    }
    r->srb.CommandData.IntersectInfo = &info;
    r->srb.Irp = irp;
    NTSTATUS got = run(r);
    const ULONG bytes = r->srb.ActualBytesTransferred;
    free_request(r);
    // The minidriver accepted the range but needs more room. With an output length of 0 the caller
    // is asking for the size and gets STATUS_BUFFER_OVERFLOW with the byte count; with a buffer
    // that is too small it gets STATUS_BUFFER_TOO_SMALL. The walk stops in both cases.
    if (got == STATUS_BUFFER_TOO_SMALL || got == STATUS_BUFFER_OVERFLOW) {
      irp->IoStatus.Information = bytes;
      answer = outLen == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
      return false;
    }
    // Success with zero bytes counts as no match. That case, like any other failure, moves on to
    // the next range.
    if (NT_SUCCESS(got) && bytes) {
      irp->IoStatus.Information = std::min(bytes, outLen);
      answer = STATUS_SUCCESS;
      return false;
    }
    return true;
  });
  return NT_SUCCESS(st) ? answer : st;
}

const KSPROPERTY_ITEM kPinItems[] = {
    {KSPROPERTY_PIN_DATAINTERSECTION, intersect, sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM), 0, nullptr, nullptr, 0,
     nullptr, nullptr, 0},
};

// ---- pins ----

HANDLE clock_handle(ScStream* s) { return reinterpret_cast<HANDLE>(&s->timer); }

NTSTATUS control(ScStream* s, SRB_COMMAND command, const std::function<void(PHW_STREAM_REQUEST_BLOCK)>& fill);
void drop_data(ScStream* s);

// The stream becomes visible, through pin->Context and g_streams, only after the minidriver has
// accepted the open. A failure before that frees everything here and leaves the pin without a
// context, which the other pin callbacks check for.
NTSTATUS pin_create(PKSPIN pin, PIRP irp) {
  ScDevice* d = device_of(KsGetDevice(pin));
  if (!d || !d->initialized) return STATUS_DEVICE_NOT_READY;
  auto* s = new ScStream;
  s->dev = d;
  s->pin = pin;
  s->obj.SizeOfThisPacket = sizeof(HW_STREAM_OBJECT);
  s->obj.StreamNumber = pin->Id;
  s->obj.HwDeviceExtension = d->ext;
  init_timer(&s->timer);
  if (d->init->PerStreamExtensionSize) {
    s->obj.HwStreamExtension = ExAllocatePoolWithTag(NonPagedPool, d->init->PerStreamExtensionSize, kTag);
    if (!s->obj.HwStreamExtension) {
      delete s;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(s->obj.HwStreamExtension, 0, d->init->PerStreamExtensionSize);
  }
  // Sent as a device request although it belongs to a stream: the stream's own packet entries are
  // null until the minidriver fills them in while handling this open.
  Request* r = new_request(d, s, Request::kDevice, SRB_OPEN_STREAM);
  NTSTATUS st = STATUS_INSUFFICIENT_RESOURCES;
  if (r) {
    r->srb.CommandData.OpenFormat = pin->ConnectionFormat;
    r->srb.Irp = irp;
    st = run(r);
    free_request(r);
  }
  if (!NT_SUCCESS(st)) {
    if (s->obj.HwStreamExtension) ExFreePoolWithTag(s->obj.HwStreamExtension, kTag);
    delete s;
    return st;
  }
  // A stream the minidriver moves by the processor (its object's Dma clear) is given no
  // scatter/gather lists, so its buffers are not mapped for the bus one by one.
  if (!s->obj.Dma && pin->Id < d->processorPins.size()) pin->Descriptor = &d->processorPins[pin->Id];
  pin->Context = s;
  {
    std::lock_guard g(g_m);
    g_streams[&s->obj] = s;
  }
  // The graph's clock is the stream's master clock; its handle answers
  // StreamClassQueryMasterClockSync.
  control(s, SRB_INDICATE_MASTER_CLOCK,
          [&](PHW_STREAM_REQUEST_BLOCK srb) { srb->CommandData.MasterClockHandle = clock_handle(s); });
  return STATUS_SUCCESS;
}

// Gives up the stream's data requests: the minidriver is asked to cancel each (the requests
// are held meanwhile, so a completion racing with the cancel cannot free them under it); what
// it still holds afterwards is completed towards user mode here and freed when the minidriver
// lets it go.
void drop_data(ScStream* s) {
  ScDevice* d = s->dev;
  std::vector<Request*> held;
  {
    // First step: pick the stream's data requests and hold each. While held, a completion only
    // marks the request finished in take().
    std::lock_guard g(d->m);
    for (auto& [srb, r] : d->pending)
      if (r->stream == s && r->kind == Request::kData && !r->abandoned) {
        ++r->holds;
        held.push_back(r);
      }
  }
  if (d->init->HwCancelPacket)
    for (Request* r : held) {
      // A request that finished since the first step needs no cancel. One that finishes during the
      // call below is still allocated, because of the hold.
      bool still;
      {
        std::lock_guard g(d->m);
        still = !r->finished;
      }
      // Called without d->m, since the minidriver may complete the request from inside its cancel
      // routine.
      if (still) d->init->HwCancelPacket(&r->srb);
    }
  std::vector<Request*> done;
  std::vector<PKSSTREAM_POINTER> clones;
  {
    // Holds end and requests become abandoned under one lock. A completion thus comes either
    // before, and is found finished here, or after, and is found abandoned by take(); it cannot
    // fall in between.
    std::lock_guard g(d->m);
    for (Request* r : held) {
      --r->holds;
      if (r->finished) {
        done.push_back(r);
      } else {
        r->abandoned = true;
        d->abandoned.insert(r);
        if (r->clone) clones.push_back(r->clone);
        // The frame now belongs to this function alone; the late completion will find no clone to
        // delete.
        r->clone = nullptr;
      }
    }
  }
  // Frames are given back only after the lock is released. If three requests were held and two
  // completed during the cancel, those two end here with their own status and the third goes back
  // empty and cancelled below.
  for (Request* r : done) finish_data(r);
  for (PKSSTREAM_POINTER c : clones) {
    c->StreamHeader->DataUsed = 0;
    ks::mark_frame_cancelled(c);
    KsStreamPointerDelete(c);
  }
}

NTSTATUS pin_close(PKSPIN pin, PIRP irp) {
  auto* s = static_cast<ScStream*>(pin->Context);
  if (!s) return STATUS_SUCCESS;
  ScDevice* d = s->dev;
  // The order matters: frames go back first, then the clock handle is withdrawn, and the timer is
  // silenced before the minidriver is told to close. The extension is freed last, when none of
  // these can use it any more.
  drop_data(s);
  control(s, SRB_INDICATE_MASTER_CLOCK, [](PHW_STREAM_REQUEST_BLOCK srb) { srb->CommandData.MasterClockHandle = nullptr; });
  cancel_timer(&s->timer);
  // Waits for a timer routine already under way, which may still be using the stream extension.
  KeFlushQueuedDpcs();
  if (Request* r = new_request(d, s, Request::kDevice, SRB_CLOSE_STREAM)) {
    r->srb.Irp = irp;
    run(r);
    free_request(r);
  }
  {
    // Requests the minidriver never gave back end with the stream.
    std::lock_guard g(d->m);
    // drop_data left these to the minidriver, but they point at a stream about to be deleted. Once
    // they are out of pending, a late completion is reported as unknown.
    for (auto it = d->pending.begin(); it != d->pending.end();) {
      if (it->second->stream == s && it->second->abandoned) {
        Request* gone = it->second;
        d->abandoned.erase(gone);
        it = d->pending.erase(it);
        free_request(gone);
      } else {
        ++it;
      }
    }
  }
  if (s->obj.HwStreamExtension) ExFreePoolWithTag(s->obj.HwStreamExtension, kTag);
  // Later callbacks on this pin see no stream and return early, as does a second close.
  pin->Context = nullptr;
  {
    std::lock_guard g(g_m);
    g_streams.erase(&s->obj);
  }
  delete s;
  return STATUS_SUCCESS;
}

// A control request without data of its own; its status (a stream without control entry:
// STATUS_NOT_IMPLEMENTED).
NTSTATUS control(ScStream* s, SRB_COMMAND command, const std::function<void(PHW_STREAM_REQUEST_BLOCK)>& fill = {}) {
  // Sends one control request and waits. The fill function runs before the request is issued, so
  // it may set CommandData but will not see any result.
  Request* r = new_request(s->dev, s, Request::kControl, command);
  if (!r) return STATUS_INSUFFICIENT_RESOURCES;
  if (fill) fill(&r->srb);
  NTSTATUS st = run(r);
  free_request(r);
  return st;
}

// A reset from user mode: the stream flushes, and what it still holds is given back.
void pin_reset(PKSPIN pin) {
  auto* s = static_cast<ScStream*>(pin->Context);
  if (!s) return;
  control(s, SRB_BEGIN_FLUSH);
  drop_data(s);
  control(s, SRB_END_FLUSH);
}

NTSTATUS pin_state(PKSPIN pin, KSSTATE to, KSSTATE) {
  auto* s = static_cast<ScStream*>(pin->Context);
  if (!s) return STATUS_SUCCESS;
  // The minidriver hears of the new state first, so on a stop it can finish its own requests
  // before drop_data deals with the rest.
  NTSTATUS st = control(s, SRB_SET_STREAM_STATE, [&](PHW_STREAM_REQUEST_BLOCK srb) { srb->CommandData.StreamState = to; });
  if (st == STATUS_NOT_IMPLEMENTED) st = STATUS_SUCCESS;  // a stream without state handling
  if (to == KSSTATE_STOP) drop_data(s);  // the pin stops whatever the minidriver answered
  return st;
}

// Every frame at the leading edge becomes one data request.
NTSTATUS pin_process(PKSPIN pin) {
  auto* s = static_cast<ScStream*>(pin->Context);
  if (!s || !s->obj.ReceiveDataPacket) return STATUS_SUCCESS;
  // The header has to have room for the media-specific data that the stream declared to follow it.
  const ULONG headerNeeded = ULONG(sizeof(KSSTREAM_HEADER)) + s->obj.StreamHeaderMediaSpecific;
  for (;;) {
    PKSSTREAM_POINTER lead = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
    if (!lead) break;
    PKSSTREAM_POINTER clone = nullptr;
    if (!NT_SUCCESS(KsStreamPointerClone(lead, nullptr, 0, &clone))) break;
    // The clone keeps the frame while the leading edge moves on, so many frames can be with the
    // minidriver at once. The loop ends when no frame is left at the leading edge.
    KsStreamPointerAdvance(lead);
    KSSTREAM_HEADER* h = clone->StreamHeader;
    // A header too short for what the stream keeps behind it gets no request: the frame
    // goes back empty.
    if (!h || h->Size < headerNeeded) {
      if (h) h->DataUsed = 0;
      KsStreamPointerDelete(clone);
      continue;
    }
    Request* r = new_request(s->dev, s, Request::kData,
                             pin->DataFlow == KSPIN_DATAFLOW_OUT ? SRB_READ_DATA : SRB_WRITE_DATA);
    if (!r) {
      KsStreamPointerDelete(clone);
      break;
    }
    r->clone = clone;
    r->srb.CommandData.DataBufferArray = h;
    r->srb.NumberOfBuffers = 1;
    // A capture request offers the whole frame to be filled, a render request only what is in it:
    // for a 4096-byte frame holding 1000 bytes that is 4096 when reading and 1000 when writing.
    r->srb.NumberOfBytesToTransfer = pin->DataFlow == KSPIN_DATAFLOW_OUT ? h->FrameExtent : h->DataUsed;
    // One element per mapping left in the frame. The list is complete before its address is taken,
    // because growing it could move it.
    if (pin->Descriptor->Flags & KSPIN_FLAG_GENERATE_MAPPINGS) {
      const KSSTREAM_POINTER_OFFSET& off = *clone->Offset;
      for (ULONG i = 0; i < off.Remaining; ++i)
        r->sg.push_back(KSSCATTER_GATHER{off.Mappings[i].PhysicalAddress, off.Mappings[i].ByteCount});
      r->srb.ScatterGatherBuffer = r->sg.data();
      r->srb.NumberOfScatterGatherElements = r->srb.NumberOfPhysicalPages = ULONG(r->sg.size());
    }
    // From here the request belongs to the completion path, which may already have run; neither r
    // nor the clone is used again in this pass.
    issue(r);
  }
  return STATUS_SUCCESS;
}

// Positional, so the entries must keep the order of KSPIN_DISPATCH. The class supplies no
// callbacks for the empty slots.
const KSPIN_DISPATCH kPinDispatch = {pin_create, pin_close, pin_process, pin_reset, nullptr, pin_state,
                                     nullptr, nullptr, nullptr, nullptr};

// ---- publishing the streams ----

NTSTATUS publish(ScDevice* d) {
  // Asks the minidriver for its streams, checks the answer and turns it into a filter with one pin
  // per stream. It relies on StreamDescriptorSize, so it comes after initialisation or after a
  // reenumeration has set a new size.
  const ULONG size = d->config.StreamDescriptorSize;
  if (size < sizeof(HW_STREAM_HEADER)) return STATUS_INVALID_PARAMETER;
  // Room for the largest descriptor the header can claim, so a minidriver that writes the
  // size it said stays inside.
  std::vector<uint8_t> buffer(size, 0);
  Request* r = new_request(d, nullptr, Request::kDevice, SRB_GET_STREAM_INFO);
  if (!r) return STATUS_INSUFFICIENT_RESOURCES;
  r->srb.CommandData.StreamBuffer = reinterpret_cast<HW_STREAM_DESCRIPTOR*>(buffer.data());
  r->srb.NumberOfBytesToTransfer = size;
  NTSTATUS st = run(r);
  free_request(r);
  if (!NT_SUCCESS(st)) return st;
  auto* desc = reinterpret_cast<HW_STREAM_DESCRIPTOR*>(buffer.data());
  // Checked before any StreamInfo entry is read, because the loop below trusts NumberOfStreams.
  if (!ks::sc::descriptor_fits(desc->StreamHeader, size)) return STATUS_INVALID_PARAMETER;
  if (d->factory) return STATUS_SUCCESS;  // a restart: the filter stands as published
  // Kept for the life of the filter: property lookups and the intersection handler read it. The
  // pointer is taken again from the vector that now owns the bytes.
  d->descriptor = std::move(buffer);
  desc = reinterpret_cast<HW_STREAM_DESCRIPTOR*>(d->descriptor.data());
  const ULONG n = desc->StreamHeader.NumberOfStreams;
  // Sized in full before the loop, because each pin stores the address of its table; growing
  // pinTables later would leave those addresses dangling.
  d->pins.assign(n, KSPIN_DESCRIPTOR_EX{});
  d->pinTables.assign(n, PinTables{});
  for (ULONG i = 0; i < n; ++i) {
    const HW_STREAM_INFORMATION& info = desc->StreamInfo[i];
    build_tables(&d->pinTables[i], info.NumStreamPropArrayEntries, info.StreamPropertiesArray);
    KSPIN_DESCRIPTOR_EX& p = d->pins[i];
    p.Dispatch = &kPinDispatch;
    p.AutomationTable = &d->pinTables[i].table;
    p.PinDescriptor.MediumsCount = info.MediumsCount;
    p.PinDescriptor.Mediums = info.Mediums;
    p.PinDescriptor.DataRangesCount = info.NumberOfFormatArrayEntries;
    p.PinDescriptor.DataRanges = info.StreamFormatsArray;
    p.PinDescriptor.DataFlow = info.DataFlow;
    p.PinDescriptor.Communication = info.BridgeStream ? KSPIN_COMMUNICATION_BRIDGE : KSPIN_COMMUNICATION_SINK;
    p.PinDescriptor.Category = info.Category;
    p.PinDescriptor.Name = info.Name;
    // Mappings are requested only if the minidriver is a bus master and an adapter was in fact
    // obtained.
    p.Flags = d->adapter && d->init->BusMasterDMA ? KSPIN_FLAG_GENERATE_MAPPINGS : 0;
    p.InstancesPossible = info.NumberOfPossibleInstances;
  }
  d->processorPins = d->pins;
  for (auto& p : d->processorPins) p.Flags &= ~ULONG(KSPIN_FLAG_GENERATE_MAPPINGS);
  build_tables(&d->filterTables, desc->StreamHeader.NumDevPropArrayEntries, desc->StreamHeader.DevicePropertiesArray);
  // The class's own set comes after the minidriver's. The append can move the vector, so the count
  // and pointer that build_tables stored are written again.
  d->filterTables.sets.push_back(KSPROPERTY_SET{&KSPROPSETID_Pin, 1, kPinItems, 0, nullptr});
  d->filterTables.table.PropertySetsCount = ULONG(d->filterTables.sets.size());
  d->filterTables.table.PropertySets = d->filterTables.sets.data();
  d->categories.clear();
  if (const KSTOPOLOGY* t = desc->StreamHeader.Topology)
    for (ULONG i = 0; i < t->CategoriesCount && t->Categories; ++i) d->categories.push_back(t->Categories[i]);
  // The descriptor holds pointers into d's vectors, so they must not be changed while the factory
  // exists.
  d->filter = KSFILTER_DESCRIPTOR{nullptr, &d->filterTables.table, KSFILTER_DESCRIPTOR_VERSION, 0, nullptr,
                                  n, sizeof(KSPIN_DESCRIPTOR_EX), d->pins.data(), ULONG(d->categories.size()),
                                  d->categories.data(), 0, 0, nullptr, 0, nullptr, nullptr};
  return KsCreateFilterFactory(d->ks->FunctionalDeviceObject, &d->filter, "GLOBAL", nullptr, 0, nullptr, nullptr,
                               &d->factory);
}

// ---- the device ----

BOOLEAN isr(PKINTERRUPT, void* context) {
  // Connected only when HwInterrupt is set, so there is no test here. The minidriver's answer says
  // whether the interrupt was its own.
  auto* d = static_cast<ScDevice*>(context);
  return d->init->HwInterrupt(d->ext);
}

// Can be called after a partial start or twice in a row, since each item is tested and then
// cleared. The interrupt goes first, so its routine cannot run on registers that are no longer
// mapped.
void release_resources(ScDevice* d) {
  if (d->interrupt) IoDisconnectInterrupt(d->interrupt);
  d->interrupt = nullptr;
  // The buffer is freed through the adapter that allocated it, so it has to go before the adapter
  // is released.
  if (d->dmaBuffer)
    d->adapter->DmaOperations->FreeCommonBuffer(d->adapter, d->init->DmaBufferSize, d->dmaLogical, d->dmaBuffer, FALSE);
  d->dmaBuffer = nullptr;
  if (d->adapter) d->adapter->DmaOperations->PutDmaAdapter(d->adapter);
  d->adapter = nullptr;
  for (auto& [base, length] : d->windows) MmUnmapIoSpace(base, length);
  d->windows.clear();
  d->ranges.clear();
}

NTSTATUS device_add(PKSDEVICE ks) {
  HW_INITIALIZATION_DATA* init;
  {
    std::lock_guard g(g_m);
    auto it = g_adapters.find(ks->FunctionalDeviceObject->DriverObject);
    if (it == g_adapters.end()) return STATUS_INVALID_DEVICE_STATE;
    init = &it->second;
  }
  auto* d = new ScDevice;
  d->ks = ks;
  d->init = init;
  // At least one byte even if the minidriver wants no extension: the address identifies the device
  // in each callback and so must be unique.
  d->ext = ExAllocatePoolWithTag(NonPagedPool, std::max<ULONG>(init->DeviceExtensionSize, 1), kTag);
  if (!d->ext) {
    delete d;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memset(d->ext, 0, std::max<ULONG>(init->DeviceExtensionSize, 1));
  init_timer(&d->timer);
  KeInitializeTimerEx(&d->tick, NotificationTimer);
  KeInitializeDpc(&d->tickDpc, tick_dpc, d);
  ks->Context = d;
  std::lock_guard g(g_m);
  g_by_extension[d->ext] = d;
  // Tells threads that cached an answer for this address, perhaps a null one, to look it up again.
  g_by_extension_changes.fetch_add(1, std::memory_order_release);
  return STATUS_SUCCESS;
}

// Maps the resources, lets the minidriver initialise, connects the interrupt, publishes the
// streams and starts the tick, in that order. Each failure undoes what was done so far.
NTSTATUS device_start(PKSDEVICE ks, PIRP irp, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST) {
  ScDevice* d = device_of(ks);
  if (!d) return STATUS_INVALID_DEVICE_STATE;
  const CM_PARTIAL_RESOURCE_DESCRIPTOR* interrupt = nullptr;
  if (translated)
    for (const auto& r : translated->descriptors) {
      if (r.Type == CmResourceTypeMemory) {
        void* base = MmMapIoSpace(r.u.Memory.Start, r.u.Memory.Length, MmNonCached);
        if (!base) {
          release_resources(d);
          return STATUS_INSUFFICIENT_RESOURCES;
        }
        d->windows.push_back({base, r.u.Memory.Length});
        ACCESS_RANGE a{};
        // Memory ranges carry the mapped virtual address, ready for register access, whereas port
        // ranges keep the port address as assigned.
        a.RangeStart.QuadPart = LONGLONG(reinterpret_cast<uintptr_t>(base));
        a.RangeLength = r.u.Memory.Length;
        a.RangeInMemory = TRUE;
        d->ranges.push_back(a);
      } else if (r.Type == CmResourceTypePort) {
        ACCESS_RANGE a{};
        a.RangeStart = r.u.Port.Start;
        a.RangeLength = r.u.Port.Length;
        // Only the first interrupt resource is used.
        d->ranges.push_back(a);
      } else if (r.Type == CmResourceTypeInterrupt && !interrupt) {
        interrupt = &r;
      }
    }
  PDEVICE_OBJECT real = ks->PhysicalDeviceObject;
  if (d->init->BusMasterDMA) {
    DEVICE_DESCRIPTION dd{};
    dd.Master = TRUE;
    dd.ScatterGather = TRUE;
    dd.Dma32BitAddresses = TRUE;
    dd.InterfaceType = PCIBus;
    dd.MaximumLength = 0x100000;
    ULONG maps = 0;
    d->adapter = IoGetDmaAdapter(real, &dd, &maps);
    // Without an adapter the start goes on: there is no common buffer then, and publish asks for
    // no bus mappings.
    if (d->adapter) {
      KsDeviceRegisterAdapterObject(ks, d->adapter, dd.MaximumLength, sizeof(KSMAPPING));
      if (d->init->DmaBufferSize) {
        d->dmaBuffer =
            d->adapter->DmaOperations->AllocateCommonBuffer(d->adapter, d->init->DmaBufferSize, &d->dmaLogical, FALSE);
        if (!d->dmaBuffer) {
          release_resources(d);
          return STATUS_INSUFFICIENT_RESOURCES;
        }
      }
    }
  }
  auto& c = d->config;
  // Rebuilt on each start, so nothing of an earlier start survives, neither addresses nor the
  // descriptor size the minidriver had set.
  c = PORT_CONFIGURATION_INFORMATION{};
  c.SizeOfThisPacket = sizeof c;
  c.HwDeviceExtension = d->ext;
  c.ClassDeviceObject = ks->FunctionalDeviceObject;
  // Mind the names: PhysicalDeviceObject gets the next lower device, while the bus driver's own
  // object goes into RealPhysicalDeviceObject.
  c.PhysicalDeviceObject = ks->NextDeviceObject;
  c.RealPhysicalDeviceObject = real;
  c.SystemIoBusNumber = real && real->pdo ? real->pdo->busNumber : 0;
  c.AdapterInterfaceType = PCIBus;
  if (interrupt) {
    c.BusInterruptLevel = interrupt->u.Interrupt.Level;
    c.BusInterruptVector = interrupt->u.Interrupt.Vector;
    c.InterruptMode = interrupt->Flags == CM_RESOURCE_INTERRUPT_LATCHED ? Latched : LevelSensitive;
  }
  c.NumberOfAccessRanges = ULONG(d->ranges.size());
  c.AccessRanges = d->ranges.empty() ? nullptr : d->ranges.data();
  c.Irp = irp;
  c.DmaAdapterObject = d->adapter;

  Request* r = new_request(d, nullptr, Request::kDevice, SRB_INITIALIZE_DEVICE);
  if (!r) {
    release_resources(d);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  r->srb.CommandData.ConfigInfo = &c;
  r->srb.Irp = irp;
  NTSTATUS st = run(r);
  free_request(r);
  if (!NT_SUCCESS(st)) {
    release_resources(d);
    return st;
  }
  d->initialized = true;
  // Connected only after the minidriver has initialised, so its interrupt routine does not run on
  // an extension that is still blank.
  if (interrupt && d->init->HwInterrupt) {
    st = IoConnectInterrupt(&d->interrupt, isr, d, nullptr, interrupt->u.Interrupt.Vector,
                            KIRQL(DEVICE_LEVEL_BASE + 1), KIRQL(DEVICE_LEVEL_BASE + 1), c.InterruptMode,
                            interrupt->ShareDisposition == CmResourceShareShared, interrupt->u.Interrupt.Affinity,
                            FALSE);
    c.InterruptObject = d->interrupt;
  }
  if (NT_SUCCESS(st)) st = publish(d);
  if (NT_SUCCESS(st)) {
    if (Request* done = new_request(d, nullptr, Request::kDevice, SRB_INITIALIZATION_COMPLETE)) {
      run(done);  // the answer does not matter
      free_request(done);
    }
    // Negative means relative, in units of 100 ns: 10,000,000 of them are one second. The timer
    // then repeats every 1000 ms.
    LARGE_INTEGER due;
    due.QuadPart = -10000000LL;
    KeSetTimerEx(&d->tick, due, 1000, &d->tickDpc);
  }
  // The minidriver did initialise, so it is told to undo that while its registers are still
  // mapped, and the resources go afterwards.
  if (!NT_SUCCESS(st)) {
    if (Request* u = new_request(d, nullptr, Request::kDevice, SRB_UNINITIALIZE_DEVICE)) {
      run(u);
      free_request(u);
    }
    d->initialized = false;
    release_resources(d);
  }
  return st;
}

// Shared by stop and remove. The first call clears initialized, so a remove after a stop does not
// send the request twice.
void uninitialise(ScDevice* d, PIRP irp) {
  if (!d->initialized) return;
  // Timers are stopped and running DPCs waited for before the registers are unmapped, since a
  // timer routine may access them.
  KeCancelTimer(&d->tick);
  cancel_timer(&d->timer);
  KeFlushQueuedDpcs();
  if (Request* r = new_request(d, nullptr, Request::kDevice, SRB_UNINITIALIZE_DEVICE)) {
    r->srb.Irp = irp;
    run(r);
    free_request(r);
  }
  d->initialized = false;
  release_resources(d);
}

void device_stop(PKSDEVICE ks, PIRP irp) {
  if (ScDevice* d = device_of(ks)) uninitialise(d, irp);
}

void device_remove(PKSDEVICE ks, PIRP irp) {
  ScDevice* d = device_of(ks);
  if (!d) return;
  uninitialise(d, irp);
  {
    std::lock_guard g(d->m);
    // By now each request should have come back. The leftovers, abandoned ones included, are
    // reported and freed, as their device is going away.
    for (auto& [srb, r] : d->pending) {
      ks::report_violation("a stream request still out when the device went");
      free_request(r);
    }
    d->pending.clear();
  }
  {
    std::lock_guard g(g_m);
    // Removed before the device is deleted, and the counter moved on, so that no thread's cached
    // pointer to it is used for a later callback.
    g_by_extension.erase(d->ext);
    g_by_extension_changes.fetch_add(1, std::memory_order_release);
  }
  ExFreePoolWithTag(d->ext, kTag);
  ks->Context = nullptr;
  delete d;
}

// Only informs the minidriver. Mappings, interrupt and memory stay until the remove, because it
// still handles requests until then.
void device_surprise(PKSDEVICE ks, PIRP irp) {
  ScDevice* d = device_of(ks);
  if (!d || !d->initialized) return;
  if (Request* r = new_request(d, nullptr, Request::kDevice, SRB_SURPRISE_REMOVAL)) {
    r->srb.Irp = irp;
    run(r);
    free_request(r);
  }
}

// The same request serves both powering up and powering down; DeviceState holds the state being
// entered.
void device_power(PKSDEVICE ks, PIRP irp, DEVICE_POWER_STATE to, DEVICE_POWER_STATE) {
  ScDevice* d = device_of(ks);
  if (!d || !d->initialized) return;
  if (Request* r = new_request(d, nullptr, Request::kDevice, SRB_CHANGE_POWER_STATE)) {
    r->srb.CommandData.DeviceState = to;
    r->srb.Irp = irp;
    run(r);
    free_request(r);
  }
}

// Plug-and-play requests the class does not handle itself reach the minidriver as unknown
// device commands carrying the IRP (query-interface requests of sibling drivers).
NTSTATUS device_query_interface(PKSDEVICE ks, PIRP irp) {
  ScDevice* d = device_of(ks);
  if (!d || !d->initialized) return STATUS_NOT_SUPPORTED;
  Request* r = new_request(d, nullptr, Request::kDevice, SRB_UNKNOWN_DEVICE_COMMAND);
  if (!r) return STATUS_INSUFFICIENT_RESOURCES;
  r->srb.Irp = irp;
  NTSTATUS st = run(r);
  free_request(r);
  // A minidriver that does not know the request answers STATUS_NOT_IMPLEMENTED, whereas the
  // plug-and-play layer expects STATUS_NOT_SUPPORTED for a request nobody handled.
  return st == STATUS_NOT_IMPLEMENTED ? STATUS_NOT_SUPPORTED : st;
}

// Positional, in the order of KSDEVICE_DISPATCH: a new callback has to go into its own slot, not
// at the end.
const KSDEVICE_DISPATCH kDeviceDispatch = {device_add,  device_start,   nullptr,      nullptr,
                                           nullptr,     device_stop,    nullptr,      nullptr,
                                           device_remove, nullptr,      device_surprise, nullptr,
                                           device_power, device_query_interface};
const KSDEVICE_DESCRIPTOR kDeviceDescriptor = {&kDeviceDispatch, 0, nullptr, 0x100};

}  // namespace

NTSTATUS StreamClassRegisterAdapter(PDRIVER_OBJECT driver, const char* registryPath,
                                    const HW_INITIALIZATION_DATA* init) {
  if (!driver || !init || init->HwInitializationDataSize < sizeof(HW_INITIALIZATION_DATA) || !init->HwReceivePacket)
    return STATUS_REVISION_MISMATCH;
  {
    std::lock_guard g(g_m);
    // Copied, so the minidriver may build the structure on its stack. It is stored before
    // KsInitializeDriver because device_add looks it up by driver.
    g_adapters[driver] = *init;
  }
  return KsInitializeDriver(driver, registryPath, &kDeviceDescriptor);
}

void StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE type, void* hwDeviceExtension,
                                   PHW_STREAM_REQUEST_BLOCK srb) {
  if (type != DeviceRequestComplete) return;  // the class hands out requests without waiting for readiness
  ScDevice* d = device_of_extension(hwDeviceExtension);
  if (!d || !srb) {
    ks::report_violation("device request completed for an unknown device");
    return;
  }
  complete(d, srb, "device request completion");
}

void StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE type, PHW_STREAM_OBJECT stream,
                                   PHW_STREAM_REQUEST_BLOCK srb) {
  if (type != StreamRequestComplete) return;
  // The device is found through the extension that pin_create stored in the stream object.
  ScDevice* d = stream ? device_of_extension(stream->HwDeviceExtension) : nullptr;
  if (!d || !srb) {
    ks::report_violation("stream request completed for an unknown stream");
    return;
  }
  complete(d, srb, "stream request completion");
}

void StreamClassScheduleTimer(PHW_STREAM_OBJECT stream, void* hwDeviceExtension, ULONG microseconds,
                              PHW_TIMER_ROUTINE routine, void* context) {
  ScDevice* d = device_of_extension(hwDeviceExtension);
  if (!d) return;
  Timer* t = &d->timer;
  // With a stream its own timer is used, otherwise the device's. A stream that is not open is
  // ignored.
  if (stream) {
    std::lock_guard g(g_m);
    auto it = g_streams.find(stream);
    if (it == g_streams.end()) return;
    t = &it->second->timer;
  }
  // Each timer holds one pending call, so scheduling again replaces the earlier one. Zero
  // microseconds or a null routine just cancels.
  KeCancelTimer(&t->timer);
  if (!microseconds || !routine) {
    t->routine = nullptr;
    return;
  }
  t->routine = routine;
  t->context = context;
  LARGE_INTEGER due;
  // Relative time in units of 100 ns: 10,000 microseconds become -100,000, which is 10 ms from
  // now.
  due.QuadPart = -LONGLONG(microseconds) * 10;
  KeSetTimer(&t->timer, due, &t->dpc);
}

namespace {
// Allocated because the work item runs after the scheduling call has returned. It carries the item
// itself so that run_low can free it.
struct PriorityCall {
  PIO_WORKITEM item;
  PHW_PRIORITY_ROUTINE routine;
  void* context;
};
void run_low(PDEVICE_OBJECT, void* context) {
  auto* p = static_cast<PriorityCall*>(context);
  p->routine(p->context);
  IoFreeWorkItem(p->item);
  delete p;
}
// May live on the caller's stack, as KeSynchronizeExecution returns only after the routine has
// run.
struct SyncCall {
  PHW_PRIORITY_ROUTINE routine;
  void* context;
};
BOOLEAN run_sync(void* context) {
  auto* c = static_cast<SyncCall*>(context);
  c->routine(c->context);
  return TRUE;
}
}  // namespace

void StreamClassCallAtNewPriority(PHW_STREAM_OBJECT, void* hwDeviceExtension, STREAM_PRIORITY priority,
                                  PHW_PRIORITY_ROUTINE routine, void* context) {
  ScDevice* d = device_of_extension(hwDeviceExtension);
  if (!d || !routine) return;
  // Low defers the routine to a system worker thread, so it runs after this call returns. The
  // other priorities run it before returning.
  if (priority == Low) {
    PIO_WORKITEM item = IoAllocateWorkItem(d->ks->FunctionalDeviceObject);
    if (!item) return;
    IoQueueWorkItem(item, run_low, DelayedWorkQueue, new PriorityCall{item, routine, context});
  } else if (priority == High && d->interrupt) {
    // Runs the routine while the interrupt routine is kept out, so the two can share data.
    SyncCall c{routine, context};
    KeSynchronizeExecution(d->interrupt, run_sync, &c);
  } else {
    // Reached by the remaining priorities and also by High on a device without a connected
    // interrupt, where there is no interrupt routine to keep out.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    routine(context);
    KeLowerIrql(old);
  }
}

BOOLEAN StreamClassQueryMasterClockSync(HANDLE clock, HW_TIME_CONTEXT* context) {
  if (!context) return FALSE;
  PKSPIN pin = nullptr;
  {
    std::lock_guard g(g_m);
    // The handle is the address of the stream's timer used as a plain number. It is compared and
    // never dereferenced, so the handle of a closed stream simply finds nothing.
    for (auto& [obj, s] : g_streams)
      if (clock_handle(s) == clock) pin = s->pin;
  }
  if (!pin) return FALSE;
  // The two times are read one right after the other, so that the pair relates stream time to
  // system time at practically one moment.
  context->Time = ULONGLONG(KsPinGetReferenceTime(pin));
  context->SystemTime = KeQueryInterruptTime();
  return TRUE;
}

STREAM_PHYSICAL_ADDRESS StreamClassGetPhysicalAddress(void* hwDeviceExtension, PHW_STREAM_REQUEST_BLOCK,
                                                      void* virtualAddress, STREAM_BUFFER_TYPE type, ULONG* length) {
  STREAM_PHYSICAL_ADDRESS none{};
  // Set before the checks, so a caller that looks only at the length sees 0 on each failure.
  if (length) *length = 0;
  ScDevice* d = device_of_extension(hwDeviceExtension);
  if (!d || type != DmaBuffer || !d->dmaBuffer) return none;
  auto* at = static_cast<uint8_t*>(virtualAddress);
  auto* base = static_cast<uint8_t*>(d->dmaBuffer);
  if (at < base || at >= base + d->init->DmaBufferSize) return none;
  STREAM_PHYSICAL_ADDRESS p;
  // The common buffer is contiguous on the bus, so the offset carries over: 0x1000 into a
  // 0x4000-byte buffer gives the logical base plus 0x1000, with 0x3000 bytes left.
  p.QuadPart = d->dmaLogical.QuadPart + (at - base);
  if (length) *length = ULONG(d->init->DmaBufferSize - (at - base));
  return p;
}

// Null for an unknown device as well as for one that has no common buffer.
void* StreamClassGetDmaBuffer(void* hwDeviceExtension) {
  ScDevice* d = device_of_extension(hwDeviceExtension);
  return d ? d->dmaBuffer : nullptr;
}

NTSTATUS StreamClassRegisterFilterWithNoKSPins(PDEVICE_OBJECT pdo, const GUID& category, ULONG pinCount,
                                               const BOOL* pinDirection, const KSPIN_MEDIUM* mediums,
                                               const GUID* pinCategories) {
  // With no pins the arrays may be null. pinCategories is not checked and is passed on as it is.
  if (!pdo || (pinCount && (!pinDirection || !mediums))) return STATUS_INVALID_PARAMETER;
  return KsRegisterFilterWithNoKSPins(pdo, &category, pinCount, pinDirection, mediums, pinCategories);
}

void StreamClassReenumerateStreams(void* hwDeviceExtension, ULONG streamDescriptorSize) {
  ScDevice* d = device_of_extension(hwDeviceExtension);
  if (!d || !d->initialized) return;
  d->config.StreamDescriptorSize = streamDescriptorSize;
  // The old filter has to go first: it points into the vectors that publish rebuilds, and a
  // factory still set would make publish return early.
  if (d->factory) {
    KsDeleteFilterFactory(d->factory);
    d->factory = nullptr;
  }
  publish(d);
}

namespace ks::sc {

// Calls each for the ranges in turn until it returns false. STATUS_SUCCESS means the list was well
// formed as far as it was read; whether a range was accepted is for the callback to remember.
NTSTATUS walk_data_ranges(uint8_t* request, ULONG length, const std::function<bool(KSDATARANGE*)>& each) {
  if (!request || length < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_BUFFER_SIZE;
  KSMULTIPLE_ITEM items;
  // Copied out, because the list follows the pin header at an offset that need not suit the
  // structure's alignment.
  std::memcpy(&items, request + sizeof(KSP_PIN), sizeof items);
  const ULONG room = length - ULONG(sizeof(KSP_PIN));
  if (items.Size < sizeof(KSMULTIPLE_ITEM) || items.Size > room) return STATUS_INVALID_BUFFER_SIZE;
  uint8_t* base = request + sizeof(KSP_PIN);
  ULONG at = sizeof(KSMULTIPLE_ITEM);
  for (ULONG i = 0; i < items.Count; ++i) {
    // at never exceeds items.Size, here or after a step, so the unsigned subtraction cannot wrap.
    if (items.Size - at < sizeof(KSDATARANGE)) return STATUS_INVALID_BUFFER_SIZE;
    KSDATARANGE head;
    std::memcpy(&head, base + at, sizeof head);
    if (head.FormatSize < sizeof(KSDATARANGE) || head.FormatSize > items.Size - at) return STATUS_INVALID_BUFFER_SIZE;
    // The callback gets a pointer into the request itself, not a copy, so the range must be
    // aligned for direct access.
    if (reinterpret_cast<uintptr_t>(base + at) % alignof(KSDATARANGE)) return STATUS_INVALID_BUFFER_SIZE;
    if (!each(reinterpret_cast<KSDATARANGE*>(base + at))) return STATUS_SUCCESS;
    // Ranges start at multiples of 8 from one another: a 70-byte range takes a step of 72. A last
    // range without its padding has already been passed on, and the walk ends after it.
    const ULONG step = (head.FormatSize + 7) & ~7u;
    if (step > items.Size - at) break;
    at += step;
  }
  return STATUS_SUCCESS;
}

bool descriptor_fits(const HW_STREAM_HEADER& h, ULONG size) {
  if (size < sizeof(HW_STREAM_HEADER)) return false;
  // StreamInfo is indexed as an array of this structure, so another element size would misplace
  // each entry after the first. Without streams the size does not matter.
  if (h.NumberOfStreams && h.SizeOfHwStreamInformation != sizeof(HW_STREAM_INFORMATION)) return false;
  // Computed in 64 bits, so that a huge stream count cannot wrap round to a small size and pass.
  const uint64_t needed =
      offsetof(HW_STREAM_DESCRIPTOR, StreamInfo) + uint64_t(h.NumberOfStreams) * sizeof(HW_STREAM_INFORMATION);
  return needed <= size;
}

// Counts each pending request down by one and deals with those that reach zero. Expired requests
// are collected first and handled without d->m, because completing one takes that lock.
void tick_timeouts(PDEVICE_OBJECT fdo) {
  ScDevice* d = device_of(KsGetDeviceForDeviceObject(fdo));
  if (!d) return;
  std::vector<HW_STREAM_REQUEST_BLOCK*> expired;
  {
    std::lock_guard g(d->m);
    for (auto& [srb, r] : d->pending) {
      // Zero in either counter means the request is not timed. This also keeps an expired request
      // from being reported again on the next tick, unless the minidriver sets its counter anew.
      if (r->abandoned || !srb->TimeoutOriginal || !srb->TimeoutCounter) continue;
      if (--srb->TimeoutCounter == 0) expired.push_back(srb);
    }
  }
  for (auto* srb : expired) {
    {
      std::lock_guard g(d->m);
      if (!d->pending.count(srb)) continue;  // completed meanwhile
    }
    // A minidriver with a handler decides for itself what becomes of the request. Without one the
    // class completes it, and a later completion by the minidriver is then reported as a broken
    // rule.
    if (d->init->HwRequestTimeoutHandler) {
      d->init->HwRequestTimeoutHandler(srb);
    } else {
      srb->Status = STATUS_TIMEOUT;
      complete(d, srb, "time-out");
    }
  }
}

size_t outstanding(PDEVICE_OBJECT fdo) {
  ScDevice* d = device_of(KsGetDeviceForDeviceObject(fdo));
  if (!d) return 0;
  std::lock_guard g(d->m);
  // Abandoned requests are still pending but no longer concern the class: 5 pending with 2
  // abandoned gives 3.
  return d->pending.size() - d->abandoned.size();
}

void set_automatic_timeouts(bool on) { g_auto_timeouts = on; }

// Sends any device command and waits for its status. It does not look at initialized, so the
// caller has to know that the minidriver can take the command.
NTSTATUS send_device_request(PDEVICE_OBJECT fdo, SRB_COMMAND command,
                             const std::function<void(PHW_STREAM_REQUEST_BLOCK)>& fill) {
  ScDevice* d = device_of(KsGetDeviceForDeviceObject(fdo));
  if (!d) return STATUS_INVALID_DEVICE_STATE;
  Request* r = new_request(d, nullptr, Request::kDevice, command);
  if (!r) return STATUS_INSUFFICIENT_RESOURCES;
  if (fill) fill(&r->srb);
  NTSTATUS st = run(r);
  free_request(r);
  return st;
}

void* device_extension(PDEVICE_OBJECT fdo) {
  ScDevice* d = device_of(KsGetDeviceForDeviceObject(fdo));
  return d ? d->ext : nullptr;
}

}  // namespace ks::sc
