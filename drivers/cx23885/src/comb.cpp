#include "osk885avs/comb.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "osk885avs/video.h"

namespace osk885avs {

namespace {
constexpr uint32_t kSync = 0x80000000, kJump = 0x70000000, kIrq = 0x01000000, kEol = 0x04000000;
constexpr uint32_t kControl = 0x150040, kStart = 0x71, kRun = 0x77;
constexpr uint32_t kIntMask = 0x40070, kIntStat = 0x40074, kReadChannels = 0x6;
constexpr uint32_t kCombBits = 0x11000000;  // AV core register 0x478: the 3D comb on
constexpr uint32_t kAreaExtra = 4 + 12;     // an area's sync word and closing jump

struct ChannelRegs {
  uint32_t cmds, line_count, cdt, fifo[4], queue, cdt_ptr, cdt_size;
};
constexpr ChannelRegs kRegs[CombFrameStore::kChannels] = {
    {0x10280, 0x1000A0, 0x10AF0, {0x7950, 0x7E40, 0x8330, 0x8820}, 0x107B0, 0x100060, 0x1000E0},
    {0x102D0, 0x1000A4, 0x10B30, {0x10BF0, 0x110E0, 0x115D0, 0x11AC0}, 0x107F0, 0x100064, 0x1000E4},
    {0x10320, 0x1000A8, 0x10B70, {0x11FB0, 0x124A0, 0x12990, 0x12E80}, 0x10830, 0x100068, 0x1000E8},
};

// The area program k needs at either line standard.
uint32_t area_bytes(int k, const std::vector<SgEntry>& store, bool* ok) {
  size_t words = 0;
  for (bool is525 : {true, false}) {
    const auto w = CombFrameStore::Program(k, store, CombFrameStore::GeometryFor(is525), true);
    if (w.empty()) *ok = false;
    words = std::max(words, w.size());
  }
  return uint32_t(words * 4) + kAreaExtra;
}
}  // namespace

CombFrameStore::CombFrameStore(RegisterSpace& regs, DispatchList& irq, AvCore& core)
    : regs_(regs), irq_(irq), core_(core) {}

CombFrameStore::~CombFrameStore() = default;

// Program A writes a pass of lines from the store's start; B reads the frame before from a
// frame and two lines in (the 525-line pass is 100 lines shorter), then the rest from the
// start; C reads a pass from the start.
std::vector<uint32_t> CombFrameStore::Program(int k, const std::vector<SgEntry>& store, const Geometry& g, bool irq) {
  std::vector<uint32_t> w;
  const uint32_t d = g.lineCount == 142 ? 100 : 0;
  bool ok = true;
  if (k == 0) {
    ok = EmitLines(w, store, 0, g.lines, g.lineBytes, kWriteOp);
  } else if (k == 1) {
    ok = EmitLines(w, store, uint64_t(625 - d) * g.lineBytes, 627 - d, g.lineBytes, kReadOp) &&
         EmitLines(w, store, 0, 625 - d, g.lineBytes, kReadOp);
  } else {
    ok = EmitLines(w, store, 0, g.lines, g.lineBytes, kReadOp);
  }
  if (!ok) return {};
  if (irq && k > 0) {
    // Each instruction is three words; the fourth end of line raises the channel's interrupt.
    int eols = 0;
    for (size_t i = 0; i < w.size(); i += 3)
      if ((w[i] & kEol) && ++eols == 4) {
        w[i] |= kIrq;
        break;
      }
  }
  return w;
}

// The areas are sized from the store's pages (a store in pages of 4 KiB splits about one line
// in four, more than areas sized for whole lines hold).
uint32_t CombFrameStore::ProgramBytes(const std::vector<SgEntry>& store) {
  bool ok = true;
  uint32_t total = 0;
  for (int k = 0; k < int(kChannels); ++k) total += area_bytes(k, store, &ok);
  return ok ? total : 0;
}

bool CombFrameStore::initialize(std::vector<SgEntry> store, uint8_t* risc, uint64_t risc_bus, uint32_t risc_bytes) {
  if (initialized_) return true;
  std::erase_if(store, [](const SgEntry& e) { return e.length == 0; });
  uint64_t total = 0;
  for (const auto& e : store) total += e.length;
  if (total < kStoreBytes || !risc) return false;
  const uint32_t need = ProgramBytes(store);
  if (!need || risc_bytes < need || risc_bus + need > (uint64_t(1) << 32)) return false;
  bool ok = true;
  uint32_t at = 0;
  for (int k = 0; k < int(kChannels); ++k) {
    offsets_[k] = at;
    at += area_bytes(k, store, &ok);
  }
  store_ = std::move(store);
  risc_ = risc;
  bus_ = risc_bus;
  initialized_ = true;
  return true;
}

void CombFrameStore::setupSram(const Geometry& g) {
  for (const ChannelRegs& r : kRegs) {
    for (uint32_t i = 0; i < 20; ++i) regs_.write32(r.cmds + 4 * i, 0);
    regs_.write32(r.line_count, g.lineCount);
    for (uint32_t i = 0; i < 4; ++i) regs_.write32(r.cdt + 16 * i, r.fifo[i]);
    regs_.write32(r.cmds + 0x08, r.cdt);
    regs_.write32(r.cmds + 0x0C, 8);
    regs_.write32(r.cmds + 0x10, r.queue);
    regs_.write32(r.cmds + 0x14, 16);
    regs_.write32(r.cdt_ptr, r.cdt);
    regs_.write32(r.cdt_size, 8);
  }
}

// Each area: the sync word, the program, a jump back to the program's first instruction.
void CombFrameStore::writePrograms(const Geometry& g, bool irq) {
  for (int k = 0; k < int(kChannels); ++k) {
    const auto w = Program(k, store_, g, irq);
    uint8_t* area = risc_ + offsets_[k];
    const uint64_t first = bus_ + offsets_[k] + 4;
    const uint32_t head = kSync, jump[3] = {kJump, uint32_t(first), uint32_t(first >> 32)};
    std::memcpy(area, &head, 4);
    std::memcpy(area + 4, w.data(), w.size() * 4);
    std::memcpy(area + 4 + w.size() * 4, jump, sizeof jump);
  }
}

bool CombFrameStore::start(uint32_t wait_ms) {
  if (!initialized_) return false;
  const Geometry g = GeometryFor(is525_);
  {
    std::lock_guard l(m_);
    signalled_ = false;
  }
  setupSram(g);
  writePrograms(g, true);
  for (int k = 0; k < int(kChannels); ++k) {
    regs_.write32(kRegs[k].cmds, uint32_t(bus_ + offsets_[k]));
    regs_.write32(kRegs[k].cmds + 4, 0);
  }
  regs_.write32(kIntStat, regs_.read32(kIntStat));
  const int callback = irq_.add([this] { return onInterrupt(); });
  regs_.write32(kIntMask, kReadChannels);
  regs_.write32(kControl, kStart);
  bool started;
  {
    // Bounded: the interrupts come only when both read channels run.
    std::unique_lock l(m_);
    started = cv_.wait_for(l, std::chrono::milliseconds(wait_ms), [this] { return signalled_; });
  }
  if (started) {
    writePrograms(g, false);
    regs_.write32(kControl, kRun);
    core_.modify32(0x478, kCombBits, kCombBits);
  } else {
    regs_.write32(kIntMask, 0);
    regs_.write32(kControl, 0);
  }
  irq_.remove(callback);
  return started;
}

void CombFrameStore::stop() {
  regs_.write32(kControl, 0);
  core_.modify32(0x478, kCombBits, 0);
}

// Each read channel's interrupt is masked as it comes; both seen, the start goes on.
bool CombFrameStore::onInterrupt() {
  const uint32_t m = regs_.read32(kIntMask), s = regs_.read32(kIntStat);
  if (!(s & m)) return false;
  regs_.write32(kIntStat, s);
  regs_.write32(kIntMask, m & ~s);
  if (!(m & ~s)) defer();
  return true;
}

void CombFrameStore::deferredWork() {
  std::lock_guard l(m_);
  signalled_ = true;
  cv_.notify_all();
}

}  // namespace osk885avs
