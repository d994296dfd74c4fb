// MPEG-2 multichannel extension: streams from the test-side writer, source channels
// recovered by our decoder, the compatible base checked with libmpg123.
#include <gtest/gtest.h>

#include "references.h"
#include "stream_writer.h"
#include "vantra/mpa/mpeg_audio_decoder.h"

namespace vantra::mpa::testkit {
namespace {

std::vector<int16_t> channel(const std::vector<int16_t>& pcm, int channels, int c) {
  std::vector<int16_t> out;
  for (size_t i = static_cast<size_t>(c); i < pcm.size(); i += static_cast<size_t>(channels)) out.push_back(pcm[i]);
  return out;
}

std::vector<float> channel(const std::vector<float>& pcm, int channels, int c) {
  std::vector<float> out;
  for (size_t i = static_cast<size_t>(c); i < pcm.size(); i += static_cast<size_t>(channels)) out.push_back(pcm[i]);
  return out;
}

constexpr int kFrames = 6;

// The base frames alone, as an MPEG-1 decoder that knows nothing of extension frames is
// given them.
std::vector<uint8_t> base_frames(const std::vector<uint8_t>& mc) {
  std::vector<uint8_t> out;
  for (size_t off : frame_offsets(mc)) {
    uint32_t w = (uint32_t{mc[off]} << 24) | (uint32_t{mc[off + 1]} << 16) | (uint32_t{mc[off + 2]} << 8) | mc[off + 3];
    MpegAudioFrameInfo info;
    if (!ParseMpegAudioHeader(w, &info)) continue;
    out.insert(out.end(), mc.begin() + static_cast<long>(off), mc.begin() + static_cast<long>(off + static_cast<size_t>(info.frame_bytes)));
  }
  return out;
}

// Our 3/2 output against the source channels, each decoded by libmpg123 from a plain
// stereo stream with the same quantisers.
void expect_sources(const McStreams& s) {
  // Our decoder: 3/2 with an LFE slot: L 0, R 1, LFE 2, C 3, Ls 4, Rs 5.
  Pcm ours = decode_ours(s.mc, 7, 1);
  ASSERT_EQ(ours.channels, 6);
  ASSERT_EQ(ours.samples.size(), size_t{kFrames} * 1152 * 6);
  Pcm lr = mpg123_s16(s.ref_lr), cls = mpg123_s16(s.ref_c_ls), rs = mpg123_s16(s.ref_rs);
  ASSERT_EQ(lr.samples.size(), size_t{kFrames} * 1152 * 2);
  struct Case {
    int slot;
    const Pcm* ref;
    int ch;
  } cases[] = {{0, &lr, 0}, {1, &lr, 1}, {3, &cls, 0}, {4, &cls, 1}, {5, &rs, 0}};
  for (const Case& c : cases) {
    Diff d = compare(channel(ours.samples, 6, c.slot), channel(c.ref->samples, 2, c.ch));
    EXPECT_LE(d.max_abs, 1) << "slot " << c.slot;
    EXPECT_GT(d.exact, 0.95) << "slot " << c.slot;
  }
  // No LFE in the stream: its slot stays silent.
  for (int16_t v : channel(ours.samples, 6, 2)) ASSERT_EQ(v, 0);
}

class Dematrix : public ::testing::TestWithParam<int> {};

TEST_P(Dematrix, SourceChannelsComeBackAndTheBaseIsTheDownmix) {
  McOptions o;
  o.dematrix = GetParam();
  McStreams s = write_multichannel(o, kFrames, 7 + static_cast<uint32_t>(GetParam()));
  expect_sources(s);
  FloatPcm lr = mpg123_float(s.ref_lr), cls = mpg123_float(s.ref_c_ls), rs = mpg123_float(s.ref_rs);

  // The base alone, as any MPEG-1 decoder plays it, is the matrixed Lo/Ro.
  FloatPcm base = mpg123_float(base_frames(s.mc));
  ASSERT_EQ(base.samples.size(), size_t{kFrames} * 1152 * 2);
  const auto k = dematrix_factors(GetParam());
  auto L = channel(lr.samples, 2, 0), R = channel(lr.samples, 2, 1);
  auto C = channel(cls.samples, 2, 0), Ls = channel(cls.samples, 2, 1), Rs = channel(rs.samples, 2, 0);
  auto Lo = channel(base.samples, 2, 0), Ro = channel(base.samples, 2, 1);
  double worst = 0;
  for (size_t i = 0; i < Lo.size(); ++i) {
    double lo, ro;
    if (GetParam() == 3) {
      lo = L[i], ro = R[i];
    } else if (GetParam() == 2) {
      double m = 0.5 * (Ls[i] + Rs[i]) / k[2];
      lo = L[i] / k[0] + C[i] / k[1] - m;
      ro = R[i] / k[0] + C[i] / k[1] + m;
    } else {
      lo = L[i] / k[0] + C[i] / k[1] + Ls[i] / k[2];
      ro = R[i] / k[0] + C[i] / k[1] + Rs[i] / k[2];
    }
    worst = std::max({worst, std::abs(lo - Lo[i]) * 32767, std::abs(ro - Ro[i]) * 32767});
  }
  EXPECT_LT(worst, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Procedures, Dematrix, ::testing::Values(0, 1, 2, 3));

TEST(Multichannel, DynamicCrosstalkCopiesWithOwnScaleFactors) {
  McOptions o;
  o.copy_ls_from_c = true;
  expect_sources(write_multichannel(o, kFrames, 41));
}

TEST(Multichannel, PredictionFromTheBaseIsAddedBack) {
  McOptions o;
  o.dematrix = 3;
  o.predict_c = true;
  expect_sources(write_multichannel(o, kFrames, 43));
}

// With a damaged multichannel CRC or extension frame only the base channels are decoded:
// the output is the stereo downmix, as libmpg123 gives it.
TEST(MultichannelFallback, BrokenCrcGivesTheBase) {
  for (int which = 0; which < 2; ++which) {
    McOptions o;
    o.break_mc_crc = which == 0;
    o.break_ext_crc = which == 1;
    McStreams s = write_multichannel(o, kFrames, 21);
    Pcm ours = decode_ours(s.mc, 2, 0);
    Pcm base = mpg123_s16(base_frames(s.mc));
    ASSERT_EQ(ours.samples.size(), base.samples.size());
    Diff d = compare(ours.samples, base.samples);
    EXPECT_LE(d.max_abs, 1) << which;
    EXPECT_GE(d.exact, 0.999) << which;

    CMpegAudioDecoder dec;
    std::vector<int16_t> pcm(kPcmBufferBytes / 2);
    auto offs = frame_offsets(s.mc);
    ASSERT_EQ(dec.Decode(s.mc.data(), offs[1], pcm.data()), kDecodeOk);
    int32_t config = 0;
    ASSERT_EQ(dec.GetParam(kParamChannelConfig, &config), kParamOk);
    EXPECT_EQ(config, 2);
  }
}

TEST(Multichannel, LfeIsDecodedAndReported) {
  McOptions o;
  o.lfe = true;
  McStreams s = write_multichannel(o, kFrames, 33);
  CMpegAudioDecoder dec;
  int32_t mode = 7, lfe = 1;
  dec.SetParam(kParamOutputMode, &mode);
  dec.SetParam(kParamLfeOut, &lfe);
  dec.SetParam(kParamSynthReset, nullptr);
  std::vector<int16_t> pcm(kPcmBufferBytes / 2);
  auto offs = frame_offsets(s.mc);
  ASSERT_EQ(offs.size(), size_t{kFrames});
  int nonzero = 0;
  for (size_t f = 0; f < offs.size(); ++f) {
    size_t end = f + 1 < offs.size() ? offs[f + 1] : s.mc.size();
    ASSERT_EQ(dec.Decode(s.mc.data() + offs[f], end - offs[f], pcm.data()), kDecodeOk);
    for (int i = 0; i < 1152; ++i) nonzero += pcm[static_cast<size_t>(i * 6 + 2)] != 0;
  }
  EXPECT_GT(nonzero, 1000);
  int32_t config = 0;
  dec.GetParam(kParamChannelConfig, &config);
  EXPECT_EQ(config, 15);

  // The other channels are untouched by the LFE.
  Pcm ours = decode_ours(s.mc, 7, 1);
  Pcm lr = mpg123_s16(s.ref_lr);
  Diff d = compare(channel(ours.samples, 6, 0), channel(lr.samples, 2, 0));
  EXPECT_LE(d.max_abs, 1);
}

}  // namespace
}  // namespace vantra::mpa::testkit
