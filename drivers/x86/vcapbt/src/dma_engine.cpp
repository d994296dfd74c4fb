#include <cstring>

#include "bt878/risc.h"
#include "vcapbt/streams.h"

namespace vcapbt {

namespace {
constexpr uint32_t kIntStatus = 0x100, kIntMask = 0x104, kDmaControl = 0x10C, kRiscStart = 0x114, kColourControl = 0xD8;
constexpr uint32_t kFifoEnable = 1, kRiscEnable = 2, kRiscIrq = 1u << 11, kRunMask = 0x008F0800;
// The slots in the common buffer: offset and room.
constexpr uint32_t kSlotAt[6] = {16, 320, 9320, 9336, 9640, 18640};
constexpr uint32_t kSlotRoom[6] = {304, 9000, 16, 304, 9000, 16};
constexpr bool kIrqSlot[6] = {true, true, false, true, true, false};
constexpr int kVbiStream = 2;

void put_words(uint8_t* at, const uint32_t* w, size_t n) { std::memcpy(at, w, n * 4); }

// A SYNC waiting for a field's end, `code` VRE or VRO.
void put_field_sync(uint8_t* at, uint32_t code) {
  using namespace bt878::risc;
  const uint32_t w[2] = {kSync << 28 | kSol | kEol | kResync | code, 0};
  put_words(at, w, 2);
}
}  // namespace

DmaEngine::DmaEngine(cx88::RegisterSpace* regs, uint8_t* virt, uint32_t phys) : r_(regs), virt_(virt), phys_(phys) {
  r_->write32(kIntStatus, 0xFFFFFFFF);
  r_->write32(kIntStatus, 0);
  const uint32_t cc = r_->read32(kColourControl);
  r_->write32(kColourControl, (cc | 0x10) & ~0x40u);
  r_->write32(kDmaControl, (r_->read32(kDmaControl) & ~0xCu) | 1u << 2);  // packed-mode trigger point 1
  for (int i = 0; i < kSlots; ++i) {
    ProgramSlot& s = slots_[i];
    s.irq = kIrqSlot[i];
    s.virt = virt_ + kSlotAt[i];
    s.phys = phys_ + kSlotAt[i];
    s.capacity = kSlotRoom[i];
    s.end = 0;
  }
  put_field_sync(slots_[2].virt, bt878::risc::kVro);
  put_field_sync(slots_[5].virt, bt878::risc::kVre);
  slots_[2].end = slots_[5].end = 8;
}

bool DmaEngine::Register(ULONG index, uint32_t mode, StreamExt* s) {
  int need[2] = {-1, -1};
  if (index == kVbiStream) {
    need[0] = 0, need[1] = 3;
  } else if (mode == kModeFrame || mode == kModeFieldPerBuffer) {
    need[0] = 1, need[1] = 4;
  } else {
    need[0] = index == 0 ? 1 : 4;
  }
  if (s) {
    for (int n : need)
      if (n >= 0 && slots_[n].key != -1 && slots_[n].key != LONG(index)) return false;
  }
  for (int i = 0; i < kSlots; ++i)
    if (slots_[i].key == LONG(index)) {
      slots_[i].key = -1;
      slots_[i].stream = nullptr;
      slots_[i].running = false;
    }
  if (!s) return true;
  for (int n : need)
    if (n >= 0) {
      slots_[n].key = LONG(index);
      slots_[n].stream = s;
    }
  return true;
}

void DmaEngine::Enable(ULONG key, bool on) {
  bool any = false;
  for (int i : {0, 1, 3, 4}) {
    if (slots_[i].key == LONG(key)) slots_[i].running = on;
    any = any || slots_[i].running;
  }
  slots_[2].running = slots_[5].running = any;
}

void DmaEngine::write_jump(int i) {
  using namespace bt878::risc;
  ProgramSlot& s = slots_[i];
  uint32_t w[2] = {kJump << 28 | kSol | kEol, s.jumpTarget};
  if (s.irq) w[0] |= kIrq | status_bits(0xF, 0xF);  // the status counts each interrupting jump
  put_words(s.virt + s.end, w, 2);
}

void DmaEngine::load(int i, PHW_STREAM_REQUEST_BLOCK srb, int program) {
  ProgramSlot& s = slots_[i];
  const BufferPrograms* bp = srb ? ProgramsOf(srb) : nullptr;
  const std::vector<uint32_t>* words = bp ? &bp->program[program] : nullptr;
  // Programs are checked against the slot's room when they are built; one that would not fit
  // leaves the slot empty.
  if (!words || words->empty() || words->size() * 4 + 8 > s.capacity) {
    s.buffer = nullptr;
    s.end = 0;
    // A VBI slot without a buffer skips the field's VBI lines.
    const std::vector<uint32_t>* skip = s.stream && s.key == kVbiStream ? &s.stream->skip : nullptr;
    if (skip && !skip->empty() && skip->size() * 4 + 8 <= s.capacity) {
      put_words(s.virt, skip->data(), skip->size());
      s.end = uint32_t(skip->size() * 4);
    }
    return;
  }
  put_words(s.virt, words->data(), words->size());
  s.end = uint32_t(words->size() * 4);
  s.buffer = srb;
}

void DmaEngine::empty(int i) {
  slots_[i].buffer = nullptr;
  slots_[i].end = 0;
}

bool DmaEngine::link() {
  orderCount_ = 0;
  int first = -1;
  for (int i = 0; i < kSlots; ++i)
    if (slots_[i].running) {
      first = i;
      break;
    }
  if (first < 0) return false;
  int prev = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (!slots_[i].running) continue;
    if (slots_[i].irq) order_[orderCount_++] = i;
    if (prev >= 0) slots_[prev].jumpTarget = slots_[i].phys;
    prev = i;
  }
  slots_[prev].jumpTarget = slots_[first].phys;
  using namespace bt878::risc;
  put_field_sync(virt_, kVre);
  const uint32_t jump[2] = {kJump << 28 | kSol | kEol | status_bits(0xF, 0), slots_[first].phys};
  put_words(virt_ + 8, jump, 2);
  for (int i = 0; i < kSlots; ++i) {
    ProgramSlot& s = slots_[i];
    if (!s.running) continue;
    if (s.stream && s.key != 3 && i != 2 && i != 5 && !s.buffer) {
      PHW_STREAM_REQUEST_BLOCK srb = TakeQueued(s.stream);
      if (srb || s.key == kVbiStream) load(i, srb, 0);
      const StreamChannel* c = s.stream->channel;
      if (srb && c && c->mode == kModeFrame && i + 3 < kSlots && !slots_[i + 3].buffer) load(i + 3, srb, 1);
    }
    write_jump(i);
  }
  return true;
}

