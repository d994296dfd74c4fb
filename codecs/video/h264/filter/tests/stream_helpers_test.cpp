#include "stream_helpers.h"

#include <gtest/gtest.h>

#include <random>

using namespace tarn264;

namespace {
// Straightforward reference: chroma row r/2 for luma row r, pairs of luma samples.
std::vector<uint8_t> Reference(const std::vector<uint8_t>& y, const std::vector<uint8_t>& u,
                               const std::vector<uint8_t>& v, int ls, int cs, int w, int h, int pitch) {
  std::vector<uint8_t> out(size_t(pitch) * h, 0xEE);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; x += 2) {
      uint8_t* o = &out[size_t(r) * pitch + 2 * x];
      o[0] = y[r * ls + x];
      o[1] = u[(r / 2) * cs + x / 2];
      o[2] = y[r * ls + std::min(x + 1, w - 1)];
      o[3] = v[(r / 2) * cs + x / 2];
    }
  return out;
}
}  // namespace

TEST(PlanarToYuy2, MatchesThePlainPackingForEveryWidthAndPitch) {
  std::mt19937 rng(7);
  struct Case {
    int w, h, pitch;
  };
  for (Case c : {Case{16, 4, 32}, Case{48, 6, 96}, Case{50, 5, 100}, Case{7, 3, 16}, Case{1920, 8, 4096},
                 Case{34, 2, 80}}) {
    int ls = (c.w + 63) & ~31, cs = ls / 2;
    std::vector<uint8_t> y(size_t(ls) * c.h), u(size_t(cs) * ((c.h + 1) / 2)), v(u.size());
    for (auto* p : {&y, &u, &v})
      for (auto& b : *p) b = uint8_t(rng());
    std::vector<uint8_t> out(size_t(c.pitch) * c.h, 0xEE);
    PlanarToYuy2(y.data(), u.data(), v.data(), ls, cs, c.w, c.h, out.data(), c.pitch);
    EXPECT_EQ(out, Reference(y, u, v, ls, cs, c.w, c.h, c.pitch)) << c.w << "x" << c.h << " pitch " << c.pitch;
  }
}

// Large pictures are packed in bands shared by two threads: every row, the seams and an odd
// last row included, equals the plain packing, picture after picture on the same packer.
TEST(Yuy2Packer, BandsOnTwoThreadsEqualThePlainPacking) {
  std::mt19937 rng(11);
  struct Case {
    int w, h, pitch;
  };
  Yuy2Packer packer;
  for (Case c : {Case{1920, 1080, 3840}, Case{1920, 1081, 4096}, Case{721, 483, 1456}, Case{720, 482, 1440},
                 Case{64, 8, 128}, Case{1920, 1080, 3840}}) {
    int ls = (c.w + 63) & ~31, cs = ls / 2;
    std::vector<uint8_t> y(size_t(ls) * c.h), u(size_t(cs) * ((c.h + 1) / 2)), v(u.size());
    for (auto* p : {&y, &u, &v})
      for (auto& b : *p) b = uint8_t(rng());
    std::vector<uint8_t> out(size_t(c.pitch) * c.h, 0xEE);
    packer.Pack(y.data(), u.data(), v.data(), ls, cs, c.w, c.h, out.data(), c.pitch);
    EXPECT_EQ(out, Reference(y, u, v, ls, cs, c.w, c.h, c.pitch)) << c.w << "x" << c.h << " pitch " << c.pitch;
  }
}

TEST(ParameterSets, LengthPrefixedHeaderBecomesStartCodes) {
  // Two sets, an empty entry, then a length running past the end: the complete ones stay.
  std::vector<uint8_t> hdr = {0, 3, 0x67, 1, 2, 0, 0, 0, 2, 0x68, 9, 0, 9, 0x65};
  EXPECT_EQ(ParameterSetsToStartCodes(hdr.data(), hdr.size()),
            (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 9}));
  std::vector<uint8_t> already = {0, 0, 0, 1, 0x67, 5, 5, 5, 5, 5, 5, 5};
  EXPECT_EQ(ParameterSetsToStartCodes(already.data(), already.size()), already);
  EXPECT_TRUE(ParameterSetsToStartCodes(nullptr, 0).empty());
}

TEST(LengthPrefixed, UnitsAreRewrittenAndBadLengthsStopTheSample) {
  struct Case {
    int lengthSize;
    std::vector<uint8_t> in;
    bool ok;
    std::vector<uint8_t> out;
  };
  const Case cases[] = {
      {4, {0, 0, 0, 2, 0x65, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x41}, true, {0, 0, 0, 1, 0x65, 1, 0, 0, 0, 1, 0x41}},
      {2, {0, 1, 0x09, 0, 2, 0x65, 7}, true, {0, 0, 0, 1, 0x09, 0, 0, 0, 1, 0x65, 7}},
      {1, {1, 0x09}, true, {0, 0, 0, 1, 0x09}},
      // A length past the end: the unit before it stays, the rest is dropped.
      {4, {0, 0, 0, 1, 0x09, 0x7F, 0xFF, 0xFF, 0xFF, 0x65}, false, {0, 0, 0, 1, 0x09}},
      // A length field cut short.
      {4, {0, 0, 0, 1, 0x09, 0, 0}, false, {0, 0, 0, 1, 0x09}},
      {3, {0, 0, 1, 9}, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(LengthPrefixedToStartCodes(c.in.data(), c.in.size(), c.lengthSize, out, 1 << 20), c.ok);
    EXPECT_EQ(out, c.out);
  }
  std::vector<uint8_t> big(100, 0), out;
  big[3] = 96;
  EXPECT_FALSE(LengthPrefixedToStartCodes(big.data(), big.size(), 4, out, 64));  // over the limit
  EXPECT_TRUE(out.empty());
}

TEST(SequenceParameterSetGate, NeedsTheStartCodeAndTheTypeByte) {
  std::vector<uint8_t> a = {0xFF, 0, 0, 1, 0x67, 0x42, 0};
  EXPECT_TRUE(HasSequenceParameterSet(a.data(), a.size()));
  std::vector<uint8_t> b = {0xFF, 0, 0, 1, 0x68, 0x42, 0, 0};
  EXPECT_FALSE(HasSequenceParameterSet(b.data(), b.size()));
  std::vector<uint8_t> c = {0, 0, 1, 0x67};
  EXPECT_TRUE(HasSequenceParameterSet(c.data(), c.size()));
  EXPECT_FALSE(HasSequenceParameterSet(c.data(), 3));
}
