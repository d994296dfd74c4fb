/*
 * Feeds Mp2Path with streams made by ffmpeg and one broadcast capture, and checks the delivered
 * PCM against CoreReference, which runs the decoder core directly over the frames CutFrames finds.
 * The flush test checks counts and times instead. Mp2Run ties a started path to the Collector that
 * gathers its output. A frame is held until the next sync arrives, so tests that end with Receive
 * do not count the stream's last frame; EndOfStream releases it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "audio_testkit.h"
#include "mp2dec/mp2_path.h"
#include "vantra/mpa/mp2_decoder.h"

using namespace audiotest;
using mp2dec::Mp2Path;

namespace {

// Decodes in stream order from the first frame with a fresh decoder, because synthesis state
// carries over from frame to frame. frames_wanted may be at most the number of frames found.
std::vector<uint8_t> CoreReference(const std::vector<uint8_t>& s, size_t frames_wanted) {
  auto* dec = vantra::mpa::mp2_create();
  vantra::mpa::Mp2Scope scope(dec);
  std::vector<uint8_t> out;
  auto frames = CutFrames(FrameKind::kMpeg, s);
  for (size_t i = 0; i < frames_wanted; ++i) {
    auto r = vantra::mpa::mp2_decode_frame(s.data() + frames[i].offset, frames[i].h.length);
    EXPECT_TRUE(r.ok);
    auto* b = reinterpret_cast<const uint8_t*>(r.pcm);
    out.insert(out.end(), b, b + r.bytes);
  }
  vantra::mpa::mp2_destroy(dec);
  return out;
}

// out stands before path because the path's callback holds a pointer to it and must not outlive
// it.
struct Mp2Run {
  Collector out;
  Mp2Path path{out.fn()};
  Mp2Run() { path.StartStreaming(); }
};

TEST(Mp2Path, PcmEqualsTheCoreOverAnySampleSizeWithStreamTimes) {
  auto s = Mp2Stream(2, 44100, 192, 0.8);
  auto frames = CutFrames(FrameKind::kMpeg, s);
  ASSERT_GT(frames.size(), 20u);
  auto ref = CoreReference(s, frames.size() - 1);
  std::mt19937 rng(9);
  for (size_t max : {1u, 100u, 700u, 20000u}) {  // samples far shorter than a frame decode too
    Mp2Run run;
    for (const auto& c : RandomCuts(s, frames, rng, max, 900000)) run.path.Receive(ToInput(s, c));
    EXPECT_TRUE(run.out.bytes == ref) << max;
    ASSERT_EQ(run.out.samples.size(), frames.size() - 1);
    for (size_t i = 0; i < run.out.samples.size(); ++i) {
      const auto& d = run.out.samples[i];
      // One frame at 44100 Hz lasts about 261224.49 units of 100 ns, so rounding may shift a time
      // by one.
      ASSERT_LE(std::llabs(d.start - (900000 + TimeAt(i * 1152, 44100))), 1) << i;
      ASSERT_LE(std::llabs(d.stop - (900000 + TimeAt((i + 1) * 1152, 44100))), 1) << i;
    }
  }
}

// The last frame, which no sync follows, is decoded at the stream's end; one cut short is not.
TEST(Mp2Path, EndOfStreamDecodesTheLastWholeFrame) {
  auto s = Mp2Stream(2, 48000, 192, 0.4);
  auto frames = CutFrames(FrameKind::kMpeg, s);
  const auto ref = CoreReference(s, frames.size());
  for (size_t cut : {0u, 10u}) {
    Mp2Run run;
    InputSample in;
    in.data = s.data();
    in.size = s.size() - cut;
    run.path.Receive(in);
    run.path.EndOfStream();
    const size_t want = cut ? frames.size() - 1 : frames.size();
    ASSERT_EQ(run.out.samples.size(), want) << cut;
    // With the cut the output is one frame shorter than ref, so only ref's beginning is compared.
    EXPECT_TRUE(std::equal(run.out.bytes.begin(), run.out.bytes.end(), ref.begin())) << cut;
    run.path.EndOfStream();  // a second end delivers nothing more
    EXPECT_EQ(run.out.samples.size(), want);
  }
}

TEST(Mp2Path, FlushWithholdsSettlingFramesAndGarbageIsSkipped) {
  auto s = Mp2Stream(2, 48000, 256, 1.5);
  auto frames = CutFrames(FrameKind::kMpeg, s);
  Mp2Run run;
  run.path.BeginFlush();
  run.path.EndFlush();
  InputSample in;
  in.data = s.data();
  in.size = s.size();
  in.has_time = true;
  run.path.Receive(in);
  // The skip count starts at 40: 39 frames are withheld and the 40th goes out without a time.
  // Sample 1 is therefore frame index 40, at 40 * 240000 = 9600000, since withheld frames still
  // advance the timeline.
  ASSERT_EQ(run.out.samples.size(), frames.size() - 1 - 39);
  EXPECT_FALSE(run.out.samples[0].has_time);
  EXPECT_TRUE(run.out.samples[1].has_time);
  EXPECT_EQ(run.out.samples[1].start, TimeAt(40 * 1152, 48000));

  // Garbage between frames and a torn frame: every intact frame followed by a sync decodes.
  std::vector<uint8_t> bad;
  for (size_t i = 0; i + 1 < 10; ++i) {
    bad.insert(bad.end(), s.begin() + frames[i].offset, s.begin() + frames[i].offset + frames[i].h.length);
    if (i == 3) bad.insert(bad.end(), {0xFF, 0xF0, 0x12, 0x00, 0x7F});
    // Frames here are 768 bytes, so the sync expected after frame 6 falls 100 bytes inside frame
    // 7; the path then searches on byte by byte and finds frame 7 whole.
    if (i == 6) bad.resize(bad.size() - 100);
  }
  Mp2Run garbled;
  in.data = bad.data();
  in.size = bad.size();
  in.has_time = false;
  garbled.path.Receive(in);
  // Frames 0 to 5 and 7 (the junk after 3 starts with a sync word, 6 is torn, 8 waits for a
  // next sync).
  EXPECT_EQ(garbled.out.samples.size(), 7u);
}

}  // namespace

namespace {

TEST(Mp2Path, BroadcastCaptureDecodesLikeTheCore) {
  auto s = CaptureAudio("dvb-h264-mp2.ts", "mp2");
  if (s.empty()) GTEST_SKIP() << "capture or ffmpeg missing";
  auto frames = CutFrames(FrameKind::kMpeg, s);
  ASSERT_GT(frames.size(), 10u);
  auto ref = CoreReference(s, frames.size() - 1);
  Mp2Run run;
  std::mt19937 rng(17);
  for (const auto& c : RandomCuts(s, frames, rng, 2000)) run.path.Receive(ToInput(s, c));
  EXPECT_TRUE(run.out.bytes == ref);
}

}  // namespace

namespace {

TEST(Mp2Path, TwoInstancesEachDecodeAsAlone) {
  auto a = Mp2Stream(2, 48000, 256, 0.4), b = Mp2Stream(1, 44100, 128, 0.4);
  Mp2Run ra, rb;
  std::mt19937 rng(23);
  auto ca = RandomCuts(a, CutFrames(FrameKind::kMpeg, a), rng, 600);
  auto cb = RandomCuts(b, CutFrames(FrameKind::kMpeg, b), rng, 600);
  // Samples alternate between the two paths, so decoder state shared by them would spoil the PCM.
  for (size_t i = 0; i < std::max(ca.size(), cb.size()); ++i) {
    if (i < ca.size()) ra.path.Receive(ToInput(a, ca[i]));
    if (i < cb.size()) rb.path.Receive(ToInput(b, cb[i]));
  }
  EXPECT_TRUE(ra.out.bytes == CoreReference(a, CutFrames(FrameKind::kMpeg, a).size() - 1));
  EXPECT_TRUE(rb.out.bytes == CoreReference(b, CutFrames(FrameKind::kMpeg, b).size() - 1));
}

}  // namespace
