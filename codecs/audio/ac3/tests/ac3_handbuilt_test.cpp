// Hand-built syncframes for what ffmpeg's encoder never sends, against liba52; and the
// inverse transform against a direct evaluation of A/52's transform equations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
extern "C" {
#include <a52dec/a52.h>
}

#include "a52_writer.h"
#include "ac3_dsp.h"
#include "ac3_streams.h"

namespace {

using namespace ac3test;

FrameSpec Quiet3(int acmod, uint32_t seed) {
  FrameSpec s;
  s.acmod = acmod;
  s.seed = seed;
  s.expBase = 6;
  return s;
}

std::vector<Frame> Build(std::vector<FrameSpec> descs) {
  std::vector<Frame> frames;
  for (const auto& s : descs) {
    frames.push_back(BuildFrame(s));
    EXPECT_FALSE(frames.back().empty()) << "frame does not fit";
  }
  return frames;
}

void ExpectClose(const Pcm& ours, const Pcm& ref, int maxAbs = 1, double rms = 0.5) {
  const Diff d = Compare(ours, ref);
  EXPECT_GT(d.compared, 0u);
  EXPECT_LE(d.maxAbs, maxAbs);
  EXPECT_LE(d.rms, rms);
}

TEST(Ac3HandBuilt, BlockSwitchingMatchesLiba52) {
  std::vector<FrameSpec> descs(4);
  for (int f = 0; f < 4; ++f) {
    FrameSpec& s = descs[f];
    s.acmod = 7;
    s.lfeon = 1;
    s.seed = 100 + f;
    s.chbwcod = 30;
    for (int b = 0; b < 6; ++b) {
      for (int c = 0; c < 5; ++c) s.blocks[b].blksw[c] = ((b + c + f) % 3) == 0;
      if (b % 2) s.blocks[b].expstr[0] = s.blocks[b].expstr[3] = 0;  // reused exponents
    }
    s.blocks[2].skipl = 5;  // dummy data, no coupling: skipped
  }
  const auto frames = Build(descs);
  const Pcm ours = DecodeOurs(frames, {});
  ExpectClose(ours, DecodeLiba52(frames, A52_3F2R | A52_LFE));
}

TEST(Ac3HandBuilt, DeltaBitAllocationMatchesLiba52) {
  std::vector<FrameSpec> descs(3);
  for (int f = 0; f < 3; ++f) {
    FrameSpec& s = descs[f];
    s.acmod = 2;
    s.seed = 200 + f;
    s.rematflg = f == 1 ? 0x5 : 0;
    BlockSpec* b = s.blocks;
    b[0].deltbae[0] = 1;
    b[0].segments[0] = {{3, 6, 7}, {10, 4, 0}, {2, 15, 5}};
    b[0].deltbae[1] = 1;
    b[0].segments[1] = {{20, 8, 2}};
    b[1].expstr[0] = 0;  // reuse: the segments kept (deltbae 0) still apply
    b[2].deltbae[0] = 2;  // segments dropped
    // (A block after "none" sends "none" again: both references would bring back the old
    // segments on "reuse", where this decoder keeps none, as a reuse of "none" reads.)
    b[3].deltbae[0] = 2;
    b[3].deltbae[1] = 1;
    b[3].segments[1] = {{0, 15, 6}, {0, 15, 1}, {5, 3, 4}};
    b[3].expstr[1] = 0;
    b[4].snroffste = 1;
  }
  const auto frames = Build(descs);
  ExpectClose(DecodeOurs(frames, {}), DecodeLiba52(frames, A52_STEREO));
}

// Custom mode with full cut and boost: the dynrng gain exactly as A/52 gives it.
TEST(Ac3HandBuilt, DynamicRangeWordsMatchLiba52) {
  std::vector<FrameSpec> descs(3);
  const int codes[] = {0x40, 0xC0, 0x1F, 0xE3, 0x7F, 0x81};
  for (int f = 0; f < 3; ++f) {
    FrameSpec& s = descs[f];
    s.acmod = 3;
    s.seed = 300 + f;
    s.dialnorm = 20;  // no effect in custom mode 0
    for (int b = 0; b < 6; ++b) s.blocks[b].dynrng = (b + f) % 3 == 2 ? -1 : codes[(b + 2 * f) % 6];
  }
  const auto frames = Build(descs);
  OurOptions o;
  o.cut = o.boost = 128;
  ExpectClose(DecodeOurs(frames, o), DecodeLiba52(frames, A52_3F, true));
}

// RF mode uses the compr word: gain 2^X (1 + F) from compr + 7509/32768, and dialnorm.
TEST(Ac3HandBuilt, CompressionWordInRfMode) {
  FrameSpec s;
  s.acmod = 2;
  s.seed = 400;
  s.compr = 0xEC;  // -20/128
  s.dialnorm = 25;
  const auto frames = Build({s, s});
  const double v = static_cast<int8_t>(s.compr) / 128.0 + 7509.0 / 32768.0;
  const int64_t b = static_cast<int64_t>(std::trunc(v * 8388608.0));
  const double gain = std::ldexp(1.0 + static_cast<double>(b & 0xFFFFF) / 1048576.0, static_cast<int>(b >> 20)) *
                      std::exp2(-(31.0 - s.dialnorm) / 6.0);
  OurOptions o;
  o.compression = 3;
  ExpectClose(DecodeOurs(frames, o), DecodeLiba52(frames, A52_STEREO, false, gain));
}

TEST(Ac3HandBuilt, DualMonoMatchesLiba52) {
  std::vector<FrameSpec> descs(3);
  for (int f = 0; f < 3; ++f) {
    descs[f].acmod = 0;
    descs[f].seed = 500 + f;
    descs[f].dialnorm2 = 27;
  }
  const auto frames = Build(descs);
  // Both programmes side by side.
  ExpectClose(DecodeOurs(frames, {}), DecodeLiba52(frames, A52_CHANNEL));
  // First or second programme alone, into both outputs at -3 dB.
  for (int mode = 1; mode <= 2; ++mode) {
    OurOptions o;
    o.config = 2;
    o.dualMono = mode;
    Pcm ours = DecodeOurs(frames, o);
    Pcm ref = DecodeLiba52(frames, mode == 1 ? A52_CHANNEL1 : A52_CHANNEL2, false, 0.707106781);
    // liba52 puts the chosen programme in its one (centre) output.
    for (size_t i = 0; i < ref.frames(); ++i) ref.samples[i * 6] = ref.samples[i * 6 + 2];
    ref.present[0] = true;
    ref.present[2] = false;
    Pcm left = ours;
    left.present[1] = false;
    ExpectClose(left, ref);
    for (size_t i = 0; i < ours.frames(); ++i) ASSERT_EQ(ours.samples[i * 6], ours.samples[i * 6 + 1]);
  }
  // dynrng2 scales the second programme only.
  std::vector<FrameSpec> withRange = descs;
  for (auto& s : withRange)
    for (auto& b : s.blocks) b.dynrng2 = 0xE0;  // -1 step: gain 2^-1 (1 + 0) ... as A/52 reads it
  const auto ranged = Build(withRange);
  OurOptions o;
  o.cut = o.boost = 128;
  const Pcm a = DecodeOurs(frames, o), b = DecodeOurs(ranged, o);
  const Pcm half = DecodeLiba52(frames, A52_CHANNEL, false, 0.5);
  Pcm ra = a, rb = b, rh = half;
  ra.present[1] = rb.present[1] = rh.present[1] = false;
  ExpectClose(rb, ra, 0, 0);  // first programme untouched
  ra.present[1] = rb.present[1] = rh.present[1] = true;
  ra.present[0] = rb.present[0] = rh.present[0] = false;
  ExpectClose(rb, rh);  // second at the dynrng2 gain
}

// A karaoke stream (bsmod 7) to two outputs with preset 3: V1 fully left, V2 fully right, the
// melody in both at -3 dB; the same frames decoded in full by liba52 give the expectation.
TEST(Ac3HandBuilt, KaraokeToTwoChannels) {
  std::vector<FrameSpec> descs(2);
  for (int f = 0; f < 2; ++f) {
    descs[f].acmod = 7;
    descs[f].bsmod = 7;
    descs[f].seed = 600 + f;
    descs[f].expBase = 6;  // quiet enough that no channel and no sum clips
  }
  const auto frames = Build(descs);
  OurOptions o;
  o.config = 2;
  o.lfe = 0;
  o.compression = 2;  // line mode, no cut: unity gain although karaoke counts as overload
  const Pcm ours = DecodeOurs(frames, o);
  const Pcm full = DecodeLiba52(frames, A52_3F2R);
  Pcm expect;
  expect.samples.assign(full.samples.size(), 0);
  expect.present[0] = expect.present[1] = true;
  for (size_t i = 0; i < full.frames(); ++i) {
    const int32_t* v = &full.samples[i * 6];
    auto clip = [](double x) { return static_cast<int32_t>(std::clamp(std::lround(x), -32768L, 32767L)); };
    expect.samples[i * 6] = clip(v[0] + 0.707106781 * v[2] + v[4]);
    expect.samples[i * 6 + 1] = clip(v[1] + 0.707106781 * v[2] + v[5]);
  }
  // Random mantissas make loud peaks: leave out sample frames where a sum or a channel clips.
  Pcm kept = ours;
  size_t used = 0;
  for (size_t i = 0; i < full.frames(); ++i) {
    bool clip = false;
    for (int k = 0; k < 6; ++k) clip |= std::abs(full.samples[i * 6 + k]) >= 32000;
    for (int k = 0; k < 2; ++k) clip |= std::abs(expect.samples[i * 6 + k]) >= 32000;
    if (clip) {
      for (int k = 0; k < 2; ++k) kept.samples[i * 6 + k] = expect.samples[i * 6 + k] = 0;
    } else {
      ++used;
    }
  }
  EXPECT_GT(used, full.frames() / 2);
  ExpectClose(kept, expect, 3, 1.0);  // sums of three rounded references
}

TEST(Ac3HandBuilt, CoupledFramesMatchLiba52) {
  FrameSpec five = Quiet3(7, 700), two = Quiet3(2, 701);
  five.lfeon = 1;
  five.cplbegf = 2;
  five.cplendf = 10;
  two.cplbegf = 1;
  two.rematflg = 0x3;
  ExpectClose(DecodeOurs(Build({five}), {}), DecodeLiba52(Build({five}), A52_3F2R | A52_LFE));
  ExpectClose(DecodeOurs(Build({two}), {}), DecodeLiba52(Build({two}), A52_STEREO));
}

// The skip field of a coupled block may carry the coupling-coordinate extension; it is taken
// only when it fills the skip field exactly, and the reader always goes on after the field.
TEST(Ac3HandBuilt, SkipFieldExtension) {
  auto with = [](int skipl, std::vector<uint8_t> bytes) {
    FrameSpec s = Quiet3(7, 800);
    s.cplbegf = 0;
    s.cplendf = 8;
    s.blocks[1].skipl = skipl;
    s.blocks[1].skip = std::move(bytes);
    return Build({s});
  };
  const auto plain = with(-1, {});
  // flag 1, target, per-band 0, one value 15: 9 bits, two bytes.
  const auto target7 = with(2, {0xF7, 0x80});  // 1 111 0 1111 -> target 7: no change
  const auto target2 = with(2, {0xA7, 0x80});  // 1 010 0 1111 -> target 2 (2/0)
  const auto loose = with(3, {0xA7, 0x80, 0x00});  // the same with a spare byte: dummy data
  const auto empty = with(0, {});
  const Pcm base = DecodeOurs(plain, {});
  ExpectClose(base, DecodeLiba52(plain, A52_3F2R));
  for (const auto* f : {&target7, &loose, &empty}) {
    const Pcm p = DecodeOurs(*f, {});
    EXPECT_EQ(Compare(p, base).maxAbs, 0);
    ExpectClose(p, DecodeLiba52(*f, A52_3F2R));  // liba52 skips the field
  }
  // Target 2 decoded to 3/2 scales the coupled bins from block 1 on; block 0 is untouched.
  const Pcm moved = DecodeOurs(target2, {});
  Pcm first = moved, firstBase = base;
  first.samples.resize(256 * 6);
  firstBase.samples.resize(256 * 6);
  EXPECT_EQ(Compare(first, firstBase).maxAbs, 0);
  EXPECT_GT(Compare(moved, base).maxAbs, 10);
}

// A/52's transform equations evaluated directly:
//   x[n] = -sum_k X[k] cos(2 pi / (4N) (2n + 1)(2k + 1) + pi / 4 (2k + 1)(1 + a))
// with N = 512, a = 0 for a long block; N = 256, a = -1 and +1 for the two short transforms
// (even and odd coefficients), on the output scale that liba52 and ffmpeg decode to (full
// scale 1.0). Windowed output of the block: 2 w[n] x[n]; the next block receives
// 2 w[255 - n] x[256 + n].
std::vector<double> Direct(const std::vector<double>& X, int N, int alpha) {
  std::vector<double> x(N);
  const double pi = 3.14159265358979323846;
  for (int n = 0; n < N; ++n) {
    double sum = 0;
    for (int k = 0; k < N / 2; ++k)
      sum += X[k] * std::cos(2 * pi / (4.0 * N) * (2 * n + 1) * (2 * k + 1) + pi / 4 * (2 * k + 1) * (1 + alpha));
    x[n] = -sum;
  }
  return x;
}

TEST(Ac3Transform, LongAndShortBlocksEqualTheTransformEquations) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double* w = vantra::ac3::detail::Window();
  for (int shortBlocks = 0; shortBlocks < 2; ++shortBlocks) {
    std::vector<double> coef(256);
    for (double& c : coef) c = u(rng);
    double pre[256], zero[256] = {}, delay[128] = {}, first[256], second[256];
    vantra::ac3::detail::InverseTransform(coef.data(), shortBlocks, pre);
    vantra::ac3::detail::WindowOverlap(pre, delay, first, 1);
    vantra::ac3::detail::WindowOverlap(zero, delay, second, 1);
    std::vector<double> head(256), tail(256);
    if (!shortBlocks) {
      const auto x = Direct(coef, 512, 0);
      for (int n = 0; n < 256; ++n) {
        head[n] = x[n];
        tail[n] = x[256 + n];
      }
    } else {
      std::vector<double> even(128), odd(128);
      for (int k = 0; k < 128; ++k) {
        even[k] = coef[2 * k];
        odd[k] = coef[2 * k + 1];
      }
      const auto x1 = Direct(even, 256, -1);
      const auto x2 = Direct(odd, 256, 1);
      head = x1;
      tail = x2;
    }
    double worst = 0;
    for (int n = 0; n < 256; ++n) {
      worst = std::max(worst, std::fabs(first[n] - 2 * w[n] * head[n]));
      worst = std::max(worst, std::fabs(second[n] - 2 * w[255 - n] * tail[n]));
    }
    EXPECT_LT(worst, 1e-9) << (shortBlocks ? "short" : "long");
  }
}

}  // namespace
