/*
 * Runs a transport port's capture as a ring of three instruction blocks. start() builds the blocks
 * and switches on the interrupt and DMA; the jump that ends a block moves a hardware counter and
 * raises an interrupt. onInterrupt() masks the port and defers, and deferredWork() completes the
 * buffers up to the counter, rebuilds their blocks and unmasks. A block without a usable buffer
 * skips its data, so the ring keeps turning. m_ guards the queue, the tokens and the ring
 * position.
 */
#include "osk885avs/ts.h"

#include <algorithm>

namespace osk885avs {

namespace {
constexpr uint32_t kWrite = 0x10000000, kSol = 0x08000000, kEol = 0x04000000;
constexpr uint32_t kSkipLine = 0x2C000000;  // skip with start and end of line
constexpr uint32_t kResync = 0xF0000000;
constexpr uint32_t kJumpFirst = 0x71030000, kJump = 0x71010000;  // interrupt; counter reset / increment
constexpr uint32_t kMaskRun = 0x11101, kDmaEnable = 0x11;
constexpr uint32_t kErrorBits = 0x100 | 0x1000 | 0x10000 | 0x100000;
// Room for instructions in a block before the four resync words and the jump.
constexpr uint32_t kBodyWords = (TsEngine::kBlockBytes - 16 - 12) / 4;
}  // namespace

TsEngine::TsEngine(RegisterSpace& regs, DispatchList& irq, int port, uint16_t chip, uint8_t* ring, uint64_t ring_bus)
    : regs_(regs), irq_(irq), port_(port), chip_(chip), ring_(ring), ring_bus_(ring_bus), r_(kPorts[port ? 1 : 0]) {
  regs_.write32(r_.mask, 0);
  // The ring opens with one head word that runs once; the blocks start 4 bytes in and jump among
  // themselves.
  const uint32_t head = kHead;
  std::copy_n(reinterpret_cast<const uint8_t*>(&head), 4, ring_);
}

TsEngine::~TsEngine() { stop(); }

uint32_t TsEngine::PacketSize(uint32_t value) { return value == 0 || value > 768 ? 188 : value; }

bool TsEngine::running() const {
  std::lock_guard g(m_);
  return queue_ != nullptr;
}

uint64_t TsEngine::completed() const {
  std::lock_guard g(m_);
  return completed_;
}

uint64_t TsEngine::skipped() const {
  std::lock_guard g(m_);
  return skipped_;
}

void TsEngine::setupSram() {
  const bool c = port_ == 1;
  const uint32_t cmds = r_.cmds;
  for (uint32_t i = 0; i < 20; ++i) regs_.write32(cmds + 4 * i, 0);
  regs_.write32(c ? 0x100090 : 0x100088, 0x2F);
  const uint32_t cdt = c ? (chip_ == 1 ? 0x109F0 : 0x10680) : (chip_ == 1 ? 0x10970 : 0x10600);
  const uint32_t lines[3][2] = {{0x3040, 0x6040}, {0x3640, 0x6620}, {0x3C40, 0x6C00}};
  // Three descriptors, 16 bytes apart, each get a buffer address. The size of 6 written below is
  // two per descriptor, so both have to change together.
  for (uint32_t i = 0; i < 3; ++i) regs_.write32(cdt + 16 * i, lines[i][c]);
  regs_.write32(cmds, 0);
  regs_.write32(cmds + 4, 0);
  regs_.write32(cmds + 0x10, c ? (chip_ == 1 ? 0x106B0 : 0x10480) : (chip_ == 1 ? 0x10630 : 0x10400));
  regs_.write32(cmds + 0x14, 0x10);
  regs_.write32(cmds + 0x08, cdt);
  regs_.write32(cmds + 0x0C, 6);
  regs_.write32(c ? 0x100050 : 0x100048, cdt);
  regs_.write32(c ? 0x1000D0 : 0x1000C8, 6);
}

void TsEngine::start(BufferQueue& queue, uint32_t packet_size) {
  if (port_ == 0) {
    regs_.write32(0x130144, 1);
    regs_.write32(0x130158, 0x4C);
    regs_.write32(0x130154, regs_.read32(0x130154) & ~0xCu);
    regs_.write32(0x130168, 0);
  } else {
    regs_.write32(0x11004C, regs_.read32(0x11004C) & ~4u);
    regs_.write32(0x130258, 0x4C);
    regs_.write32(0x130254, regs_.read32(0x130254) & ~0xCu);
    regs_.write32(0x130268, 0);
  }
  setupSram();
  regs_.write32(r_.mask, 0);
  // Gives back whatever an earlier run still holds, before queue_ and the tokens are replaced.
  stop();
  {
    std::lock_guard g(m_);
    stride_ = Stride(PacketSize(packet_size));
    completed_ = skipped_ = 0;
    queue_ = &queue;
    discontinuity_ = true;
    // Block 0's jump resets the counter to 0, so starting at 2 makes block 0 the first to
    // complete.
    pos_ = 2;
    for (uint32_t k = 0; k < 3; ++k) buildBlock(k);
  }
  regs_.write32(r_.cmds, uint32_t(ring_bus_));
  regs_.write32(r_.cmds + 4, 0);
  regs_.write32(r_.cnt_ctrl, 3);
  regs_.write32(r_.length, stride_ & 0xFFF);
  regs_.write32(r_.stat, regs_.read32(r_.stat));
  if (!callback_) callback_ = irq_.add([this] { return onInterrupt(); });
  // The port's bit of the PCI interrupt mask (port C's is not in every board's start mask).
  const uint32_t pciBit = port_ ? 0x4 : 0x2;
  irq_.synchronize([&] { regs_.write32(reg::kPciIntMask, regs_.read32(reg::kPciIntMask) | pciBit); });
  // The callback is in place and old status is acknowledged before the port may interrupt; DMA
  // comes last, when the blocks are written.
  regs_.write32(r_.mask, kMaskRun);
  regs_.write32(r_.dma, regs_.read32(r_.dma) | kDmaEnable);
}

// Call it without the engine's lock, as both stop() methods do, because the interrupt side takes
// that lock in deferredWork(). Zeroing the id keeps a second call from removing the callback
// again.
void SwitchOffRing(RegisterSpace& regs, DispatchList& irq, uint32_t mask, uint32_t dma, uint32_t dma_bits, int* callback) {
  irq.synchronize([&] { regs.write32(mask, 0); });
  regs.write32(dma, regs.read32(dma) & ~dma_bits);
  if (*callback) {
    irq.remove(*callback);
    *callback = 0;
  }
}

void GiveBackEmpty(BufferQueue* queue, void** tokens, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (tokens[i] && queue) queue->complete(tokens[i], 0, false);
    tokens[i] = nullptr;
  }
}

