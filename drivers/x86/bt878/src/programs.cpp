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
  size_t hint = entries_.size();
  return Locate(offset, physical, left, &hint);
}

bool PageList::Locate(uint32_t offset, uint32_t* physical, uint32_t* left, size_t* hint) const {
  if (offset >= size_) return false;
  size_t i = *hint;
  if (i >= starts_.size() || offset < starts_[i])
    i = size_t(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin()) - 1;
  while (offset - starts_[i] >= entries_[i].bytes) ++i;
  *hint = i;
  const uint32_t in = offset - starts_[i];
  *physical = entries_[i].physical + in;
  *left = entries_[i].bytes - in;
  return true;
}

namespace {
// A WRITE of `count` bytes to `target` (the encoder's words, written in place).
void emit_write(std::vector<uint32_t>& w, uint32_t count, uint32_t target, bool sol, bool eol) {
  w.push_back(risc::kWrite << 28 | (sol ? risc::kSol : 0) | (eol ? risc::kEol : 0) | (count & 0xFFF));
  w.push_back(target);
}

// One line at buffer offset `at`: one write, or two where it crosses into the next page.
bool line(std::vector<uint32_t>& w, const PageList& pages, uint32_t at, uint32_t bytes, size_t* hint) {
  uint32_t phys = 0, left = 0;
  if (!pages.Locate(at, &phys, &left, hint)) return false;
  if (left >= bytes) {
    emit_write(w, bytes, phys, true, true);
    return true;
  }
  uint32_t phys2 = 0, left2 = 0;
  if (!pages.Locate(at + left, &phys2, &left2, hint) || left2 < bytes - left) return false;
  emit_write(w, left, phys, true, false);
  emit_write(w, bytes - left, phys2, false, true);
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
  w.reserve(2 + size_t(count) * 4);
  size_t hint = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t row = first + i * (step / l.stride);
    const uint32_t at = l.bottomUp ? (l.lines - 1 - row) * l.stride : row * l.stride;
    if (!line(w, pages, at, l.lineBytes, &hint)) return {};
  }
  return w;
}

namespace {
constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}
}  // namespace

bool planar_planes(uint32_t f, uint32_t pixels, uint32_t lines, PlanarPlanes* o) {
  const uint32_t luma = pixels * lines;
  if (f == fourcc("422 "))
    *o = {luma + luma / 2, luma, pixels / 2, 2, 1, 0};
  else if (f == fourcc("411 "))
    *o = {luma + luma / 4, luma, pixels / 4, 4, 1, 0};
  else if (f == fourcc("YV12"))
    *o = {luma + luma / 4, luma, pixels / 2, 2, 2, 1};
  else if (f == fourcc("I420"))
    *o = {luma, luma + luma / 4, pixels / 2, 2, 2, 1};
  else if (f == fourcc("YVU9"))
    *o = {luma + luma / 16, luma, pixels / 4, 4, 4, 0};
  else
    return false;
  return true;
}

std::vector<uint32_t> BuildPlanarProgram(const PageList& pages, const PlanarLayout& l, int program) {
  PlanarPlanes pl;
  if (!planar_planes(l.fourcc, l.pixels, l.lines, &pl) || !l.pixels || l.pixels > 4095 || !l.lines) return {};
  const uint32_t chromaLines = l.lines / pl.chromaEvery;
  if (uint64_t(std::max(pl.uOffset, pl.vOffset)) + uint64_t(pl.chromaWidth) * chromaLines > pages.size()) return {};
  std::vector<uint32_t> w = {risc::kSync << 28 | risc::kFm3, 0};
  const uint32_t count = l.frameMode ? l.lines / 2 : l.lines;
  const bool second = l.frameMode && program == 2;
  uint32_t y = second ? l.pixels : 0;
  uint32_t c[2] = {pl.uOffset + (second ? pl.chromaWidth : 0), pl.vOffset + (second ? pl.chromaWidth : 0)};
  for (uint32_t i = 0; i < count; ++i) {
    const bool chroma = i % pl.chromaEvery == pl.chromaFirst;
    uint32_t left = l.pixels, chromaLeft = pl.chromaWidth;
    bool first = true;
    size_t lastWord = 0;
    while (left) {
      uint32_t py = 0, ly = 0;
      if (!pages.Locate(y, &py, &ly)) return {};
      uint32_t n = left;
      if (left > ly) n = ly;
      uint32_t pc[2] = {}, lc[2] = {};
      if (chroma)
        for (int k = 0; k < 2; ++k) {
          if (!pages.Locate(c[k], &pc[k], &lc[k])) return {};
          if (chromaLeft > lc[k]) n = std::min(n, lc[k] * pl.ratio);
        }
      // Chroma counts in whole words; the line's last instruction takes the rest, so a cut
      // line's chroma stays in step with its luma.
      uint32_t cn = n == left ? chromaLeft : std::min(chromaLeft, (n / pl.ratio) & ~3u);
      if (n == 0) return {};
      RiscCounts counts;
      counts.count1 = uint16_t(n);
      counts.count2 = counts.count3 = uint16_t(cn);
      RiscAddresses a;
      a.target[0] = py;
      a.target[1] = pc[0];
      a.target[2] = pc[1];
      uint32_t out[5];
      uint32_t* end = RiscInstruction(out, 5, chroma ? risc::kWrite123 : risc::kWrite1S23, counts, a, first, false, false);
      lastWord = w.size();
      w.insert(w.end(), out, end);
      first = false;
      y += n;
      left -= n;
      if (chroma)
        for (auto& p : c) p += cn;
      chromaLeft -= cn;
    }
    w[lastWord] |= risc::kEol;
    if (l.frameMode) {
      y += l.pixels;
      if (chroma)
        for (auto& p : c) p += pl.chromaWidth;
    }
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
