/*
 * Runs the capture streams: each read request is turned into a RISC program that writes its
 * scatter list line by line, queued, and played by the DMA engine from one of three field slots in
 * a common buffer. The slots of running streams are chained into a ring per channel, video on
 * slots 0 and 1, VBI on slot 2. When a channel reports progress, ServiceChannel walks the slots
 * that ran, stamps and collects finished buffers, loads the next ones and completes the requests.
 * dmaLock guards the slots and channels, each stream's dataLock its queue and kept programs; where
 * both are held, dmaLock is taken first. InitStreams has to run before a stream is opened, and a
 * stream needs an accepted format before it takes buffers.
 */
#include "vcap88/streams.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "cx88/capture_formats.h"
#include "cx88/decoder.h"
#include "cx88/risc.h"
#include "x86common/vidcap.h"

namespace vcap88 {

namespace {

constexpr NTSTATUS STATUS_NO_DATA_DETECTED = hr_from_u32(0x80000022);
constexpr ULONG kVideoBits = 0x11, kVbiBits = 0x88;  // RISC and FIFO enables, interrupt bits
// A slot is laid out as this head, then the body with the line program, then an 8-byte tail at the
// very end of the region.
constexpr ULONG kHeadBytes = 92;                      // synchronisation head of a slot
// The last two words taken off leave room for the jump that write_body puts behind the line
// program.
constexpr ULONG kBodyWords = (kSlotRegion - kHeadBytes - 8) / 4 - 2;
constexpr ULONG kFrameInfoSize = sizeof(FrameInfo), kVbiFrameInfoSize = sizeof(VbiFrameInfo);

bool is525(uint32_t standard) { return standard & cx88::vstd::k525; }

// Falls back to 1 when there is no board or no decoder, so callers need no check of their own.
uint32_t decoder_standard(VcapDevice* d) { return d->board && d->board->decoder ? d->board->decoder->CurrentStandard() : 1; }

// Null for a number out of range as well as for a stream not open; the owner of a free slot, ~0u,
// thus gives null too.
VcapStream* ext_of(VcapDevice* d, ULONG number) {
  PHW_STREAM_OBJECT s = number < kStreams ? d->streams[number].stream : nullptr;
  return s ? static_cast<VcapStream*>(s->HwStreamExtension) : nullptr;
}

VcapRequestLinks* links_of(PHW_STREAM_REQUEST_BLOCK srb) { return static_cast<VcapRequestLinks*>(srb->SRBExtension); }

// The request's program goes to its stream's kept programs, the oldest of those freed when
// they are too many.
void free_program(PHW_STREAM_REQUEST_BLOCK srb) {
  VcapRequestLinks* l = links_of(srb);
  if (!l || !l->program) return;
  // The exchange clears the link, so a second call for the same request finds nothing to free.
  BufferProgram* gone = std::exchange(l->program, nullptr);
  auto* d = static_cast<VcapDevice*>(srb->HwDeviceExtension);
  const PHW_STREAM_OBJECT so = srb->StreamObject;
  if (d && so && so->StreamNumber < kStreams) {
    StreamSlot& q = d->streams[so->StreamNumber];
    KIRQL old;
    KeAcquireSpinLock(&q.dataLock, &old);
    // The newest program sits last. With the array full at A B C and D coming in, the swap gives D
    // B C, the rotation B C D, and A is left in gone to be freed.
    if (q.keptCount == StreamSlot::kKeptPrograms) {
      std::swap(gone, q.kept[0]);
      std::rotate(q.kept, q.kept + 1, q.kept + q.keptCount);
    } else {
      q.kept[q.keptCount++] = std::exchange(gone, nullptr);
    }
    KeReleaseSpinLock(&q.dataLock, old);
  }
  // Reached with a program in hand when the oldest was pushed out, or when the request has no
  // device or no valid stream to keep it for. The lock is already released here.
  if (gone) ks::pool_delete(gone, kPoolTag);
}

// The stream's kept programs freed: its format changed, or it closed.
void free_kept_programs(VcapDevice* d, ULONG number) {
  StreamSlot& q = d->streams[number];
  BufferProgram* gone[StreamSlot::kKeptPrograms];
  KIRQL old;
  KeAcquireSpinLock(&q.dataLock, &old);
  // Only the pointers are taken under the lock; the programs are deleted after it is released.
  const ULONG n = std::exchange(q.keptCount, 0);
  std::copy(q.kept, q.kept + n, gone);
  KeReleaseSpinLock(&q.dataLock, old);
  for (ULONG i = 0; i < n; ++i) ks::pool_delete(gone[i], kPoolTag);
}

// The program is detached before the notification, because the request belongs to the stream class
// again once that call is made. No dataLock of the stream may be held here, as free_program takes
// it.
void complete(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status) {
  free_program(srb);
  srb->Status = status;
  StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

// ---- the common buffer ----

uint8_t* region(VcapDevice* d, ULONG slot) { return d->dmaVirt + slot * kSlotRegion; }
uint32_t region_bus(VcapDevice* d, ULONG slot) { return d->dmaBus + slot * kSlotRegion; }
uint32_t body_bus(VcapDevice* d, ULONG slot) { return region_bus(d, slot) + kHeadBytes; }
uint32_t tail_bus(VcapDevice* d, ULONG slot) { return region_bus(d, slot) + kSlotRegion - 8; }

void store(uint8_t* at, const std::vector<uint32_t>& words) { std::memcpy(at, words.data(), words.size() * 4); }

// The lines one field of the stream's buffers has.
uint32_t field_lines(const VcapStream* s) {
  if (s->mode == FieldMode::Vbi) return s->format.vbiLines;
  // The height may be negative, so its size counts: -480 gives 240 lines per field when both
  // fields share a buffer, and 480 when the stream captures one field. Widening to 64 bits first
  // keeps the most negative height from overflowing.
  const uint32_t h = uint32_t(std::llabs(int64_t(s->format.height)));
  return s->mode == FieldMode::One ? h : h / 2;
}

// The slot's body: the line program of its buffer's field, or a skip of every line of the
// field when it has no buffer; then the jump to the slot's tail. Written straight into the
// slot (a body is written at every field).
void write_body(VcapDevice* d, ULONG slot) {
  // Callers hold dmaLock, since the slot's owner and buffer must not change while its body is
  // written.
  FieldSlot& fs = d->slots[slot];
  const VcapStream* s = ext_of(d, fs.owner);
  auto* at = reinterpret_cast<uint32_t*>(region(d, slot) + kHeadBytes);
  const BufferProgram* bp = fs.srb ? links_of(fs.srb)->program : nullptr;
  if (bp) {
    // A program that is not interlaced has only its field 0 filled, so that one is used whichever
    // field the slot captures.
    const std::vector<uint32_t>& words = bp->field[bp->interlaced ? fs.field : 0];
    std::memcpy(at, words.data(), words.size() * 4);
    at += words.size();
  } else if (s) {
    // The byte count of a skip has an upper limit, so a longer stride is cut to it.
    const uint32_t bytes = std::min<uint32_t>(s->format.stride, drvcommon::risc::kMaxCount);
    // One word per line, each marked as both start and end of line, so the field is consumed with
    // the same number of lines although nothing is written to memory.
    at = std::fill_n(at, field_lines(s), drvcommon::risc::kSkip | drvcommon::risc::kSol | drvcommon::risc::kEol | bytes);
  }
  // This jump carries no interrupt or count; those sit on the tail's jump, so that a slot counts
  // once, after its whole body has run.
  const uint32_t jump[2] = {drvcommon::risc::kJump | drvcommon::risc::jump_flags(0), tail_bus(d, slot)};
  std::memcpy(at, jump, sizeof jump);
}

Channel& channel_of(VcapDevice* d, bool vbi) { return vbi ? d->vbi : d->video; }

// The test rebuild uses to admit a slot. A change of state must therefore be stored before rebuild
// is called, or the chain is built for the old state.
bool stream_runs(VcapDevice* d, ULONG number) {
  const VcapStream* s = ext_of(d, number);
  return s && s->hasFormat && s->state == KSSTATE_RUN;
}

// Null when the queue is empty or was never created.
PHW_STREAM_REQUEST_BLOCK take_queued(VcapDevice* d, ULONG number) {
  StreamSlot& q = d->streams[number];
  PHW_STREAM_REQUEST_BLOCK srb = nullptr;
  KIRQL old;
  KeAcquireSpinLock(&q.dataLock, &old);
  if (q.data && !q.data->empty()) {
    srb = q.data->front();
    q.data->pop_front();
  }
  KeReleaseSpinLock(&q.dataLock, old);
  return srb;
}

// Goes to the front, so a buffer taken from the queue but not finished keeps its turn ahead of
// later ones.
void put_back(VcapDevice* d, ULONG number, PHW_STREAM_REQUEST_BLOCK srb) {
  StreamSlot& q = d->streams[number];
  KIRQL old;
  KeAcquireSpinLock(&q.dataLock, &old);
  q.data->push_front(srb);
  KeReleaseSpinLock(&q.dataLock, old);
}

// Stops the channel's DMA and its interrupts.
void halt(VcapDevice* d, bool vbi) {
  auto& r = d->board->regs;
  const uint32_t bits = vbi ? kVbiBits : kVideoBits;
  // Only this channel's bits are cleared; the other channel shares both registers and goes on
  // running.
  r.write32(dmareg::kControl, r.read32(dmareg::kControl) & ~bits);
  r.write32(dmareg::kIntMask, r.read32(dmareg::kIntMask) & ~bits);
}

// Builds the channel's chain over the slots of running streams and starts it (or leaves the
// DMA stopped when no stream of the channel runs). Under dmaLock.
void rebuild(VcapDevice* d, bool vbi) {
  Channel& c = channel_of(d, vbi);
  halt(d, vbi);
  c.activeCount = 0;
  for (ULONG i = c.first; i < c.first + c.count; ++i) {
    FieldSlot& fs = d->slots[i];
    // Streams 0 and 1 can each own one video slot, so one of them may run while the other's slot
    // is left out of the chain.
    if (fs.owner == ~0u || !stream_runs(d, fs.owner)) continue;
    c.active[c.activeCount++] = i;
  }
  // Both start from zero to match the chain head below, which resets the hardware counter and
  // enters at the first active slot.
  c.next = 0;
  c.lastCounter = 0;
  if (!c.activeCount) return;
  // A stream starting takes the head of its queue; both fields of a frame write one buffer.
  for (ULONG k = 0; k < c.activeCount; ++k) {
    FieldSlot& fs = d->slots[c.active[k]];
    // A slot that still holds a buffer belongs to a stream that was already running; it keeps that
    // buffer when another stream joins or leaves the channel.
    if (fs.srb) continue;
    const VcapStream* s = ext_of(d, fs.owner);
    // Slots are visited in ascending order, so slot 0 already has its buffer when the second
    // field's slot copies it. Taking from the queue here would split one frame over two buffers.
    if (s->mode == FieldMode::Both && fs.field == 1 && d->slots[0].owner == fs.owner)
      fs.srb = d->slots[0].srb;
    else
      fs.srb = take_queued(d, fs.owner);
  }
  for (ULONG k = 0; k < c.activeCount; ++k) {
    const ULONG slot = c.active[k];
    // The modulo closes the ring: with slots 0 and 1 active the jumps go 0 to 1 and 1 to 0, and a
    // single active slot jumps to itself.
    const ULONG next = c.active[(k + 1) % c.activeCount];
    store(region(d, slot), cx88::SyncHeadProgram(d->slots[slot].field, body_bus(d, slot)).words);
    write_body(d, slot);
    drvcommon::risc::Program tail;
    tail.jump(region_bus(d, next), 3);  // interrupt 1, counter + 1
    store(region(d, slot) + kSlotRegion - 8, tail.words);
  }
  drvcommon::risc::Program head;
  head.jump(region_bus(d, c.active[0]), 4);  // counter reset
  // Each channel has its own chain head, the VBI one 16 bytes behind the video one, so rebuilding
  // one channel leaves the other's entry jump alone.
  const ULONG headAt = kChainHeads + (vbi ? 16 : 0);
  store(d->dmaVirt + headAt, head.words);
  auto& r = d->board->regs;
  const uint32_t bits = vbi ? kVbiBits : kVideoBits;
  r.write32(dmareg::kIntStatus, bits);
  // The start address is written before the enable bits, so that the DMA begins at the new chain.
  r.write32(vbi ? dmareg::kVbiInitial : dmareg::kVideoInitial, d->dmaBus + headAt);
  r.write32(dmareg::kControl, r.read32(dmareg::kControl) | bits);
  r.write32(dmareg::kIntMask, r.read32(dmareg::kIntMask) | bits);
}

// The stream's slots give their buffers back to the head of its queue (the earlier frame's
// buffer in front), and its channel goes on with what remains. Under dmaLock.
void stop_stream_hw(VcapDevice* d, ULONG number) {
  const bool vbi = number == 2;
  PHW_STREAM_REQUEST_BLOCK back[2] = {};
  ULONG n = 0;
  for (ULONG i = 0; i < 3; ++i) {
    FieldSlot& fs = d->slots[i];
    if (fs.owner != number || !fs.srb) continue;
    // Both slots of a frame may hold the same buffer, which must go back to the queue only once.
    if (n == 0 || back[0] != fs.srb) back[n++] = fs.srb;
    fs.srb = nullptr;
  }
  // Slot order is field 1 then field 2; the field-2 slot holds the older buffer.
  for (ULONG i = 0; i < n; ++i) put_back(d, number, back[i]);
  rebuild(d, vbi);
  // With nothing left to service, a DPC still queued is withdrawn and its pending mark cleared, so
  // that the next start finds neither.
  if (!channel_of(d, vbi).activeCount) {
    KeRemoveQueueDpc(vbi ? &d->vbiDpc : &d->videoDpc);
    (vbi ? d->vbiPending : d->videoPending) = 0;
  }
}

// ---- format objects ----

void delete_lease(VcapStream* s) {
  delete s->lease;
  s->lease = nullptr;
}

void release_slots(VcapDevice* d, ULONG number) {
  for (auto& fs : d->slots)
    if (fs.owner == number) fs = FieldSlot{};
}

// The slots a format object of the stream needs, as a bit set.
ULONG slots_needed(ULONG number, FieldMode mode) {
  // Bit i stands for slot i: VBI takes slot 2 (value 4), a one-field stream takes slot 0 for
  // stream 0 or slot 1 otherwise, and a whole frame takes slots 0 and 1 (value 3).
  if (mode == FieldMode::Vbi) return 4;
  if (mode == FieldMode::One) return number == 0 ? 1 : 2;
  return 3;
}

// Gives the stream a scaler lease, its slots and its format, under dmaLock. A running stream must
// be stopped first, because its slots are reset here and a buffer in them would be lost. A
// conflict over slots is found before anything changes, so the earlier format then stays in force.
NTSTATUS make_format_object(VcapDevice* d, ULONG number, VcapStream* s, const FormatRecord& rec) {
  const uint32_t standard = decoder_standard(d);
  const FieldMode mode = field_mode_for(rec, is525(standard));
  const ULONG need = slots_needed(number, mode);
  for (ULONG i = 0; i < 3; ++i)
    if ((need >> i & 1) && d->slots[i].owner != ~0u && d->slots[i].owner != number) return STATUS_INVALID_PARAMETER;
  // The capture paths: the first field's, the second's, both, or the VBI path.
  delete_lease(s);
  // The old lease has been dropped by now, so the stream does not compete with itself for the
  // paths it held.
  cx88::VideoScaler* scaler = d->board->scaler;
  scaler->setFormatClass(d->board->decoder->GetInputFormat());
  std::unique_ptr<cx88::ScalerLease> lease;
  const uint32_t pathMode = mode == FieldMode::Both ? 2 : need == 2 ? 1 : 0;
  // The scaler is asked for lines per field: an effective height of 480 becomes 240 when both
  // fields are captured.
  const int32_t lines = int32_t(mode == FieldMode::Vbi ? rec.vbiLines : rec.effHeight / (mode == FieldMode::Both ? 2 : 1));
  const int refused = scaler->lease(pathMode, lines, mode == FieldMode::Vbi ? int32_t(rec.stride) : int32_t(rec.effWidth),
                                    rec.bits, mode == FieldMode::Vbi ? cx88::kVbi : rec.compression, &lease);
  if (refused) {
    // The old lease is gone and no new one came, so the stream is left without a format or slots;
    // ReceiveData cancels its requests until a format is accepted.
    s->hasFormat = false;
    release_slots(d, number);
    return refused == 2 ? STATUS_INSUFFICIENT_RESOURCES : STATUS_INVALID_PARAMETER;
  }
  s->lease = lease.release();
  for (ULONG i = 0; i < 3; ++i) {
    // Slots of the earlier format are freed even if the new one needs fewer, for example when
    // going from both fields to one.
    if (d->slots[i].owner == number) d->slots[i] = FieldSlot{};
    if (need >> i & 1) d->slots[i] = FieldSlot{number, i == 1 ? 1 : 0, nullptr};
  }
  s->format = rec;
  s->mode = mode;
  s->hasFormat = true;
  // Only stream 0 thins out its frames, so only its format sets the mask and restarts the frame
  // count.
  if (number == 0) {
    d->decimationMask = decimation_mask(is525(standard), rec.interval);
    d->frameCounter = 0;
  }
  return STATUS_SUCCESS;
}

// ---- completion ----

void time_stamp(VcapDevice* d, VcapStream* s, PHW_STREAM_REQUEST_BLOCK srb, ULONG field) {
  KSSTREAM_HEADER* h = srb->CommandData.DataBufferArray;
  bool timed = false;
  if (s->masterClock) {
    HW_TIME_CONTEXT t{d, srb->StreamObject, 0, 0, 0};
    if (StreamClassQueryMasterClockSync(s->masterClock, &t)) {
      s->streamTime = LONGLONG(t.Time);
      s->systemTime = LONGLONG(t.SystemTime);
      // The clock is read for whichever stream has one, but only stream 0 marks its time as valid;
      // the others deliver a presentation time of 0.
      timed = s->number == 0;
    }
  }
  ++s->pictureNumber;
  if (!h) return;
  h->DataUsed = s->format.image;
  h->PresentationTime.Numerator = h->PresentationTime.Denominator = 1;
  h->Duration = s->format.interval;
  h->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
  if (s->discontinuity) h->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
  // The mark goes on the first buffer after a gap and is then cleared.
  s->discontinuity = false;
  h->PresentationTime.Time = timed ? s->streamTime : 0;
  if (timed) h->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
  auto* after = reinterpret_cast<uint8_t*>(h) + sizeof(KSSTREAM_HEADER);
  if (s->mode == FieldMode::Vbi) {
    // A header too short for the information leaves a pending tuner change in place for a later
    // buffer.
    if (h->Size < sizeof(KSSTREAM_HEADER) + kVbiFrameInfoSize) return;
    VbiFrameInfo vi{};
    // The requester's structure is copied out, changed and copied back, so fields not set here
    // keep what the requester put in them.
    std::memcpy(&vi, after, sizeof vi);
    vi.ExtendedHeaderSize = kVbiFrameInfoSize;
    vi.PictureNumber = s->pictureNumber;
    vi.DropCount = s->dropCount;
    vi.dwSamplingFrequency = s->format.vbiFrequency;
    // These flags came in with the requester's buffer; they are cleared so that only a change
    // pending now is reported.
    vi.dwFrameFlags &= ~(KS_VBI_FLAG_TVTUNER_CHANGE | KS_VBI_FLAG_VBIINFOHEADER_CHANGE);
    if (d->tunerChangePending) {
      std::memcpy(vi.TvTunerChangeInfo, d->tunerChange, sizeof vi.TvTunerChangeInfo);
      const cx88::KsVbiInfoHeader vh = cx88::VbiHeaderFor(decoder_standard(d), d->pll27 != 0);
      std::memcpy(vi.VBIInfoHeader, &vh, sizeof vh);
      vi.dwFrameFlags |= KS_VBI_FLAG_TVTUNER_CHANGE | KS_VBI_FLAG_VBIINFOHEADER_CHANGE;
      d->tunerChangePending = false;
    }
    std::memcpy(after, &vi, sizeof vi);
    return;
  }
  if (h->Size < sizeof(KSSTREAM_HEADER) + kFrameInfoSize) return;
  FrameInfo fi{};
  std::memcpy(&fi, after, sizeof fi);
  fi.ExtendedHeaderSize = kFrameInfoSize;
  fi.PictureNumber = s->pictureNumber;
  fi.DropCount = s->dropCount;
  // The two low bits are replaced by the field number passed in: 0 for a whole frame or 1 and 2
  // for single fields. The other flags stay.
  fi.dwFrameFlags = (fi.dwFrameFlags & ~3u) | field;
  std::memcpy(after, &fi, sizeof fi);
}

// Whether the capture stream's next frame is captured; advances the frame counter.
bool keep_frame(VcapDevice* d) {
  // The top bit stands for frame 0. With mask 0x80010000 only counters 0 and 15 find a bit set,
  // which keeps two frames of every 30.
  const bool keep = d->decimationMask & (0x80000000u >> d->frameCounter);
  const ULONG wrap = is525(decoder_standard(d)) ? 30 : 25;
  d->frameCounter = (d->frameCounter + 1) % wrap;
  return keep;
}

// The next buffer a slot writes: none when decimation skips the frame, none with a dropped
// frame counted when the queue is empty.
PHW_STREAM_REQUEST_BLOCK next_buffer(VcapDevice* d, ULONG number, VcapStream* s) {
  // keep_frame advances the counter, so it must be called exactly once per frame. A frame skipped
  // here changes neither the picture number nor the drop count.
  if (number == 0 && !keep_frame(d)) return nullptr;
  PHW_STREAM_REQUEST_BLOCK srb = take_queued(d, number);
  if (!srb) {
    ++s->pictureNumber;
    ++s->dropCount;
    s->discontinuity = true;
  }
  return srb;
}

struct Done {
  PHW_STREAM_REQUEST_BLOCK srb;
};

// One slot ran: its buffer is done or handed on, and it takes the next.
void service_slot(VcapDevice* d, ULONG slot, Done* done, ULONG* nDone) {
  FieldSlot& fs = d->slots[slot];
  VcapStream* s = ext_of(d, fs.owner);
  if (!s) return;
  if (s->mode == FieldMode::Both) {
    if (fs.field == 0) {
      // With buffer A in both slots, the end of field 1 puts B in slot 0 while slot 1 still writes
      // A; the end of field 2 then completes A and copies B into slot 1.
      fs.srb = next_buffer(d, fs.owner, s);  // the field-2 slot keeps the buffer just begun
    } else {
      if (fs.srb) {
        time_stamp(d, s, fs.srb, 0);
        done[(*nDone)++] = {fs.srb};
      }
      fs.srb = d->slots[0].srb;
    }
  } else {
    // Stream 0 captures the first field and reports 1, the other one-field stream reports 2.
    const ULONG field = s->mode == FieldMode::Vbi ? 0 : fs.owner == 0 ? 1 : 2;
    if (fs.srb) {
      time_stamp(d, s, fs.srb, field);
      done[(*nDone)++] = {fs.srb};
    }
    fs.srb = next_buffer(d, fs.owner, s);
  }
  write_body(d, slot);
}

// ---- the streams' requests ----

// A kept program of the stream for the request's pages in `layout` (the newest first), taken
// out of the kept ones; null when none is.
BufferProgram* take_kept(VcapDevice* d, ULONG number, PHW_STREAM_REQUEST_BLOCK srb, const ProgramLayout& layout) {
  StreamSlot& q = d->streams[number];
  BufferProgram* found = nullptr;
  KIRQL old;
  KeAcquireSpinLock(&q.dataLock, &old);
  for (ULONG i = q.keptCount; i-- > 0;) {
    BufferProgram* bp = q.kept[i];
    // A program holds physical addresses, so it can be reused only if both the layout and the
    // request's pages are the same.
    if (bp->layout != layout || !x86common::same_pages(bp->pages, srb)) continue;
    // Closes the gap and keeps the order from oldest to newest that free_program relies on.
    std::copy(q.kept + i + 1, q.kept + q.keptCount, q.kept + i);
    --q.keptCount;
    found = bp;
    break;
  }
  KeReleaseSpinLock(&q.dataLock, old);
  return found;
}

// Attaches a line program to the request, a kept one if the pages and layout match, else a new
// one. On success the request owns it until free_program; on failure nothing is attached.
NTSTATUS build_program(VcapDevice* d, VcapStream* s, PHW_STREAM_REQUEST_BLOCK srb) {
  if (!srb->ScatterGatherBuffer || !srb->NumberOfScatterGatherElements) return STATUS_INVALID_PARAMETER;
  if (srb->NumberOfBytesToTransfer < s->format.image) return STATUS_BUFFER_TOO_SMALL;
  cx88::Geometry g;
  const FormatRecord& f = s->format;
  if (s->mode == FieldMode::Vbi)
    g = {int32_t(f.vbiLines), f.stride, f.stride, 8, cx88::kVbi};
  else
    g = {f.height, uint32_t(f.width), f.stride, f.bits, f.compression};
  const uint32_t fieldLines = is525(decoder_standard(d)) ? 240 : 288;
  const ProgramLayout layout{g.height, g.width, g.stride, g.bits, g.compression, fieldLines};
  if (BufferProgram* bp = take_kept(d, s->number, srb, layout)) {
    links_of(srb)->program = bp;
    return STATUS_SUCCESS;
  }
  std::vector<drvcommon::risc::SgElement> list;
  for (ULONG i = 0; i < srb->NumberOfScatterGatherElements; ++i) {
    const KSSCATTER_GATHER& e = srb->ScatterGatherBuffer[i];
    // The program holds 32-bit addresses, so an element may end exactly at 4 GB but not reach
    // beyond it.
    if (uint64_t(e.PhysicalAddress.QuadPart) + e.Length > 0x100000000ull) return STATUS_INVALID_PARAMETER;
    list.push_back({uint32_t(e.PhysicalAddress.QuadPart), e.Length});
  }
  const cx88::LineProgram lp(g, list, fieldLines, false);
  auto* bp = ks::pool_new<BufferProgram>(kPoolTag);
  if (!bp) return STATUS_INSUFFICIENT_RESOURCES;
  bp->interlaced = lp.interlaced();
  bp->field[0] = lp.field(0).words;
  if (bp->interlaced) bp->field[1] = lp.field(1).words;
  // Both fields have to fit between a slot's head and its closing jump, since write_body copies
  // them without a check. The second is empty, and so passes, when the program is not interlaced.
  if (bp->field[0].size() > kBodyWords || bp->field[1].size() > kBodyWords) {
    ks::pool_delete(bp, kPoolTag);
    return STATUS_INVALID_PARAMETER;
  }
  // The page list is stored with the program for take_kept to compare with later requests.
  bp->pages.assign(srb->ScatterGatherBuffer, srb->ScatterGatherBuffer + srb->NumberOfScatterGatherElements);
  bp->layout = layout;
  links_of(srb)->program = bp;
  return STATUS_SUCCESS;
}

void ReceiveData(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* d = static_cast<VcapDevice*>(srb->HwDeviceExtension);
  PHW_STREAM_OBJECT so = srb->StreamObject;
  auto* s = static_cast<VcapStream*>(so->HwStreamExtension);
  // The links are cleared before any path can complete the request, because free_program would
  // otherwise follow whatever pointer was left in them.
  if (VcapRequestLinks* l = links_of(srb)) *l = VcapRequestLinks{nullptr, nullptr, srb, nullptr, ++s->sequence};
  if (s->number == 3) {
    // A tuner change: kept for the VBI stream's next buffer.
    const KSSTREAM_HEADER* h = srb->CommandData.DataBufferArray;
    // Only a write with exactly 16 bytes of data counts as a tuner change. A second one that comes
    // before a VBI buffer has reported the first replaces it.
    if (srb->Command != SRB_WRITE_DATA || !h || !h->Data || h->DataUsed != 16) {
      complete(srb, STATUS_NOT_IMPLEMENTED);
      return;
    }
    KIRQL old;
    KeAcquireSpinLock(&d->dmaLock, &old);
    std::memcpy(d->tunerChange, h->Data, 16);
    d->tunerChangePending = true;
    KeReleaseSpinLock(&d->dmaLock, old);
    complete(srb, STATUS_SUCCESS);
    return;
  }
  if (srb->Command != SRB_READ_DATA) {
    complete(srb, STATUS_NOT_IMPLEMENTED);
    return;
  }
  if (s->state == KSSTATE_STOP || !s->hasFormat) {
    complete(srb, STATUS_CANCELLED);
    return;
  }
  const NTSTATUS st = build_program(d, s, srb);
  if (!NT_SUCCESS(st)) {
    complete(srb, st);
    return;
  }
  StreamSlot& q = d->streams[s->number];
  KIRQL old;
  KeAcquireSpinLock(&q.dataLock, &old);
  // The state is read again under the queue's lock, as the stream may have stopped while the
  // program was built. Either the push comes before cancel_all empties the queue, or the stop is
  // seen here; the request cannot be left behind.
  const bool stopped = s->state == KSSTATE_STOP;
  if (!stopped) q.data->push_back(srb);
  KeReleaseSpinLock(&q.dataLock, old);
  if (stopped) complete(srb, STATUS_CANCELLED);
}

// Every buffer of the stream, queued or in a slot, back with STATUS_CANCELLED.
void cancel_all(VcapDevice* d, ULONG number) {
  // The slot bodies are not rewritten here, so the stream's DMA must be stopped beforehand, as
  // set_state does.
  std::deque<PHW_STREAM_REQUEST_BLOCK> gone;
  KIRQL old;
  KeAcquireSpinLock(&d->dmaLock, &old);
  for (auto& fs : d->slots)
    if (fs.owner == number && fs.srb) {
      // A buffer shared by two slots is listed once, or it would be completed twice.
      if (gone.empty() || gone.back() != fs.srb) gone.push_back(fs.srb);
      fs.srb = nullptr;
    }
  StreamSlot& q = d->streams[number];
  KIRQL old2;
  KeAcquireSpinLock(&q.dataLock, &old2);
  if (q.data) {
    gone.insert(gone.end(), q.data->begin(), q.data->end());
    q.data->clear();
  }
  KeReleaseSpinLock(&q.dataLock, old2);
  KeReleaseSpinLock(&d->dmaLock, old);
  // Completion waits until the locks are released: free_program takes the stream's dataLock again,
  // and a spin lock cannot be taken twice by its holder.
  for (auto* srb : gone) complete(srb, STATUS_CANCELLED);
}

void set_state(VcapDevice* d, VcapStream* s, KSSTATE to) {
  const KSSTATE from = s->state;
  KIRQL old;
  if (from == KSSTATE_RUN && to != KSSTATE_RUN) {
    if (s->lease) s->lease->stop();
    KeAcquireSpinLock(&d->dmaLock, &old);
    // Stored before stop_stream_hw so that the rebuild there leaves this stream's slots out.
    s->state = to;
    stop_stream_hw(d, s->number);
    KeReleaseSpinLock(&d->dmaLock, old);
  }
  // Counters restart only when coming up from stop or acquire; a pause in the middle of running
  // keeps the numbering going.
  if (to == KSSTATE_PAUSE && (from == KSSTATE_STOP || from == KSSTATE_ACQUIRE)) {
    s->pictureNumber = s->dropCount = 0;
    s->discontinuity = false;
    if (s->number == 0) d->frameCounter = 0;
  }
  s->state = to;
  if (to == KSSTATE_STOP) cancel_all(d, s->number);
  if (to == KSSTATE_RUN && from != KSSTATE_RUN) {
    // The state is already KSSTATE_RUN here, which lets rebuild admit the stream's slots, and the
    // lease is started before the DMA.
    if (s->lease) s->lease->start();
    KeAcquireSpinLock(&d->dmaLock, &old);
    rebuild(d, s->number == 2);
    KeReleaseSpinLock(&d->dmaLock, old);
  }
}

NTSTATUS set_format(VcapDevice* d, VcapStream* s, const KSDATAFORMAT* f) {
  FormatRecord rec;
  if (!accept_format(stream_formats(s->number, d->videoStandard, d->bobMode), f, f ? f->FormatSize : 0,
                     decoder_standard(d), d->pll27 != 0, &rec))
    return STATUS_NO_MATCH;
  // Stream 3 has no slots or scaler lease, so an accepted format needs no further work.
  if (s->number == 3) return STATUS_SUCCESS;
  const bool running = s->state == KSSTATE_RUN;
  KIRQL old;
  KeAcquireSpinLock(&d->dmaLock, &old);
  if (running) {
    // A running stream is taken out of the chain for the change, and its buffers wait at the head
    // of its queue.
    s->state = KSSTATE_PAUSE;
    stop_stream_hw(d, s->number);
  }
  const NTSTATUS st = make_format_object(d, s->number, s, rec);
  if (running && s->lease) s->lease->start();
  if (running) {
    s->state = KSSTATE_RUN;
    // If the scaler refused the new format, hasFormat is false and the rebuild leaves the stream
    // out, although its state says run.
    rebuild(d, s->number == 2);
  }
  KeReleaseSpinLock(&d->dmaLock, old);
  // The kept programs are of the layout before.
  free_kept_programs(d, s->number);
  return st;
}

void ReceiveControl(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* d = static_cast<VcapDevice*>(srb->HwDeviceExtension);
  auto* s = static_cast<VcapStream*>(srb->StreamObject->HwStreamExtension);
  srb->Status = STATUS_SUCCESS;
  if (s->number == 3) {
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
    return;
  }
  switch (srb->Command) {
    case SRB_GET_STREAM_STATE:
      srb->CommandData.StreamState = s->state;
      srb->ActualBytesTransferred = sizeof(KSSTATE);
      // Capture streams report this while paused to say that no data will arrive in that state;
      // the state itself is still returned.
      if (s->state == KSSTATE_PAUSE) srb->Status = STATUS_NO_DATA_DETECTED;
      break;
    case SRB_SET_STREAM_STATE: set_state(d, s, srb->CommandData.StreamState); break;
    case SRB_INDICATE_MASTER_CLOCK: s->masterClock = srb->CommandData.MasterClockHandle; break;
    case SRB_PROPOSE_DATA_FORMAT: {
      FormatRecord rec;
      const KSDATAFORMAT* f = srb->CommandData.OpenFormat;
      if (!accept_format(stream_formats(s->number, d->videoStandard, d->bobMode), f, f ? f->FormatSize : 0,
                         decoder_standard(d), d->pll27 != 0, &rec))
        srb->Status = STATUS_NO_MATCH;
      break;
    }
    case SRB_SET_DATA_FORMAT: srb->Status = set_format(d, s, srb->CommandData.OpenFormat); break;
    default: srb->Status = STATUS_NOT_IMPLEMENTED;
  }
  // Notified directly and not through complete(), which would look at the request's links; this
  // path does not set them up.
  StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

}  // namespace

// Returns which frames of a second to keep, frame 0 in the top bit, for an interval in units of
// 100 ns. An interval shorter than one source frame counts as one frame.
uint32_t decimation_mask(bool is525, int64_t interval) {
  const int64_t shortest = is525 ? 333667 : 400000;
  const int64_t clamped = interval < shortest ? shortest : interval;
  int64_t fps = 10000000 / clamped;
  // Rounds to the nearest rate: 333667 goes 29 times into 10000000 with 323657 left over, more
  // than half, so the result is 30.
  if (10000000 % clamped >= clamped / 2 + clamped % 2) ++fps;
  const int64_t source = is525 ? 30 : 25;
  if (fps < 1) fps = 1;
  if (fps > source) fps = source;
  // Rows with a fixed pattern; the others keep the frames where n * fps / source rises.
  struct Row {
    bool is525;
    int64_t fps;
    uint32_t mask;
  };
  static constexpr Row kRows[] = {{true, 2, 0x80010000},  {true, 4, 0x80808080},  {true, 10, 0x24924924},
                                  {true, 15, 0xAAAAAAA8}, {true, 29, 0xFFFFFFF8}, {true, 30, 0xFFFFFFFC},
                                  {false, 2, 0x80080000}, {false, 5, 0x84210800}, {false, 12, 0x99999900},
                                  {false, 25, 0xFFFFFF80}};
  for (const Row& r : kRows)
    if (r.is525 == is525 && r.fps == fps) return r.mask;
  uint32_t mask = 0;
  for (int64_t n = 0; n < source; ++n)
    if (n == 0 || (n * fps) / source != ((n - 1) * fps) / source) mask |= 0x80000000u >> n;
  return mask;
}

void InitStreams(VcapDevice* d) {
  KeInitializeSpinLock(&d->dmaLock);
  for (auto& fs : d->slots) fs = FieldSlot{};
  d->video = Channel{};
  d->video.first = 0;
  d->video.count = 2;
  d->vbi = Channel{};
  d->vbi.first = 2;
  d->vbi.count = 1;
  d->tunerChangePending = false;
  // If no buffer was granted the pointer stays null, and OpenStreamWithFormat then refuses streams
  // 0 to 2.
  d->dmaVirt = static_cast<uint8_t*>(StreamClassGetDmaBuffer(d));
  ULONG length = 0;
  const STREAM_PHYSICAL_ADDRESS p = StreamClassGetPhysicalAddress(d, nullptr, d->dmaVirt, DmaBuffer, &length);
  d->dmaBus = uint32_t(p.QuadPart);
  if (d->dmaVirt) std::memset(d->dmaVirt, 0, length);
}

// Sets the request's status but does not complete it; that is left to the caller.
void OpenStreamWithFormat(VcapDevice* d, PHW_STREAM_REQUEST_BLOCK srb) {
  PHW_STREAM_OBJECT so = srb->StreamObject;
  const ULONG number = so->StreamNumber;
  auto* s = static_cast<VcapStream*>(so->HwStreamExtension);
  // Stream 3 only hands over tuner changes and uses no DMA, so it is exempt from this check.
  if (number < 3 && (!s || !d->dmaVirt || !d->dmaBus)) {
    srb->Status = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  if (s) {
    new (s) VcapStream{};  // the extension is raw storage the stream class zeroed
    s->number = number;
    s->state = KSSTATE_STOP;
  }
  StreamSlot& slot = d->streams[number];
  if (number < 3) {
    FormatRecord rec;
    const KSDATAFORMAT* f = srb->CommandData.OpenFormat;
    if (!accept_format(stream_formats(number, d->videoStandard, d->bobMode), f, f ? f->FormatSize : 0,
                       decoder_standard(d), d->pll27 != 0, &rec)) {
      srb->Status = STATUS_INVALID_PARAMETER;
      return;
    }
    KIRQL old;
    KeAcquireSpinLock(&d->dmaLock, &old);
    const NTSTATUS st = make_format_object(d, number, s, rec);
    KeReleaseSpinLock(&d->dmaLock, old);
    if (!NT_SUCCESS(st)) {
      srb->Status = st;
      return;
    }
    // A queue that still exists for this stream is used again.
    if (!slot.data) slot.data = ks::pool_new<std::deque<PHW_STREAM_REQUEST_BLOCK>>(kPoolTag);
    if (!slot.data) {
      KeAcquireSpinLock(&d->dmaLock, &old);
      // The slots were claimed by make_format_object just above; keeping them would block other
      // streams from the same paths.
      release_slots(d, number);
      KeReleaseSpinLock(&d->dmaLock, old);
      srb->Status = STATUS_INSUFFICIENT_RESOURCES;
      return;
    }
    // The frame information goes behind the header when the requester's header has room
    // for it; requesters with a bare header get their frames all the same.
    so->StreamHeaderMediaSpecific = 0;
  }
  so->ReceiveDataPacket = ReceiveData;
  so->ReceiveControlPacket = ReceiveControl;
  so->Dma = TRUE;
  so->Pio = TRUE;
  // From here on ext_of finds the stream. Until then its slots had an owner without an extension,
  // which rebuild passes over.
  slot.stream = so;
  ++slot.openCount;
  srb->Status = STATUS_SUCCESS;
}

void CloseStreamData(VcapDevice* d, ULONG number) {
  VcapStream* s = ext_of(d, number);
  if (s && number < 3) {
    // Stopping first takes the slots out of the DMA chain, so that the buffers can be handed back
    // and the slots released.
    if (s->state != KSSTATE_STOP) set_state(d, s, KSSTATE_STOP);
    cancel_all(d, number);
    KIRQL old;
    KeAcquireSpinLock(&d->dmaLock, &old);
    release_slots(d, number);
    s->hasFormat = false;
    KeReleaseSpinLock(&d->dmaLock, old);
    delete_lease(s);
    // Comes after cancel_all, because completing those requests moves their programs into the kept
    // ones.
    free_kept_programs(d, number);
  }
  StreamSlot& slot = d->streams[number];
  if (slot.data) {
    ks::pool_delete(slot.data, kPoolTag);
    slot.data = nullptr;
  }
}

void ServiceChannel(VcapDevice* d, bool vbi) {
  Channel& c = channel_of(d, vbi);
  Done done[4];
  ULONG nDone = 0;
  KIRQL old;
  KeAcquireSpinLock(&d->dmaLock, &old);
  if (c.activeCount) {
    const uint32_t counter = d->board->regs.read32(vbi ? dmareg::kVbiCounter : dmareg::kVideoCounter) & 0xFFFF;
    // The difference is taken modulo 65536, so a wrap does no harm: from 0xFFFE to 0x0001 gives 3
    // slots run.
    uint32_t ran = (counter - c.lastCounter) & 0xFFFF;
    c.lastCounter = counter;
    if (c.activeCount == 1 && ran) ran = 1;
    else if (ran > c.activeCount) ran = ran % c.activeCount ? ran % c.activeCount : c.activeCount;
    for (uint32_t i = 0; i < ran && nDone < 4; ++i) {
      const ULONG slot = c.active[c.next];
      c.next = (c.next + 1) % c.activeCount;
      service_slot(d, slot, done, &nDone);
    }
  }
  KeReleaseSpinLock(&d->dmaLock, old);
  // Done after dmaLock is released, from the list service_slot filled.
  for (ULONG i = 0; i < nDone; ++i) complete(done[i].srb, STATUS_SUCCESS);
}

// Returns false when the request is in no slot and no queue, in which case it is left alone.
// dmaLock is held over both searches, since buffers move between queue and slots under it and
// could otherwise be missed.
bool CancelStreamRequest(VcapDevice* d, PHW_STREAM_REQUEST_BLOCK srb) {
  bool found = false;
  KIRQL old;
  KeAcquireSpinLock(&d->dmaLock, &old);
  for (ULONG i = 0; i < 3; ++i)
    if (d->slots[i].srb == srb) {
      d->slots[i].srb = nullptr;
      // Replaces the line program with skips at once, as the running chain would otherwise go on
      // writing to the cancelled buffer's pages. The loop goes on because the other field's slot
      // may hold the same request.
      write_body(d, i);
      found = true;
    }
  for (auto& q : d->streams) {
    if (!q.data) continue;
    KIRQL old2;
    KeAcquireSpinLock(&q.dataLock, &old2);
    for (auto it = q.data->begin(); it != q.data->end(); ++it)
      if (*it == srb) {
        q.data->erase(it);
        found = true;
        break;
      }
    KeReleaseSpinLock(&q.dataLock, old2);
  }
  KeReleaseSpinLock(&d->dmaLock, old);
  if (found) complete(srb, STATUS_CANCELLED);
  return found;
}

}  // namespace vcap88