bool DmaEngine::Start() {
  r_->write32(kDmaControl, r_->read32(kDmaControl) & ~(kFifoEnable | kRiscEnable));
  r_->write32(kIntMask, 0);
  for (int i : {1, 4})
    if (slots_[i].stream && slots_[i].stream->index == 0) counter_ = -1;
  if (!link()) return false;
  run();
  return true;
}

void DmaEngine::run() {
  r_->write32(kRiscStart, phys_);
  r_->write32(kIntStatus, 0xFFFFFFFF);
  r_->write32(kDmaControl, r_->read32(kDmaControl) | kFifoEnable);
  r_->write32(kDmaControl, r_->read32(kDmaControl) | kRiscEnable);
  orderPos_ = 0;
  lastStatus_ = -1;
  r_->write32(kIntMask, kRunMask);
}

void DmaEngine::release(int i) {
  ProgramSlot& s = slots_[i];
  if (s.buffer && s.stream) {
    // The other slot of a frame holds the same buffer: it is queued once.
    for (int j = 0; j < kSlots; ++j)
      if (j != i && slots_[j].buffer == s.buffer) {
        empty(j);
        write_jump(j);
      }
    PutBack(s.stream, s.buffer);
  }
  empty(i);
  write_jump(i);
}

void DmaEngine::StopStream(ULONG index) {
  r_->write32(kDmaControl, r_->read32(kDmaControl) & ~(kFifoEnable | kRiscEnable));
  r_->write32(kIntMask, 0);
  // The field the processor was in: the interrupting slot after those the RISC status says ran.
  bool oddInProgress = true;
  if (orderCount_) {
    const int ran = (int32_t(r_->read32(kIntStatus) >> 28) - lastStatus_) & 0xF;
    oddInProgress = order_[(orderPos_ + ran) % orderCount_] < 3;
  }
  r_->write32(kIntStatus, 0xFFFFFFFF);
  // Each released buffer goes to the head of the queue. A stream of a buffer a field (VBI, or
  // interlaced video one field a buffer) gives the slot of the field being captured back last:
  // its buffer is the older one. Any other stream's slots go in slot order: the even-field
  // slot holds the older buffer of a frame-mode stream, which so comes first.
  const int first = index == ULONG(kVbiStream) ? 0 : 1;
  const ProgramSlot& odd = slots_[first];
  const StreamChannel* c = odd.key == LONG(index) && odd.stream ? odd.stream->channel : nullptr;
  const bool perField = c && (c->vbi || (c->format.kind == FormatRecord::VideoInfo2 && (c->format.interlace & 5)));
  if (perField && slots_[first + 3].key == LONG(index)) {
    release(oddInProgress ? first + 3 : first);
    release(oddInProgress ? first : first + 3);
  } else {
    for (int i = 0; i < kSlots; ++i)
      if (slots_[i].key == LONG(index)) release(i);
  }
  Enable(index, false);
  if (link()) run();
}

