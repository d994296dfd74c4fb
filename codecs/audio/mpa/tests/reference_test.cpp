// Layer II and layer III against libmpg123 and libavcodec on streams made at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "references.h"
#include "stream_writer.h"
#include "vantra/mpa/mp2_decoder.h"
#include "vantra/mpa/mpeg_audio_decoder.h"
#include "vantra/testing.h"

namespace vantra::mpa::testkit {
namespace {

using vantra::testing::have_program;
using vantra::testing::shell_quote;
using vantra::testing::TempDir;

// name becomes the file name and, through the suite's name lambda, the test name, so it must be
// unique and hold only letters, digits and underscores.
struct Clip {
  std::string name;
  int rate;
  int channels;
  int kbps;
};

// A short tone-and-noise clip encoded by ffmpeg's MPEG audio layer II encoder.
std::vector<uint8_t> ffmpeg_mp2(const TempDir& dir, const Clip& c) {
  std::string out = (dir / (c.name + ".mp2")).string();
  // aevalsrc makes two channels, divided by '|', and -ac 1 mixes them down for mono clips. The
  // second tone on the left is a sweep: the phase 3150*t*(1+t) has the frequency 3150*(1+2t),
  // which rises from 3150 Hz to 6930 Hz in 0.6 s.
  std::string cmd = "ffmpeg -v error -y -f lavfi -i " +
                    shell_quote("aevalsrc=0.4*sin(2*PI*440*t)+0.2*sin(2*PI*3150*t*(1+t))|0.3*sin(2*PI*660*t)+0.1*random(0)-0.05:s=" +
                                std::to_string(c.rate) + ":d=0.6") +
                    " -ac " + std::to_string(c.channels) + " -c:a mp2 -b:a " + std::to_string(c.kbps) + "k " +
                    shell_quote(out);
  return make_with(cmd, out);
}

// Our 16-bit output against the mpg123 program's (`mpg123 -s`): none more than one step
// apart, and at least `exact` of the samples equal. Both round to nearest at one scale from
// the same single-precision subband samples and DCT; what still differs is the reference's
// single-precision windowing, whose error reaches the rounding point on up to 0.1 % of the
// samples of full-scale noise.
void expect_like_mpg123(const std::vector<int16_t>& ours, const std::vector<int16_t>& ref, const std::string& what,
                        double exact = 0.999) {
  // An empty reference is refused first: if both sides were empty, the size check would pass with
  // nothing compared.
  ASSERT_FALSE(ref.empty()) << what;
  ASSERT_EQ(ours.size(), ref.size()) << what;
  Diff d = compare(ours, ref);
  EXPECT_LE(d.max_abs, 1) << what;
  // For 0.6 s of stereo at 48 kHz, which is 57600 samples, 0.999 leaves at most 57 that may
  // differ.
  EXPECT_GE(d.exact, exact) << what;
}

// The MP2 filter's core over an MPEG-1 layer II stream, as interleaved output of `channels`.
std::vector<int16_t> decode_core(const std::vector<uint8_t>& stream, int channels) {
  // mp2_init must have been called before. The reset keeps the previous stream's state out of the
  // first frames of this one.
  mp2_reset();
  std::vector<int16_t> out;
  for (size_t off : frame_offsets(stream)) {
    Mp2Result r = mp2_decode_frame(stream.data() + off, stream.size() - off);
    // A refused frame adds nothing, so the output ends up shorter than the reference and the size
    // comparison in expect_like_mpg123 fails.
    if (!r.ok) continue;
    // The core gives 2304 values per frame, two slots even for mono. The step is 1 for two
    // channels, taking them all, and 2 for one channel, taking the 1152 values of the first slot.
    for (int i = 0; i < 2304; i += 3 - channels) out.push_back(r.pcm[i]);
  }
  return out;
}

// Both layer II decoders against mpg123's 16-bit output, and libavcodec's as a second check
// (it agrees with libmpg123 on about 99.6 % of samples): within one step. The MP2 filter's
// core takes the MPEG-1 streams.
void expect_layer2_like_references(const std::vector<uint8_t>& stream, int channels, const std::string& what,
                                   double exact = 0.999) {
  // The stream must begin with a frame header, because the MPEG-1 test further down reads its
  // first two bytes. Mono is decoded into one slot so that the sample count matches the
  // references.
  Pcm ours = decode_ours(stream, channels == 1 ? 1 : 2);
  auto ref = mpg123_program(stream);
  expect_like_mpg123(ours.samples, ref, what, exact);
  Pcm ff = ffmpeg_s16(stream, "mp2");
  ASSERT_EQ(ff.samples.size(), ours.samples.size()) << what;
  EXPECT_LE(compare(ours.samples, ff.samples).max_abs, 1) << what;
  uint32_t w = (uint32_t{stream[0]} << 24) | (uint32_t{stream[1]} << 16);
  // Bit 19 is clear for the LSF rates, whose headers the MP2 filter's core passes over, so those
  // streams are checked with the first decoder only.
  if ((w >> 19) & 1) {  // MPEG-1
    ASSERT_TRUE(mp2_init());
    expect_like_mpg123(decode_core(stream, channels), ref, what + " (MP2 filter core)", exact);
    // Reached even when the comparison fails, since an ASSERT in expect_like_mpg123 returns from
    // that helper alone. Init and release stay paired.
    mp2_release();
  }
}

class FfmpegLayer2 : public ::testing::TestWithParam<Clip> {};

TEST_P(FfmpegLayer2, MatchesMpg123AndFfmpeg) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  auto stream = ffmpeg_mp2(dir, GetParam());
  ASSERT_FALSE(stream.empty());
  expect_layer2_like_references(stream, GetParam().channels, GetParam().name);
}

// The MP2 of real broadcasts (192 kbit/s stereo and the SD service's), both decoders.
TEST(BroadcastLayer2, MatchesMpg123) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  for (const char* name : {"dvb-h264-mp2.ts", "dvb-mpeg2-sd-mp2.ts"}) {
    std::string out = (dir / (std::string(name) + ".mp2")).string();
    auto stream = make_with("ffmpeg -v error -y -i " +
                                shell_quote(vantra::testing::testdata(std::string("broadcast/") + name).string()) +
                                " -map 0:a:0 -c copy -f mp2 " + shell_quote(out),
                            out);
    ASSERT_FALSE(stream.empty()) << name;
    // Whole frames only: a capture may start or end inside one.
    auto offs = frame_offsets(stream);
    ASSERT_FALSE(offs.empty()) << name;
    MpegAudioFrameInfo info;
    ASSERT_TRUE(ParseMpegAudioHeader((uint32_t{stream[offs[0]]} << 24) | (uint32_t{stream[offs[0] + 1]} << 16) |
                                         (uint32_t{stream[offs[0] + 2]} << 8) | stream[offs[0] + 3],
                                     &info));
    // Drops an incomplete last frame, judged by the length in the first header. With 576-byte
    // frames, a last offset of 5760 and 6000 bytes in all, 6336 is past the end and the stream
    // stops at 5760. The front is cut at the first header, which expect_layer2_like_references
    // needs at byte 0.
    size_t end = offs.back() + static_cast<size_t>(info.frame_bytes) <= stream.size() ? stream.size() : offs.back();
    stream = std::vector<uint8_t>(stream.begin() + static_cast<long>(offs[0]), stream.begin() + static_cast<long>(end));
    expect_layer2_like_references(stream, info.nch, name, 0.999);
  }
}

