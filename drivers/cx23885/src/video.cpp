/*
 * Builds instruction programs for video, VBI and audio capture and runs them as rings in memory.
 * RiscProgram::Build turns a picture layout and a scatter/gather list into writes, with SgWalk
 * splitting lines at entry borders. RiscEngine copies such programs into a ring of up to four
 * slots, a head and a data slot per field; its interrupt defers to deferredWork(), which swaps the
 * finished slot's program and completes old ones through the FrameSource. AudioDma fills a similar
 * ring straight from a BufferQueue. In both engines m_ guards the state that start, stop and the
 * deferred work share.
 */
#include "osk885avs/video.h"

#include <algorithm>
#include <cstring>

namespace osk885avs {

namespace {
constexpr uint32_t kWrite = 0x10000000, kSol = 0x08000000, kEol = 0x04000000, kMaxCount = 0xFFF;
constexpr uint32_t kSkipLine = 0x2C000000;
constexpr uint32_t kJump = 0x70000000, kJumpCount = 0x00010000, kJumpIrq = 0x01000000;
constexpr uint32_t kResync = 0x80008000, kFiller = 0xF0000000;
constexpr uint32_t kIntMask = 0x40020, kIntStat = 0x40024, kIntMStat = 0x40028;
constexpr uint32_t kDmaControl = 0x130040;

// Register and SRAM addresses of one channel. cdt and queue hold two values, picked by chip type:
// index 1 when chip_ is 1, otherwise index 0.
struct ChannelRegs {
  uint32_t cmds, line_count, cdt[2], fifo[4], queue[2], cdt_ptr, cdt_size, cnt, cnt_ctrl, risc_bit, fifo_bit;
};
constexpr ChannelRegs kChannels[2] = {
    {0x10000, 0x100080, {0x10580, 0x108F0}, {0x40, 0x640, 0xC40, 0x1240}, {0x10380, 0x105B0}, 0x100040, 0x1000C0,
     0x130020, 0x130030, 1u << 4, 1u << 0},
    {0x10050, 0x100084, {0x105C0, 0x10930}, {0x1840, 0x1E40, 0x2440, 0x2A40}, {0x103C0, 0x10630}, 0x100044,
     0x1000C4, 0x130024, 0x130034, 1u << 5, 1u << 1},
};

// Where a byte offset of the buffer lies in its scatter/gather list.
class SgWalk {
 public:
  // Keeps a reference to the list, which must outlive the walk. Entries of 100, 0 and 50 bytes
  // give starts_ 0, 100, 100 and a total of 150.
  explicit SgWalk(const std::vector<SgEntry>& sg) : sg_(sg) {
    uint64_t at = 0;
    for (const auto& e : sg) {
      starts_.push_back(at);
      at += e.length;
    }
    total_ = at;
  }
  uint64_t total() const { return total_; }
  // Emits the writes of `bytes` from `offset` (start of line on the first, end of line on the
  // last); false when the words would pass `limit`.
  bool line(std::vector<uint32_t>& w, uint64_t offset, uint32_t bytes, size_t limit, uint32_t opcode = kWrite) const {
    // Finds the last entry that starts at or before the offset: with starts 0, 100, 100, offset 99
    // gives entry 0 and offset 100 gives entry 2. The caller must make sure that offset + bytes
    // stays within total(), since the walk does not check for the end of the list.
    size_t e = size_t(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin()) - 1;
    uint64_t in = offset - starts_[e];
    bool first = true;
    while (bytes) {
      while (in >= sg_[e].length) {  // empty entries are stepped over
        ++e;
        in = 0;
      }
      // The count field has 12 bits, so 5000 bytes within one entry go out as 4095 and 905.
      const uint32_t n = uint32_t(std::min<uint64_t>({bytes, sg_[e].length - in, kMaxCount}));
      if (w.size() + 3 > limit) return false;
      const uint64_t bus = sg_[e].bus + in;
      w.push_back(opcode | (first ? kSol : 0) | (n == bytes ? kEol : 0) | n);
      w.push_back(uint32_t(bus));
      w.push_back(uint32_t(bus >> 32));
      bytes -= n;
      in += n;
      first = false;
    }
    return true;
  }

