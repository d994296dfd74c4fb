#include "vantra/stream_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Every target alignment and every length around the vector widths, within a guard band that
// must stay untouched: the rows equal a plain copy and interleave, and nothing else is written.
TEST(StreamCopy, RowsEqualThePlainCopyAtEveryAlignmentAndLength) {
  std::vector<uint8_t> src(600), u(300 + 17), v(300 + 17);  // room for the widest row at every shift
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(i * 5 + 1), v[i] = static_cast<uint8_t>(~(i * 3));
  constexpr size_t kGuard = 32;
  for (size_t shift = 0; shift < 17; ++shift) {
    for (size_t n : {0, 1, 15, 16, 17, 31, 47, 63, 64, 65, 127, 128, 129, 200, 255, 256, 257, 300}) {
      alignas(64) uint8_t out[2 * 300 + 2 * kGuard + 17];
      std::fill(std::begin(out), std::end(out), uint8_t{0xEE});
      uint8_t* d = out + kGuard + shift;
      vantra::StreamCopyRow(d, src.data() + shift, n);
      vantra::StreamCopyDone();
      for (size_t i = 0; i < sizeof out; ++i) {
        const bool inside = out + i >= d && out + i < d + n;
        ASSERT_EQ(out[i], inside ? src[shift + size_t(out + i - d)] : 0xEE) << "copy shift " << shift << " n " << n << " at " << i;
      }
      std::fill(std::begin(out), std::end(out), uint8_t{0xEE});
      vantra::StreamInterleaveRow(d, u.data() + shift, v.data() + shift, n);
      vantra::StreamCopyDone();
      for (size_t i = 0; i < sizeof out; ++i) {
        const ptrdiff_t k = out + i - d;
        const bool inside = k >= 0 && size_t(k) < 2 * n;
        const uint8_t want = !inside ? 0xEE : (k % 2 ? v : u)[shift + size_t(k) / 2];
        ASSERT_EQ(out[i], want) << "interleave shift " << shift << " n " << n << " at " << i;
      }
    }
  }
}

// Planes honour both pitches (a source row step of two rows, as 4:2:2 chroma is read for 4:2:0).
TEST(StreamCopy, PlanesFollowTheirPitches) {
  constexpr int kRows = 5;
  std::vector<uint8_t> src(64 * 2 * kRows), u(40 * 2 * kRows), v(40 * 2 * kRows);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(i + 100), v[i] = static_cast<uint8_t>(i * 3);
  std::vector<uint8_t> luma(80 * kRows, 0xEE), chroma(96 * kRows, 0xEE);
  vantra::StreamCopyPlane(luma.data(), 80, src.data(), 128, 70, kRows);
  vantra::StreamInterleavePlanes(chroma.data(), 96, u.data(), 80, v.data(), 80, 35, kRows);
  for (int y = 0; y < kRows; ++y)
    for (int x = 0; x < 80; ++x) {
      ASSERT_EQ(luma[size_t(y * 80 + x)], x < 70 ? src[size_t(y * 128 + x)] : 0xEE) << y << "," << x;
      const uint8_t want = x >= 70 ? 0xEE : (x % 2 ? v : u)[size_t(y * 80 + x / 2)];
      ASSERT_EQ(chroma[size_t(y * 96 + x)], want) << y << "," << x;
    }
}

}  // namespace
