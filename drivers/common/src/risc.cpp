#include "drvcommon/risc.h"

#include <algorithm>

namespace drvcommon::risc {

uint32_t jump_flags(unsigned mode) {
  uint32_t f = 0;
  if (mode & 1) f |= kIrq1;
  if (mode & 4) {
    f |= kCountReset;
  } else if (mode & 2) {
    f |= kCountInc;
  }
  return f;
}

SgCursor::SgCursor(const std::vector<SgElement>* list) : list_(list) { reset(); }

void SgCursor::reset() {
  end_ = true;
  address_ = 0;
  left_ = before_ = 0;
  index_ = 0;
  if (!list_) return;
  for (size_t i = 0; i < list_->size(); ++i) {
    if ((*list_)[i].length) {
      end_ = false;
      enter(i, false);
      return;
    }
  }
}

void SgCursor::enter(size_t i, bool at_end) {
  const SgElement& e = (*list_)[i];
  index_ = i;
  if (at_end) {
    address_ = e.address + e.length;
    before_ = e.length;
    left_ = 0;
  } else {
    address_ = e.address;
    before_ = 0;
    left_ = e.length;
  }
}

size_t SgCursor::next(size_t i) const {
  do {
    i = i + 1 == list_->size() ? 0 : i + 1;  // no division: this runs at every element a line crosses
  } while (!(*list_)[i].length);
  return i;
}

size_t SgCursor::prev(size_t i) const {
  do {
    i = (i + list_->size() - 1) % list_->size();
  } while (!(*list_)[i].length);
  return i;
}

void SgCursor::forward_across(uint64_t n) {
  while (n) {
    if (n < left_) {
      address_ += uint32_t(n);
      left_ -= uint32_t(n);
      before_ += uint32_t(n);
      return;
    }
    n -= left_;
    enter(next(index_), false);
  }
}

void SgCursor::backward(uint64_t n) {
  if (end_) return;
  while (n) {
    if (n <= before_) {
      address_ -= uint32_t(n);
      before_ -= uint32_t(n);
      left_ += uint32_t(n);
      return;
    }
    n -= before_;
    enter(prev(index_), true);
  }
}

void Program::skip(uint32_t n) {
  // The count field holds 12 bits: a longer line is skipped in pieces.
  bool first = true;
  do {
    uint32_t piece = n > kMaxCount ? kMaxCount : n;
    n -= piece;
    words.push_back(kSkip | (first ? kSol : 0) | (n ? 0 : kEol) | piece);
    first = false;
  } while (n);
}

void Program::sync(uint32_t flags) { words.push_back(kSync | flags); }

void Program::delay() {
  words.insert(words.end(), {kWriteCr, 0x200058, 0, 0});
}

void Program::jump(uint32_t target, unsigned mode) {
  words.push_back(kJump | jump_flags(mode));
  words.push_back(target);
}

namespace {
// A line of `bytes` from the cursor on fits one write: inside the element, within the count.
inline bool in_one_piece(const SgCursor& at, uint32_t bytes) {
  return !at.end() && bytes && bytes <= at.left() && bytes <= kMaxCount;
}
}  // namespace

void emit_line(Program& p, const SgCursor& at, uint32_t bytes) {
  if (at.end()) {
    p.skip(bytes);
    return;
  }
  // Most lines lie in one piece of one element: written without walking a copy of the cursor.
  if (in_one_piece(at, bytes)) {
    p.write(kSol | kEol, bytes, at.address());
    return;
  }
  // Moves never stop at an element's end (they step into the next element), so the cursor
  // always has bytes left.
  SgCursor c = at;
  bool first = true;
  uint32_t rest = bytes;
  while (rest) {
    uint32_t piece = rest < c.left() ? rest : c.left();
    if (piece > kMaxCount) piece = kMaxCount;
    uint32_t flags = (first ? kSol : 0) | (piece == rest ? kEol : 0);
    p.write(flags, piece, c.address());
    rest -= piece;
    first = false;
    c.forward(piece);
  }
}

void emit_forward(Program& p, SgCursor& c, uint32_t lines, uint32_t bytes, uint32_t step) {
  for (uint32_t i = 0; i < lines;) {
    // The lines from here on that each lie in one piece of this element (line k starts
    // `k * step` on and fits while k * step + bytes <= left) are written as a run from values
    // held in registers, not read back from the cursor after every stored word; the cursor
    // then makes their moves in one (moves add up, across elements too).
    uint64_t run = 0;
    if (in_one_piece(c, bytes)) {
      const uint32_t rest = lines - i, fit = step ? (c.left() - bytes) / step + 1 : rest;  // 32-bit division
      run = std::min(rest, fit);
    }
    if (!run) {
      emit_line(p, c, bytes);
      c.forward(step);
      ++i;
      continue;
    }
    const size_t at = p.words.size();
    p.words.resize(at + 2 * run);
    uint32_t* w = p.words.data() + at;
    const uint32_t op = kWrite | kSol | kEol | bytes;
    for (uint32_t k = 0, address = c.address(); k < run; ++k, address += step) {
      w[2 * k] = op;
      w[2 * k + 1] = address;
    }
    c.forward(run * step);
    i += uint32_t(run);
  }
}

void emit_backward(Program& p, SgCursor& c, uint32_t lines, uint32_t bytes, uint32_t gap) {
  for (uint32_t i = 0; i < lines; ++i) {
    c.backward(bytes);
    emit_line(p, c, bytes);
    c.backward(gap);
  }
}

}  // namespace drvcommon::risc
