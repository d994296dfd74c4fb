/*
 * Moves transport stream data from the USB data pipe into buffers lent by the caller. A record
 * travels on a slot through four lists: QueueBuffer takes it from free_ to waiting_, SubmitWaiting
 * to pending_ with a transfer started, OnTransferComplete to done_, and CompleteBuffers fills in
 * the result before Finish returns the slot. Whoever removes a node from its list owns the slot,
 * which settles races between completion, cancel and flush. Pause starts the capture, while Stop
 * ends it and returns what is left. The manager owns one channel and maps control codes onto it.
 */
#include "tsusb/channel.h"

#include <algorithm>
#include <cstring>

namespace tsusb {

namespace {
constexpr ULONG kBothDiscontinuities =
    KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY | KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY;
}

CMpegOutChannel::CMpegOutChannel(CKernelObject* owner, CUsbInterface& usb, CFx2Firmware& firmware,
                                 CFx2I2cBridge* bridge)
    : CKernelObject(owner, 0, kSpinLock),
      usb_(usb),
      fw_(firmware),
      bridge_(bridge),
      free_(this),
      waiting_(this),
      pending_(this),
      done_(this) {
  // The IRPs and URBs are allocated once and reused with their slots. A failed allocation is not
  // reported here; Open looks for the null pointer and refuses.
  KeInitializeSemaphore(&kick_, 0, CWorkQueueThread::kSemaphoreLimit);
  const bool iso = usb_.GetPipeType(kDataPipe) == UsbdPipeTypeIsochronous;
  for (auto& s : slots_) {
    s.channel = this;
    s.node.payload = &s;
    s.context.irp = IoAllocateIrp(usb_.StackSize(), FALSE);
    // An isochronous URB ends in an array of packet descriptors, so it needs room for the largest
    // packet count; other pipe types fit in a plain URB.
    s.context.urbSize = iso ? GET_ISO_URB_SIZE(CUsbInterface::kMaxIsoPackets) : sizeof(URB);
    s.context.urb = static_cast<PURB>(AllocZeroed(s.context.urbSize));
    s.context.callback = OnTransferComplete;
    s.context.argument = &s;
  }
}

CMpegOutChannel::~CMpegOutChannel() {
  // Close waits until no transfer is in flight, so the IRPs and URBs below are no longer in use
  // when they are freed.
  Close();
  for (auto& s : slots_) {
    if (s.context.irp) IoFreeIrp(s.context.irp);
    FreePool(s.context.urb);
  }
}

NTSTATUS CMpegOutChannel::Open(ULONG type, ChannelNotify callback, void* context) {
  if (type != kTsChannelType || !callback) return STATUS_INVALID_PARAMETER;
  if (open_) return STATUS_UNSUCCESSFUL;
  for (auto& s : slots_)
    if (!s.context.irp || !s.context.urb) return STATUS_NO_MEMORY;
  // The clamp keeps at least one transfer possible and never asks for more than there are slots: a
  // setting of 0 becomes 1, a larger one than kSlots becomes kSlots.
  maxPending_ = std::clamp<ULONG>(ReadServiceDword("MpegCapMaxPending", maxPending_), 1, kSlots);
  booster_ = ReadServiceDword("MpegCapBooster", booster_);
  if (ReadServiceDword("USBDAllowMinorOffense", 0)) booster_ = 0;
  testMode_ = ReadServiceDword("MpegTestMode", testMode_);
  stopStart_ = ReadServiceDword("ChannelChangeStopStart", stopStart_);
  running_ = 0;
  stopSeen_ = 0;
  changing_ = 0;
  discontinuity_ = 0;
  delivered_ = 0;
  aligner_.Reset();
  callback_ = callback;
  context_ = context;
  thread_ = std::make_unique<Thread>(*this);
  if (!thread_->Start()) {
    thread_.reset();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The thread already exists here, but running_ is still 0, so SubmitWaiting takes nothing while
  // the lists are rebuilt with each slot on free_.
  free_.Drain();
  waiting_.Drain();
  pending_.Drain();
  done_.Drain();
  for (auto& s : slots_) {
    s.record = nullptr;
    free_.AddTail(&s.node);
  }
  state_ = kStop;
  open_ = 1;
  usb_.UsbResetPipe(kDataPipe);
  fullSpeedDa_ = fw_.FullSpeedDa() ? 1 : 0;
  return STATUS_SUCCESS;
}

void CMpegOutChannel::Close() {
  if (!open_) return;
  // Cleared first, so that a repeated Close returns at once. Flush then hands the remaining
  // records back through the callback before the thread is stopped.
  open_ = 0;
  if (state_ == kRun) Pause();
  if (state_ != kStop) Stop();
  Flush();
  if (thread_) thread_->Stop();
  thread_.reset();
}

NTSTATUS CMpegOutChannel::Acquire() {
  state_ = kAcquire;
  return STATUS_SUCCESS;
}

NTSTATUS CMpegOutChannel::CaptureStart() { return testMode_ ? fw_.StartTestCapture() : fw_.McStartMpgCapture(); }
NTSTATUS CMpegOutChannel::CaptureStop() { return testMode_ ? fw_.StopTestCapture() : fw_.McStopMpgCapture(); }

// The capture starts here and not in Start. Coming from stop or acquire the delivery state is
// reset first; coming from run only the state changes. When the capture cannot start, the old
// state stays and the caller may try again.
NTSTATUS CMpegOutChannel::Pause() {
  NTSTATUS st = STATUS_SUCCESS;
  if (state_ == kStop || state_ == kAcquire) {
    fw_.SetMode(1);
    if (restoreGpio_) fw_.McRestoreLastGpio();
    delivered_ = 0;
    changing_ = 0;
    discontinuity_ = 0;
    aligner_.Reset();
    if (streaming_) {
      st = CaptureStart();
      if (!NT_SUCCESS(st)) return st;
    }
  }
  state_ = kPause;
  // Transfers are already submitted while paused, so data can arrive before Start.
  running_ = 1;
  stopSeen_ = 0;
  Kick();
  return st;
}

NTSTATUS CMpegOutChannel::Start() {
  state_ = kRun;
  running_ = 1;
  stopSeen_ = 0;
  Kick();
  return STATUS_SUCCESS;
}

void CMpegOutChannel::WaitPendingDrained(ULONG ms) {
  for (ULONG waited = 0; waited < ms && pending_.Count(); ++waited) DelayUs(1000);
}

NTSTATUS CMpegOutChannel::Stop() {
  // Cleared before the wait, so that no new transfer replaces the ones that end. A second Stop
  // without a Pause or Start between them waits 500 ms instead of 2000; whatever is still in
  // flight is aborted by Flush.
  running_ = 0;
  WaitPendingDrained(stopSeen_ ? 500 : 2000);
  stopSeen_ = 1;
  CaptureStop();
  if (bridge_) bridge_->Enable();
  changing_ = 0;
  discontinuity_ = 0;
  state_ = kStop;
  Flush();
  return STATUS_SUCCESS;
}

// The caller has taken the node off its list and set the record's status and length. The slot is
// back on free_ before the callback runs, so the callback can queue another buffer at once.
void CMpegOutChannel::Finish(Slot& s) {
  StreamBufferRecord* r = s.record;
  s.record = nullptr;
  free_.AddTail(&s.node);
  if (r && callback_) callback_(context_, kEventFinished, r);
}

void CMpegOutChannel::CancelWaiting(CLockedList& list) {
  while (ListNode* n = list.RemoveHead()) {
    auto& s = *static_cast<Slot*>(n->payload);
    if (s.record) {
      s.record->status = STATUS_CANCELLED;
      s.record->length = 0;
      if (s.record->header) s.record->header->DataUsed = 0;
    }
    Finish(s);
  }
}

void CMpegOutChannel::Flush() {
  CancelWaiting(waiting_);
  if (pending_.Count()) {
    // Every transfer in flight ends through its completion (aborted ones as cancelled)
    // before a node is given back: a slot's IRP is never reused while it may complete.
    usb_.AbortPipe(kDataPipe);
    while (pending_.Count()) DelayUs(1000);
  }
  // Emptied after the wait, because the completions of aborted transfers put their slots here.
  CancelWaiting(done_);
  usb_.UsbResetPipe(kDataPipe);
}

// STATUS_PENDING is the success answer: from then on the record belongs to the channel until
// kEventFinished. Other answers mean that the record was not taken.
NTSTATUS CMpegOutChannel::QueueBuffer(StreamBufferRecord* record) {
  if (!record || !record->header) return STATUS_UNSUCCESSFUL;
  ListNode* n = free_.RemoveHead();
  if (!n) return STATUS_NO_MEMORY;
  auto& s = *static_cast<Slot*>(n->payload);
  s.record = record;
  record->status = STATUS_PENDING;
  waiting_.AddTail(n);
  // With every transfer in flight the thread would find nothing to submit: the next
  // completion, which kicks it anyway, sends this buffer (the count is looked at after the
  // buffer waits, and a completion lowers it before its kick). A stopped or paused channel is
  // kicked by its start.
  if (!running_ || pending_.Count() < maxPending_) Kick();
  return STATUS_PENDING;
}

// Remove succeeds just for the list that holds the node, so a buffer is finished here or by the
// normal path, not by both. A buffer in flight cannot be recalled and gives STATUS_UNSUCCESSFUL;
// an unknown record gives STATUS_NOT_FOUND.
NTSTATUS CMpegOutChannel::CancelBuffer(StreamBufferRecord* record) {
  for (CLockedList* list : {&waiting_, &done_}) {
    for (auto& s : slots_) {
      if (s.record != record) continue;
      if (!list->Remove(&s.node)) continue;
      record->status = STATUS_CANCELLED;
      record->length = 0;
      if (record->header) record->header->DataUsed = 0;
      Finish(s);
      return STATUS_SUCCESS;
    }
  }
  for (auto& s : slots_)
    if (s.record == record && pending_.Contains(&s.node)) return STATUS_UNSUCCESSFUL;  // finishes by itself
  return STATUS_NOT_FOUND;
}

void CMpegOutChannel::BeginChannelChange() {
  if (changing_) return;
  changing_ = 1;
  if (state_ != kStop) {
    CaptureStop();
    if (running_) discontinuity_ = 1;
  }
}

void CMpegOutChannel::EndChannelChange() {
  if (!changing_) return;
  changing_ = 0;
  if (state_ != kStop) {
    CaptureStart();
    // Set again, because a buffer completed during the change may already have used up the mark
    // from BeginChannelChange.
    if (running_) discontinuity_ = 1;
  }
  Kick();  // buffers held back during the change go out now
}

// The size also selects behaviour: above kAlignAbove CompleteBuffers realigns packets, below it
// Pause restores the GPIO lines, and exactly at it neither happens.
void CMpegOutChannel::SetTransferSize(ULONG size) {
  transferSize_ = size;
  restoreGpio_ = size < kAlignAbove ? 1 : 0;
}

void CMpegOutChannel::Kick() { KeReleaseSemaphore(&kick_, 0, 1, FALSE); }

// Lets one caller submit at a time without a lock. If two more callers arrive while the first
// works, the count is 3: the first subtracts 1, sees 2 owed, runs once more, subtracts 2 and
// leaves at 0. A completion that calls in from inside StartTransfer therefore does not recurse.
void CMpegOutChannel::SubmitBuffers() {
  if (submitCalls_.fetch_add(1) != 0) return;  // the caller at work looks again for this one
  for (LONG owed = 1;;) {
    SubmitWaiting();
    const LONG before = submitCalls_.fetch_sub(owed);
    owed = before - owed;
    if (owed == 0) return;
  }
}

void CMpegOutChannel::SubmitWaiting() {
  while (running_) {
    // With stopStart_ set, buffers stay on waiting_ during a channel change until EndChannelChange
    // kicks.
    if (stopStart_ && changing_) return;
    if (pending_.Count() >= maxPending_) return;
    ListNode* n = waiting_.RemoveHead();
    if (!n) return;
    auto& s = *static_cast<Slot*>(n->payload);
    KSSTREAM_HEADER* h = s.record->header;
    const ULONG length = std::min(transferSize_, h->FrameExtent);
    s.inFlight = 1;
    // The node must be on pending_ before the transfer starts, because the completion may run
    // before StartTransfer returns and looks for it there. The submitted event goes out first for
    // the same reason: afterwards the record may already be finished.
    pending_.AddTail(n);
    if (callback_) callback_(context_, kEventSubmitted, s.record);
    const NTSTATUS st = usb_.StartTransfer(kDataPipe, h->Data, length, &s.context);
    if (NT_SUCCESS(st)) continue;
    // Refused at once (no completion comes): the buffer goes back empty with the failure.
    if (pending_.Remove(n)) {
      // The removal worked, so no completion has claimed this slot.
      s.inFlight = 0;
      s.record->length = 0;
      h->DataUsed = 0;
      s.record->status = st;
      Finish(s);
    }
    Kick();
    return;
  }
}

void CMpegOutChannel::OnTransferComplete(UsbTransferContext* context, NTSTATUS status, ULONG length) {
  auto& s = *static_cast<Slot*>(context->argument);
  CMpegOutChannel& c = *s.channel;
  if (c.pending_.Remove(&s.node)) {
    if (c.usb_.GetPipeType(kDataPipe) == UsbdPipeTypeIsochronous) {
      if (length > 4095 && c.fullSpeedDa_) status = STATUS_DEVICE_DATA_ERROR;
      // An isochronous transfer that fails without data counts as an empty success, so the failure
      // alone sets no discontinuity.
      if (!NT_SUCCESS(status) && length == 0) status = STATUS_SUCCESS;
      if (length) {
        // Packets land at their offsets: move them together from the buffer's start.
        auto* base = static_cast<uint8_t*>(s.record->header->Data);
        auto& r = context->urb->UrbIsochronousTransfer;
        USBD_ISO_PACKET_DESCRIPTOR* packets = r.IsoPacket;
        // Packets of 1024, 0 and 564 bytes at offsets 0, 1024 and 2048 end up as 1588 bytes in a
        // row: the third moves to 1024. Source and target may overlap, hence memmove.
        ULONG end = 0;
        for (ULONG i = 0; i < r.NumberOfPackets; ++i) {
          const ULONG n = packets[i].Length;
          if (!n) continue;
          if (packets[i].Offset != end) std::memmove(base + end, base + packets[i].Offset, n);
          end += n;
        }
        length = end;
      }
    }
    s.status = status;
    s.length = length;
    s.inFlight = 0;
    c.done_.AddTail(&s.node);
    if (c.booster_) c.SubmitBuffers();
  } else {
    s.inFlight = 0;
  }
  c.Kick();
}

void CMpegOutChannel::CompleteBuffers() {
  while (ListNode* n = done_.RemoveHead()) {
    auto& s = *static_cast<Slot*>(n->payload);
    StreamBufferRecord* r = s.record;
    KSSTREAM_HEADER* h = r->header;
    if (!NT_SUCCESS(s.status)) {
      if (s.status == STATUS_DEVICE_DATA_ERROR && s.length) {
        usb_.UsbResetPipe(kDataPipe);
        DelayUs(5000);
      }
      r->length = 0;
      h->OptionsFlags |= kBothDiscontinuities;
      h->DataUsed = 0;
      // Apart from a cancel, a failed transfer goes back as a successful empty buffer with both
      // discontinuity flags, so the reader sees a gap and not an error.
      r->status = s.status == STATUS_CANCELLED ? STATUS_CANCELLED : STATUS_SUCCESS;
    } else {
      h->OptionsFlags = 0;
      ULONG length = s.length;
      if (transferSize_ > kAlignAbove) {
        bool compacted = false;
        length = static_cast<ULONG>(aligner_.Align(static_cast<uint8_t*>(h->Data), length, &compacted));
        if (compacted) discontinuity_ = 1;
      }
      // delivered_ counts bytes, so an empty first buffer leaves it at 0 and the next one carries
      // both flags as well.
      if (delivered_ == 0) {
        h->OptionsFlags |= kBothDiscontinuities;
        discontinuity_ = 0;
      } else if (discontinuity_) {
        h->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
        discontinuity_ = 0;
      }
      delivered_ += length;
      h->DataUsed = length;
      r->length = length;
      r->status = STATUS_SUCCESS;
    }
    Finish(s);
  }
}

// ---- CChannelManager ----

CChannelManager::CChannelManager(CKernelObject* owner, CUsbInterface& usb, CFx2Firmware& firmware,
                                 CFx2I2cBridge* bridge)
    : CKernelObject(owner, kTypeChannelManager, kKernelMutex), usb_(usb), fw_(firmware), bridge_(bridge) {}

CChannelManager::~CChannelManager() { UninitDevice(); }

NTSTATUS CChannelManager::InitDevice(UsbNotify, void*, const void*) {
  if (IsActive()) return STATUS_SUCCESS;
  channel_ = std::make_unique<CMpegOutChannel>(this, usb_, fw_, bridge_);
  Activate();
  return STATUS_SUCCESS;
}

void CChannelManager::UninitDevice() {
  if (channel_) channel_->Close();
  channel_.reset();
  Deactivate();
}

NTSTATUS CChannelManager::OpenChannel(ULONG type, ULONG* id, ChannelNotify callback, void* context) {
  if (!id || !callback || type != kTsChannelType) return STATUS_INVALID_PARAMETER;
  if (!channel_) return STATUS_INVALID_PARAMETER;
  if (channel_->IsOpen()) return STATUS_UNSUCCESSFUL;
  const NTSTATUS st = channel_->Open(type, callback, context);
  if (NT_SUCCESS(st)) *id = 0;
  return st;
}

CMpegOutChannel* CChannelManager::Channel(ULONG id) {
  if (id != 0 || !channel_ || !channel_->IsOpen()) return nullptr;
  return channel_.get();
}

// Unlike Channel, this also reaches a channel that is not open, so a transfer size set beforehand
// is kept for the next Open. A missing channel or an unknown code still answers success.
NTSTATUS CChannelManager::ChannelControl(const GUID& set, ULONG id, ULONG code, const ULONG* value) {
  if (set != ChannelControlSet) return STATUS_NOT_IMPLEMENTED;
  CMpegOutChannel* c = id == 0 ? channel_.get() : nullptr;
  if (!c) return STATUS_SUCCESS;
  switch (code) {
    case 0: c->BeginChannelChange(); break;
    case 1: c->EndChannelChange(); break;
    case 2:
      if (value) c->SetTransferSize(*value);
      break;
    case 3: c->EnableStreaming(true); break;
    case 4: c->EnableStreaming(false); break;
    default: break;
  }
  return STATUS_SUCCESS;
}

}  // namespace tsusb
