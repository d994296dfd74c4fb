/*
 * Builds the instruction programs that spread captured lines over scattered memory, as writes,
 * skips, delays and jumps. LineProgram lays out a picture buffer as one program or one per field,
 * and LinePrograms keeps recent ones for buffers that come round again. RingBlock emits one block
 * of a ring, while RingBlockTexts keeps the text of earlier blocks and patches in new addresses.
 */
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
  // A negative height, YUY2 and VBI are walked from the start of the buffer; the rest start at its
  // last row and go backwards.
  const bool forward = g.height < 0 || g.compression == kYuy2 || vbi;
  const uint32_t gap = g.stride > bpl ? g.stride - bpl : 0;
  SgCursor c(&list);
  // A program is built for every buffer queued: room for each line written in two pieces
  // (a page boundary within it) saves growing the text as it is emitted.
  const auto reserve = [](Program& p, uint32_t lines) { p.words.reserve(size_t(lines) * 4); };
  // A picture that fits in one field needs only first_, so second_ stays empty and interlaced_ is
  // not set.
  if (vbi || h <= field_lines) {
    uint32_t lines = h - (short_field && !vbi && h ? 1 : 0);
    reserve(first_, lines);
    if (forward) {
      emit_forward(first_, c, lines, bpl, g.stride);
    } else {
      // The cursor starts just past the pixels of the last row: 240 rows with stride and line both
      // 1280 give 239 * 1280 + 1280 = 307200.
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
    // Each field steps two strides per line, leaving the rows between for the other field, which
    // starts one stride in.
    emit_forward(first_, c, lines, bpl, 2 * g.stride);
    c.reset();
    c.forward(g.stride);
    emit_forward(second_, c, lines, bpl, 2 * g.stride);
  } else {
    // Without its trailing gap the last row ends at h * stride - gap. The first field starts there
    // and the second one row earlier.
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

// A kept program is reused only if geometry, the complete element list and both field settings are
// equal, since the addresses are part of its text. The result is a copy, so replacing an entry
// later does not disturb it.
LineProgram LinePrograms::make(const Geometry& g, const std::vector<SgElement>& list, uint32_t field_lines,
                               bool short_field) {
  for (const Kept& k : kept_)
    if (k.list == list && k.g == g && k.fieldLines == field_lines && k.shortField == short_field) return k.program;
  LineProgram p(g, list, field_lines, short_field);
  Kept k{g, list, field_lines, short_field, p};
  if (kept_.size() < kKept) {
    kept_.push_back(std::move(k));
  } else {
    // Entries were appended in order, so next_ points at the oldest one.
    kept_[next_] = std::move(k);
    next_ = (next_ + 1) % kKept;
  }
  return p;
}

namespace {
// The words a ring block ends with: four delays (four words each) and the jump (two).
constexpr size_t kTailWords = 4 * 4 + 2;

void end_block(Program& p, uint32_t next_block, bool first_block) {
  for (int i = 0; i < 4; ++i) p.delay();
  p.jump(next_block, first_block ? 5 : 3);
}
}  // namespace

Program RingBlock(SgCursor* data, uint32_t lines, uint32_t bytes, uint32_t next_block, bool first_block) {
  Program p;
  RingBlock(p, data, lines, bytes, next_block, first_block);
  return p;
}

// Replaces whatever p held. Null data skips the same number of bytes per line, so the block uses
// up the lines without writing them.
void RingBlock(Program& p, SgCursor* data, uint32_t lines, uint32_t bytes, uint32_t next_block, bool first_block) {
  p.words.clear();
  p.words.reserve(size_t(lines) * 4 + 18);  // a line split in two, the delays and the jump
  if (data) {
    emit_forward(p, *data, lines, bytes, bytes);
  } else {
    for (uint32_t i = 0; i < lines; ++i) p.skip(bytes);
  }
  end_block(p, next_block, first_block);
}

bool RingBlockTexts::find_sites(Text& t, const std::vector<SgElement>& list) {
  // Elements that overlap would leave an address naming two of them: such a list is not kept.
  if (list.size() > kMaxElements) return false;
  // The subtractions are unsigned, so one comparison tests for a start inside the other element:
  // 0x1000 - 0x2000 wraps to a huge value and fails, 0x2800 - 0x2000 = 0x800 passes for a length
  // of 0x1000.
  for (size_t a = 0; a < list.size(); ++a)
    for (size_t b = a + 1; b < list.size(); ++b)
      if (list[a].length && list[b].length &&
          (list[a].address - list[b].address < list[b].length || list[b].address - list[a].address < list[a].length))
        return false;
  t.sites.clear();
  t.sites.reserve(t.data.size() / 2);
  // The writes walk the elements in order (wrapping after the last), so each address is
  // looked for from the element of the one before.
  size_t e = 0;
  for (size_t i = 0; i < t.data.size();) {
    const uint32_t op = t.data[i] & 0xF0000000;
    if (op == kSkip) {
      ++i;
      continue;
    }
    if (op != kWrite || i + 1 >= t.data.size() || list.empty()) return false;
    const uint32_t address = t.data[i + 1];
    size_t tried = 0;
    // An element of length zero never matches, so the search steps over it. A full round without a
    // match means the text cannot be patched.
    while (address - list[e].address >= list[e].length) {
      if (++tried == list.size()) return false;
      e = e + 1 == list.size() ? 0 : e + 1;
    }
    t.sites.push_back({uint32_t(i + 1), uint32_t(e), address - list[e].address});
    i += 2;
  }
  return true;
}

void RingBlockTexts::build(Program& p, const std::vector<SgElement>& list, uint32_t lines, uint32_t bytes,
                           uint32_t next_block, bool first_block) {
  for (const Text& t : texts_) {
    // Only element lengths are compared, not addresses, because the addresses are what gets
    // patched.
    if (t.lines != lines || t.bytes != bytes || t.lengths.size() != list.size()) continue;
    bool same = true;
    for (size_t e = 0; e < list.size() && same; ++e) same = t.lengths[e] == list[e].length;
    if (!same) continue;
    p.words.assign(t.data.begin(), t.data.end());
    // An element now at 0x5000 with a site offset of 0x300 gets 0x5300.
    for (const Site& s : t.sites) p.words[s.word] = list[s.element].address + s.offset;
    end_block(p, next_block, first_block);
    return;
  }
  SgCursor cursor(&list);
  RingBlock(p, &cursor, lines, bytes, next_block, first_block);
  Text t;
  t.lines = lines;
  t.bytes = bytes;
  for (const SgElement& e : list) t.lengths.push_back(e.length);
  // The 18 tail words are left out because the jump target and mode belong to the single block;
  // end_block() adds them again on reuse.
  t.data.assign(p.words.begin(), p.words.end() - std::ptrdiff_t(kTailWords));
  // p is already complete here, so failing only means the layout is not kept.
  if (!find_sites(t, list)) return;
  if (texts_.size() < kLayouts) {
    texts_.push_back(std::move(t));
  } else {
    texts_[next_] = std::move(t);
    next_ = (next_ + 1) % kLayouts;
  }
}

}  // namespace cx88
