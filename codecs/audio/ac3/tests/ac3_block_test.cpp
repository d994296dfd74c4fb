// Gain, dialogue normalisation, bit-allocation and mixing rules of block decoding, on
// hand-built frames decoded by this decoder alone.
#include <gtest/gtest.h>

#include <cmath>

#include "a52_writer.h"
#include "ac3_dsp.h"
#include "ac3_streams.h"

namespace {

using namespace ac3test;

FrameSpec Quiet(int acmod, uint32_t seed) {
  FrameSpec s;
  s.acmod = acmod;
  s.seed = seed;
  s.expBase = 7;  // no clipping anywhere, so that levels compare linearly
  return s;
}

std::vector<Frame> Frames(const std::vector<FrameSpec>& descs) {
  std::vector<Frame> out;
  for (const auto& s : descs) out.push_back(BuildFrame(s));
  return out;
}

// Largest |a - k b| over the present slots of frames [from, to).
int MaxDiff(const Pcm& a, const Pcm& b, double k, size_t from = 0, size_t to = SIZE_MAX) {
  int worst = 0;
  to = std::min({to, a.frames(), b.frames()});
  for (size_t i = from; i < to; ++i)
    for (int s = 0; s < 6; ++s)
      if (a.present[s] && b.present[s])
        worst = std::max(worst, static_cast<int>(std::lround(std::fabs(a.samples[i * 6 + s] - k * b.samples[i * 6 + s]))));
  return worst;
}

TEST(Ac3Gain, FrameWithoutDynrngInBlockZeroStartsAtUnity) {
  FrameSpec loud = Quiet(2, 1), plain = Quiet(2, 2);
  for (auto& b : loud.blocks) b.dynrng = 0x3F;  // +12 dB
  OurOptions o;
  o.cut = o.boost = 128;
  const Pcm after = DecodeOurs(Frames({loud, plain}), o);
  const Pcm alone = DecodeOurs(Frames({plain}), o);
  // The second frame's blocks 1..5 (block 0 still overlaps the loud frame's tail).
  int worst = 0;
  for (size_t i = 256; i < 1536; ++i)
    for (int s = 0; s < 2; ++s) worst = std::max(worst, std::abs(after.samples[(1536 + i) * 6 + s] - alone.samples[i * 6 + s]));
  EXPECT_EQ(worst, 0);
}

TEST(Ac3Gain, DialnormOnlyOutsideCustomModeZero) {
  FrameSpec ref = Quiet(2, 3), low = Quiet(2, 3);
  ref.dialnorm = 31;
  low.dialnorm = 1;
  const auto refFrames = Frames({ref}), lowFrames = Frames({low});
  OurOptions o;
  const Pcm unity = DecodeOurs(refFrames, o);
  EXPECT_EQ(MaxDiff(DecodeOurs(lowFrames, o), unity, 1.0), 0);  // mode 0: no dialnorm
  for (int mode = 1; mode <= 3; ++mode) {
    o.compression = mode;
    EXPECT_LE(MaxDiff(DecodeOurs(lowFrames, o), unity, std::exp2(-5.0)), 1) << mode;  // -30.1 dB
    EXPECT_EQ(MaxDiff(DecodeOurs(refFrames, o), unity, 1.0), 0) << mode;              // dialnorm 31: none
  }
}

TEST(Ac3Gain, LineModeCutAppliesOnlyWhenOverloaded) {
  FrameSpec s = Quiet(7, 4);
  for (auto& b : s.blocks) b.dynrng = 0xE0;  // -6 dB
  const auto frames = Frames({s});
  OurOptions line;
  line.compression = 2;  // cut 0, boost 0
  OurOptions plain;       // custom mode, no cut: unity
  // 3/2 to 3/2: not overloaded, the cut factor 0 keeps unity gain.
  EXPECT_EQ(MaxDiff(DecodeOurs(frames, line), DecodeOurs(frames, plain), 1.0), 0);
  // 3/2 to 2/0 overloads the matrix: the full cut applies.
  line.config = plain.config = 2;
  line.lfe = plain.lfe = 0;
  plain.compression = 2;
  plain.cut = 128;
  EXPECT_LE(MaxDiff(DecodeOurs(frames, line), DecodeOurs(frames, plain), 1.0), 0);
  FrameSpec noRange = Quiet(7, 4);
  EXPECT_LE(MaxDiff(DecodeOurs(frames, line), DecodeOurs(Frames({noRange}), line), 0.5), 1);
}

// With every SNR offset 0 no mantissa bits are sent: the blocks are silent and the reader
// still lands on the next block, where offsets arrive again.
TEST(Ac3BitAllocation, ZeroSnrOffsetsReadNoMantissas) {
  FrameSpec s = Quiet(2, 5);
  s.csnroffst = 0;
  s.fsnroffst = 0;
  s.blocks[3].snroffste = 1;
  s.blocks[3].csnroffst = 12;
  s.blocks[3].fsnroffst = 5;
  const Pcm p = DecodeOurs(Frames({s}), {});
  int early = 0, late = 0;
  for (size_t i = 0; i < 768; ++i) early = std::max(early, std::abs(p.samples[i * 6]));
  for (size_t i = 1024; i < 1536; ++i) late = std::max(late, std::abs(p.samples[i * 6]));
  EXPECT_EQ(early, 0);
  EXPECT_GT(late, 10);
}

struct MixCase {
  int config;
  int cmixlev, surmixlev;
  // Expected output slots L and R (or C for mono) as weights of the 3/2 slots L R C . Ls Rs.
  double l[6], r[6];
};

TEST(Ac3Mixing, DownmixesAreTheMatrixOfTheFullDecode) {
  const MixCase cases[] = {
      {2, 0, 0, {1, 0, 0.707106781, 0, 0.707106781, 0}, {0, 1, 0.707106781, 0, 0, 0.707106781}},
      {2, 1, 2, {1, 0, 0.594603557, 0, 0, 0}, {0, 1, 0.594603557, 0, 0, 0}},  // surrounds vanish
      {0, 1, 2, {1, 0, 0.707106781, 0, -0.707106781, -0.707106781}, {0, 1, 0.707106781, 0, 0.707106781, 0.707106781}},
  };
  for (const auto& c : cases) {
    FrameSpec s = Quiet(7, 6);
    s.lfeon = 1;
    s.cmixlev = c.cmixlev;
    s.surmixlev = c.surmixlev;
    const auto frames = Frames({s});
    OurOptions full;
    full.compression = 2;
    const Pcm all = DecodeOurs(frames, full);
    OurOptions mix = full;
    mix.config = c.config;
    mix.lfe = 0;
    const Pcm two = DecodeOurs(frames, mix);
    EXPECT_FALSE(two.present[3]);
    int worst = 0;
    for (size_t i = 0; i < all.frames(); ++i) {
      double l = 0, r = 0;
      for (int k = 0; k < 6; ++k) {
        l += c.l[k] * all.samples[i * 6 + k];
        r += c.r[k] * all.samples[i * 6 + k];
      }
      worst = std::max(worst, static_cast<int>(std::lround(std::fabs(two.samples[i * 6] - l))));
      worst = std::max(worst, static_cast<int>(std::lround(std::fabs(two.samples[i * 6 + 1] - r))));
      EXPECT_EQ(two.samples[i * 6 + 3], 0);  // no LFE anywhere
    }
    EXPECT_LE(worst, 2) << "configuration " << c.config;
  }
  // 2/0 to 1/0: C = 0.707 (L + R).
  const auto stereo = Frames({Quiet(2, 7)});
  OurOptions line;
  line.compression = 2;  // unity gain although the mono row overloads
  const Pcm lr = DecodeOurs(stereo, line);
  OurOptions mono = line;
  mono.config = 1;
  const Pcm c = DecodeOurs(stereo, mono);
  int worst = 0;
  for (size_t i = 0; i < lr.frames(); ++i)
    worst = std::max(worst, static_cast<int>(std::lround(std::fabs(
                                c.samples[i * 6 + 2] - 0.707106781 * (lr.samples[i * 6] + lr.samples[i * 6 + 1])))));
  EXPECT_LE(worst, 2);
}

}  // namespace