 private:
  const std::vector<SgEntry>& sg_;
  std::vector<uint64_t> starts_;
  uint64_t total_ = 0;
};
}  // namespace

// Emits lines that follow each other without gaps. A zero length or a list too short is refused
// before a word is added, and with SIZE_MAX as the limit the walk itself does not refuse.
bool EmitLines(std::vector<uint32_t>& w, const std::vector<SgEntry>& sg, uint64_t offset, uint32_t lines,
               uint32_t bytes, uint32_t opcode) {
  const SgWalk walk(sg);
  if (!bytes || offset + uint64_t(lines) * bytes > walk.total()) return false;
  for (uint32_t j = 0; j < lines; ++j)
    if (!walk.line(w, offset + uint64_t(j) * bytes, bytes, SIZE_MAX, opcode)) return false;
  return true;
}

CaptureGeometry CaptureGeometry::FromVideoInfo(int32_t biHeight, int32_t biWidth, uint16_t biBitCount,
                                               uint32_t biCompression, int32_t rcLeft, int32_t rcRight) {
  CaptureGeometry g;
  g.height = biHeight;
  g.bits = biBitCount;
  g.tag = biCompression;
  // The rectangle sets the width when it is not empty, but the stride comes from biWidth: 322
  // pixels of 24 bits are 966 bytes, rounded up to 968. The 64-bit arithmetic keeps extreme values
  // from overflowing.
  g.width = rcRight > rcLeft ? uint32_t(int64_t(rcRight) - rcLeft) : uint32_t(std::max(biWidth, 0));
  g.stride = uint32_t((int64_t(biBitCount) * std::max(biWidth, 0) / 8 + 3) & ~int64_t(3));
  return g;
}

std::unique_ptr<RiscProgram> RiscProgram::Build(const CaptureGeometry& g, const std::vector<SgEntry>& sg, bool is525,
                                                void* token) {
  const bool vbi = g.tag == kVbiTag;
  const uint32_t lines = g.lines(), bytes = g.lineBytes();
  if (!lines || !bytes || bytes > g.stride || sg.empty()) return nullptr;
  const SgWalk walk(sg);
  // The last line needs its own bytes but not the padding up to a full stride.
  if (walk.total() < uint64_t(lines - 1) * g.stride + bytes) return nullptr;  // too short for the picture
  auto p = std::make_unique<RiscProgram>();
  p->token_ = token;
  p->parts_ = vbi || lines <= FieldLines(is525) ? 1 : 2;
  // Room for the part's words; the slot's closing jump takes the last 12 bytes.
  const size_t limit = ((vbi ? kVbiBytes : kVideoBytes) - 12) / 4;
  const bool down = g.topDown();
  for (int k = 0; k < p->parts_; ++k) {
    // The part's picture lines, top first; a bottom-up buffer holds picture line j in its
    // buffer line lines - 1 - j.
    for (uint32_t j = uint32_t(k); j < lines; j += uint32_t(p->parts_)) {
      const uint64_t row = down ? j : lines - 1 - j;
      if (!walk.line(p->words_[k], row * g.stride, bytes, limit)) return nullptr;
    }
  }
  return p;
}

std::unique_ptr<RiscProgram> RiscProgram::Skip(uint32_t line_bytes) {
  auto p = std::make_unique<RiscProgram>();
  p->skip_ = true;
  p->words_[0] = {kSkipLine | (line_bytes & kMaxCount)};
  return p;
}

RiscEngine::RiscEngine(RegisterSpace& regs, DispatchList& irq, Channel c, uint16_t chip, uint8_t* memory, uint64_t bus)
    : regs_(regs), irq_(irq), c_(c), chip_(chip), mem_(memory), bus_(bus) {
  const uint32_t prog = ProgramBytes(c);
  // Slots alternate head and data: 0 and 1 serve field 1, 2 and 3 serve field 2.
  const uint32_t offsets[4] = {0, kHeadBytes, kHeadBytes + prog, 2 * kHeadBytes + prog};
  for (int k = 0; k < 4; ++k) {
    slots_[k].offset = offsets[k];
    slots_[k].field2 = k >= 2;
    slots_[k].data = k & 1;
  }
  if (c == kVbi) {
    sync_[0] = 6;
    sync_[1] = 0x207;
  }
}

RiscEngine::~RiscEngine() { stop(); }

void RiscEngine::setupSram() {
  const ChannelRegs& r = kChannels[c_];
  const uint32_t chip = chip_ == 1 ? 1 : 0;
  for (uint32_t i = 0; i < 20; ++i) regs_.write32(r.cmds + 4 * i, 0);
  regs_.write32(r.line_count, 95);
  // Four descriptors, 16 bytes apart; the size of 8 is two per descriptor and has to follow their
  // number.
  for (uint32_t i = 0; i < 4; ++i) regs_.write32(r.cdt[chip] + 16 * i, r.fifo[i]);
  regs_.write32(r.cmds + 0x00, 0);
  regs_.write32(r.cmds + 0x04, 0);
  regs_.write32(r.cmds + 0x08, r.cdt[chip]);
  regs_.write32(r.cmds + 0x0C, 8);
  regs_.write32(r.cmds + 0x10, r.queue[chip]);
  regs_.write32(r.cmds + 0x14, 16);
  regs_.write32(r.cdt_ptr, r.cdt[chip]);
  regs_.write32(r.cdt_size, 8);
}

// writeHead() reads these values and start() calls it, so a change takes effect with the next
// start().
void RiscEngine::setSync(uint32_t field1, uint32_t field2) {
  std::lock_guard g(m_);
  sync_[0] = field1;
  sync_[1] = field2;
}

bool RiscEngine::running() const {
  std::lock_guard g(m_);
  return running_;
}

// The slot's words: the program's part (field 2's part in slot 3 of a field program), then
// the jump to the next enabled slot, counting and interrupting from a data slot.
void RiscEngine::writeSlot(int k, RiscProgram* p) {
  Slot& s = slots_[k];
  s.program = p;
  uint32_t* w = reinterpret_cast<uint32_t*>(mem_ + s.offset);
  size_t n = 0;
  // A null program leaves the slot with its jump alone. Head slots jump without counting, so the
  // counter tells how many data slots have finished.
  if (p) {
    const auto& words = p->part(p->fields() && k == 3 ? 1 : 0);
    std::memcpy(w, words.data(), words.size() * 4);
    n = words.size();
  }
  const uint64_t to = slotBus(int(s.next));
  w[n++] = kJump | (s.data ? kJumpCount | kJumpIrq : 0);
  w[n++] = uint32_t(to);
  w[n++] = uint32_t(to >> 32);
}

// A head slot: its field's synchronization, five fillers, the jump to its data slot.
void RiscEngine::writeHead(int k) {
  uint32_t* w = reinterpret_cast<uint32_t*>(mem_ + slots_[k].offset);
  w[0] = kResync | sync_[k == 2 ? 1 : 0];
  for (int i = 1; i <= 5; ++i) w[i] = kFiller;
  const uint64_t to = slotBus(int(slots_[k].next));
  w[6] = kJump;
  w[7] = uint32_t(to);
  w[8] = uint32_t(to >> 32);
}

bool RiscEngine::start(FrameSource& source, int mode, bool single_field) {
  const ChannelRegs& r = kChannels[c_];
  {
    std::lock_guard g(m_);
    if (running_) return false;
    source_ = &source;
    std::memset(mem_, 0, MemoryBytes(c_));
    for (auto& s : slots_) {
      s.enabled = false;
      s.program = nullptr;
    }
    const int first = mode == kField2 ? 2 : 0, last = mode == kField1 ? 1 : 3;
    for (int k = first; k <= last; ++k) slots_[k].enabled = true;
    perFrame_ = mode == kBothFields ? 2 : 1;
    current_ = mode == kField2 ? 3 : 1;
    single_ = single_field;
    // The enabled slots form a closed ring: 0-1-2-3-0 for both fields, 0-1-0 or 2-3-2 for one.
    // writeHead() and writeSlot() read next, so the links come first.
    for (int k = first; k <= last; ++k) slots_[k].next = uint32_t(k == last ? first : k + 1);
    regs_.write32(r.cmds, uint32_t(slotBus(first)));
    regs_.write32(r.cmds + 4, 0);
    for (int k = first; k <= last; k += 2) writeHead(k);
    if (slots_[1].enabled) writeSlot(1, source_->next());
    // Without single_, a two-field frame is one program shared by both data slots, so slot 3 takes
    // slot 1's program rather than a new buffer.
    if (slots_[3].enabled) writeSlot(3, single_ || !slots_[1].enabled ? source_->next() : slots_[1].program);
    last_ = 0;
    running_ = true;
  }
  regs_.write32(r.cnt_ctrl, 3);
  regs_.write32(kIntStat, interruptBits());
  if (!callback_) callback_ = irq_.add([this] { return onInterrupt(); });
  irq_.synchronize([&] { regs_.write32(kIntMask, regs_.read32(kIntMask) | interruptBits()); });
  regs_.write32(kDmaControl, regs_.read32(kDmaControl) | r.fifo_bit | r.risc_bit);
  return true;
}

void RiscEngine::stop() {
  const ChannelRegs& r = kChannels[c_];
  if (!running()) return;
  // The channel and its interrupt go first (outside the engine's lock: the interrupt callback
  // runs its deferred work under the dispatch list's lock and then takes the engine's).
  regs_.write32(kDmaControl, regs_.read32(kDmaControl) & ~(r.fifo_bit | r.risc_bit));
  irq_.synchronize([&] { regs_.write32(kIntMask, regs_.read32(kIntMask) & ~interruptBits()); });
  if (callback_) {
    irq_.remove(callback_);
    callback_ = 0;
  }
  std::lock_guard g(m_);
  // Tested again, because another stop() may have finished while m_ was free.
  if (!running_) return;
  // Programs go back latest first, so the earliest buffer is handed out again first: the
  // other data slot's when it holds a buffer of its own.
  const int other = current_ == 1 ? 3 : 1;
  // In a two-field frame run with current_ 3, slot 1 already holds the next program and slot 3 the
  // older one, so slot 1's goes back first. With current_ 1 both slots share one program, which
  // must go back once.
  if ((single_ && perFrame_ == 2) || (!single_ && current_ == 3)) source_->giveBack(slots_[other].program);
  source_->giveBack(slots_[current_].program);
  slots_[1].program = slots_[3].program = nullptr;
  running_ = false;
}

bool RiscEngine::onInterrupt() {
  const uint32_t bits = regs_.read32(kIntMStat) & interruptBits();
  if (!bits) return false;
  regs_.write32(kIntMask, regs_.read32(kIntMask) & ~bits);
  regs_.write32(kIntStat, bits);
  defer();
  return true;
}

void RiscEngine::deferredWork() {
  {
    std::lock_guard g(m_);
    // After stop() the mask stays off, as this return skips the line that restores it.
    if (!running_) return;
    const uint32_t count = regs_.read32(kChannels[c_].cnt) & 0xFFFF;
    // Distance on a 16-bit counter that wraps: last_ 0xFFFF and count 2 give 3.
    const uint32_t advance = (count - last_ + (count < last_ ? 0x10000u : 0u)) & 0xFFFF;
    last_ = count;
    // With two fields per frame, an even advance brings the channel back to the slot current_
    // names, which is in use again, so nothing is replaced and no buffer completes.
    if (advance && !(perFrame_ == 2 && advance % 2 == 0)) {
      const int k = current_;
      RiscProgram* old = slots_[k].program;
      // In a two-field frame run program A starts in both slots; when slot 1 ends it gets B, and
      // when slot 3 ends it gets B as well and A completes.
      RiscProgram* repl = single_ || k == 1 ? source_->next() : slots_[1].program;
      writeSlot(k, repl);
      if (single_ || k == 3) source_->complete(old, single_ ? (slots_[k].field2 ? 1 : 0) : 2);
      if (perFrame_ == 2) current_ = k == 1 ? 3 : 1;
    }
  }
  irq_.synchronize([&] { regs_.write32(kIntMask, regs_.read32(kIntMask) | interruptBits()); });
}

Decimation::Decimation(int64_t avg_time_per_frame, bool is525) {
  const uint32_t native = is525 ? 30 : 25;
  end_ = is525 ? 1u << 30 : 1u << 25;
  // Rounds 10,000,000 / avg_time_per_frame to the nearest whole rate: 333667 gives 59, and (59 +
  // 1) / 2 is 30. Zero or a negative time keeps every frame.
  int64_t keep = avg_time_per_frame > 0 ? (20000000 / avg_time_per_frame + 1) / 2 : native;
  keep = std::clamp<int64_t>(keep, 1, native);
  // Spreads the kept frames evenly over one second: 10 of 25 set bits 0, 2, 5, 7, 10 and so on.
  for (int64_t k = 0; k < keep; ++k) keep_ |= 1u << (k * native / keep);
}

bool Decimation::take() {
  // bit_ moves one position per frame and goes back to bit 0 at end_, which stands at 30 or 25
  // frames.
  const uint32_t taken = bit_;
  bit_ <<= 1;
  if (bit_ == end_) bit_ = 1;
  return (taken & keep_) != 0;
}

}  // namespace osk885avs