void TsEngine::stop() {
  SwitchOffRing(regs_, irq_, r_.mask, r_.dma, kDmaEnable, &callback_);
  std::lock_guard g(m_);
  GiveBackEmpty(queue_, tokens_, 3);
  // A late deferredWork() sees the null queue and leaves without unmasking the port.
  queue_ = nullptr;
}

// Block k: 80 lines of one stride over the buffer's scatter/gather entries (a line crossing
// into the next entry is split into a start-of-line and an end-of-line write), or 80 skips
// without a buffer; four resync words; the jump to the next block with the block interrupt.
void TsEngine::buildBlock(uint32_t k) {
  uint32_t* w = blockWords(k);
  uint32_t used = 0;
  std::vector<SgEntry>& sg = sg_;
  void* token = nullptr;
  bool filled = false;
  if (queue_ && queue_->take(&sg, &token)) {
    size_t e = 0;
    uint64_t off = 0;
    filled = true;
    for (uint32_t line = 0; line < kLines && filled; ++line) {
      uint32_t left = stride_;
      bool first = true;
      while (left) {
        while (e < sg.size() && off >= sg[e].length) {
          ++e;
          off = 0;
        }
        if (e >= sg.size() || used + 3 > kBodyWords) {
          filled = false;  // a buffer shorter than a block, or too scattered for one
          break;
        }
        const uint32_t n = uint32_t(std::min<uint64_t>(left, sg[e].length - off));
        const uint64_t bus = sg[e].bus + off;
        // With a stride of 188 and 100 bytes left in an entry, the line becomes a kSol write of
        // 100 and a kEol write of 88.
        w[used++] = kWrite | (first ? kSol : 0) | (n == left ? kEol : 0) | n;
        w[used++] = uint32_t(bus);
        w[used++] = uint32_t(bus >> 32);
        off += n;
        left -= n;
        first = false;
      }
    }
    if (!filled) queue_->complete(token, 0, false);  // handed back unused
  }
  if (!filled) {
    token = nullptr;
    // The skips overwrite any writes already put down for a rejected buffer.
    used = 0;
    for (uint32_t line = 0; line < kLines; ++line) w[used++] = kSkipLine | stride_;
  }
  tokens_[k] = token;
  for (int i = 0; i < 4; ++i) w[used++] = kResync;
  const uint64_t next = ring_bus_ + 4 + uint64_t(kBlockBytes) * ((k + 1) % 3);
  w[used++] = k == 0 ? kJumpFirst : kJump;
  w[used++] = uint32_t(next);
  w[used++] = uint32_t(next >> 32);
}

bool TsEngine::onInterrupt() {
  const uint32_t status = regs_.read32(r_.stat) & regs_.read32(r_.mask);
  if (status & kErrorBits) {
    regs_.write32(r_.stat, status);
    return true;
  }
  if (!(status & 1)) return false;
  // Stays off until deferredWork() has caught up with the counter.
  regs_.write32(r_.mask, 0);
  regs_.write32(r_.stat, status);
  defer();
  return true;
}

void TsEngine::deferredWork() {
  std::lock_guard g(m_);
  if (!queue_) return;
  const uint32_t counter = regs_.read32(r_.cnt) & 0xFFFF;
  // With pos_ 2 and counter 1, blocks 0 and 1 are completed and rebuilt. The guard ends the loop
  // after one lap if the counter holds a value outside the ring.
  for (int guard = 0; counter != pos_ && guard < 3; ++guard) {
    pos_ = (pos_ + 1) % 3;
    void* done = tokens_[pos_];
    if (done) {
      // Just the first buffer completed after start() carries the discontinuity mark.
      queue_->complete(done, bufferBytes(), discontinuity_);
      discontinuity_ = false;
      ++completed_;
    } else {
      ++skipped_;
    }
    buildBlock(pos_);
  }
  regs_.write32(r_.mask, kMaskRun);
}

}  // namespace osk885avs
