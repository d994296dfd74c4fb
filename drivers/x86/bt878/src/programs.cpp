#include "bt878/programs.h"

#include <algorithm>

#include "bt878/risc.h"

namespace bt878 {

void PageList::Add(uint32_t physical, uint32_t length) {
  while (length) {
    const uint32_t room = 4096 - (physical & 4095);
    const uint32_t n = std::min(room, length);
    starts_.push_back(size_);
    entries_.push_back({physical, uint16_t(n)});
    size_ += n;
    physical += n;
    length -= n;
  }
}

bool PageList::Locate(uint32_t offset, uint32_t* physical, uint32_t* left) const {
  if (offset >= size_) return false;
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  const size_t i = size_t(it - starts_.begin()) - 1;
  const uint32_t in = offset - starts_[i];
  *physical = entries_[i].physical + in;
  *left = entries_[i].bytes - in;
  return true;
}

namespace {
void emit(std::vector<uint32_t>& w, uint32_t opcode, uint32_t count, uint32_t target, bool sol, bool eol) {
  uint32_t out[2];
  RiscCounts c;
  c.count1 = uint16_t(count);
  RiscAddresses a;
  a.target[0] = target;
  uint32_t* end = RiscInstruction(out, 2, opcode, c, a, sol, eol, false);
  w.insert(w.end(), out, end);
}

// One line at buffer offset `at`: one write, or two where it crosses into the next page.
bool line(std::vector<uint32_t>& w, const PageList& pages, uint32_t at, uint32_t bytes) {
  uint32_t phys = 0, left = 0;
  if (!pages.Locate(at, &phys, &left)) return false;
  if (left >= bytes) {
    emit(w, risc::kWrite, bytes, phys, true, true);
    return true;
  }
  uint32_t phys2 = 0, left2 = 0;
  if (!pages.Locate(at + left, &phys2, &left2) || left2 < bytes - left) return false;
  emit(w, risc::kWrite, left, phys, true, false);
  emit(w, risc::kWrite, bytes - left, phys2, false, true);
  return true;
}
}  // namespace

std::vector<uint32_t> BuildPackedProgram(const PageList& pages, const PackedLayout& l, int program) {
  std::vector<uint32_t> w = {risc::kSync << 28 | risc::kFm1, 0};
  if (!l.lineBytes || l.lineBytes > l.stride || l.lineBytes > 4095 || uint64_t(l.lines) * l.stride > pages.size())
    return {};
  const uint32_t count = l.frameMode ? l.lines / 2 : l.lines;
  const uint32_t step = l.frameMode ? 2 * l.stride : l.stride;
  const uint32_t first = l.frameMode && program == 2 ? 1 : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t row = first + i * (step / l.stride);
    const uint32_t at = l.bottomUp ? (l.lines - 1 - row) * l.stride : row * l.stride;
    if (!line(w, pages, at, l.lineBytes)) return {};
  }
  return w;
}

std::vector<uint32_t> BuildVbiSkipProgram(uint32_t lines, uint32_t bytesPerLine) {
  std::vector<uint32_t> w = {risc::kSync << 28 | risc::kFm1, 0};
  for (uint32_t i = 0; i < lines; ++i)
    w.push_back(risc::kSkip << 28 | risc::kSol | risc::kEol | (bytesPerLine & 0xFFF));
  return w;
}

}  // namespace bt878