namespace osk885avs {

namespace {
constexpr uint32_t kAudCmds = 0x10190, kAudLineCount = 0x100094, kAudCdt[2] = {0x106F0, 0x10A60};
constexpr uint32_t kAudFifo[3] = {0x74D0, 0x7550, 0x75D0}, kAudQueue[2] = {0x104C0, 0x106F0};
constexpr uint32_t kAudCdtPtr = 0x100054, kAudCdtSize = 0x1000D4;
constexpr uint32_t kAudMask = 0x40050, kAudStat = 0x40054, kAudCount = 0x140020, kAudDma = 0x140040;
constexpr uint32_t kAudRun = 0x11101;
}  // namespace

AudioDma::AudioDma(RegisterSpace& regs, DispatchList& irq, uint16_t chip, uint8_t* ring, uint64_t ring_bus)
    : regs_(regs), irq_(irq), chip_(chip), ring_(ring), bus_(ring_bus) {
  std::memcpy(ring_, &kHead, 4);
}

AudioDma::~AudioDma() { stop(); }

bool AudioDma::running() const {
  std::lock_guard g(m_);
  return queue_ != nullptr;
}

uint64_t AudioDma::delivered() const {
  std::lock_guard g(m_);
  return delivered_;
}

void AudioDma::setupSram() {
  const uint32_t chip = chip_ == 1 ? 1 : 0;
  for (uint32_t i = 0; i < 20; ++i) regs_.write32(kAudCmds + 4 * i, 0);
  regs_.write32(kAudLineCount, 15);
  for (uint32_t i = 0; i < 3; ++i) regs_.write32(kAudCdt[chip] + 16 * i, kAudFifo[i]);
  regs_.write32(kAudCmds + 0x08, kAudCdt[chip]);
  regs_.write32(kAudCmds + 0x0C, 6);
  regs_.write32(kAudCmds + 0x10, kAudQueue[chip]);
  regs_.write32(kAudCmds + 0x14, 16);
  regs_.write32(kAudCdtPtr, kAudCdt[chip]);
  regs_.write32(kAudCdtSize, 6);
}

// Slot k: the lines of the queue's next buffer (a line crossing into the next entry split in
// two writes), or skips; four fillers and the jump to the next slot.
void AudioDma::fillSlot(uint32_t k) {
  uint32_t* w = reinterpret_cast<uint32_t*>(ring_ + 4 + kSlotBytes * k);
  std::vector<uint32_t> words;
  std::vector<SgEntry> sg;
  void* token = nullptr;
  if (queue_ && queue_->take(&sg, &token)) {
    const SgWalk walk(sg);
    // The words are built aside and copied once the choice between buffer and skips is made.
    // kLines * kLineBytes must not exceed kPacketBytes, the size checked here, or the walk would
    // run off the list.
    bool fits = walk.total() >= kPacketBytes;
    for (uint32_t line = 0; fits && line < kLines; ++line)
      fits = walk.line(words, uint64_t(line) * kLineBytes, kLineBytes, (kSlotBytes - 16 - 12) / 4);
    if (!fits) {
      queue_->complete(token, 0, false);  // too small or too scattered: back unused
      token = nullptr;
    }
  }
  if (!token) words.assign(kLines, kSkipLine | kLineBytes);
  tokens_[k] = token;
  std::memcpy(w, words.data(), words.size() * 4);
  size_t n = words.size();
  for (int i = 0; i < 4; ++i) w[n++] = kFiller;
  const uint64_t to = bus_ + 4 + uint64_t(kSlotBytes) * ((k + 1) % kSlots);
  // Slot 0's jump resets the counter and the others increment it, so its value is the index of the
  // slot just finished.
  w[n++] = kJump | kJumpIrq | (k == 0 ? 0x00030000u : kJumpCount);
  w[n++] = uint32_t(to);
  w[n++] = uint32_t(to >> 32);
}

void AudioDma::start(BufferQueue& queue) {
  stop();
  setupSram();
  regs_.write32(kAudMask, 0);
  {
    std::lock_guard g(m_);
    queue_ = &queue;
    // This is the position before slot 0, so slot 0 is the first to complete.
    pos_ = kSlots - 1;
    discontinuity_ = true;
    delivered_ = 0;
    for (uint32_t k = 0; k < kSlots; ++k) fillSlot(k);
  }
  regs_.write32(kAudCmds, uint32_t(bus_));
  regs_.write32(kAudCmds + 4, uint32_t(bus_ >> 32));
  regs_.write32(0x140030, 3);
  regs_.write32(0x140050, 0x80);
  regs_.write32(0x140058, 1);
  regs_.write32(kAudStat, regs_.read32(kAudStat));
  if (!callback_) callback_ = irq_.add([this] { return onInterrupt(); });
  regs_.write32(kAudMask, kAudRun);
  regs_.write32(kAudDma, regs_.read32(kAudDma) | 0x11);
}

void AudioDma::stop() {
  SwitchOffRing(regs_, irq_, kAudMask, kAudDma, 0x11, &callback_);
  std::lock_guard g(m_);
  GiveBackEmpty(queue_, tokens_, kSlots);
  queue_ = nullptr;
}

bool AudioDma::onInterrupt() {
  // The slot bit is tested first; an error without it is acknowledged while the mask stays on.
  const uint32_t s = regs_.read32(kAudStat), active = s & regs_.read32(kAudMask);
  if (active & 1) {
    regs_.write32(kAudMask, 0);
    regs_.write32(kAudStat, s);
    defer();
    return true;
  }
  if (active & (0x100 | 0x1000 | 0x10000)) {
    regs_.write32(kAudStat, s);
    return true;
  }
  return false;
}

void AudioDma::deferredWork() {
  std::lock_guard g(m_);
  if (!queue_) return;
  const uint32_t count = regs_.read32(kAudCount) % kSlots;
  for (uint32_t guard = 0; pos_ != count && guard < kSlots; ++guard) {
    pos_ = (pos_ + 1) % kSlots;
    if (void* done = tokens_[pos_]) {
      queue_->complete(done, kPacketBytes, discontinuity_);
      discontinuity_ = false;
      ++delivered_;
    }
    tokens_[pos_] = nullptr;
    fillSlot(pos_);
  }
  regs_.write32(kAudMask, kAudRun);
}

}  // namespace osk885avs