bool DmaEngine::Interrupt(bool dpcPending, bool* dpc) {
  const uint32_t status = r_->read32(kIntStatus), mask = r_->read32(kIntMask);
  if (status) r_->write32(kIntStatus, status);
  const uint32_t masked = status & mask;
  if (masked & 0x000FF000) r_->write32(kIntStatus, masked & 0x000FF000);
  *dpc = false;
  if ((masked & kRiscIrq) && !dpcPending) {
    r_->write32(kIntMask, 0);
    *dpc = true;
  }
  return (masked & 0x000FF800) != 0;
}

void DmaEngine::RestoreMask() {
  r_->write32(kIntStatus, kRiscIrq);
  r_->write32(kIntMask, kRunMask);
}

bool DmaEngine::keep_frame() {
  const int32_t wrap = (thirty_ ? 30 : 25) * (frameMode_ ? 2 : 1);
  counter_ = (counter_ + 1) % wrap;
  const int32_t frame = frameMode_ ? counter_ / 2 : counter_;
  return (mask_ & (0x80000000u >> frame)) != 0;
}

void DmaEngine::SetFrameRate(bool thirty, bool frameMode, int64_t interval) {
  thirty_ = thirty;
  frameMode_ = frameMode;
  mask_ = decimation_mask(thirty, interval);
  counter_ = -1;
}

void DmaEngine::Service(std::vector<Done>& done) {
  if (!orderCount_) return;
  const int32_t status = int32_t(r_->read32(kIntStatus) >> 28);
  int ran = (status - lastStatus_) & 0xF;
  lastStatus_ = status;
  for (; ran > 0; --ran) {
    const int i = order_[orderPos_];
    orderPos_ = (orderPos_ + 1) % orderCount_;
    ProgramSlot& s = slots_[i];
    StreamExt* st = s.stream;
    if (!st || !st->channel) continue;
    const bool odd = i < 3;
    if (st->index == kVbiStream) {
      if (s.buffer) done.push_back({st, s.buffer, odd ? 1u : 2u});
      PHW_STREAM_REQUEST_BLOCK next = TakeQueued(st);
      load(i, next, 0);
      if (!next && odd) CountDrop(st);
    } else if (st->channel->mode == kModeFrame) {
      // Both halves count towards the capture stream's field counter; the odd field decides.
      const bool wanted = st->index != 0 || keep_frame();
      if (!odd) {
        if (s.buffer) done.push_back({st, s.buffer, 0});
        load(i, slots_[i - 3].buffer, 1);
      } else {
        PHW_STREAM_REQUEST_BLOCK next = wanted ? TakeQueued(st) : nullptr;
        if (wanted && !next) {
          CountDrop(st);
          st->discontinuity = true;
        }
        load(i, next, 0);
      }
    } else {
      const ULONG field = st->channel->mode == kModeFieldPerBuffer ? (odd ? 1 : 2) : st->channel->mode;
      if (s.buffer) done.push_back({st, s.buffer, field});
      const bool wanted = st->index != 0 || keep_frame();
      PHW_STREAM_REQUEST_BLOCK next = wanted ? TakeQueued(st) : nullptr;
      if (wanted && !next && (st->channel->mode != kModeFieldPerBuffer || odd)) {
        CountDrop(st);
        if (st->channel->mode != kModeFieldPerBuffer) st->discontinuity = true;
      }
      load(i, next, 0);
    }
    write_jump(i);
  }
}

uint32_t decimation_mask(bool thirty, int64_t interval) {
  const int64_t shortest = thirty ? 333667 : 400000;
  if (interval <= 0) interval = 10000000;
  int64_t fps = 10000000 / interval;
  const int64_t rest = 10000000 % interval;
  const int64_t source = thirty ? 30 : 25;
  if (fps > source || (fps == source && rest)) {
    interval = shortest;
    fps = 10000000 / interval;
  }
  if (fps == 0) fps = 1;
  if (10000000 % interval > interval / 2 && fps < 30) ++fps;
  if (fps > source) fps = source;
  struct Row {
    bool thirty;
    int64_t fps;
    uint32_t mask;
  };
  static constexpr Row kRows[] = {{true, 1, 0x80000000},   {true, 2, 0x80010000},   {true, 3, 0x80200800},
                                  {true, 10, 0x24924924},  {true, 15, 0xAAAAAAA8},  {true, 29, 0xFFFFFFF8},
                                  {true, 30, 0xFFFFFFFC},  {false, 1, 0x80000000},  {false, 2, 0x80080000},
                                  {false, 5, 0x84210800},  {false, 13, 0xAAAAAA10}, {false, 24, 0xFFF7FF10},
                                  {false, 25, 0xFFFFFF80}};
  for (const Row& r : kRows)
    if (r.thirty == thirty && r.fps == fps) return r.mask;
  // The other rows spread n frames over the second: a frame is taken where n x index / source
  // steps up.
  uint32_t mask = 0;
  for (int64_t n = 0; n < source; ++n)
    if (n == 0 || (n * fps) / source != ((n - 1) * fps) / source) mask |= 0x80000000u >> n;
  return mask;
}

}  // namespace vcapbt
