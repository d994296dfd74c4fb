#include "cx88/risc.h"

#include <cstdlib>

namespace cx88 {

using namespace drvcommon::risc;

Program SyncHeadProgram(int field, uint32_t jump_target) {
  Program p;
  p.sync(kResync | (field ? kSyncSecond : 0));
  for (int i = 0; i < 5; ++i) p.delay();
  p.jump(jump_target, 0);
  return p;
}

LineProgram::LineProgram(uint32_t bytes_per_line) { first_.skip(bytes_per_line); }

LineProgram::LineProgram(const Geometry& g, const std::vector<SgElement>& list, uint32_t field_lines,
                         bool short_field) {
  const bool vbi = g.compression == kVbi;
  const uint32_t bpl = g.width * g.bits / 8;
  const uint32_t h = uint32_t(std::abs(g.height));
  const bool forward = g.height < 0 || g.compression == kYuy2 || vbi;
  const uint32_t gap = g.stride > bpl ? g.stride - bpl : 0;
  SgCursor c(&list);
  // A program is built for every buffer queued: room for each line written in two pieces
  // (a page boundary within it) saves growing the text as it is emitted.
  const auto reserve = [](Program& p, uint32_t lines) { p.words.reserve(size_t(lines) * 4); };
  if (vbi || h <= field_lines) {
    uint32_t lines = h - (short_field && !vbi && h ? 1 : 0);
    reserve(first_, lines);
    if (forward) {
      emit_forward(first_, c, lines, bpl, g.stride);
    } else {
      c.forward(uint64_t(g.stride) * (h ? h - 1 : 0) + bpl);
      emit_backward(first_, c, lines, bpl, gap);
    }
    return;
  }
  interlaced_ = true;
  uint32_t lines = h / 2 - (short_field ? 1 : 0);
  reserve(first_, lines);
  reserve(second_, lines);
  if (forward) {
    emit_forward(first_, c, lines, bpl, 2 * g.stride);
    c.reset();
    c.forward(g.stride);
    emit_forward(second_, c, lines, bpl, 2 * g.stride);
  } else {
    c.forward(uint64_t(h) * g.stride - gap);
    emit_backward(first_, c, lines, bpl, gap + g.stride);
    c.reset();
    c.forward(uint64_t(g.stride) * (h - 1) - gap);
    emit_backward(second_, c, lines, bpl, gap + g.stride);
  }
}

Program LineProgram::text(int f, uint32_t jump_target, unsigned jump_mode) const {
  Program p = field(f);
  p.jump(jump_target, jump_mode);
  return p;
}

Program RingBlock(SgCursor* data, uint32_t lines, uint32_t bytes, uint32_t next_block, bool first_block) {
  Program p;
  RingBlock(p, data, lines, bytes, next_block, first_block);
  return p;
}

void RingBlock(Program& p, SgCursor* data, uint32_t lines, uint32_t bytes, uint32_t next_block, bool first_block) {
  p.words.clear();
  p.words.reserve(size_t(lines) * 4 + 18);  // a line split in two, the delays and the jump
  if (data) {
    emit_forward(p, *data, lines, bytes, bytes);
  } else {
    for (uint32_t i = 0; i < lines; ++i) p.skip(bytes);
  }
  for (int i = 0; i < 4; ++i) p.delay();
  p.jump(next_block, first_block ? 5 : 3);
}

}  // namespace cx88
