// IEC 61937 bursts against FFmpeg's S/PDIF muxer, and FFmpeg's demuxer reading ours back.
#include <gtest/gtest.h>

#include "audio_testkit.h"
#include "vantra/audiofilt/iec61937.h"
#include "vantra/testing.h"

using namespace audiotest;

namespace {

std::vector<uint8_t> OurBursts(FrameKind kind, const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> out;
  for (const auto& f : CutFrames(kind, stream)) {
    BurstType type = kind == FrameKind::kAc3 ? kBurstAc3
                     : kind == FrameKind::kAdts ? kBurstAac
                     : f.h.layer == 1 ? kBurstMpegLayer1 : kBurstMpegLayer2;
    std::vector<uint8_t> burst(BurstBytes(type));
    EXPECT_EQ(PackBurst(type, stream.data() + f.offset, f.h.length, burst.data(), burst.size()), burst.size());
    out.insert(out.end(), burst.begin(), burst.end());
  }
  return out;
}

struct SpdifCase {
  const char* name;
  FrameKind kind;
  std::vector<uint8_t> (*make)();
  const char* in_format;   // FFmpeg's demuxer of the elementary stream
  const char* out_format;  // and its muxer
  // MPEG-2 half-rate layer II: our bursts say layer II (Pc 5) in a 4,608-byte period, where
  // FFmpeg's muxer writes its LSF type (Pc 9) in 9,216 bytes; only the way back is compared.
  bool lsf = false;
  // FFmpeg's demuxer hands odd-length AAC frames back with their pad byte: compared frame by
  // frame on the frame's own length.
  bool padded_back = false;
};

class SpdifReference : public ::testing::TestWithParam<SpdifCase> {};

TEST_P(SpdifReference, ByteIdenticalToFfmpegAndReadBack) {
  if (!vantra::testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const auto& c = GetParam();
  auto stream = c.make();
  ASSERT_FALSE(stream.empty());
  std::string in = std::string(c.name) + ".es";
  SaveTemp(in, stream);
  auto ref = Ffmpeg(std::string(c.name) + ".ref.spdif", "-f " + std::string(c.in_format) + " -i " +
                                                            (WorkDir() / in).string() + " -c copy -f spdif");
  auto ours = OurBursts(c.kind, stream);
  if (c.lsf) {
    ASSERT_GE(ref.size(), 8u);
    EXPECT_EQ(ref[4], 9);
    EXPECT_EQ(ours[4], 5);
  } else {
    ASSERT_EQ(ours.size(), ref.size());
  }
  size_t diffs = 0, burst = 0;
  for (const auto& f : c.lsf ? std::vector<Frame>{} : CutFrames(c.kind, stream)) {
    size_t len = BurstBytes(c.kind == FrameKind::kAc3    ? kBurstAc3
                            : c.kind == FrameKind::kAdts ? kBurstAac
                            : f.h.layer == 1             ? kBurstMpegLayer1
                                                         : kBurstMpegLayer2);
    for (size_t i = burst; i < burst + len && i < ours.size(); ++i) {
      // FFmpeg rounds Pd of an odd-length frame up to whole 16-bit words: the one field masked.
      bool pd = i == burst + 6 || i == burst + 7;
      if (pd && (f.h.length & 1)) continue;
      if (ours[i] != ref[i]) ++diffs;
    }
    burst += len;
  }
  EXPECT_EQ(diffs, 0u);
  // FFmpeg's IEC 61937 demuxer gives the original frames back.
  SaveTemp(std::string(c.name) + ".ours.spdif", ours);
  auto back = Ffmpeg(std::string(c.name) + ".back", "-f spdif -i " + (WorkDir() / (std::string(c.name) + ".ours.spdif")).string() +
                                                      " -c copy -f " + c.out_format);
  std::vector<uint8_t> frames;
  for (const auto& f : CutFrames(c.kind, stream))
    frames.insert(frames.end(), stream.begin() + f.offset, stream.begin() + f.offset + f.h.length);
  if (!c.padded_back) {
    EXPECT_TRUE(back == frames) << back.size() << " vs " << frames.size();
    return;
  }
  size_t at = 0, bad = 0;
  for (const auto& f : CutFrames(c.kind, stream)) {
    if (at + f.h.length > back.size() || memcmp(back.data() + at, stream.data() + f.offset, f.h.length) != 0) ++bad;
    at += f.h.length + (f.h.length & 1);
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(at, back.size());
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SpdifReference,
    ::testing::Values(SpdifCase{"ac3_51", FrameKind::kAc3, [] { return Ac3Stream(6, 48000, 384, 0.5); }, "ac3", "ac3"},
                      SpdifCase{"ac3_20_448", FrameKind::kAc3, [] { return Ac3Stream(2, 48000, 448, 0.3); }, "ac3", "ac3"},
                      SpdifCase{"mp2_48", FrameKind::kMpeg, [] { return Mp2Stream(2, 48000, 256, 0.5); }, "mp3", "mp2"},
                      SpdifCase{"mp2_lsf", FrameKind::kMpeg, [] { return Mp2Stream(2, 24000, 64, 0.5); }, "mp3", "mp2",
                                true},
                      SpdifCase{"aac", FrameKind::kAdts, [] { return AacStream(2, 48000, 0.5); }, "aac", "adts", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