// The clips reach different allocation tables: in 48 kHz stereo, 96 kbit/s uses table 2 and 112
// kbit/s table 0. The last four, at 24 kHz and below, are LSF streams.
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

namespace vantra::mpa::testkit {
namespace {

// extra and noise come last and have defaults, so a case can stop after padding. name has the same
// two uses as in Clip.
struct TwolameCase {
  std::string name;
  int rate;
  int channels;
  std::string mode;  // s, j, d, m
  int kbps;
  bool crc;
  bool padding;
  std::string extra = "";  // more encoder options
  bool noise = false;      // full-band noise instead of tones
};

std::vector<uint8_t> twolame_mp2(const TempDir& dir, const TwolameCase& c) {
  std::string out = (dir / (c.name + ".mp2")).string();
  std::string signal = c.noise ? "random(0)-0.5|random(1)-0.5"
                               : "0.4*sin(2*PI*440*t)+0.2*sin(2*PI*3150*t*(1+t))|0.3*sin(2*PI*660*t)+0.2*random(0)-0.1";
  // Raw samples carry no header, so -r, -s and -N must tell twolame the same rate and channel
  // count that ffmpeg was given. The noise signal draws each side from its own random generator,
  // which keeps left and right unrelated.
  std::string cmd = "ffmpeg -v error -f lavfi -i " +
                    shell_quote("aevalsrc=" + signal + ":s=" + std::to_string(c.rate) + ":d=0.6") +
                    " -ac " + std::to_string(c.channels) + " -f s16le - | twolame --quiet -r -s " + std::to_string(c.rate) +
                    " -N " + std::to_string(c.channels) + " -m " + c.mode + " -b " + std::to_string(c.kbps) +
                     (c.crc ? " -p" : "") + (c.padding ? " -d" : "") + " " + c.extra + " - " + shell_quote(out);
  return make_with(cmd, out);
}

// Most significant byte first; off + 3 must lie inside the stream. Widening to 32 bits before the
// shift keeps a byte of 0x80 or more out of the sign bit of an int.
uint32_t header_at(const std::vector<uint8_t>& s, size_t off) {
  return (uint32_t{s[off]} << 24) | (uint32_t{s[off + 1]} << 16) | (uint32_t{s[off + 2]} << 8) | s[off + 3];
}

class TwolameLayer2 : public ::testing::TestWithParam<TwolameCase> {};

TEST_P(TwolameLayer2, MatchesMpg123) {
  if (!have_program("twolame") || !have_program("ffmpeg")) GTEST_SKIP() << "twolame or ffmpeg missing";
  TempDir dir;
  const TwolameCase& c = GetParam();
  auto stream = twolame_mp2(dir, c);
  ASSERT_FALSE(stream.empty());
  auto offs = frame_offsets(stream);
  ASSERT_FALSE(offs.empty());
  uint32_t w = header_at(stream, offs[0]);
  // The protection bit is inverted: 0 means that a CRC follows. Without this check the CRC cases
  // could pass on a stream that has none.
  EXPECT_EQ(((w >> 16) & 1) == 0, c.crc);
  expect_layer2_like_references(stream, c.channels, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TwolameLayer2,
    ::testing::Values(TwolameCase{"joint44_128", 44100, 2, "j", 128, false, false},
                      TwolameCase{"joint44_96_crc_pad", 44100, 2, "j", 96, true, true},
                      TwolameCase{"joint48_64", 48000, 2, "j", 64, false, false},
                      TwolameCase{"joint32_64", 32000, 2, "j", 64, true, false},
                      TwolameCase{"joint48_128_noise", 48000, 2, "j", 128, false, false, "-P 2", true},
                      TwolameCase{"joint48_112_noise", 48000, 2, "j", 112, true, false, "-P 0", true},
                      TwolameCase{"joint48_160_noise", 48000, 2, "j", 160, false, false, "-P 4", true},
                      TwolameCase{"joint48_384", 48000, 2, "j", 384, false, false},
                      TwolameCase{"joint24_48", 24000, 2, "j", 48, false, true},
                      TwolameCase{"stereo48_256_crc", 48000, 2, "s", 256, true, false},
                      TwolameCase{"stereo22_96_pad", 22050, 2, "s", 96, false, true},
                      TwolameCase{"dual48_192", 48000, 2, "d", 192, false, false},
                      TwolameCase{"dual32_96_crc", 32000, 2, "d", 96, true, false},
                      TwolameCase{"mono44_64_crc_pad", 44100, 1, "m", 64, true, true},
                      TwolameCase{"mono16_32", 16000, 1, "m", 32, false, false}),
    [](const auto& info) { return info.param.name; });

// The joint-stereo noise streams above, together, use every mode extension.
TEST(TwolameLayer2Coverage, EveryModeExtension) {
  if (!have_program("twolame") || !have_program("ffmpeg")) GTEST_SKIP() << "twolame or ffmpeg missing";
  TempDir dir;
  std::set<int> seen;
  const std::pair<int, const char*> runs[] = {{128, "-P 2"}, {112, "-P 0"}, {160, "-P 4"}, {192, "-P 4"}};
  for (auto [kbps, psy] : runs) {
    // The runs share the name j and so one output file; each stream is in memory before the next
    // run replaces it.
    auto stream = twolame_mp2(dir, {"j", 48000, 2, "j", kbps, false, false, psy, true});
    for (size_t off : frame_offsets(stream)) {
      uint32_t w = header_at(stream, off);
      // The extension has a meaning only in joint stereo, mode 1. It is a two-bit value, so four
      // distinct entries are all there are, 0 to 3.
      if (((w >> 6) & 3) == 1) seen.insert(static_cast<int>((w >> 4) & 3));
    }
  }
  EXPECT_EQ(seen.size(), 4u);
}

// Layer I frames from the test writer: libmpg123 and libavcodec agree, we follow libmpg123.
class Layer1 : public ::testing::TestWithParam<Layer1Options> {};

TEST_P(Layer1, MatchesMpg123AndFfmpeg) {
  auto stream = write_layer1(GetParam());
  Pcm ours = decode_ours(stream, GetParam().mode == 3 ? 1 : 2);
  ASSERT_EQ(ours.samples.size(), size_t(GetParam().frames) * 384 * (GetParam().mode == 3 ? 1 : 2));
  expect_like_mpg123(ours.samples, mpg123_program(stream), "layer I", 0.999);
  Pcm ff = ffmpeg_s16(stream, "mp1");
  Pcm m16 = mpg123_s16(stream);
  ASSERT_EQ(ff.samples.size(), m16.samples.size());
  // This compares the two references with each other, not with our output, and allows them two
  // steps. It shows that both read the written frames alike.
  EXPECT_LE(compare(ff.samples, m16.samples).max_abs, 2);
}

Layer1Options l1(int lsf, int sf, int br, int pad, int mode, int ext, bool crc, uint32_t seed) {
  Layer1Options o;
  o.lsf = lsf, o.sampling_frequency = sf, o.bitrate_index = br, o.padding = pad;
  o.mode = mode, o.mode_extension = ext, o.crc = crc, o.seed = seed;
  return o;
}

// The four MPEG-1 rows with mode 1, joint stereo, go through the mode extensions 0 to 3; mode 2 is
// dual channel and mode 3 mono. The last three rows set lsf.
INSTANTIATE_TEST_SUITE_P(Frames, Layer1,
                         ::testing::Values(l1(0, 2, 14, 0, 0, 0, false, 1), l1(0, 0, 12, 1, 0, 0, true, 2),
                                           l1(0, 1, 8, 0, 1, 0, false, 3), l1(0, 1, 10, 0, 1, 1, true, 4),
                                           l1(0, 2, 13, 0, 1, 2, false, 5), l1(0, 0, 14, 1, 1, 3, false, 6),
                                           l1(0, 1, 6, 0, 2, 0, false, 7), l1(0, 2, 4, 0, 3, 0, true, 8),
                                           l1(1, 1, 14, 0, 0, 0, false, 9), l1(1, 2, 10, 0, 1, 1, false, 10),
                                           l1(1, 0, 8, 1, 3, 0, false, 11)));

// Layer III goes through libmpg123 frame by frame and gives what the mpg123 program gives
// for the whole file once the bit reservoir is filled.
TEST(Layer3, MatchesTheMpg123Program) {
  if (!have_program("ffmpeg") || !have_program("mpg123")) GTEST_SKIP() << "ffmpeg or mpg123 missing";
  TempDir dir;
  std::string mp3 = (dir / "clip.mp3").string(), raw = (dir / "clip.raw").string();
  // -write_xing 0 and -id3v2_version 0 keep the info frame and the tag out, so the file begins
  // with audio. mpg123 would take an info frame as metadata while the loop below would decode it,
  // and the lengths would differ.
  auto stream = make_with("ffmpeg -v error -f lavfi -i " +
                              shell_quote("aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*660*t)+0.1*random(0):s=44100:d=1") +
                              " -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 " + shell_quote(mp3),
                          mp3);
  ASSERT_FALSE(stream.empty());
  ASSERT_EQ(vantra::testing::run("mpg123 -q -s " + shell_quote(mp3) + " > " + shell_quote(raw)), 0);
  auto bytes = vantra::testing::read_file(raw);
  std::vector<int16_t> program(bytes.size() / 2);
  std::memcpy(program.data(), bytes.data(), program.size() * 2);

  CMpegAudioDecoder dec;
  dec.SetParam(kParamLayer3Reset, nullptr);
  std::vector<int16_t> pcm(kPcmBufferBytes / 2), ours;
  size_t pos = 0, frames = 0;
  while (pos + 4 <= stream.size()) {
    uint32_t w = header_at(stream, pos);
    int lsf = ((w >> 19) & 1) ? 0 : 1;
    static const int kbr[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const int kfs[] = {44100, 48000, 32000};
    // Moves on by one byte until a header fits. Bitrate index 0 gives no length and 15 lies past
    // the end of kbr; LSF is passed over because both tables hold MPEG-1 values.
    if ((w & 0xFFE00000u) != 0xFFE00000u || ((w >> 12) & 15) == 0 || ((w >> 12) & 15) == 15 || lsf) {
      ++pos;
      continue;
    }
    // At 128 kbit/s, 144000 * 128 / 44100 = 417.9, so a frame has 417 bytes, or 418 with the
    // padding bit.
    size_t len = 144000u * static_cast<unsigned>(kbr[(w >> 12) & 15]) / static_cast<unsigned>(kfs[(w >> 10) & 3]) + ((w >> 9) & 1);
    ASSERT_EQ(dec.Decode(stream.data() + pos, std::min(len, stream.size() - pos), pcm.data()), kDecodeOk);
    ASSERT_EQ(dec.GetLastSampleFrames(), 1152);
    ours.insert(ours.end(), pcm.begin(), pcm.begin() + 1152 * 2);
    pos += len;
    ++frames;
  }
  ASSERT_GT(frames, 30u);
  ASSERT_EQ(ours.size(), program.size());
  Diff d = compare(ours, program, 2 * 1152 * 2);
  EXPECT_EQ(d.max_abs, 0);
  int32_t channels = 0;
  dec.GetParam(kParamChannelConfig, &channels);
  EXPECT_EQ(channels, 2);

  // After a reset with start-up, frames give no output until the bit reservoir serves a
  // frame and one more frame has primed the filters; then every frame decodes.
  int32_t one = 1;
  // The value 1 asks for the start-up; the null pointer in the first reset did not, and there each
  // frame returned kDecodeOk from the first one on.
  dec.SetParam(kParamLayer3Reset, &one);
  ASSERT_EQ(dec.SetParam(kParamOutputMode, &one), kParamOk);  // layer III side: one slot
  std::vector<int32_t> results;
  // There is no search for a header in this pass, so the frames must follow one another from byte
  // 0.
  for (pos = 0; pos + 4 <= stream.size();) {
    uint32_t w = header_at(stream, pos);
    size_t len = 144000u * static_cast<unsigned>(std::array{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}[(w >> 12) & 15]) /
                     static_cast<unsigned>(std::array{44100, 48000, 32000}[(w >> 10) & 3]) + ((w >> 9) & 1);
    results.push_back(dec.Decode(stream.data() + pos, std::min(len, stream.size() - pos), pcm.data()));
    pos += len;
  }
  // If no frame succeeded, first_ok would equal the number of results and break the upper limit of
  // 4.
  size_t first_ok = static_cast<size_t>(std::find(results.begin(), results.end(), kDecodeOk) - results.begin());
  EXPECT_GE(first_ok, 2u);
  EXPECT_LE(first_ok, 4u);
  // No frame may fail after the first success: with 39 results and first_ok 3, the 36 from there
  // on must all be kDecodeOk.
  EXPECT_EQ(std::count(results.begin() + static_cast<long>(first_ok), results.end(), kDecodeOk),
            static_cast<long>(results.size() - first_ok));
  EXPECT_EQ(dec.GetLastChannels(), 1);
}

}  // namespace
}  // namespace vantra::mpa::testkit
