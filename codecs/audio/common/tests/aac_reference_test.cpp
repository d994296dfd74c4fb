// The AAC path's decoder against the faad program: stereo bit-exact, 5.1 in the six-channel
// layout, and the downmix.
#include <gtest/gtest.h>

#include "audio_testkit.h"
#include "vantra/audiofilt/aac_decoder.h"
#include "vantra/audiofilt/pcm_layout.h"
#include "vantra/testing.h"

using namespace audiotest;

namespace {

std::vector<int16_t> DecodeAll(const std::vector<uint8_t>& stream, int mode) {
  AacDecoder dec;
  std::vector<int16_t> pcm;
  std::vector<int16_t> out(6 * 4096);
  for (const auto& f : CutFrames(FrameKind::kAdts, stream)) {
    // The first frame both sets up the decoder and is then decoded like the others, so the output
    // includes its PCM.
    if (!dec.Ready()) {
      EXPECT_TRUE(dec.Open());
      EXPECT_GE(dec.Init(stream.data() + f.offset, f.h.length, mode), 0);
    }
    size_t bytes = dec.Decode(stream.data() + f.offset, f.h.length, mode, out.data(), out.size() * 2);
    // Decode reports bytes while out holds 16-bit values: a stereo frame of 1024 samples gives
    // 4096 bytes, so 2048 values are appended.
    pcm.insert(pcm.end(), out.begin(), out.begin() + bytes / 2);
  }
  return pcm;
}

std::vector<int16_t> Faad(const std::string& name, const std::vector<uint8_t>& stream, const std::string& opts,
                          int* channels) {
  SaveTemp(name, stream);
  // The option letter becomes part of the file name, so decoding s51.aac with "-b 1" and with "-d"
  // gives s51.aacb.wav and s51.aacd.wav.
  auto wav = WorkDir() / (name + opts.substr(1, 1) + ".wav");
  std::string cmd = "faad -q " + opts + " -o " + wav.string() + " " + (WorkDir() / name).string() + " >/dev/null 2>&1";
  // A failed run gives an empty vector, which ExpectTail's first assertion reports.
  if (vantra::testing::run(cmd) != 0) return {};
  return WavSamples(vantra::testing::read_file(wav), channels);
}

// faad drops the decoder's first (priming) frame from its file; compare from there.
void ExpectTail(const std::vector<int16_t>& ours, const std::vector<int16_t>& ref, size_t per_frame) {
  ASSERT_FALSE(ref.empty());
  // This must hold before the subtraction below, which would wrap around if ours were shorter.
  ASSERT_GE(ours.size(), ref.size());
  size_t skip = ours.size() - ref.size();
  // The surplus must be whole frames. per_frame counts values over all channels: 2048 for stereo,
  // 6144 for 5.1.
  EXPECT_EQ(skip % per_frame, 0u);
  // Differences are counted so that a mismatch gives one failure with a total, not one for each
  // sample.
  size_t diffs = 0;
  for (size_t i = 0; i < ref.size(); ++i) diffs += ours[skip + i] != ref[i];
  EXPECT_EQ(diffs, 0u) << "of " << ref.size();
}

TEST(AacReference, StereoBitExactWithFaad) {
  if (!vantra::testing::have_program("faad") || !vantra::testing::have_program("ffmpeg")) GTEST_SKIP();
  for (int id : {0, 1}) {  // ffmpeg writes the MPEG-4 ID; the MPEG-2 ID is set by hand
    auto stream = AacStream(2, 48000, 0.5);
    ASSERT_FALSE(stream.empty());
    // Bit 3 of the second ADTS byte is the ID, so 0xF1 becomes 0xF9. The payload stays as it was,
    // and both passes must decode bit-exactly.
    if (id)
      for (const auto& f : CutFrames(FrameKind::kAdts, stream)) stream[f.offset + 1] |= 0x08;
    int ch = 0;
    auto ref = Faad("st" + std::to_string(id) + ".aac", stream, "-b 1", &ch);
    EXPECT_EQ(ch, 2);
    ExpectTail(DecodeAll(stream, kModeStereo), ref, 2048);
  }
}

TEST(AacReference, SurroundInTheSixChannelLayoutAndDownmixed) {
  if (!vantra::testing::have_program("faad") || !vantra::testing::have_program("ffmpeg")) GTEST_SKIP();
  auto stream = AacStream(6, 48000, 0.5);
  ASSERT_FALSE(stream.empty());
  int ch = 0;
  auto six = Faad("s51.aac", stream, "-b 1", &ch);  // faad writes WAV order: L R C LFE Ls Rs
  EXPECT_EQ(ch, 6);
  ExpectTail(DecodeAll(stream, kModeSurround), six, 6 * 1024);
  auto down = Faad("s51.aac", stream, "-d", &ch);
  EXPECT_EQ(ch, 2);
  ExpectTail(DecodeAll(stream, kModeStereo), down, 2 * 1024);
}

}  // namespace
