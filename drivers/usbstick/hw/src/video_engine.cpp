/*
 * Turns isochronous USB packets into interlaced UYVY frames with their VBI lines and hands both to
 * the pins. OnTransfer feeds ParsePackets, which builds one current frame from a field 2 followed
 * by a field 1 and puts it on the finished list. A worker thread takes it from there, delivers VBI
 * and picture, and returns the record to the free list. Each list has its own spin lock, while the
 * geometry sits in a shared state. The order of calls is SetVideoGeometry, Allocate, Start, Stop;
 * a changed geometry needs a new Allocate.
 */
#include "usbstick/video_engine.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "usbstick/system_thread.h"

namespace usbstick {

namespace {

constexpr ULONG kBlack = 0x01800180;  // UYVY: U and V 0x80, Y 0x01
constexpr LONGLONG kFrame625 = 400000, kFrame525 = 333667;
constexpr KPRIORITY kWorkerPriority = 16;

// A tail shorter than four bytes is left as it was.
void fill_black(uint8_t* p, size_t bytes) {
  for (size_t i = 0; i + 4 <= bytes; i += 4) std::memcpy(p + i, &kBlack, 4);
}

}  // namespace

// If either dimension is zero, both fall back to 720 x 480, which gives 1,440 bytes a line, 240
// lines a field and 486 x 1,440 = 699,840 bytes a frame. A refused size leaves the state
// untouched.
NTSTATUS SetVideoGeometry(CVideoState* s, ULONG width, ULONG height) {
  if (!s) return STATUS_INVALID_PARAMETER;
  if (width == 0 || height == 0) width = 720, height = 480;
  // The line tables hold 300 lines a field; the VBI conversion writes at most one output line
  // of 1,600 samples from each captured line.
  if (height > 2 * CVideoState::kLineOffsets || height < 32 || width > 1600 || width < 16) return STATUS_INVALID_PARAMETER;
  s->width = width;
  s->height = height;
  // Half width repeats each luma sample four times and full width twice, so 360 and 720 both yield
  // 1,440 samples a line. Both output areas end at byte 19,200: 17,600 + 1,600 and 14,400 + 4,800.
  s->halfWidth = width == 360 ? 1 : 0;
  s->sampleRepeat = s->halfWidth ? 4 : 2;
  s->vbiLines = s->halfWidth ? 1 : 3;
  s->vbiOutputLength = s->halfWidth ? 1600 : 4800;
  s->vbiOutputOffset = s->halfWidth ? 17600 : 14400;
  s->bytesPerLine = width * 2;
  s->frameBytes = (height + 6) * s->bytesPerLine;
  s->heightMinus1 = height - 1;
  s->linesPerField = height / 2;
  // The minimum height checked above keeps this unsigned subtraction from wrapping.
  s->heightMinus16 = height - 16;
  s->vbiBytesPerField = s->vbiLines * s->bytesPerLine;
  for (ULONG i = 0; i < CVideoState::kVbiOffsets; ++i) s->vbiOffset[i] = i * s->bytesPerLine;
  for (ULONG i = 0; i < CVideoState::kLineOffsets; ++i) {
    s->evenOffset[i] = 2 * i * s->bytesPerLine;
    s->oddOffset[i] = (2 * i + 1) * s->bytesPerLine;
  }
  return STATUS_SUCCESS;
}

// Takes no lock itself: once transfers or the worker run, the caller must hold the list's spin
// lock.
void CVideoEngine::List::PushBack(CFrameRecord* f) {
  f->next = nullptr;
  f->prev = tail;
  if (tail)
    tail->next = f;
  else
    head = f;
  tail = f;
  ++count;
}

// Clears both links, so the record can go straight onto the other list. Returns null when the list
// is empty.
CFrameRecord* CVideoEngine::List::PopFront() {
  CFrameRecord* f = head;
  if (!f) return nullptr;
  head = f->next;
  if (head)
    head->prev = nullptr;
  else
    tail = nullptr;
  f->next = f->prev = nullptr;
  --count;
  return f;
}

CVideoEngine::CVideoEngine(CUsbDevice* usb, CVideoHost* host) : usb_(usb), host_(host) {
  KeInitializeSpinLock(&freeLock_);
  KeInitializeSpinLock(&finishedLock_);
  // Notification events stay set until cleared, so a stop request also reaches a worker that
  // begins to wait after it was made.
  KeInitializeEvent(&dataEvent_, NotificationEvent, FALSE);
  KeInitializeEvent(&stopEvent_, NotificationEvent, FALSE);
}

// Stop has to come first, because transfers and the worker still use the buffers that Free drops.
CVideoEngine::~CVideoEngine() {
  Stop();
  Free();
}

// Needs a geometry in the state, and must run while capture is stopped, since it frees the old
// buffers first. On failure nothing stays allocated.
NTSTATUS CVideoEngine::Allocate() {
  if (!state_ || !state_->bytesPerLine) return STATUS_UNSUCCESSFUL;
  Free();
  set_.reset(new (std::nothrow) CUsbTransferSet(kTransfers, kTransferBytes, kPackets, kPacketBytes));
  if (!set_ || !set_->buffer) {
    set_.reset();
    return STATUS_UNSUCCESSFUL;
  }
  set_->engine = this;
  const ULONG n = state_->frameBuffers ? state_->frameBuffers : 3;
  frames_.reset(new (std::nothrow) CFrameRecord[n]);
  fallback_.reset(new (std::nothrow) uint8_t[CVideoState::kVbiFallbackBytes]);
  // Two fields of VBI lines for each frame record.
  vbiBlock_.reset(new (std::nothrow) uint8_t[size_t(n) * 2 * state_->vbiBytesPerField]);
  frameBlock_.reset(new (std::nothrow) uint8_t[size_t(n) * state_->frameBytes]);
  if (!frames_ || !fallback_ || !vbiBlock_ || !frameBlock_) {
    Free();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  frameCount_ = n;
  // Kept so that ResetForParsing can tell whether the geometry has changed since.
  allocatedFrameBytes_ = state_->frameBytes;
  allocatedVbiBytes_ = state_->vbiBytesPerField;
  for (ULONG i = 0; i < n; ++i) {
    CFrameRecord& f = frames_[i];
    f.frameBuffer = frameBlock_.get() + size_t(i) * allocatedFrameBytes_;
    // At 720 wide a field's VBI takes 3 x 1,440 = 4,320 bytes, so record 1 has field 1 at 8,640
    // and field 2 at 12,960.
    f.vbi[0] = vbiBlock_.get() + size_t(i) * 2 * allocatedVbiBytes_;
    f.vbi[1] = f.vbi[0] + allocatedVbiBytes_;
  }
  return STATUS_SUCCESS;
}

// The lists and current_ point into frames_, so they are emptied along with it.
void CVideoEngine::Free() {
  set_.reset();
  frames_.reset();
  frameBlock_.reset();
  vbiBlock_.reset();
  fallback_.reset();
  frameCount_ = 0;
  free_ = {};
  finished_ = {};
  current_ = nullptr;
}

// Puts every record back on the free list and blackens its picture. It touches the lists without
// their locks, so neither transfers nor the worker may be running.
void CVideoEngine::Reset() {
  skipToggle_ = 0;
  captureParameter_ = 8;
  std::memset(fallback_.get(), 1, CVideoState::kVbiFallbackBytes);
  state_->vbiOutput = fallback_.get() + state_->vbiOutputOffset;
  state_->vbiHeld = nullptr;
  // Field 2 is the first field of a frame and the first whose VBI is delivered.
  state_->vbiField = 2;
  free_ = {};
  finished_ = {};
  for (ULONG i = 0; i < frameCount_; ++i) {
    CFrameRecord& f = frames_[i];
    uint8_t* fb = f.frameBuffer;
    uint8_t* v0 = f.vbi[0];
    uint8_t* v1 = f.vbi[1];
    // The assignment wipes the whole record, so the three buffer pointers are saved before it and
    // restored after.
    f = CFrameRecord{};
    f.frameBuffer = fb;
    f.vbi[0] = v0;
    f.vbi[1] = v1;
    f.bytesPerLine = state_->bytesPerLine;
    f.state = state_;
    fill_black(fb, allocatedFrameBytes_);
    f.writeBase = fb;
    free_.PushBack(&f);
  }
  current_ = nullptr;
  field_ = 0;
  shortFrames_ = 0;
  tolerance_ = 0;
  state_->errorCount = 0;
  state_->errorCount2 = 0;
}

// SetVideoGeometry can change the state after Allocate. Buffers made for 360 x 480 hold 349,920
// bytes a frame; parsing at 720 would write up to twice that.
NTSTATUS CVideoEngine::ResetForParsing() {
  if (!frames_ || !state_) return STATUS_UNSUCCESSFUL;
  // The geometry must be the one the buffers were made for.
  if (state_->frameBytes != allocatedFrameBytes_ || state_->vbiBytesPerField != allocatedVbiBytes_)
    return STATUS_UNSUCCESSFUL;
  Reset();
  return STATUS_SUCCESS;
}

// The reads are started last, because a completed transfer is parsed at once into the frames that
// the reset prepared.
NTSTATUS CVideoEngine::Start() {
  if (!set_ || !usb_ || !state_) return STATUS_UNSUCCESSFUL;
  NTSTATUS st = ResetForParsing();
  if (!NT_SUCCESS(st)) return st;
  set_->stop = 0;
  workerStop_ = 0;
  workerWaiting_ = 0;
  KeClearEvent(&dataEvent_);
  KeClearEvent(&stopEvent_);
  HANDLE h = nullptr;
  st = PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerEntry, this);
  if (!NT_SUCCESS(st)) return st;
  void* thread = nullptr;
  // The wait in StopWorker needs the thread object, not the handle, so both are kept.
  st = ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, ObjectType::Thread, KernelMode, &thread, nullptr);
  if (!NT_SUCCESS(st)) {
    workerStop_ = 1;
    KeSetEvent(&stopEvent_, 0, FALSE);
    ZwClose(h);
    return st;
  }
  workerHandle_ = h;
  worker_ = thread;
  for (ULONG i = 0; i < set_->count; ++i) {
    // Each transfer gets its own slice of the one buffer. If a read fails, Stop also ends those
    // already started.
    st = usb_->StartIsoRead(set_->buffer + size_t(i) * kTransferBytes, kTransferBytes, OnTransfer, set_.get());
    if (st != STATUS_PENDING && !NT_SUCCESS(st)) {
      Stop();
      return st;
    }
  }
  return STATUS_SUCCESS;
}

