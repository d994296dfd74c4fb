/*
 * Captures a board's transport stream by running four chained RISC programs over a DMA buffer and
 * copying what they wrote into queued read requests. AdapterInterrupt saves the status, masks the
 * chip and queues the DPC; RunDpc works out which program ended, has deliver align its packets and
 * complete a request, then gives the mask back. Device requests pass through one queue into
 * HandleDevice, control requests through one queue per stream into HandleControl. Initialize must
 * succeed before a stream can run, and a stop silences the chip and flushes the DPC before
 * resetting the state the DPC uses.
 */
#include "tcapbt/adapter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "x86common/access.h"
#include "x86common/registry.h"

namespace tcapbt {

using namespace x86common;

namespace {

constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = hr_from_u32(0xC000000E);
constexpr NTSTATUS STATUS_NO_DATA_DETECTED = hr_from_u32(0x80000022);
// Initialize announces this size to the class and GetStreamInfo demands it of the buffer, so both
// must use the same constant.
constexpr ULONG kStreamInfoSize = sizeof(HW_STREAM_HEADER) + kStreams * sizeof(HW_STREAM_INFORMATION);
constexpr uint32_t kRiscIrq = 1u << 11;
constexpr uint32_t kMaskAtInitialise = 0x000E7800;

namespace reg {
// TsDmaEngine and RegisterBlock each wrap the DMA control and RISC count offsets in objects of
// their own, so a write through one changes what the other reads from the chip.
constexpr uint32_t kIntStatus = 0x100, kIntMask = 0x104, kDmaControl = 0x10C, kPacketLength = 0x110,
                   kRiscStart = 0x114, kRiscCount = 0x120;
}

// Shared by all boards of the driver: Initialize takes the old count as the board's index and
// Uninitialize lowers it again.
std::atomic<ULONG> g_boards{0};

// ---- data ranges ----

const KS_DATARANGE_BDA_TRANSPORT kInputRange = {
    {sizeof(KS_DATARANGE_BDA_TRANSPORT), 0, 0, 0, KSDATAFORMAT_TYPE_STREAM, KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT,
     KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT},
    188,
    58656,
    0,
    0};
const KSDATARANGE kOutputRange = {sizeof(KSDATARANGE), 0, 58656, 0, KSDATAFORMAT_TYPE_STREAM,
                                  KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT, KSDATAFORMAT_SPECIFIER_NONE};
// The subformat is the "none" specifier too, and Intersect compares it, so a client has to ask
// with exactly this GUID.
const KSDATARANGE kStatisticsRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_STREAM,
                                      KSDATAFORMAT_SPECIFIER_NONE, KSDATAFORMAT_SPECIFIER_NONE};
// Points at the leading KSDATARANGE of the longer structure; its FormatSize of 88 tells a reader
// that more fields follow.
const KSDATARANGE* const kInputFormats[] = {&kInputRange.DataRange};
const KSDATARANGE* const kOutputFormats[] = {&kOutputRange};
const KSDATARANGE* const kStatisticsFormats[] = {&kStatisticsRange};

// ---- property sets ----

const PFNKSHANDLER kSupported = reinterpret_cast<PFNKSHANDLER>(1);
// Both buffers of a device property must have this length. DeviceProperty reads and writes the
// value as the four bytes at offset 24, just past a 24-byte KSPROPERTY header.
constexpr ULONG kValueSize = 32;
// A handler of 1 tells the class that the driver answers the property itself through a request.
// Property 2 has no get handler because it is a command that restores defaults, and DeviceProperty
// has no get case for it.
const KSPROPERTY_ITEM kCaptureItems[] = {
    {0, kSupported, kValueSize, kValueSize, kSupported, nullptr, 0, nullptr, nullptr, 0},
    {1, kSupported, kValueSize, kValueSize, kSupported, nullptr, 0, nullptr, nullptr, 0},
    {2, nullptr, kValueSize, kValueSize, kSupported, nullptr, 0, nullptr, nullptr, 0},
    {3, kSupported, kValueSize, kValueSize, kSupported, nullptr, 0, nullptr, nullptr, 0},
    {4, kSupported, kValueSize, kValueSize, kSupported, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET kDeviceSets[] = {{&KSPROPSETID_OskaTsCapture, 5, kCaptureItems, 0, nullptr}};
const KSPROPERTY_ITEM kConnectionItems[] = {
    {kFramingProperty, kSupported, sizeof(KSPROPERTY), sizeof(KSALLOCATOR_FRAMING), nullptr, nullptr, 0, nullptr,
     nullptr, 0}};
const KSPROPERTY_SET kStreamSets[] = {{&KSPROPSETID_Connection, 1, kConnectionItems, 0, nullptr}};

const GUID kCategories[] = {KSCATEGORY_BDA_RECEIVER_COMPONENT};
const KSTOPOLOGY kTopology = {1, kCategories, 0, nullptr, 0, nullptr, nullptr, 0};
const KSPIN_MEDIUM kStandardMedium = {KSMEDIUMSETID_Standard, 0, 0};

// ---- small helpers ----

TsStream* stream_of(TsCaptureAdapter* d, ULONG n) { return n < kStreams ? d->streams[n].stream : nullptr; }

// Whole seconds and the remainder are scaled apart. With a frequency of 3,000,000 and a count of
// 10,000,000 that is 3 * 10,000,000 plus 1,000,000 * 10,000,000 / 3,000,000, together 33,333,333
// units or 3.33 seconds.
LONGLONG now_100ns() {
  LARGE_INTEGER f{};
  const LARGE_INTEGER c = KeQueryPerformanceCounter(&f);
  if (f.QuadPart <= 0) return 0;
  // Scaled to 10 MHz without overflowing for long uptimes.
  return (c.QuadPart / f.QuadPart) * 10000000 + (c.QuadPart % f.QuadPart) * 10000000 / f.QuadPart;
}

// Relaxed order is enough: the counters are plain tallies, and no other data is published through
// them.
void count(TsCaptureAdapter* d, Counter c, ULONG by = 1) { d->counters[c].fetch_add(by, std::memory_order_relaxed); }
void clear_counters(TsCaptureAdapter* d) {
  for (auto& c : d->counters) c.store(0, std::memory_order_relaxed);
}

// The status goes in first, because after the notification the request belongs to the class again
// and must not be touched.
void complete_stream(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status) {
  srb->Status = status;
  StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

// Taking a request off the queue makes the caller its owner: CancelPacket no longer finds it, so
// the caller has to complete it on every path. Null means that nothing is queued or the stream has
// no queue.
PHW_STREAM_REQUEST_BLOCK take_request(TsCaptureAdapter* d, ULONG n) {
  StreamQueue& q = d->streams[n];
  PHW_STREAM_REQUEST_BLOCK srb = nullptr;
  KIRQL old;
  KeAcquireSpinLock(&q.dataLock, &old);
  if (q.data && !q.data->empty()) {
    srb = q.data->front();
    q.data->pop_front();
    --q.count;
  }
  KeReleaseSpinLock(&q.dataLock, old);
  return srb;
}

ULONG queued(TsCaptureAdapter* d, ULONG n) {
  StreamQueue& q = d->streams[n];
  KIRQL old;
  KeAcquireSpinLock(&q.dataLock, &old);
  const ULONG c = q.count;
  KeReleaseSpinLock(&q.dataLock, old);
  return c;
}

// Requests are taken one by one so that dataLock is free again before each completion, which calls
// back into the class.
void cancel_queued(TsCaptureAdapter* d, ULONG n) {
  while (PHW_STREAM_REQUEST_BLOCK srb = take_request(d, n)) {
    if (srb->CommandData.DataBufferArray) srb->CommandData.DataBufferArray->DataUsed = 0;
    srb->ActualBytesTransferred = 0;
    complete_stream(srb, STATUS_CANCELLED);
  }
}

// ---- the engine ----

void initialise_engine(TsDmaEngine& e, RegisterBlock& r) {
  // The start address is program 0's first word, while the ring's jumps land 16 bytes further in:
  // words 0 to 3 run after a start and are skipped on later turns.
  e.riscStart.set(e.programBus[0]);
  // Clears both enable bits along with the rest, so the fields below are set while the processor
  // stands still.
  e.dmaControl.set(0);
  r.dmaFields[1].set(0);   // bit 27
  r.dmaFields[10].set(0);  // bit 13
  r.dmaFields[12].set(12); // decimation, bits 11-8
  r.dmaFields[14].set(1);  // bit 5
  r.dmaFields[7].set(0);   // bits 20-16
  r.dmaFields[5].set(0);   // bit 22
  // These five come from the registry settings that build_engine copied into the engine; it has to
  // copy them before the first call of this function.
  r.dmaFields[13].set(e.useI2sPort);
  r.dmaFields[8].set(e.packetMode);
  r.dmaFields[6].set(e.msbLsb);
  r.dmaFields[4].set(e.clockEdge);
  r.dmaFields[9].set(e.eightBit);
  // Masked before the old status is cleared, so that nothing left over from an earlier run raises
  // an interrupt while the fields are being set.
  r.intMask.set(0);
  // Writing back the bits just read clears them.
  r.intStatus.set(r.intStatus.get());
  // Starting from zero, the calls below leave bits 11 to 14 and 17 to 19 set, a mask of
  // 0x000E7800.
  r.maskBit(11).set(1);
  r.maskBit(14).set(1);
  r.maskBit(3).set(0);
  r.maskBit(12).set(1);
  r.maskBit(13).set(1);
  r.maskBit(15).set(0);
  r.maskBit(16).set(0);
  r.maskBit(17).set(1);
  r.maskBit(18).set(1);
  r.maskBit(19).set(1);
  r.dmaFields[15].set(1);  // capture enable, bit 4
  // The processor is left off here; start_engine_synchronised turns it on once the output stream
  // is ready to deliver.
  e.fifoEnable.set(0);
  e.riscEnable.set(0);
  e.state = 3;
}

// Lays out the common buffer, writes the four programs into it and programs the chip. On failure
// the caller cleans up with destroy, which copes with a missing engine.
bool build_engine(TsCaptureAdapter* d) {
  TsDmaEngine* e = ks::pool_new<TsDmaEngine>(kPoolTag, d->space);
  if (!e) return false;
  // Stored before the chip is programmed, so that destroy finds the engine from here on.
  d->engine = e;
  e->linesPerBlock.set(kLines);
  e->bytesPerLine.set(kLineSize);
  for (ULONG i = 0; i < kPrograms; ++i) {
    e->program[i] = reinterpret_cast<uint32_t*>(d->dmaVirt + i * 4096);
    e->programBus[i] = d->dmaBus + i * 4096;
    for (ULONG j = 0; j < kLines; ++j) {
      // Four pages of programs come first, then 32,768 bytes for each program with one page for
      // each line. The last line starts at 16384 + 3 * 32768 + 7 * 4096 = 143,360 and its page
      // ends at 147,456, which is exactly kDmaBufferSize.
      const ULONG at = kLineRegion + i * 32768 + j * 4096;
      e->line[i][j] = d->dmaVirt + at;
      e->lineBus[i][j] = d->dmaBus + at;
    }
    BuildProgram(e->program[i], e->programBus[i], e->lineBus[i], kLineSize);
  }
  // Link the ring: program 0's jump resets the RISC status, the others advance it by one, so
  // the status reads k once program k has ended.
  for (ULONG i = 0; i < kPrograms; ++i) {
    e->program[i][24] = i == 0 ? 0x71F00000 : 0x71FF0000;
    // The target is word 4 of the next program, past its opening words; program 3 leads back to
    // program 0. This replaces the self-jump that BuildProgram wrote.
    e->program[i][25] = e->programBus[(i + 1) % kPrograms] + 16;
  }
  e->clockEdge = d->settings.clockEdge;
  e->msbLsb = d->settings.msbLsb;
  e->useI2sPort = d->settings.useI2sPort;
  e->packetMode = d->settings.packetMode;
  e->eightBit = d->settings.eightBit;
  initialise_engine(*e, *d->regs);
  return e->state == 3;
}

// The 53 values of the power-down save, in order: the adapter's three registers and their
// fields, the RISC count, then the engine's registers and fields.
template <class Each>
void each_saved(TsCaptureAdapter* d, Each&& each) {
  // Saving and restoring both walk this list, and saved[] holds bare values, so the order must be
  // the same for both. The list has 3 + 17 + 12 + 12 + 1 + 8 = 53 entries; an added one needs a
  // larger kSavedValues.
  RegisterBlock& r = *d->regs;
  TsDmaEngine& e = *d->engine;
  each(r.intStatus);
  each(r.intMask);
  each(r.dmaControl);
  for (auto& f : r.dmaFields) each(f);
  for (auto& f : r.statusFields) each(f);
  for (auto& f : r.maskFields) each(f);
  each(r.riscCount);
  each(e.packetLength);
  each(e.linesPerBlock);
  each(e.bytesPerLine);
  each(e.riscCount);
  each(e.riscStart);
  each(e.dmaControl);
  each(e.riscEnable);
  each(e.fifoEnable);
}

// ---- delivery ----

void fill_header(TsCaptureAdapter* d, TsStream* s, PHW_STREAM_REQUEST_BLOCK srb, ULONG used) {
  KSSTREAM_HEADER* h = srb->CommandData.DataBufferArray;
  h->DataUsed = used;
  h->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
  // The exchange gives the mark to one buffer and clears it in a single step, so a mark the
  // interrupt routine sets just afterwards stays for the next buffer.
  if (s->discontinuity.exchange(false)) h->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
  // No time-valid flag goes with these fields, so the zero is not taken for a time stamp.
  h->PresentationTime.Time = 0;
  h->PresentationTime.Numerator = 1;
  h->PresentationTime.Denominator = 1;
  h->Duration = d->settings.timePerInterrupt;
  srb->ActualBytesTransferred = used;
}

void complete_at_dispatch(void* context) {
  auto* srb = static_cast<PHW_STREAM_REQUEST_BLOCK>(context);
  complete_stream(srb, STATUS_SUCCESS);
}

void finish(TsCaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb) {
  // Completion either happens right here or is handed to the class as a call at dispatch priority,
  // depending on the registry setting; the request must not be used after this in either case.
  if (d->settings.completeAtDispatch)
    StreamClassCallAtNewPriority(srb->StreamObject, d, Dispatch, complete_at_dispatch, srb);
  else
    complete_stream(srb, STATUS_SUCCESS);
}

// The request's buffer, when it can take `bytes`.
uint8_t* buffer_of(PHW_STREAM_REQUEST_BLOCK srb, ULONG bytes) {
  KSSTREAM_HEADER* h = srb->CommandData.DataBufferArray;
  // Null also covers a buffer that is merely too small, so callers hand the request back empty
  // instead of writing part of the data.
  if (!h || !h->Data || h->FrameExtent < bytes) return nullptr;
  return static_cast<uint8_t*>(h->Data);
}

// The mark makes the next delivered buffer carry the discontinuity flag, so the reader learns that
// data is missing before it.
void lose(TsCaptureAdapter* d, TsStream* s) {
  s->discontinuity = true;
  count(d, kLostBuffers);
}

// Gives program k's data to the oldest queued read. The checks run in the order open stream, gate,
// sync, request, buffer, so a program that is dropped early does not use up a request.
void deliver(TsCaptureAdapter* d, ULONG k) {
  TsStream* s = stream_of(d, 1);
  if (!s) return;
  // Traced through a channel change: the before command makes the gate 1 and programs are dropped;
  // the after command makes it 3; the next call sets it to 0, marks the discontinuity and still
  // drops its program, which may hold data from the change. Delivery begins with the program after
  // that.
  uint32_t gate = d->gate.load();
  if (gate & (kGatePaused | kGateStopped)) {
    // The resume ends this pause only: a command that came meanwhile (a new channel change)
    // keeps its own.
    if (gate == (kGatePaused | kGateResume) && d->gate.compare_exchange_strong(gate, 0)) s->discontinuity = true;
    // With the stop bit set the exchange above is not tried, so a resume alone does not lift a
    // stop.
    return;
  }
  TsDmaEngine& e = *d->engine;
  // Raw mode hands over all 32,640 bytes without looking for packets, so buffers may begin and end
  // inside a packet.
  if (d->settings.disablePacketizer) {
    PHW_STREAM_REQUEST_BLOCK srb = take_request(d, 1);
    if (!srb) {
      lose(d, s);
      return;
    }
    uint8_t* out = buffer_of(srb, kProgramBytes);
    if (!out) {
      // A buffer that cannot hold a program's bytes: handed back empty, the data is lost.
      lose(d, s);
      srb->CommandData.DataBufferArray->DataUsed = 0;
      complete_stream(srb, STATUS_BUFFER_TOO_SMALL);
      return;
    }
    // Lines lie 4,096 bytes apart in the DMA buffer but hold 4,080, so the copy closes the 16-byte
    // gaps.
    for (ULONG j = 0; j < kLines; ++j) std::memcpy(out + j * kLineSize, e.line[k][j], kLineSize);
    count(d, kBytesDelivered, kProgramBytes);
    fill_header(d, s, srb, kProgramBytes);
    finish(d, srb);
    return;
  }
  const uint8_t* lines[kLines];
  for (ULONG j = 0; j < kLines; ++j) lines[j] = e.line[k][j];
  // The mark is only looked at here; fill_header takes it when a buffer really goes out. Without
  // sync no request has been taken yet, so the read stays queued for a later program.
  if (!d->packetizer.Locate(lines[0], s->discontinuity.load())) return;  // no sync: dropped
  PHW_STREAM_REQUEST_BLOCK srb = take_request(d, 1);
  if (!srb) {
    lose(d, s);
    // The bytes carried from the previous program no longer join up with what comes next once this
    // one is dropped, so sync must be found anew.
    d->packetizer.Resync();
    return;
  }
  // Size is valid only after Locate succeeded. It asks for what this program gives, so a buffer
  // need not hold the largest possible delivery.
  uint8_t* out = buffer_of(srb, ULONG(d->packetizer.Size()));
  if (!out) {
    lose(d, s);
    d->packetizer.Resync();
    srb->CommandData.DataBufferArray->DataUsed = 0;
    complete_stream(srb, STATUS_BUFFER_TOO_SMALL);
    return;
  }
  const Packetizer::Outcome o = d->packetizer.Fill(lines, out, d->packetizer.Size());
  // Set before fill_header, so the mark goes out with this same buffer, the one that holds the
  // rewritten packets.
  if (o.rewritten) s->discontinuity = true;
  count(d, kBytesDelivered, ULONG(o.used));
  fill_header(d, s, srb, ULONG(o.used));
  finish(d, srb);
}

void dpc_routine(PKDPC, void* context, void*, void*) { RunDpc(static_cast<TsCaptureAdapter*>(context)); }

// ---- device requests ----

void reset_alignment(TsCaptureAdapter* d) { d->packetizer.Reset(); }

// The interrupt mask is written by the interrupt routine, by the DPC that gives it back and by
// the stream's state changes: each does it in step with the interrupt routine. A state change
// programs a fresh mask and drops the one saved, so a DPC still to run leaves it as programmed.
void program_engine_synchronised(void* context) {
  auto* d = static_cast<TsCaptureAdapter*>(context);
  d->savedMask = 0;
  initialise_engine(*d->engine, *d->regs);
}
void stop_engine_synchronised(void* context) {
  auto* d = static_cast<TsCaptureAdapter*>(context);
  // Reprogramming also puts the start address back to program 0, so the next run begins at the
  // head of the ring.
  program_engine_synchronised(d);
  d->engine->riscEnable.set(0);
  d->engine->fifoEnable.set(0);
}
void start_engine_synchronised(void* context) {
  auto* d = static_cast<TsCaptureAdapter*>(context);
  // Relies on program_engine_synchronised having run before: it set the start address and the mask
  // and left both enables off.
  d->engine->riscEnable.set(1);
  d->engine->fifoEnable.set(1);
  d->regs->maskBit(11).set(1);
}
void give_mask_back_synchronised(void* context) {
  auto* d = static_cast<TsCaptureAdapter*>(context);
  // AdapterInterrupt left the chip masked and kept the mask it had found; this ends that masking
  // after the DPC has read the lines.
  if (const uint32_t m = d->savedMask) d->regs->intMask.set(m);
}

void set_output_state(TsCaptureAdapter* d, TsStream* s, KSSTATE to) {
  if (to == KSSTATE_STOP) {
    // The order matters: with the state at stop RunDpc delivers nothing more and ReceiveData
    // queues nothing more, then the chip is stopped, then a DPC already queued is waited for.
    // After that no one else uses the fields reset below.
    s->state = to;
    StreamClassCallAtNewPriority(nullptr, d, High, stop_engine_synchronised, d);
    KeFlushQueuedDpcs();
    cancel_queued(d, 1);
    d->expected = 0;
    d->firstInterrupt = true;
    reset_alignment(d);
    clear_counters(d);
  } else if (to == KSSTATE_RUN) {
    // The ring is programmed but still off, so counters, alignment and state can be prepared
    // before data arrives.
    StreamClassCallAtNewPriority(nullptr, d, High, program_engine_synchronised, d);
    s->discontinuity = true;
    clear_counters(d);
    reset_alignment(d);
    // Must come before the start: a DPC that found another state would drop the first program.
    s->state = to;
    StreamClassCallAtNewPriority(nullptr, d, High, start_engine_synchronised, d);
  } else {
    // Pause and acquire leave the processor and the queued reads alone; RunDpc delivers in the run
    // state only.
    s->state = to;
  }
}

TsCaptureStatistics statistics_of(TsCaptureAdapter* d) {
  ULONG v[kCounters];
  for (size_t i = 0; i < kCounters; ++i) v[i] = d->counters[i].load(std::memory_order_relaxed);
  // Nothing counts this entry up; it is the queue's length at the moment of the report.
  v[kQueuedRequests] = queued(d, 1);
  TsCaptureStatistics r;
  // Works because Counter lists the values in the order of the record's fields, nine ULONGs in 36
  // bytes. A new field has to go into both at the same place.
  std::memcpy(&r, v, sizeof r);
  return r;
}

void statistics_timer(void* context) {
  auto* s = static_cast<TsStream*>(context);
  TsCaptureAdapter* d = s->adapter;
  // The timer keeps itself going by scheduling the next call, and this return ends the chain after
  // a stop.
  if (s->state == KSSTATE_STOP) return;
  // The interval is in microseconds, so a report is tried five times a second. Scheduling comes
  // before the other checks, so the timer goes on in pause or when no read is queued.
  StreamClassScheduleTimer(s->object, d, 200000, statistics_timer, s);
  if (s->state != KSSTATE_RUN) return;
  PHW_STREAM_REQUEST_BLOCK srb = take_request(d, 2);
  // A missing read only skips this report; the counters go on adding up and the next record
  // includes them.
  if (!srb) return;
  const TsCaptureStatistics record = statistics_of(d);
  uint8_t* out = buffer_of(srb, sizeof(TsCaptureStatistics));
  if (!out) {
    srb->CommandData.DataBufferArray->DataUsed = 0;
    complete_stream(srb, STATUS_BUFFER_TOO_SMALL);
    return;
  }
  std::memcpy(out, &record, sizeof record);
  KSSTREAM_HEADER* h = srb->CommandData.DataBufferArray;
  h->DataUsed = sizeof(TsCaptureStatistics);
  h->OptionsFlags = 0;
  srb->ActualBytesTransferred = sizeof(TsCaptureStatistics);
  complete_stream(srb, STATUS_SUCCESS);
}

void set_statistics_state(TsCaptureAdapter* d, TsStream* s, KSSTATE to) {
  // Read before it is overwritten: the timer starts on the way up into pause, while a step from
  // run back to pause finds it already going.
  const KSSTATE from = s->state;
  s->state = to;
  if (to == KSSTATE_STOP) {
    // An interval of zero with no routine cancels the pending timer, which must not fire on a
    // closed stream.
    StreamClassScheduleTimer(s->object, d, 0, nullptr, nullptr);
    cancel_queued(d, 2);
  } else if (to == KSSTATE_PAUSE && (from == KSSTATE_STOP || from == KSSTATE_ACQUIRE)) {
    StreamClassScheduleTimer(s->object, d, 200000, statistics_timer, s);
  }
}

void ReceiveData(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* d = static_cast<TsCaptureAdapter*>(srb->HwDeviceExtension);
  auto* s = static_cast<TsStream*>(srb->StreamObject->HwStreamExtension);
  const ULONG n = srb->StreamObject->StreamNumber;
  if (srb->Command != SRB_READ_DATA || n >= kStreams) {
    complete_stream(srb, STATUS_NOT_IMPLEMENTED);
    return;
  }
  StreamQueue& q = d->streams[n];
  KIRQL old;
  KeAcquireSpinLock(&q.dataLock, &old);
  // The state is read under the lock to meet a stop correctly. The stop sets the state first and
  // empties the queue under the same lock, so a request either gets in before that and is
  // cancelled, or sees the stop here.
  const bool stopped = s->state == KSSTATE_STOP || !q.data;
  if (!stopped) {
    q.data->push_back(srb);
    ++q.count;
  }
  KeReleaseSpinLock(&q.dataLock, old);
  if (stopped) {
    if (srb->CommandData.DataBufferArray) srb->CommandData.DataBufferArray->DataUsed = 0;
    srb->ActualBytesTransferred = 0;
    // A read sent to a stopped stream comes back as a success with zero bytes, not as an error.
    complete_stream(srb, STATUS_SUCCESS);
  }
}

void stream_property(TsCaptureAdapter* d, TsStream* s, PHW_STREAM_REQUEST_BLOCK srb, ULONG n) {
  STREAM_PROPERTY_DESCRIPTOR* pd = srb->CommandData.PropertyInfo;
  if (!pd || !pd->Property || pd->Property->Set != KSPROPSETID_Connection) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    return;
  }
  // Other properties of the connection set succeed without returning data.
  if (pd->Property->Id != kFramingProperty) return;  // nothing returned
  if (pd->PropertyOutputSize < sizeof(KSALLOCATOR_FRAMING) || !pd->PropertyInfo) {
    srb->Status = STATUS_BUFFER_TOO_SMALL;
    return;
  }
  KSALLOCATOR_FRAMING f{};
  f.RequirementsFlags = 0x80000003;
  f.PoolType = 1;
  if (n == 1) {
    // Follows the DataSRBFrames setting until a device property changes it, so a new value shows
    // at the next framing query.
    f.Frames = d->frames;
    f.FrameSize = kOutputFrame;
    s->frameSize = kOutputFrame;
  } else {
    f.Frames = 5;
    f.FrameSize = sizeof(TsCaptureStatistics);
  }
  std::memcpy(pd->PropertyInfo, &f, sizeof f);
  srb->ActualBytesTransferred = sizeof f;
}

NTSTATUS HandleControl(TsCaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb) {
  auto* s = static_cast<TsStream*>(srb->StreamObject->HwStreamExtension);
  const ULONG n = srb->StreamObject->StreamNumber;
  srb->Status = STATUS_SUCCESS;
  switch (srb->Command) {
    case SRB_GET_STREAM_STATE:
      srb->CommandData.StreamState = s->state;
      srb->ActualBytesTransferred = sizeof(KSSTATE);
      // The state is still returned; the warning status tells the caller that an output in pause
      // has no data ready.
      if (n != 0 && s->state == KSSTATE_PAUSE) srb->Status = STATUS_NO_DATA_DETECTED;
      break;
    case SRB_SET_STREAM_STATE:
      if (n == 1)
        set_output_state(d, s, srb->CommandData.StreamState);
      else if (n == 2)
        set_statistics_state(d, s, srb->CommandData.StreamState);
      else
        s->state = srb->CommandData.StreamState;
      break;
    case SRB_INDICATE_MASTER_CLOCK:
      if (n != 2) s->masterClock = srb->CommandData.MasterClockHandle;
      break;
    case SRB_PROPOSE_DATA_FORMAT:
    // Accepted without a look at the format, as each stream offers a single one.
    case SRB_SET_DATA_FORMAT: break;
    case SRB_GET_STREAM_PROPERTY:
      if (n == 0) break;
      stream_property(d, s, srb, n);
      break;
    case SRB_SET_STREAM_PROPERTY:
      if (n != 0) srb->Status = STATUS_NOT_IMPLEMENTED;
      break;
    default: srb->Status = STATUS_NOT_IMPLEMENTED;
  }
  // Copied before the notification, since the request may not be read after it.
  const NTSTATUS st = srb->Status;
  StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
  return st;
}

// Whoever finds the queue idle handles its own request and then those that came meanwhile. If B
// and C arrive during A, head is B and tail is C; the thread of A takes B, then C, and leaves both
// pointers null.
void ReceiveControl(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* d = static_cast<TsCaptureAdapter*>(srb->HwDeviceExtension);
  const ULONG n = srb->StreamObject->StreamNumber;
  if (n >= kStreams) {
    complete_stream(srb, STATUS_NOT_IMPLEMENTED);
    return;
  }
  ControlQueue& q = d->streams[n].control;
  KIRQL old;
  srb->NextSRB = nullptr;
  KeAcquireSpinLock(&q.lock, &old);
  if (q.busy) {
    (q.tail ? q.tail->NextSRB : q.head) = srb;
    q.tail = srb;
    KeReleaseSpinLock(&q.lock, old);
    return;
  }
  q.busy = true;
  KeReleaseSpinLock(&q.lock, old);
  while (srb) {
    HandleControl(d, srb);
    KeAcquireSpinLock(&q.lock, &old);
    srb = q.head;
    if (srb) {
      q.head = srb->NextSRB;
      // The enqueue step tells an empty queue by its tail, so a stale tail would link the next
      // request behind one that is already completed.
      if (!q.head) q.tail = nullptr;
    } else {
      // Cleared under the same lock that found the queue empty: a request arriving now either was
      // seen by this loop or finds the queue idle and serves itself.
      q.busy = false;
    }
    KeReleaseSpinLock(&q.lock, old);
  }
}

void GetStreamInfo(TsCaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb) {
  if (srb->NumberOfBytesToTransfer < kStreamInfoSize || !srb->CommandData.StreamBuffer) {
    srb->Status = STATUS_BUFFER_TOO_SMALL;
    return;
  }
  auto* desc = srb->CommandData.StreamBuffer;
  // Everything not set below stays null or zero, such as the property count of stream 0.
  std::memset(desc, 0, kStreamInfoSize);
  HW_STREAM_HEADER& h = desc->StreamHeader;
  h.NumberOfStreams = kStreams;
  h.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
  h.NumDevPropArrayEntries = 1;
  h.DevicePropertiesArray = kDeviceSets;
  h.Topology = &kTopology;
  HW_STREAM_INFORMATION* info = desc->StreamInfo;
  for (ULONG i = 0; i < kStreams; ++i) {
    HW_STREAM_INFORMATION& s = info[i];
    s.NumberOfPossibleInstances = 1;
    s.DataFlow = i == 0 ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
    s.DataAccessible = TRUE;
    s.NumberOfFormatArrayEntries = 1;
    s.StreamFormatsArray = i == 0 ? kInputFormats : i == 1 ? kOutputFormats : kStatisticsFormats;
    if (i > 0) {
      s.NumStreamPropArrayEntries = 1;
      s.StreamPropertiesArray = kStreamSets;
    }
    s.Category = i == 2 ? &PINNAME_VIDEO_CAPTURE : &PINNAME_BDA_TRANSPORT;
    s.Name = i == 2 ? &kStatisticsPinName : &PINNAME_BDA_TRANSPORT;
    s.MediumsCount = 1;
    // The input's medium carries the UI number that Initialize read, so it ties the pin to this
    // board alone; the outputs use the standard medium.
    s.Mediums = i == 0 ? &d->inputMedium : &kStandardMedium;
  }
  srb->ActualBytesTransferred = kStreamInfoSize;
}

void OpenStream(TsCaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb) {
  PHW_STREAM_OBJECT so = srb->StreamObject;
  // Each stream can be open once. The extension must be present because the TsStream is built
  // inside it.
  if (!so || so->StreamNumber >= kStreams || d->streams[so->StreamNumber].openCount >= 1 ||
      !so->HwStreamExtension) {
    srb->Status = STATUS_INVALID_PARAMETER;
    return;
  }
  const ULONG n = so->StreamNumber;
  StreamQueue& q = d->streams[n];
  // The queue lives from open to close; ReceiveData and take_request treat a null one as a closed
  // stream.
  if (!q.data) q.data = ks::pool_new<std::deque<PHW_STREAM_REQUEST_BLOCK>>(kPoolTag);
  if (!q.data) {
    srb->Status = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  // Built in memory that the class owns, PerStreamExtensionSize bytes long, so it is not freed by
  // this driver. It starts stopped, so reads come back empty until the state changes.
  auto* s = new (so->HwStreamExtension) TsStream{d, so, KSSTATE_STOP, nullptr, {false}, 0};
  if (n > 0) d->currentOutput = n;
  so->ReceiveDataPacket = ReceiveData;
  so->ReceiveControlPacket = ReceiveControl;
  so->Dma = FALSE;
  // Pio asks for buffers mapped into kernel addresses, which deliver needs for its copying; the
  // chip itself writes to the common buffer and not to these.
  so->Pio = TRUE;
  KIRQL old;
  KeAcquireSpinLock(&q.dataLock, &old);
  // From here stream_of finds the stream and the interrupt routine and DPC may use it, so it must
  // be fully built by now.
  q.stream = s;
  q.count = 0;
  KeReleaseSpinLock(&q.dataLock, old);
  ++q.openCount;
}

void CloseStream(TsCaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb) {
  PHW_STREAM_OBJECT so = srb->StreamObject;
  if (!so || so->StreamNumber >= kStreams || !d->streams[so->StreamNumber].openCount) {
    srb->Status = STATUS_INVALID_PARAMETER;
    return;
  }
  const ULONG n = so->StreamNumber;
  StreamQueue& q = d->streams[n];
  TsStream* s = q.stream;
  // A stream closed while running stops the processor first (nothing writes on into it).
  if (n == 1 && s->state != KSSTATE_STOP) set_output_state(d, s, KSSTATE_STOP);
  if (n == 2) set_statistics_state(d, s, KSSTATE_STOP);
  // Also covers stream 0, whose state changes do not empty its queue.
  cancel_queued(d, n);
  KIRQL old;
  KeAcquireSpinLock(&q.dataLock, &old);
  // Withdrawn under the lock before the queue is deleted, so stream_of returns null from here on.
  q.stream = nullptr;
  KeReleaseSpinLock(&q.dataLock, old);
  --q.openCount;
  s->state = KSSTATE_STOP;
  s->masterClock = nullptr;
  ks::pool_delete(q.data, kPoolTag);
  q.data = nullptr;
}

void DeviceProperty(TsCaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb, bool set) {
  STREAM_PROPERTY_DESCRIPTOR* pd = srb->CommandData.PropertyInfo;
  if (!pd || !pd->Property || pd->Property->Set != KSPROPSETID_OskaTsCapture) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    return;
  }
  if (pd->PropertyInputSize < kValueSize || pd->PropertyOutputSize < kValueSize || !pd->PropertyInfo) {
    srb->Status = STATUS_BUFFER_TOO_SMALL;
    return;
  }
  auto* data = static_cast<uint8_t*>(pd->PropertyInfo);
  ULONG value = 0;
  // The same offset serves both directions: a set takes the new value from here and a get writes
  // the answer over it.
  std::memcpy(&value, data + 24, 4);
  const ULONG id = pd->Property->Id;
  if (set) {
    switch (id) {
      case 0: d->frames = value; break;
      case 1: d->secondFrames = value; break;
      // Puts both frame counts back to 25, whatever value was passed.
      case 2: d->frames = d->secondFrames = 25; break;
      case 3: d->spare = value; break;
      case 4: {
        // The caller's handle, referenced as the caller may reach it.
        void* object = nullptr;
        const KPROCESSOR_MODE mode = srb->Irp ? srb->Irp->RequestorMode : KernelMode;
        const NTSTATUS st = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(uintptr_t(value)), 0x00100000,
                                                      ObjectType::Event, mode, &object, nullptr);
        if (!NT_SUCCESS(st)) {
          srb->Status = st;
          return;
        }
        // The old event is let go only after the new one was referenced, so a bad handle leaves
        // the previous event in place. The reference is held until the next set or Uninitialize.
        if (d->event) ObDereferenceObject(d->event);
        d->event = object;
        break;
      }
      default: srb->Status = STATUS_NOT_IMPLEMENTED;
    }
    return;
  }
  switch (id) {
    case 0: value = d->frames; break;
    case 1: value = d->secondFrames; break;
    case 3: value = d->spare; break;
    // The event is an object reference, not a value to hand out, so a get succeeds with no bytes.
    case 4: srb->ActualBytesTransferred = 0; return;
    default: srb->Status = STATUS_NOT_IMPLEMENTED; return;
  }
  std::memcpy(data + 24, &value, 4);
  srb->ActualBytesTransferred = kValueSize;
}

void Intersect(PHW_STREAM_REQUEST_BLOCK srb) {
  STREAM_DATA_INTERSECT_INFO* ii = srb->CommandData.IntersectInfo;
  const ULONG n = ii->StreamNumber;
  if (n >= kStreams) return;
  const KSDATARANGE* own = n == 0 ? &kInputRange.DataRange : n == 1 ? &kOutputRange : &kStatisticsRange;
  const KSDATARANGE* r = ii->DataRange;
  // The size and three GUIDs decide; sample size and flags may differ.
  const bool equal = r && r->FormatSize == own->FormatSize && r->MajorFormat == own->MajorFormat &&
                     r->SubFormat == own->SubFormat && r->Specifier == own->Specifier;
  const ULONG size = n == 0 ? ULONG(sizeof(KS_DATARANGE_BDA_TRANSPORT)) : ULONG(sizeof(KSDATARANGE));
  if (!equal) {
    // A four-byte buffer asks for the size alone; without a match the answer is a size of 0.
    if (ii->SizeOfDataFormatBuffer == 4 && ii->DataFormatBuffer) {
      *static_cast<ULONG*>(ii->DataFormatBuffer) = 0;
      srb->ActualBytesTransferred = 4;
    }
    srb->Status = STATUS_NO_MATCH;
    return;
  }
  // The size query is answered with the overflow status, after which the caller comes back with a
  // buffer of that size.
  if (ii->SizeOfDataFormatBuffer == 4) {
    *static_cast<ULONG*>(ii->DataFormatBuffer) = size;
    srb->ActualBytesTransferred = 4;
    srb->Status = STATUS_BUFFER_OVERFLOW;
    return;
  }
  if (ii->SizeOfDataFormatBuffer < size || !ii->DataFormatBuffer) {
    srb->Status = STATUS_BUFFER_TOO_SMALL;
    return;
  }
  // The output streams answer their own range: the proxy connects with what it is given.
  std::memcpy(ii->DataFormatBuffer, n == 0 ? static_cast<const void*>(&kInputRange) : own, size);
  static_cast<KSDATAFORMAT*>(ii->DataFormatBuffer)->FormatSize = size;
  srb->ActualBytesTransferred = size;
}

void QueryInterface(TsCaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb) {
  // Stays so for any request that is not recognised below, which tells the class that the driver
  // did not handle it.
  srb->Status = STATUS_NOT_IMPLEMENTED;
  PIRP irp = srb->Irp;
  if (!irp) return;
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  if (sl->MajorFunction != IRP_MJ_PNP || sl->MinorFunction != IRP_MN_QUERY_INTERFACE) return;
  if (!grant_interface(sl, GUID_OskaTunerAccess, sizeof(OskaAccessCommand), sizeof(OskaAccessCommand))) return;
  // The caller's interface buffer is both question and answer: Command is read from it, and Value1
  // or Value2 is written back.
  auto* c = reinterpret_cast<OskaAccessCommand*>(sl->Parameters.QueryInterface.Interface);
  if (!c) return;
  srb->Status = STATUS_SUCCESS;
  switch (c->Command) {
    // The identity is the UI number less kIdentityOffset, whereas kOskaUiNumber returns the number
    // as it is.
    case kOskaIdentity: c->Value1 = d->uiNumber - kIdentityOffset; break;
    // A channel change starts paused and without a resume: an after-change command that an
    // earlier change left (its pause already ended, or none was pending) would otherwise end
    // this pause at the next interrupt, and the buffers of the retune would be delivered as
    // the new channel's.
    case kOskaBeforeChannelChange: d->gate = kGatePaused; break;
    // Adds a bit and leaves the rest, so the pause goes on until deliver sees both. With no pause
    // pending the bit blocks nothing, and the next change overwrites it.
    case kOskaAfterChannelChange: d->gate |= kGateResume; break;
    // Only the plain assignment of the before-change command takes this bit away again.
    case kOskaStopDelivery: d->gate |= kGateStopped; break;
    case kOskaUiNumber: c->Value2 = d->uiNumber; break;
    default: srb->Status = STATUS_NOT_IMPLEMENTED;
  }
}

void destroy(TsCaptureAdapter* d) {
  // The engine and the register block were built on the space and refer to it, so it goes after
  // them. Null members are skipped, which lets Initialize call this when only some of them exist.
  if (d->engine) ks::pool_delete(d->engine, kPoolTag);
  if (d->regs) ks::pool_delete(d->regs, kPoolTag);
  if (d->space) ks::pool_delete(d->space, kPoolTag);
  if (d->packetBuffer) ExFreePoolWithTag(d->packetBuffer, kPoolTag);
  // The interrupt routine and PowerState test these pointers, so they must not keep the old
  // addresses.
  d->engine = nullptr;
  d->regs = nullptr;
  d->space = nullptr;
  d->packetBuffer = nullptr;
}

ULONG setting(TsCaptureAdapter* d, const char* name, ULONG width, ULONG fallback) {
  // Loaded beforehand because a failed read leaves the variable untouched: a missing value, or one
  // that is too long, ends as the fallback.
  ULONG v = fallback;
  ReadDriverDataValue(d->pdo, name, &v, width);
  return v;
}

void Initialize(TsCaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb) {
  PORT_CONFIGURATION_INFORMATION* c = srb->CommandData.ConfigInfo;
  if (c->NumberOfAccessRanges != 1 || !c->AccessRanges[0].RangeInMemory) {
    srb->Status = STATUS_NO_SUCH_DEVICE;
    return;
  }
  // The per-board tables hold eight boards; a ninth is refused.
  if (g_boards.load() >= kMaxBoards) {
    srb->Status = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  d->pdo = c->PhysicalDeviceObject;
  d->realPdo = c->RealPhysicalDeviceObject;
  d->uiNumber = GetUiNumber(d->realPdo);
  WriteDriverDataDword(d->pdo, "OskaUINumber", d->uiNumber);
  TsSettings& s = d->settings;
  // The settings have to be read before build_engine, which copies the first five into the chip's
  // configuration. Width 1 takes the lowest byte of a stored DWORD.
  s.clockEdge = setting(d, "I2SClockEdge", 1, 0);
  s.msbLsb = setting(d, "I2SMSBLSB", 1, 0);
  s.useI2sPort = setting(d, "I2SUseI2SPort", 1, 1);
  s.packetMode = setting(d, "I2SPacketMode", 1, 1);
  s.eightBit = setting(d, "I2S8BitMode", 1, 1);
  s.disablePacketizer = setting(d, "DisablePacketizer", 1, 0);
  s.timePerInterrupt = setting(d, "TimePerInterrupt", 4, 0);
  s.doMissedInterrupts = setting(d, "DoMissedInterrupts", 1, 0);
  s.dataSrbFrames = setting(d, "DataSRBFrames", 4, 25);
  s.completeAtDispatch = setting(d, "CompleteSRBAtDispatch", 1, 0);
  d->frames = s.dataSrbFrames;
  c->StreamDescriptorSize = kStreamInfoSize;
  d->inputMedium = {OskaTransportMedium, d->uiNumber, 0};

  // The class allocated this buffer from the size given in DriverEntry and keeps owning it, so
  // destroy does not free it.
  d->dmaVirt = static_cast<uint8_t*>(StreamClassGetDmaBuffer(d));
  ULONG length = 0;
  d->dmaBus = d->dmaVirt ? uint32_t(StreamClassGetPhysicalAddress(d, nullptr, d->dmaVirt, DmaBuffer, &length).QuadPart)
                         : 0;
  // The length is what lies in one physical piece from the start; it must hold the whole layout,
  // since the programs use bus addresses computed from a single base.
  if (!d->dmaVirt || !d->dmaBus || length < kDmaBufferSize) {
    srb->Status = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  std::memset(d->dmaVirt, 0, kDmaBufferSize);
  d->space = ks::pool_new<cx88::MmioSpace>(kPoolTag, reinterpret_cast<void*>(uintptr_t(c->AccessRanges[0].RangeStart.QuadPart)),
                                           c->AccessRanges[0].RangeLength);
  d->regs = d->space ? ks::pool_new<RegisterBlock>(kPoolTag, d->space) : nullptr;
  d->packetBuffer = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, kMaxDelivery, kPoolTag));
  // build_engine comes last because it needs the space and the registers; the short-circuit keeps
  // it from running without them.
  if (!d->regs || !d->packetBuffer || !build_engine(d)) {
    destroy(d);
    srb->Status = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  d->interruptCount = 0;
  clear_counters(d);
  d->expected = 0;
  d->firstInterrupt = true;
  d->secondFrames = 25;
  d->event = nullptr;
  for (auto& q : d->streams) {
    KeInitializeSpinLock(&q.dataLock);
    KeInitializeSpinLock(&q.control.lock);
    q.count = 0;
  }
  KeInitializeDpc(&d->dpc, dpc_routine, d);
  d->power = PowerDeviceD0;
  d->boardIndex = g_boards.fetch_add(1);
  // Set last: until then AdapterInterrupt claims nothing, so it cannot queue a DPC or use locks
  // that are not set up yet.
  d->interruptsAccepted = true;
}

void Uninitialize(TsCaptureAdapter* d) {
  // Interrupts are refused first, then a queued DPC is waited for; only then may the engine and
  // registers it uses be deleted.
  d->interruptsAccepted = false;
  KeFlushQueuedDpcs();
  destroy(d);
  if (d->event) ObDereferenceObject(d->event);
  d->event = nullptr;
  ULONG n = g_boards.load();
  // Lowers the count but never below zero, where a plain subtraction would wrap to a huge number
  // and make Initialize refuse further boards.
  while (n > 0 && !g_boards.compare_exchange_weak(n, n - 1)) {
  }
}

void PowerState(TsCaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb) {
  const DEVICE_POWER_STATE to = srb->CommandData.DeviceState;
  const DEVICE_POWER_STATE from = d->power;
  d->power = to;
  // A device that was not initialised, or failed to, has no registers to save; the state is noted
  // all the same.
  if (!d->engine) return;
  if (to == PowerDeviceD3) {
    size_t i = 0;
    each_saved(d, [&](auto& r) { d->saved[i++] = r.get(); });
    d->haveSaved = true;
  } else if (to == PowerDeviceD0) {
    if (from == PowerDeviceD3 && d->haveSaved) {
      size_t i = 0;
      // Brings back registers that initialise_engine does not write, such as the packet length
      // with its line count and line size.
      each_saved(d, [&](auto& r) { r.set(d->saved[i++]); });
    }
    // Runs after the restore and overrides it where they overlap: processor off, status cleared,
    // start at program 0.
    initialise_engine(*d->engine, *d->regs);
  } else {
    srb->Status = STATUS_NOT_IMPLEMENTED;
  }
}

NTSTATUS HandleDevice(TsCaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb) {
  srb->Status = STATUS_SUCCESS;
  switch (srb->Command) {
    case SRB_GET_STREAM_INFO: GetStreamInfo(d, srb); break;
    case SRB_OPEN_STREAM: OpenStream(d, srb); break;
    case SRB_CLOSE_STREAM: CloseStream(d, srb); break;
    case SRB_GET_DEVICE_PROPERTY: DeviceProperty(d, srb, false); break;
    case SRB_SET_DEVICE_PROPERTY: DeviceProperty(d, srb, true); break;
    case SRB_INITIALIZE_DEVICE: Initialize(d, srb); break;
    case SRB_CHANGE_POWER_STATE: PowerState(d, srb); break;
    case SRB_UNINITIALIZE_DEVICE: Uninitialize(d); break;
    case SRB_UNKNOWN_DEVICE_COMMAND: QueryInterface(d, srb); break;
    case SRB_PAGING_OUT_DRIVER:
      // The chip is silenced before the driver's code may be paged out, as an interrupt could not
      // be served then.
      if (d->engine) {
        d->engine->riscEnable.set(0);
        d->engine->fifoEnable.set(0);
        d->regs->maskBit(11).set(0);
      }
      break;
    case SRB_GET_DATA_INTERSECTION: Intersect(srb); break;
    case SRB_INITIALIZATION_COMPLETE: {
      // The entries are in stream order and must agree with the data flows and mediums that
      // GetStreamInfo reports.
      const BOOL directions[] = {FALSE, TRUE, TRUE};
      const KSPIN_MEDIUM mediums[] = {d->inputMedium, kStandardMedium, kStandardMedium};
      StreamClassRegisterFilterWithNoKSPins(d->realPdo, KSCATEGORY_BDA_RECEIVER_COMPONENT, 3, directions, mediums,
                                            nullptr);
      break;
    }
    default: srb->Status = STATUS_NOT_IMPLEMENTED;
  }
  const NTSTATUS st = srb->Status;
  StreamClassDeviceNotification(DeviceRequestComplete, d, srb);
  return st;
}

void ReceiveDevicePacket(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* d = static_cast<TsCaptureAdapter*>(srb->HwDeviceExtension);
  // The queue is not ready before the first request, and again after the device was uninitialised
  // or failed to initialise; the extension is then rebuilt, so no state from before survives a
  // restart.
  if (!d->requests.ready()) new (d) TsCaptureAdapter();
  d->requests.Serve(srb, kPoolTag, [d](PHW_STREAM_REQUEST_BLOCK r) { return HandleDevice(d, r); });
}

// Requests are looked for in the data queues of the open streams in index order.
void CancelPacket(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* d = static_cast<TsCaptureAdapter*>(srb->HwDeviceExtension);
  for (auto& q : d->streams) {
    bool found = false;
    KIRQL old;
    KeAcquireSpinLock(&q.dataLock, &old);
    if (q.data) {
      // Search and removal happen under one lock, so a request is completed either here or by
      // whoever took it. One that is not found has been taken already.
      auto it = std::find(q.data->begin(), q.data->end(), srb);
      if (it != q.data->end()) {
        q.data->erase(it);
        --q.count;
        found = true;
      }
    }
    KeReleaseSpinLock(&q.dataLock, old);
    if (found) {
      if (srb->CommandData.DataBufferArray) srb->CommandData.DataBufferArray->DataUsed = 0;
      srb->ActualBytesTransferred = 0;
      complete_stream(srb, STATUS_CANCELLED);
      return;
    }
  }
}

// The time is started over instead of failing the request, as a read may wait as long as no data
// arrives.
void TimeoutPacket(PHW_STREAM_REQUEST_BLOCK srb) { srb->TimeoutCounter = srb->TimeoutOriginal; }

}  // namespace

// ---- registers ----

TsDmaEngine::TsDmaEngine(cx88::RegisterSpace* space)
    : packetLength(space, reg::kPacketLength),
      riscCount(space, reg::kRiscCount),
      riscStart(space, reg::kRiscStart),
      dmaControl(space, reg::kDmaControl),
      linesPerBlock(&packetLength, 16, 8),
      bytesPerLine(&packetLength, 0, 12),
      riscEnable(&dmaControl, 1, 1),
      fifoEnable(&dmaControl, 0, 1) {}

RegisterBlock::RegisterBlock(cx88::RegisterSpace* space)
    : intStatus(space, reg::kIntStatus),
      intMask(space, reg::kIntMask),
      dmaControl(space, reg::kDmaControl),
      riscCount(space, reg::kRiscCount) {
  // The position in this table is the index that initialise_engine uses: dmaFields[12] is {8, 4},
  // bits 11 to 8. Reordering it would silently change which bits are programmed.
  static constexpr struct {
    unsigned shift, width;
  } kDma[17] = {{28, 4}, {27, 1}, {26, 1}, {24, 2}, {23, 1}, {22, 1}, {21, 1}, {16, 5}, {15, 1},
                {14, 1}, {13, 1}, {12, 1}, {8, 4},  {6, 2},  {5, 1},  {4, 1},  {2, 2}};
  for (size_t i = 0; i < 17; ++i) dmaFields[i] = cx88::HwRegisterField(&dmaControl, kDma[i].shift, kDma[i].width);
  static constexpr unsigned kBits[12] = {3, 11, 12, 13, 14, 15, 16, 17, 18, 19, 27, 28};
  for (size_t i = 0; i < 12; ++i) {
    // The top four bits form one field, the RISC status that tells which program ended.
    const unsigned width = kBits[i] == 28 ? 4 : 1;
    // Status bits are cleared by writing them back, so a write that merged in the other bits just
    // read would clear those too.
    statusFields[i] = cx88::HwRegisterField(&intStatus, kBits[i], width, cx88::Access::WriteNoMerge);
    maskFields[i] = cx88::HwRegisterField(&intMask, kBits[i], width);
  }
}

cx88::HwRegisterField& RegisterBlock::maskBit(unsigned bit) {
  // Must list the bits in the same order as the constructor's table, since the position found here
  // indexes maskFields.
  static constexpr unsigned kBits[12] = {3, 11, 12, 13, 14, 15, 16, 17, 18, 19, 27, 28};
  for (size_t i = 0; i < 12; ++i)
    if (kBits[i] == bit) return maskFields[i];
  // A bit that is not in the table yields the field of bit 11, so pass listed bits only.
  return maskFields[1];
}

void BuildProgram(uint32_t* w, uint32_t programBus, const uint32_t lines[kLines], ULONG lineSize) {
  // The low 12 bits carry the byte count: 4,080 is 0xFF0, which gives 0x1C000FF0.
  const uint32_t write = lineSize > 4096 ? 0 : 0x1C000000 | (lineSize & 0xFFF);
  w[0] = 0x8000800C;
  w[1] = 0;
  w[2] = 0x8000800C;
  w[3] = 0;
  // Byte 16, the re-entry point of the ring's jumps.
  w[4] = 0x80000006;
  w[5] = 0;
  for (ULONG j = 0; j < kLines; ++j) {
    // Each line takes two words, the write instruction and its bus address; the eight pairs fill
    // words 6 to 21.
    w[6 + 2 * j] = write;
    w[7 + 2 * j] = lines[j];
  }
  w[22] = 0x8000000C;
  w[23] = 0;
  // build_engine replaces this word and the next when it links the ring, so words 24 and 25 must
  // stay the jump.
  w[24] = 0x71000000;
  w[25] = programBus + 16;
  w[26] = 0;
  w[27] = 0xA5A5A5A5;
  w[28] = 0x5A5A5A5A;
}

ULONG boards_initialised() { return g_boards.load(); }

BOOLEAN AdapterInterrupt(void* ext) {
  auto* d = static_cast<TsCaptureAdapter*>(ext);
  if (!d->interruptsAccepted || !d->regs) return FALSE;
  RegisterBlock& r = *d->regs;
  // The card's two functions share one interrupt line: a call for the other function's
  // interrupt (the I2C controller's, while the tuner drivers use the bus) claims nothing and
  // leaves the saved status to the DPC that is still to run, which would otherwise find no
  // RISC interrupt and lose its block. The DPC clears it.
  const uint32_t status = r.intStatus.get(), mask = r.intMask.get();
  // The top four bits are kept although the mask does not cover them, because RunDpc reads the
  // program number from there.
  const uint32_t masked = status & (mask | 0xF0000000);
  if (masked & (1u << 11)) count(d, kRiscInterrupts);
  if (masked & (1u << 12)) count(d, kBusOverruns);
  if (masked & (1u << 13)) count(d, kTargetOverruns);
  if (masked & (1u << 14)) count(d, kResyncs);
  if (!(masked & 0x000FF800)) return FALSE;
  // Reasons add up while the newest program number replaces the old one: a saved 0x10000800 and a
  // new 0x20001000 become 0x20001800.
  d->savedStatus = (d->savedStatus & 0x0FFFFFFF) | masked;
  // Overruns and bus or processor errors lose data: the next buffer is marked, whether or not
  // the RISC interrupt came in the same status.
  if (masked & 0x000FF000)
    if (TsStream* s = stream_of(d, 1)) s->discontinuity = true;
  // Kept before the register is zeroed; RunDpc has it written back. Until then the chip raises
  // nothing more, so this value is not overwritten by a zero mask.
  d->savedMask = mask;
  r.intMask.set(0);
  ++d->interruptCount;
  // Read again so that bits which came up since the first read are cleared along with the others.
  const uint32_t again = r.intStatus.get();
  r.intStatus.set(again);
  if (again & kRiscIrq) {
    // The flag keeps one DPC queued at a time; RunDpc drops it on entry.
    if (!d->dpcPending.exchange(true)) KeInsertQueueDpc(&d->dpc, nullptr, nullptr);
  } else {
    // No DPC is queued on this path to give the mask back, so it is done here.
    r.intMask.set(d->savedMask);
  }
  return TRUE;
}

void RunDpc(TsCaptureAdapter* d) {
  // Dropped before the status is read, so an interrupt from now on can queue the next run.
  d->dpcPending = false;
  const uint32_t saved = d->savedStatus;
  if (saved & kRiscIrq) {
    // The clock is read for the late test alone (its setting is fixed while the adapter lives).
    const LONGLONG tpi = d->settings.timePerInterrupt;
    const LONGLONG now = tpi ? now_100ns() : 0;
    const ULONG k = saved >> 28 & 3;  // the ring has four programs
    TsStream* out = stream_of(d, 1);
    if (k != d->expected) {
      d->packetizer.Resync();
      // Counts the programs between the expected and the reported one, round the ring: expected 1
      // and k 3 give 2, expected 3 and k 0 give 0 + 4 - 3 = 1.
      count(d, kSkippedPrograms, k > d->expected ? k - d->expected : k + 4 - d->expected);
    }
    // Four intervals are one turn of the ring; after more than that it may have wrapped, which the
    // program number alone cannot show. With a setting of 100,000 (10 ms) the limit is 40 ms.
    if (tpi && !d->firstInterrupt && now - d->previousTime > 4 * tpi) {
      count(d, kLateInterrupts);
      // Makes the catch-up loop below start at the oldest program and go through all four, ending
      // with k.
      d->expected = (k + 1) % 4;
      if (out) out->discontinuity = true;
      d->packetizer.Resync();
    }
    d->previousTime = now;
    d->firstInterrupt = false;
    if (out && out->state == KSSTATE_RUN) {
      // In a pause a single call is enough to let deliver act on the gate. The loop would end the
      // pause with its first call and then deliver programs written during the channel change.
      if (!d->settings.doMissedInterrupts || (d->gate & kGatePaused)) {
        deliver(d, k);
      } else {
        // Goes from the expected program up to k: expected 2 and k 0 deliver 2, 3 and 0.
        for (ULONG i = d->expected;; i = (i + 1) % 4) {
          deliver(d, i);
          if (i == k) break;
        }
      }
    }
    d->expected = (k + 1) % 4;
  }
  // Cleared while the chip is still masked, so the reasons of the next interrupt are not wiped
  // out.
  d->savedStatus = 0;
  StreamClassCallAtNewPriority(nullptr, d, High, give_mask_back_synchronised, d);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  HW_INITIALIZATION_DATA init{};
  init.HwInitializationDataSize = sizeof init;
  init.HwInterrupt = AdapterInterrupt;
  init.HwReceivePacket = ReceiveDevicePacket;
  init.HwCancelPacket = CancelPacket;
  init.HwRequestTimeoutHandler = TimeoutPacket;
  init.DeviceExtensionSize = sizeof(TsCaptureAdapter);
  init.PerRequestExtensionSize = 0;
  // OpenStream builds a TsStream in this space.
  init.PerStreamExtensionSize = sizeof(TsStream);
  init.FilterInstanceExtensionSize = 0;
  init.BusMasterDMA = TRUE;
  init.Dma24BitAddresses = FALSE;
  init.BufferAlignment = 4;
  // The class then no longer serialises its calls into the driver, which is why requests have
  // their own queues and locks and register changes go through StreamClassCallAtNewPriority.
  init.TurnOffSynchronization = TRUE;
  init.DmaBufferSize = kDmaBufferSize;
  return StreamClassRegisterAdapter(driver, registryPath, &init);
}

}  // namespace tcapbt