namespace {

TEST(Ac3Pcm, RoundingAndLimits) {
  const struct {
    double x;
    int16_t pcm;
  } cases[] = {{1.0, 32767},         {-1.0, -32768},       {0.5 / 32768, 1},     {-0.5 / 32768, 0},
               {2.0, 32767},         {-3.0, -32768},       {1.49 / 32768, 1},    {-1.51 / 32768, -2},
               {32766.5 / 32768, 32767}, {0.0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(vantra::ac3::detail::ToPcm(c.x), c.pcm) << c.x;
#if defined(__SSE2__)
    const double a[2] = {c.x, -c.x}, b[2] = {-c.x, c.x};
    int16_t out[8] = {};
    vantra::ac3::detail::ToPcmPairs(a, b, out, 6);
    EXPECT_EQ(out[0], c.pcm);
    EXPECT_EQ(out[1], vantra::ac3::detail::ToPcm(-c.x));
    EXPECT_EQ(out[6], vantra::ac3::detail::ToPcm(-c.x));
    EXPECT_EQ(out[7], c.pcm);
    const double a4[4] = {c.x, -c.x, c.x, 0.0}, b4[4] = {-c.x, c.x, 0.0, c.x};
    vantra::ac3::detail::ToPcmInterleaved4(a4, b4, out);
    const int16_t want[8] = {c.pcm, vantra::ac3::detail::ToPcm(-c.x), vantra::ac3::detail::ToPcm(-c.x), c.pcm,
                             c.pcm, 0, 0, c.pcm};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], want[i]) << c.x << " at " << i;
#endif
  }
  // Six rows interleaved: every case in every row and at every position of a four-frame step,
  // each sample as ToPcm makes it and in its own place.
  const size_t n = std::size(cases);
  alignas(32) static double rows[6][256];
  for (int r = 0; r < 6; ++r)
    for (int i = 0; i < 256; ++i) rows[r][i] = (i / 7 % 2 ? -1 : 1) * cases[(static_cast<size_t>(i) + r * 3) % n].x;
  int16_t out[256 * 6];
  vantra::ac3::detail::PcmSix(rows, out);
  for (int i = 0; i < 256; ++i)
    for (int r = 0; r < 6; ++r)
      ASSERT_EQ(out[i * 6 + r], vantra::ac3::detail::ToPcm(rows[r][i])) << "frame " << i << " slot " << r;
}

}  // namespace
