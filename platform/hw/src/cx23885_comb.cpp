// The CX23885 model's 3D comb frame store channels: A writes the decoder's frames into host
// memory, B and C read delayed frames back. Their programs (a sync word, line pieces of the
// write opcode, or of its read variant 0x9, and a jump back) are walked over checked DMA when
// the driver starts the read channels (0x71: up to each one's first interrupting instruction,
// which raises its status bit) and when it runs the comb (0x77: once round all three).
#include <algorithm>
#include <map>

#include "hw/cx23885.h"
#include "hw/stream_fifo.h"

namespace hw {

using namespace cx23885reg;

namespace {
constexpr uint32_t kOpWrite = 0x1, kOpRead = 0x9, kOpJump = 0x7, kOpSync = 0x8;
constexpr uint32_t kSol = 0x08000000, kEol = 0x04000000, kIrq = 0x01000000;
constexpr uint32_t kStartReads = 0x71, kRunAll = 0x77;
struct CombChannel {
  uint32_t cmds, cdt_ptr, cdt_size;
};
constexpr CombChannel kComb[3] = {
    {0x10280, 0x100060, 0x1000E0}, {0x102D0, 0x100064, 0x1000E4}, {0x10320, 0x100068, 0x1000E8}};
constexpr int kMaxInstructions = 1 << 16;
}  // namespace

bool Cx23885::walk_comb_locked(int c, bool to_irq, CombWalk* out) {
  const CombChannel& r = kComb[c];
  *out = {};
  const uint32_t cdt = get(r.cmds + 0x08), size = get(r.cmds + 0x0C);
  if (!cdt || cdt != get(r.cdt_ptr) || !size || size != get(r.cdt_size) || !get(r.cmds + 0x10)) {
    ++sramFaults_;
    return false;
  }
  uint64_t pc = get(r.cmds) | uint64_t(get(r.cmds + 4)) << 32;
  InstructionQueue queue;
  const auto fetch = [&](uint64_t a, uint32_t* w, uint32_t words) {
    return queue.fetch(
        a, w, words, [&](uint64_t b, void* o, size_t n) { return dma_read_some(0, b, o, n); },
        [&](uint64_t b, void* o, size_t n) { return dma_read(0, b, o, n); });
  };
  std::vector<uint8_t> scratch;
  uint32_t line = 0;
  for (int n = 0; n < kMaxInstructions; ++n) {
    uint32_t w[3] = {};
    if (!fetch(pc, w, 1)) return false;
    const uint32_t op = w[0] >> 28, len = w[0] & 0xFFF;
    if (op == kOpSync) {
      pc += 4;
      continue;
    }
    if (op == kOpJump) return !to_irq && fetch(pc + 4, &w[1], 2);
    // A writes the store, B and C read it.
    if (op != (c == 0 ? kOpWrite : kOpRead) || !fetch(pc + 4, &w[1], 2)) return false;
    const uint64_t bus = uint64_t(w[2]) << 32 | w[1];
    scratch.resize(len);
    if (len && !dma_read(0, bus, scratch.data(), len)) return false;
    if (w[0] & kSol) {
      line = 0;
      out->lines.push_back(out->pieces.size());
    }
    out->pieces.emplace_back(bus, len);
    line += len;
    if (w[0] & kEol) {
      if (out->line_bytes && out->line_bytes != line) return false;
      out->line_bytes = line;
    }
    if (to_irq && (w[0] & kIrq)) return true;
    pc += 12;
  }
  return false;
}

void Cx23885::comb_control_locked(uint32_t v) {
  regs_[kCombControl] = v;
  if (v == kStartReads) {
    for (int c = 1; c < 3; ++c) {
      CombWalk w;
      if (walk_comb_locked(c, true, &w)) regs_[kCombIntStat] |= 1u << c;
    }
    return;
  }
  if (v != kRunAll) {
    combRunning_ = false;
    return;
  }
  // The store is what A writes, line after line: each byte's offset in it by bus address.
  CombWalk a;
  for (auto& p : comb_) p = {};
  if (!walk_comb_locked(0, false, &a)) return;
  std::map<uint64_t, std::pair<uint64_t, uint32_t>> where;  // bus -> (store offset, bytes)
  uint64_t at = 0;
  for (const auto& [bus, len] : a.pieces) {
    where[bus] = {at, len};
    at += len;
  }
  const auto offset_of = [&](uint64_t bus) -> std::optional<uint64_t> {
    auto it = where.upper_bound(bus);
    if (it == where.begin()) return std::nullopt;
    --it;
    if (bus >= it->first + it->second.second) return std::nullopt;
    return it->second.first + (bus - it->first);
  };
  for (int c = 0; c < 3; ++c) {
    CombWalk w;
    if (c == 0)
      w = a;
    else if (!walk_comb_locked(c, false, &w))
      continue;
    CombPass& pass = comb_[c];
    pass.line_bytes = w.line_bytes;
    pass.ok = true;
    for (size_t first : w.lines) {
      const auto off = offset_of(w.pieces[first].first);
      if (!off) {
        pass.ok = false;
        break;
      }
      if (!pass.runs.empty() && pass.runs.back().first + uint64_t(pass.runs.back().second) * w.line_bytes == *off)
        ++pass.runs.back().second;
      else
        pass.runs.emplace_back(*off, 1);
    }
  }
  combRunning_ = comb_[0].ok && comb_[1].ok && comb_[2].ok;
}

Cx23885::CombPass Cx23885::comb_pass(int channel) const {
  std::lock_guard g(m_);
  return channel >= 0 && channel < 3 ? comb_[channel] : CombPass{};
}

bool Cx23885::comb_running() const {
  std::lock_guard g(m_);
  return combRunning_;
}

}  // namespace hw
