// Layer II and layer III against libmpg123 and libavcodec on streams made at test time.
#include <gtest/gtest.h>

#include "references.h"
#include "vantra/testing.h"

namespace vantra::mpa::testkit {
namespace {

using vantra::testing::have_program;
using vantra::testing::shell_quote;
using vantra::testing::TempDir;

struct Clip {
  std::string name;
  int rate;
  int channels;
  int kbps;
};

// A short tone-and-noise clip encoded by ffmpeg's MPEG audio layer II encoder.
std::vector<uint8_t> ffmpeg_mp2(const TempDir& dir, const Clip& c) {
  std::string out = (dir / (c.name + ".mp2")).string();
  std::string cmd = "ffmpeg -v error -y -f lavfi -i " +
                    shell_quote("aevalsrc=0.4*sin(2*PI*440*t)+0.2*sin(2*PI*3150*t*(1+t))|0.3*sin(2*PI*660*t)+0.1*random(0)-0.05:s=" +
                                std::to_string(c.rate) + ":d=0.6") +
                    " -ac " + std::to_string(c.channels) + " -c:a mp2 -b:a " + std::to_string(c.kbps) + "k " +
                    shell_quote(out);
  return make_with(cmd, out);
}

class FfmpegLayer2 : public ::testing::TestWithParam<Clip> {};

TEST_P(FfmpegLayer2, MatchesMpg123AndFfmpeg) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  auto stream = ffmpeg_mp2(dir, GetParam());
  ASSERT_FALSE(stream.empty());
  Pcm ours = decode_ours(stream, GetParam().channels == 1 ? 1 : 2);
  FloatPcm ref = mpg123_float(stream);
  ASSERT_EQ(ref.channels, GetParam().channels);
  ASSERT_EQ(ours.samples.size(), ref.samples.size());
  Diff d = compare(ours.samples, to_s16_truncated(ref.samples));
  EXPECT_LE(d.max_abs, 1);
  EXPECT_GE(d.exact, 0.99);
  Pcm ff = ffmpeg_s16(stream, "mp2");
  ASSERT_EQ(ff.samples.size(), ours.samples.size());
  Diff f = compare(ours.samples, ff.samples);
  EXPECT_LE(f.max_abs, 2);
}

INSTANTIATE_TEST_SUITE_P(Rates, FfmpegLayer2,
                         ::testing::Values(Clip{"s48_192", 48000, 2, 192}, Clip{"s48_384", 48000, 2, 384},
                                           Clip{"m48_32", 48000, 1, 32}, Clip{"s48_112", 48000, 2, 112},
                                           Clip{"s48_96", 48000, 2, 96}, Clip{"s44_192", 44100, 2, 192},
                                           Clip{"s44_64", 44100, 2, 64}, Clip{"m44_48", 44100, 1, 48},
                                           Clip{"s32_64", 32000, 2, 64}, Clip{"m32_48", 32000, 1, 48},
                                           Clip{"s32_320", 32000, 2, 320}, Clip{"s24_96", 24000, 2, 96},
                                           Clip{"m22_32", 22050, 1, 32}, Clip{"s16_64", 16000, 2, 64},
                                           Clip{"m16_8", 16000, 1, 8}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantra::mpa::testkit
