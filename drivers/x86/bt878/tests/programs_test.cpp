// Line programs run through a small interpreter of the processor's WRITE instructions over
// a buffer whose pages are scattered in physical memory: every picture line must land where
// the layout says, and a line is cut only where it crosses a page.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "bt878/programs.h"
#include "bt878/risc.h"

namespace {

using namespace bt878;

// A buffer of `size` bytes on pages placed backwards in physical memory (so neighbours in the
// buffer are never neighbours on the bus), the first page starting `skew` bytes into a page.
struct Buffer {
  PageList pages;
  std::map<uint32_t, uint32_t> offsetOfPage;  // physical page -> buffer offset of its start
  std::vector<uint8_t> bytes;
  Buffer(uint32_t size, uint32_t skew) : bytes(size, 0) {
    uint32_t at = 0, page = 0x00F00000;
    while (at < size) {
      const uint32_t start = at == 0 ? skew : 0;
      const uint32_t n = std::min(4096 - start, size - at);
      pages.Add(page + start, n);
      offsetOfPage[page] = at - start;
      at += n;
      page -= 0x3000;
    }
  }
  // Runs the program with picture line `k` of the field filled with bytes k + 1.
  int run(const std::vector<uint32_t>& w, uint32_t lineBytes) {
    int writes = 0;
    uint32_t line = 0, inLine = 0;
    for (size_t i = 2; i < w.size();) {
      const uint32_t op = w[i] >> 28, n = w[i] & 0xFFF;
      EXPECT_EQ(op, risc::kWrite);
      const uint32_t target = w[i + 1];
      EXPECT_LE((target & 4095) + n, 4096u) << "a write crosses a page";
      const uint32_t base = offsetOfPage.at(target & ~4095u) + (target & 4095);
      for (uint32_t b = 0; b < n; ++b) bytes.at(base + b) = uint8_t(line + 1);
      inLine += n;
      if (w[i] & risc::kEol) {
        EXPECT_EQ(inLine, lineBytes);
        ++line;
        inLine = 0;
      }
      ++writes;
      i += 2;
    }
    return writes;
  }
};

TEST(Programs, LinesLandWhereTheLayoutSaysAndSplitOnlyAtPageEnds) {
  struct Case {
    const char* what;
    uint32_t lines, lineBytes, stride;
    bool bottomUp, frame;
    int program;
  } cases[] = {
      {"RGB24 320 x 240 bottom-up", 240, 960, 960, true, false, 1},
      {"YUY2 640 x 480 top-down, odd lines", 480, 1280, 1280, false, true, 1},
      {"YUY2 640 x 480 top-down, even lines", 480, 1280, 1280, false, true, 2},
      {"RGB565 176 x 144 with padded stride, bottom-up even lines", 144, 352, 360, true, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Buffer b(c.lines * c.stride, 520);
    const auto w = BuildPackedProgram(b.pages, {c.lines, c.lineBytes, c.stride, c.bottomUp, c.frame}, c.program);
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[0], 0x80000006u);  // SYNC, FM1
    const int writes = b.run(w, c.lineBytes);
    // The expected buffer: field line k at its row, rows the program does not write stay 0.
    int crossing = 0;
    const uint32_t count = c.frame ? c.lines / 2 : c.lines;
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t row = c.frame ? 2 * k + (c.program == 2 ? 1 : 0) : k;
      const uint32_t at = (c.bottomUp ? c.lines - 1 - row : row) * c.stride;
      const uint32_t phys0 = (at + 520) / 4096, phys1 = (at + 520 + c.lineBytes - 1) / 4096;
      crossing += phys0 != phys1;
      for (uint32_t x = 0; x < c.stride; ++x)
        ASSERT_EQ(b.bytes[at + x], x < c.lineBytes ? uint8_t(k + 1) : 0) << "row " << row << " byte " << x;
    }
    EXPECT_EQ(writes, int(count) + crossing);
    EXPECT_GT(crossing, 0);
  }
}

uint32_t fcc(const char* s) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}
uint8_t luma(uint32_t line, uint32_t x) { return uint8_t(line * 3 + x); }
uint8_t cb(uint32_t line, uint32_t x) { return uint8_t(0x80 + line * 5 + x); }
uint8_t cr(uint32_t line, uint32_t x) { return uint8_t(0x40 + line * 11 + x * 3); }

