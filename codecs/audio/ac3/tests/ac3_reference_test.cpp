// Decoding of streams from ffmpeg's AC-3 encoder against liba52 and ffmpeg's decoder.
#include <gtest/gtest.h>

#include <cstdint>
extern "C" {
#include <a52dec/a52.h>
}

#include "ac3_streams.h"
#include "vantra/testing.h"

namespace {

using namespace ac3test;

struct StreamCase {
  const char* layout;
  int rate;
  int kbps;
  const char* extra;
  double minSnrDb = 60;  // undoctored streams: below it only where dither fills many bins
};

std::string Name(const StreamCase& c) {
  return std::string(c.layout) + " " + std::to_string(c.rate) + " Hz " + std::to_string(c.kbps) + " kbit/s " + c.extra;
}

// Every sampling rate, the bitrate range and every layout ffmpeg's encoder makes, with and
// without coupling and rematrixing, dialogue normalisation and mixing levels.
const StreamCase kCases[] = {
    {"5.1", 48000, 448, ""},
    {"5.1", 48000, 384, "-channel_coupling 1 -cpl_start_band 5"},
    {"5.1(side)", 44100, 640, "-channel_coupling 0 -dialnorm -20"},
    {"5.0", 32000, 320, "-center_mixlev 0.5 -surround_mixlev 0.595 -channel_coupling 1", 50},
    {"stereo", 48000, 192, ""},
    {"stereo", 44100, 96, "-channel_coupling 1 -stereo_rematrixing 1", 50},
    {"stereo", 32000, 128, "-channel_coupling 0 -stereo_rematrixing 0"},
    {"mono", 48000, 32, "", 40},
    {"mono", 32000, 64, "-dialnorm -27"},
    {"2.1", 48000, 192, "-channel_coupling 1"},
    {"3.0", 44100, 256, ""},
    {"3.1", 48000, 256, "-center_mixlev 0.707"},
    {"quad", 48000, 320, "-channel_coupling 1 -cpl_start_band 3"},
    {"4.1", 32000, 384, ""},
    {"5.1", 48000, 640, "-channel_coupling 1 -cpl_start_band 12"},
};

class Ac3Reference : public ::testing::TestWithParam<StreamCase> {};

TEST_P(Ac3Reference, DitherFreeStreamMatchesLiba52AndFfmpeg) {
  const StreamCase& c = GetParam();
  auto frames = Encode(c.layout, c.rate, c.kbps, c.extra);
  if (frames.empty()) GTEST_SKIP() << "ffmpeg not available";
  for (auto& f : frames) ClearDither(f);
  int failures = 0;
  const Pcm ours = DecodeOurs(frames, {}, &failures);
  ASSERT_EQ(failures, 0) << Name(c);
  const Pcm a52 = DecodeLiba52(frames, NativeA52Flags(frames));
  const Diff da = Compare(ours, a52);
  EXPECT_GT(da.compared, 0u);
  EXPECT_LE(da.maxAbs, 1) << Name(c) << " vs liba52";
  EXPECT_LE(da.rms, 0.5) << Name(c) << " vs liba52";
  const Pcm ff = DecodeFfmpeg(frames);
  const Diff df = Compare(ours, ff);
  EXPECT_GT(df.compared, 0u);
  EXPECT_LE(df.maxAbs, 1) << Name(c) << " vs ffmpeg";
  EXPECT_LE(df.rms, 0.5) << Name(c) << " vs ffmpeg";
}

// Dither makes two decoders differ at random in bins without bits; a tonal signal keeps those
// bins far below the programme.
TEST_P(Ac3Reference, UndoctoredStreamWithin60DbOfFfmpeg) {
  const StreamCase& c = GetParam();
  auto frames = Encode(c.layout, c.rate, c.kbps, c.extra, 0.5, false);
  if (frames.empty()) GTEST_SKIP() << "ffmpeg not available";
  const Pcm ours = DecodeOurs(frames, {});
  const Diff d = Compare(ours, DecodeFfmpeg(frames));
  EXPECT_GT(d.compared, 0u);
  EXPECT_GE(d.snrDb, c.minSnrDb) << Name(c);
}

INSTANTIATE_TEST_SUITE_P(Streams, Ac3Reference, ::testing::ValuesIn(kCases));

// Downmixes of a dither-free 3/2+LFE stream, each against liba52 with the same output.
TEST(Ac3Downmix, EveryOutputConfigurationMatchesLiba52) {
  auto frames = Encode("5.1", 48000, 448, "-center_mixlev 0.595 -surround_mixlev 0.5");
  if (frames.empty()) GTEST_SKIP() << "ffmpeg not available";
  for (auto& f : frames) ClearDither(f);
  const int flags[8] = {A52_DOLBY, A52_MONO, A52_STEREO, A52_3F, A52_2F1R, A52_3F1R, A52_2F2R, A52_3F2R};
  for (int config = 0; config < 8; ++config) {
    for (int lfe = 0; lfe < 2; ++lfe) {
      OurOptions o;
      o.config = config;
      o.lfe = lfe;
      o.compression = 2;  // line mode with no cut or boost: unity gain even when overloaded
      const Pcm ours = DecodeOurs(frames, o);
      const Pcm ref = DecodeLiba52(frames, flags[config] | (lfe ? A52_LFE : 0));
      const Diff d = Compare(ours, ref);
      EXPECT_GT(d.compared, 0u) << config;
      EXPECT_LE(d.maxAbs, 1) << "configuration " << config << " lfe " << lfe;
      EXPECT_LE(d.rms, 0.5) << "configuration " << config << " lfe " << lfe;
    }
  }
}

}  // namespace
