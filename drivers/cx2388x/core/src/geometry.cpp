/*
 * Reduces video and VBI format headers to one Geometry holding size, stride, depth and format, and
 * blanks the end of a captured picture. BlankMissingLines uses such a Geometry to find where each
 * plane ends and has fill_ending_at paint backwards from there.
 */
#include "cx88/geometry.h"

#include <cstdlib>
#include <cstring>

#include "cx88/scaler.h"

namespace cx88 {

Geometry GeometryFromVideo(const KsVideoInfoHeader& h) {
  Geometry g;
  const auto& b = h.bmiHeader;
  g.height = b.biHeight;
  // The target rectangle's width wins when it is not empty; otherwise the bitmap width is used.
  g.width = uint32_t(h.rcTarget.right > h.rcTarget.left ? h.rcTarget.right - h.rcTarget.left : b.biWidth);
  g.bits = b.biBitCount;
  g.compression = b.biCompression;
  // Stride from the bitmap's own width, rounded down to whole 32-bit words.
  int64_t s = (int64_t(b.biBitCount) * b.biWidth / 8 + 3) / 4 * 4;
  // A 24-bit row of 5 pixels is 15 bytes, and (15 + 3) / 4 * 4 gives a stride of 16.
  g.stride = uint32_t(s);
  return g;
}

Geometry GeometryFromVbi(const KsVbiInfoHeader& h) {
  Geometry g;
  // Both lines are included, so 10 to 21 makes 12 lines.
  g.height = int32_t(h.EndLine) - int32_t(h.StartLine) + 1;
  g.width = g.stride = h.StrideInBytes;
  g.bits = 8;
  g.compression = kVbi;
  return g;
}

namespace {
// Fills the `n` bytes that end at `end` (clipped to the buffer) with `pattern` repeated.
void fill_ending_at(uint8_t* buf, size_t size, size_t end, size_t n, const uint8_t* pattern, size_t plen) {
  // An end beyond the buffer writes nothing, and a fill longer than the space before end is cut to
  // start at the first byte.
  if (end > size) return;
  if (n > end) n = end;
  uint8_t* p = buf + (end - n);
  for (size_t i = 0; i < n; ++i) p[i] = pattern[i % plen];
}
}  // namespace

bool BlankMissingLines(uint8_t* buffer, size_t size, const Geometry& g, uint32_t standard, uint32_t vactiveOdd525,
                       uint32_t vactiveEven525) {
  if (!(standard & 0x3) || vactiveOdd525 != 478 || vactiveEven525 != 478) return false;
  // Height may be negative, so its absolute value is used.
  const size_t w = g.width, h = size_t(std::abs(int64_t(g.height)));
  // At 16 bits and 720 pixels this is 16 * 720 * 2 / 8 = 2880 bytes, two full lines.
  const size_t n = size_t(g.bits) * w * 2 / 8;
  static const uint8_t zero[1] = {0}, black[4] = {16, 128, 16, 128}, luma[1] = {16}, chroma[1] = {128};
  switch (g.compression) {
    case 0:
    case 3:
      fill_ending_at(buffer, size, size, n, zero, 1);
      return true;
    case fourcc('Y', 'U', 'Y', '2'):
      fill_ending_at(buffer, size, size, n, black, 4);
      return true;
    case fourcc('I', '4', '2', '0'):
    case fourcc('Y', 'V', 'U', '9'): {
      const bool i420 = g.compression == fourcc('I', '4', '2', '0');
      // A 720 by 480 I420 picture has 345600 luma bytes and 86400 in each chroma plane. The planes
      // follow one another, so each is filled at its own end.
      const size_t L = w * h, plane = i420 ? L / 4 : L / 16, cn = i420 ? n / 2 : n / 4;
      fill_ending_at(buffer, size, L, n, luma, 1);
      fill_ending_at(buffer, size, L + plane, cn, chroma, 1);
      fill_ending_at(buffer, size, size, cn, chroma, 1);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace cx88