TEST(Programs, PlanarPlanesAreLaidOutAsTheFormatsDefineThem) {
  struct Case {
    const char* what;
    const char* fourcc;
    uint32_t w, h;
    bool frame;
    uint32_t skew;
  } cases[] = {
      {"I420 320 x 240", "I420", 320, 240, false, 0},
      {"YV12 352 x 288, the chroma planes swapped", "YV12", 352, 288, false, 1000},
      {"YVU9 320 x 240", "YVU9", 320, 240, false, 0},
      {"422 planar 320 x 240", "422 ", 320, 240, false, 2048},
      {"411 planar 640 x 480", "411 ", 640, 480, false, 0},
      {"I420 640 x 480 in frame mode", "I420", 640, 480, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlanarPlanes pl;
    ASSERT_TRUE(planar_planes(fcc(c.fourcc), c.w, c.h, &pl));
    const uint32_t size = std::max(pl.uOffset, pl.vOffset) + pl.chromaWidth * (c.h / pl.chromaEvery);
    Buffer b(size, c.skew);
    std::vector<uint8_t> want(size, 0);
    for (int program = 1; program <= (c.frame ? 2 : 1); ++program) {
      const auto w = BuildPlanarProgram(b.pages, {c.h, c.w, fcc(c.fourcc), c.frame}, program);
      ASSERT_GT(w.size(), 2u);
      EXPECT_EQ(w[0], 0x8000000Eu);  // SYNC, FM3
      // The program's lines, from the field's line k (whole-picture row r).
      const uint32_t count = c.frame ? c.h / 2 : c.h;
      size_t i = 2;
      for (uint32_t k = 0; k < count; ++k) {
        const uint32_t r = c.frame ? 2 * k + (program == 2 ? 1 : 0) : k;
        uint32_t x = 0, xc = 0;
        bool eol = false;
        while (!eol) {
          ASSERT_LT(i, w.size());
          const uint32_t op = w[i] >> 28, n = w[i] & 0xFFF;
          const uint32_t n2 = w[i + 1] & 0xFFF, n3 = (w[i + 1] >> 16) & 0xFFF;
          EXPECT_EQ(n2, n3);
          eol = w[i] & risc::kEol;
          auto put = [&](uint32_t target, uint32_t bytes, auto value, uint32_t& pos) {
            EXPECT_LE((target & 4095) + bytes, 4096u) << "a target crosses a page";
            const uint32_t base = b.offsetOfPage.at(target & ~4095u) + (target & 4095);
            for (uint32_t j = 0; j < bytes; ++j) b.bytes.at(base + j) = value(pos + j);
            pos += bytes;
          };
          put(w[i + 2], n, [&](uint32_t xx) { return luma(r, xx); }, x);
          if (op == risc::kWrite123) {
            uint32_t x2 = xc;
            put(w[i + 3], n2, [&](uint32_t xx) { return cb(r, xx); }, x2);
            put(w[i + 4], n3, [&](uint32_t xx) { return cr(r, xx); }, xc);
            i += 5;
          } else {
            ASSERT_EQ(op, risc::kWrite1S23);
            xc += n2;
            i += 3;
          }
        }
        EXPECT_EQ(x, c.w);
        EXPECT_EQ(xc, pl.chromaWidth) << "row " << r;
      }
      EXPECT_EQ(i, w.size());
    }
    // The planes as the format defines them: chroma row j from the picture row that carries it
    // (in frame mode each field's program fills every other chroma row from its own lines).
    for (uint32_t r = 0; r < c.h; ++r)
      for (uint32_t x = 0; x < c.w; ++x) want[r * c.w + x] = luma(r, x);
    const uint32_t rowOf = pl.chromaFirst;  // within each group of chromaEvery rows
    for (uint32_t j = 0; j < c.h / pl.chromaEvery; ++j) {
      const uint32_t r = !c.frame ? j * pl.chromaEvery + rowOf : j % 2 == 0 ? 2 * j + 2 : 2 * j + 1;
      for (uint32_t x = 0; x < pl.chromaWidth; ++x) {
        want[pl.uOffset + j * pl.chromaWidth + x] = cb(r, x);
        want[pl.vOffset + j * pl.chromaWidth + x] = cr(r, x);
      }
    }
    EXPECT_EQ(b.bytes, want);
  }
}

TEST(Programs, LayoutsThatDoNotFitAreRefusedAndVbiLinesAreSkipped) {
  Buffer b(100 * 960, 0);
  EXPECT_TRUE(BuildPackedProgram(b.pages, {240, 960, 960, false, false}, 1).empty());  // larger than the pages
  EXPECT_TRUE(BuildPackedProgram(b.pages, {10, 970, 960, false, false}, 1).empty());   // line longer than stride
  EXPECT_TRUE(BuildPackedProgram(b.pages, {10, 0, 960, false, false}, 1).empty());
  EXPECT_TRUE(BuildPlanarProgram(b.pages, {480, 640, fcc("I420"), false}, 1).empty());
  EXPECT_TRUE(BuildPlanarProgram(b.pages, {24, 32, fcc("YUY2"), false}, 1).empty());
  const auto skip = BuildVbiSkipProgram(12, 1600);
  ASSERT_EQ(skip.size(), 14u);
  EXPECT_EQ(skip[2], 0x2C000640u);
  EXPECT_EQ(BuildVbiSkipProgram(18, 2000).size(), 20u);
}

}  // namespace
