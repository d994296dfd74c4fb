// The Bt878 line programs of a capture buffer: where each line of a packed picture lands in
// the buffer's physical pages (top-down or bottom-up, one field of a frame or all lines), a
// line split into two writes only where it crosses a page, and the VBI skip program of an
// unused VBI field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bt878 {

// The physical pages of a buffer, in buffer order; no entry crosses a 4 KB boundary.
class PageList {
 public:
  struct Entry {
    uint32_t physical;
    uint16_t bytes;
  };
  // From runs of (physical address, contiguous length): each run is cut at 4 KB boundaries.
  void Add(uint32_t physical, uint32_t length);
  // The physical address of buffer offset `offset` and the bytes left in its page; false
  // past the buffer.
  bool Locate(uint32_t offset, uint32_t* physical, uint32_t* left) const;
  // The same for a walk through the buffer: `*hint` (0 to begin with) is the entry the last
  // look found, so offsets that mostly move forward are found without a search.
  bool Locate(uint32_t offset, uint32_t* physical, uint32_t* left, std::size_t* hint) const;
  uint32_t size() const { return size_; }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  std::vector<uint32_t> starts_;
  uint32_t size_ = 0;
};

struct PackedLayout {
  uint32_t lines;      // lines of the picture (the whole buffer's)
  uint32_t lineBytes;  // pixels per line x bits per pixel / 8
  uint32_t stride;     // bytes from one line to the next in the buffer
  bool bottomUp;
  bool frameMode;  // two programs: odd lines (program 1), even lines (program 2)
};

// The words of program 1 or 2 (SYNC FM1 first); empty when the layout does not fit the pages
// or a line would span more than two pages.
std::vector<uint32_t> BuildPackedProgram(const PageList& pages, const PackedLayout& layout, int program);

// Planar pictures ("422 ", "411 ", "YV12", "I420", "YVU9"): luma one byte a pixel at the
// buffer's start, the U plane through target 2 and the V plane through target 3, always
// top-down. Lines with chroma are WRITE123, lines without WRITE1S23; an instruction is cut
// where a target would cross its page.
struct PlanarLayout {
  uint32_t lines;   // of the whole buffer
  uint32_t pixels;  // per line
  uint32_t fourcc;
  bool frameMode;
};
// The words of program 1 or 2 (SYNC FM3 first); empty for another FOURCC or a layout that
// does not fit the pages.
std::vector<uint32_t> BuildPlanarProgram(const PageList& pages, const PlanarLayout& layout, int program);
// Where the planes of a planar layout lie: U and V offsets, chroma bytes a line, the ratio of
// luma to chroma width and which program lines carry chroma (every `chromaEvery`-th, starting
// at `chromaFirst`). False for a FOURCC that is not planar.
struct PlanarPlanes {
  uint32_t uOffset, vOffset, chromaWidth, ratio, chromaEvery, chromaFirst;
};
bool planar_planes(uint32_t fourcc, uint32_t pixels, uint32_t lines, PlanarPlanes* out);

// SYNC FM1, then one SKIP (SOL, EOL) of `bytesPerLine` per VBI line.
std::vector<uint32_t> BuildVbiSkipProgram(uint32_t lines, uint32_t bytesPerLine);

}  // namespace bt878