// Waits until the worker thread has ended, so it must not be called on that thread. The host's
// RestartCapture runs there and must not lead back here directly.
void CVideoEngine::StopWorker() {
  if (!worker_) return;
  // The flag goes up before the event, so the woken worker finds it set.
  workerStop_ = 1;
  KeSetEvent(&stopEvent_, 0, FALSE);
  KeWaitForSingleObject(worker_, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(worker_);
  ZwClose(workerHandle_);
  worker_ = nullptr;
  workerHandle_ = nullptr;
}

// The order follows the data: first the transfers that fill frames, then the worker that delivers
// them, and last the pin buffers both may be using.
void CVideoEngine::Stop() {
  if (!set_) return;
  set_->StopAndWait();
  StopWorker();
  ReleaseFrames();
}

// Leaves both lists empty, so parsing finds no frame until Reset has refilled the free list.
void CVideoEngine::ReleaseFrames() {
  if (!state_) return;
  if (state_->vbiHeld && pins_) pins_->ReleaseHeld(state_->vbiHeld);
  state_->vbiHeld = nullptr;
  // The pin's VBI buffer has just been given back, so output must not point into it any more.
  if (fallback_) state_->vbiOutput = fallback_.get() + state_->vbiOutputOffset;
  for (ULONG i = 0; i < frameCount_; ++i) {
    CFrameRecord& f = frames_[i];
    if (f.held && pins_) pins_->ReleaseHeld(f.held);
    f.held = nullptr;
    f.ksBuffer = 0;
    f.writeBase = f.frameBuffer;
  }
  KIRQL old;
  KeAcquireSpinLock(&finishedLock_, &old);
  finished_ = {};
  KeReleaseSpinLock(&finishedLock_, old);
  KeAcquireSpinLock(&freeLock_, &old);
  free_ = {};
  KeReleaseSpinLock(&freeLock_, old);
  current_ = nullptr;
  field_ = 0;
}

void CVideoEngine::OnTransfer(CUsbTransfer* t) {
  auto* e = static_cast<CVideoEngine*>(t->set->engine);
  auto& r = t->urb->UrbIsochronousTransfer;
  // While paused, packets are dropped and the open field is abandoned; afterwards parsing picks up
  // at the next start of field 2.
  if (e->state_ && e->state_->paused)
    e->field_ = 0;
  else
    e->ParsePackets(t->buffer, t->length, r.IsoPacket, std::min<ULONG>(r.NumberOfPackets, t->set->packets));
  // The parser copies what it needs, so the buffer can be reused as soon as it returns.
  t->device->ResubmitIsoRead(t);
}

// The oldest free frame becomes current, pointed at the video pin's next buffer when the pin
// runs and has one.
bool CVideoEngine::TakeCurrent() {
  KIRQL old;
  KeAcquireSpinLock(&freeLock_, &old);
  CFrameRecord* f = free_.PopFront();
  KeReleaseSpinLock(&freeLock_, old);
  if (!f) return false;
  f->ksBuffer = 0;
  f->held = nullptr;
  f->writeBase = f->frameBuffer;
  // The pin is asked after the lock is released. Without a pin buffer the frame is assembled in
  // the record's own memory.
  if (pins_ && state_->runningVideo) {
    void* held = nullptr;
    if (uint8_t* buffer = pins_->NextVideoBuffer(&held)) {
      f->ksBuffer = 1;
      f->held = held;
      f->writeBase = buffer;
    }
  }
  current_ = f;
  return true;
}

// Restarts one field of the current frame at its first VBI line. The other field's line count
// stays, as CompleteFrame adds the two.
void CVideoEngine::StartField(ULONG field) {
  CFrameRecord* f = current_;
  f->fieldLines[field - 1] = 0;
  f->vbiLineCount = 0;
  f->lineBytes = 0;
  f->phase = 0;
  f->write = f->vbi[field - 1];
  field_ = field;
}

// Needs a current frame and an open field. Packets do not line up with lines, so lineBytes carries
// the position over: with 1,400 of 1,440 bytes written, a payload of 100 ends the line with 40 and
// starts the next with 60. Bytes lost in a bad packet leave no gap; later data moves up and the
// field ends short.
void CVideoEngine::WritePayload(const uint8_t* data, ULONG n) {
  CFrameRecord* f = current_;
  const CVideoState& s = *state_;
  const ULONG bpl = s.bytesPerLine;
  const ULONG fi = field_ - 1;
  while (n) {
    if (f->phase == 0) {
      const ULONG take = std::min(n, bpl - f->lineBytes);
      std::memcpy(f->vbi[fi] + s.vbiOffset[f->vbiLineCount] + f->lineBytes, data, take);
      f->lineBytes += take;
      data += take;
      n -= take;
      if (f->lineBytes == bpl) {
        f->lineBytes = 0;
        // After the last VBI line the rest of the field is picture.
        if (++f->vbiLineCount == s.vbiLines) f->phase = 1;
      }
      continue;
    }
    // Lines beyond a field's share of the picture are dropped.
    if (f->fieldLines[fi] >= s.linesPerField) return;
    const ULONG line = f->fieldLines[fi];
    uint8_t* to = f->writeBase + (field_ == 1 ? s.evenOffset[line] : s.oddOffset[line]);
    const ULONG take = std::min(n, bpl - f->lineBytes);
    std::memcpy(to + f->lineBytes, data, take);
    f->lineBytes += take;
    data += take;
    n -= take;
    if (f->lineBytes == bpl) {
      f->lineBytes = 0;
      ++f->fieldLines[fi];
    }
  }
}

// Judges the frame by its picture lines. At height 480, fewer than 464 is dropped, 464 to 478 is
// short, and 479 or more counts as full.
void CVideoEngine::CompleteFrame() {
  CFrameRecord* f = current_;
  const CVideoState& s = *state_;
  const ULONG total = f->fieldLines[0] + f->fieldLines[1];
  bool deliver = false;
  if (total < s.heightMinus16) {
    state_->errorCount += 2;
  } else if (total < s.heightMinus1) {
    // Short frames pass only after ten in a row since the last full one.
    if (tolerance_) {
      deliver = true;
    } else {
      state_->errorCount += 2;
      // The tenth short frame sets the tolerance but is itself dropped; the eleventh is the first
      // to pass.
      if (++shortFrames_ >= 10) tolerance_ = 1;
    }
  } else {
    shortFrames_ = 0;
    tolerance_ = 0;
    deliver = true;
  }
  if (deliver && s.optionA && frameSkip_) {
    // The first frame of each pair is dropped and the second delivered.
    skipToggle_ ^= 1;
    if (skipToggle_) {
      state_->errorCount += 2;
      deliver = false;
    }
  }
  if (!deliver) return;  // stays current and is written over
  KIRQL old;
  KeAcquireSpinLock(&finishedLock_, &old);
  finished_.PushBack(f);
  KeReleaseSpinLock(&finishedLock_, old);
  current_ = nullptr;
  // The push comes before this test, while Worker raises the flag before it counts the list, so a
  // new frame is noticed by one side or the other.
  if (workerWaiting_) KeSetEvent(&dataEvent_, 0, FALSE);
}

// Bit 7 of a packet's first byte marks the start of a field, with an 8-byte header instead of 4;
// bit 6 set means field 1. So 0x80 starts field 2, 0xC0 starts field 1 and 0x40 continues it. A
// frame is completed by the start of the next field 2, not by the end of its own field 1.
void CVideoEngine::ParsePackets(const uint8_t* buffer, ULONG bufferLength, const USBD_ISO_PACKET_DESCRIPTOR* packets,
                                ULONG count) {
  if (!state_ || !frameCount_) return;
  // With no free frame this whole batch is dropped, and parsing waits for a new field 2.
  if (!current_ && !TakeCurrent()) {
    field_ = 0;
    return;
  }
  for (ULONG i = 0; i < count; ++i) {
    const USBD_ISO_PACKET_DESCRIPTOR& d = packets[i];
    if (USBD_ERROR(d.Status)) continue;
    ULONG length = d.Length & 1 ? 0 : d.Length;
    // Comparing with the remaining room avoids an addition that could wrap.
    if (d.Offset > bufferLength || length > bufferLength - d.Offset) continue;
    if (length <= 3) continue;
    const uint8_t* p = buffer + d.Offset;
    const uint8_t h = p[0];
    const ULONG field = h & 0x40 ? 1 : 2;
    const ULONG header = h & 0x80 ? 8 : 4;
    if (h & 0x80) {
      if (field_ == 0) {
        if (field == 2) StartField(2);
      } else if (field_ == 1) {
        if (field == 2) {
          CompleteFrame();
          // A dropped frame is still current here and is reused; a finished one needs a
          // replacement.
          if (!current_ && !TakeCurrent()) {
            field_ = 0;
            return;
          }
          StartField(2);
        } else {
          state_->errorCount += 1;
          field_ = 0;
        }
      } else {
        if (field == 1) {
          StartField(1);
        } else {
          // A repeated start of field 2 is not opened either: its packets are skipped until
          // another field 2 starts.
          state_->errorCount += 1;
          field_ = 0;
        }
      }
    }
    // A continuation of another field than the open one belongs to a field whose start was
    // missed: it is not written into this one.
    if (field_ == 0 || field != field_ || length <= header) continue;
    WritePayload(p + header, length - header);
  }
}

// The caller holds the frame until it calls ReturnFrame; null means none is waiting.
CFrameRecord* CVideoEngine::TakeFinished() {
  KIRQL old;
  KeAcquireSpinLock(&finishedLock_, &old);
  CFrameRecord* f = finished_.PopFront();
  KeReleaseSpinLock(&finishedLock_, old);
  return f;
}

// Gives back a pin buffer that was not delivered. DeliverFinished clears held after a successful
// delivery, so such a buffer is not released twice.
void CVideoEngine::ReturnFrame(CFrameRecord* f) {
  if (f->held && pins_) pins_->ReleaseHeld(f->held);
  f->held = nullptr;
  f->ksBuffer = 0;
  f->writeBase = f->frameBuffer;
  KIRQL old;
  KeAcquireSpinLock(&freeLock_, &old);
  free_.PushBack(f);
  KeReleaseSpinLock(&freeLock_, old);
}

void CVideoEngine::WorkerEntry(void* self) {
  KeSetPriorityThread(KeGetCurrentThread(), kWorkerPriority);
  static_cast<CVideoEngine*>(self)->Worker();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

void CVideoEngine::Worker() {
  void* events[2] = {&dataEvent_, &stopEvent_};
  while (!workerStop_) {
    workerWaiting_ = 1;
    // A frame finished between the last look and the flag's raising would not set the event.
    if (!FinishedCount()) KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    workerWaiting_ = 0;
    if (workerStop_) break;
    // Cleared before the list is drained. A frame that finishes while workerWaiting_ is 0 sets no
    // event, but the count at the top of the loop finds it.
    KeClearEvent(&dataEvent_);
    DeliverFinishedFrames();
  }
}

ULONG CVideoEngine::FinishedCount() {
  KIRQL old;
  KeAcquireSpinLock(&finishedLock_, &old);
  const ULONG n = finished_.count;
  KeReleaseSpinLock(&finishedLock_, old);
  return n;
}

void CVideoEngine::DeliverFinishedFrames() {
  while (CFrameRecord* f = TakeFinished()) {
    DeliverFinished(f);
    // Frames left behind by a stop are dealt with in ReleaseFrames.
    if (workerStop_) break;
  }
}

void CVideoEngine::DeliverFinished(CFrameRecord* f) {
  CVideoState& s = *state_;
  if (f->vbi[0][0] < kVbiFloor || f->vbi[1][0] < kVbiFloor) {
    // A frame out of step with the bridge's lines: the capture starts over.
    if (host_) host_->RestartCapture();
    s.errorCount += 2;
    ReturnFrame(f);
    return;
  }
  if (s.runningVbi && pins_) {
    // Field 2 goes first, matching the order in which the fields arrive.
    ConvertVbi(f->vbi[1]);
    pins_->DeliverVbi(&s);
    AdvanceVbiOutput();
    ConvertVbi(f->vbi[0]);
    pins_->DeliverVbi(&s);
    AdvanceVbiOutput();
  }
  if (s.runningVideo && pins_ && pins_->DeliverVideo(f)) {
    f->held = nullptr;  // completed by the pin
    f->ksBuffer = 0;
    // Time advances by delivered frames, so a dropped frame leaves no gap: three 525-line frames
    // give 1,001,001.
    pts_ += s.tvStandard >= 1 && s.tvStandard <= 3 ? kFrame625 : kFrame525;
    ++delivered_;
  }
  ReturnFrame(f);
}

// Every luma sample (bytes 1, 3, 5, ...) of each VBI line written twice (full width) or four
// times (half width) into a 1,600-byte output line.
void CVideoEngine::ConvertVbi(const uint8_t* field) {
  const CVideoState& s = *state_;
  uint8_t* out = s.vbiOutput;
  if (!out) return;
  for (ULONG l = 0; l < s.vbiLines; ++l) {
    const uint8_t* in = field + s.vbiOffset[l];
    uint8_t* o = out + size_t(l) * CVideoState::kVbiStride;
    ULONG w = 0;
    // At 640 wide this writes 1,280 samples and leaves the last 320 bytes of the stride alone. At
    // 1,600 wide the bound stops it after 800 luma samples.
    for (ULONG x = 1; x < s.bytesPerLine && w + s.sampleRepeat <= CVideoState::kVbiStride; x += 2)
      for (ULONG r = 0; r < s.sampleRepeat; ++r) o[w++] = in[x];
  }
}

// Falls back to the engine's own block when the pin has no buffer, so there is still somewhere to
// convert the next field.
void CVideoEngine::AdvanceVbiOutput() {
  CVideoState& s = *state_;
  void* held = nullptr;
  uint8_t* next = pins_ ? pins_->NextVbiBuffer(&held) : nullptr;
  s.vbiHeld = next ? held : nullptr;
  s.vbiOutput = (next ? next : fallback_.get()) + s.vbiOutputOffset;
  s.vbiField = s.vbiField == 2 ? 1 : 2;
}

}  // namespace usbstick
