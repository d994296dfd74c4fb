#include <gtest/gtest.h>

#include <random>

#include "audio_testkit.h"
#include "vantra/audiofilt/aac_decoder.h"
#include "vantra/audiofilt/iec61937.h"
#include "vantra/audiofilt/pcm_layout.h"
#include "vantra/audiofilt/settings.h"
#include "viva/viva_audio_path.h"

using namespace audiotest;
using viva::PathResult;
using viva::VivaAudioPath;
using viva::VivaBuild;

namespace {

int StreamTypeOf(FrameKind k) { return k == FrameKind::kAc3 ? kStreamAc3 : k == FrameKind::kAdts ? kStreamAac : kStreamMpeg1; }

struct PathRun {
  Collector out;
  std::unique_ptr<VivaAudioPath> path;
  PathRun(VivaBuild build, int type, int mode) : path(std::make_unique<VivaAudioPath>(build, out.fn())) {
    path->set_stream_type(type);
    path->set_out_mode(mode);
    EXPECT_EQ(path->StartStreaming(), PathResult::kOk);
  }
  void Feed(const std::vector<uint8_t>& s, const std::vector<Cut>& cuts) {
    for (const auto& c : cuts) EXPECT_EQ(path->Receive(ToInput(s, c)), PathResult::kOk);
  }
};

// Every output sample is stamped on the stream's own timeline: input time + n frame durations.
void ExpectTimeline(const Collector& out, const std::vector<Frame>& frames, int64_t base) {
  ASSERT_EQ(out.samples.size(), frames.size());
  uint64_t samples = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& d = out.samples[i];
    ASSERT_TRUE(d.has_time) << i;
    int64_t want = base + TimeAt(samples, frames[i].h.rate);
    ASSERT_LE(std::llabs(d.start - want), 1) << i;
    samples += frames[i].h.samples;
    ASSERT_LE(std::llabs(d.stop - (base + TimeAt(samples, frames[i].h.rate))), 1) << i;
  }
}

struct PcmCase {
  const char* name;
  FrameKind kind;
  int mode;
};

class VivaPcm : public ::testing::TestWithParam<PcmCase> {};

TEST_P(VivaPcm, EqualsTheCoreOverRandomSampleSizesWithStreamTimes) {
  const auto& c = GetParam();
  auto s = c.kind == FrameKind::kAc3 ? Ac3Stream(6, 48000, 384, 0.6) : Mp2Stream(2, 44100, 192, 0.6);
  ASSERT_FALSE(s.empty());
  auto ref = c.kind == FrameKind::kAc3 ? VivaAc3Reference(s, c.mode) : MpegReference(s, c.mode);
  auto frames = CutFrames(c.kind, s);
  std::mt19937 rng(7);
  for (size_t max : {1u, 97u, 2000u, 40000u}) {
    PathRun run(VivaBuild::kViva, StreamTypeOf(c.kind), c.mode);
    const int64_t base = (int64_t{1} << 33) * 1000 / 9;  // past the 33-bit wrap, unwrapped upstream
    run.Feed(s, RandomCuts(s, frames, rng, max, base));
    EXPECT_TRUE(run.out.bytes == ref) << "max sample " << max;
    ExpectTimeline(run.out, frames, base);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, VivaPcm,
                         ::testing::Values(PcmCase{"ac3_stereo", FrameKind::kAc3, kModeStereo},
                                           PcmCase{"ac3_surround", FrameKind::kAc3, kModeSurround},
                                           PcmCase{"mp2_stereo", FrameKind::kMpeg, kModeStereo},
                                           PcmCase{"mp2_surround", FrameKind::kMpeg, kModeSurround}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VivaPath, SpdifBurstsEnableFlagAndMute) {
  auto s = Ac3Stream(2, 48000, 192, 0.2);
  auto frames = CutFrames(FrameKind::kAc3, s);
  std::mt19937 rng(3);
  auto cuts = RandomCuts(s, frames, rng, 700);
  PathRun run(VivaBuild::kViva, kStreamAc3, kModeSpdif);
  run.Feed(s, cuts);
  ASSERT_EQ(run.out.samples.size(), frames.size());
  std::vector<uint8_t> burst(6144);
  for (size_t i = 0; i < frames.size(); ++i) {
    PackBurst(kBurstAc3, s.data() + frames[i].offset, frames[i].h.length, burst.data(), burst.size());
    ASSERT_EQ(0, memcmp(run.out.bytes.data() + i * 6144, burst.data(), 6144)) << i;
  }
  // S/PDIF off: silent bursts at the same pace; the older build has no such flag.
  for (VivaBuild build : {VivaBuild::kViva, VivaBuild::kOlder}) {
    PathRun off(build, kStreamAc3, kModeSpdif);
    off.path->set_spdif_enable(false);
    off.Feed(s, cuts);
    ASSERT_EQ(off.out.bytes.size(), frames.size() * 6144);
    bool silent = std::all_of(off.out.bytes.begin(), off.out.bytes.end(), [](uint8_t b) { return b == 0; });
    EXPECT_EQ(silent, build == VivaBuild::kViva);
  }
  PathRun muted(VivaBuild::kViva, kStreamAc3, kModeStereo);
  muted.path->set_mute(true);
  muted.Feed(s, cuts);
  EXPECT_EQ(muted.out.bytes.size(), frames.size() * 6144);
  EXPECT_TRUE(std::all_of(muted.out.bytes.begin(), muted.out.bytes.end(), [](uint8_t b) { return b == 0; }));
}

TEST(VivaPath, DamageIsSkippedAndNeverStalls) {
  auto s = Ac3Stream(2, 48000, 192, 0.3);
  auto frames = CutFrames(FrameKind::kAc3, s);
  ASSERT_GE(frames.size(), 6u);
  auto ref = VivaAc3Reference(s, kModeStereo);
  const size_t pcm = 1536 * 4;
  // A false sync word with a bad header in front of frame 2, garbage in front of everything,
  // frame 4's body damaged: the others decode as the core decodes them.
  std::vector<uint8_t> bad(s.begin(), s.begin() + frames[2].offset);
  const uint8_t false_sync[8] = {0x0B, 0x77, 0, 0, 0xFF, 0, 0, 0};
  bad.insert(bad.end(), false_sync, false_sync + 8);
  bad.insert(bad.end(), s.begin() + frames[2].offset, s.end());
  size_t f4 = frames[4].offset + 8;
  for (size_t i = 100; i < 200; ++i) bad[f4 + i] ^= 0x5A;
  std::vector<uint8_t> junk(5000, 0x0B);
  bad.insert(bad.begin(), junk.begin(), junk.end());
  PathRun run(VivaBuild::kViva, kStreamAc3, kModeStereo);
  for (size_t pos = 0; pos < bad.size(); pos += 333) {
    InputSample in;
    in.data = bad.data() + pos;
    in.size = std::min<size_t>(333, bad.size() - pos);
    run.path->Receive(in);
  }
  ASSERT_EQ(run.out.bytes.size(), (frames.size() - 1) * pcm);
  EXPECT_EQ(0, memcmp(run.out.bytes.data(), ref.data(), 4 * pcm));  // frames 0..3
  // One sample far larger than the assembly buffer loses nothing.
  std::vector<uint8_t> many;
  while (many.size() < 200000) many.insert(many.end(), s.begin(), s.end());
  PathRun big(VivaBuild::kViva, kStreamAc3, kModeStereo);
  InputSample in;
  in.data = many.data();
  in.size = many.size();
  big.path->Receive(in);
  EXPECT_EQ(big.out.bytes.size(), CutFrames(FrameKind::kAc3, many).size() * pcm);
}

TEST(VivaPath, StreamTypesStatesAndTwoInstances) {
  Collector out;
  VivaAudioPath viva(VivaBuild::kViva, out.fn());
  viva.set_stream_type(kStreamAac);
  EXPECT_EQ(viva.StartStreaming(), PathResult::kFail);
  uint8_t b[4] = {};
  InputSample in;
  in.data = b;
  in.size = 4;
  EXPECT_EQ(viva.Receive(in), PathResult::kFail);
  EXPECT_EQ(viva.EndFlush(), PathResult::kFail);
  viva.set_drop_input(true);
  EXPECT_EQ(viva.Receive(in), PathResult::kOk);

  // Two instances fed alternately give what each gives alone.
  auto a = Mp2Stream(1, 44100, 128, 0.3);
  auto m = Mp2Stream(2, 48000, 256, 0.3);
  PathRun ra(VivaBuild::kViva, kStreamMpeg1, kModeSurround), rm(VivaBuild::kViva, kStreamMpeg1, kModeStereo);
  std::mt19937 rng(11);
  auto ca = RandomCuts(a, CutFrames(FrameKind::kMpeg, a), rng, 900);
  auto cm = RandomCuts(m, CutFrames(FrameKind::kMpeg, m), rng, 900);
  for (size_t i = 0; i < std::max(ca.size(), cm.size()); ++i) {
    if (i < ca.size()) ra.path->Receive(ToInput(a, ca[i]));
    if (i < cm.size()) rm.path->Receive(ToInput(m, cm[i]));
  }
  EXPECT_TRUE(ra.out.bytes == MpegReference(a, kModeSurround));
  EXPECT_TRUE(rm.out.bytes == MpegReference(m, kModeStereo));
}

TEST(VivaPath, RateChangeCarriesTheNewFormat) {
  auto s48 = Ac3Stream(2, 48000, 192, 0.2), s44 = Ac3Stream(6, 44100, 384, 0.2);
  std::vector<uint8_t> s = s48;
  s.insert(s.end(), s44.begin(), s44.end());
  PathRun run(VivaBuild::kViva, kStreamAc3, kModeStereo);
  run.path->set_output_format({48000, 2});
  InputSample in;
  in.data = s.data();
  in.size = s.size();
  run.path->Receive(in);
  size_t n48 = CutFrames(FrameKind::kAc3, s48).size(), changes = 0;
  for (size_t i = 0; i < run.out.samples.size(); ++i) {
    if (!run.out.samples[i].format_change) continue;
    ++changes;
    EXPECT_EQ(i, n48);
    EXPECT_EQ(run.out.samples[i].format.rate, 44100);
  }
  EXPECT_EQ(changes, 1u);
}

TEST(VivaPath, OlderBuildAacPathWithTagsAndBursts) {
  auto s = AacStream(2, 48000, 0.4);
  ASSERT_FALSE(s.empty());
  auto frames = CutFrames(FrameKind::kAdts, s);
  // Reference: the decoder alone.
  AacDecoder dec;
  dec.Open();
  dec.Init(s.data() + frames[0].offset, frames[0].h.length, kModeStereo);
  std::vector<uint8_t> ref;
  std::vector<int16_t> pcm(4096 * 6);
  for (const auto& f : frames) {
    size_t n = dec.Decode(s.data() + f.offset, f.h.length, kModeStereo, pcm.data(), pcm.size() * 2);
    auto* b = reinterpret_cast<uint8_t*>(pcm.data());
    ref.insert(ref.end(), b, b + n);
  }
  // An ID3v2 tag of 50,000 bytes (larger than the assembly buffer) in front.
  std::vector<uint8_t> tagged = {'I', 'D', '3', 4, 0, 0, 0, 0x03, 0x06, 0x46};  // 49,990 + 10
  tagged.resize(50000, 0xFF);
  tagged.insert(tagged.end(), s.begin(), s.end());
  PathRun run(VivaBuild::kOlder, kStreamAac, kModeStereo);
  std::mt19937 rng(5);
  for (size_t pos = 0; pos < tagged.size();) {
    size_t n = std::min<size_t>(std::uniform_int_distribution<size_t>(1, 3000)(rng), tagged.size() - pos);
    InputSample in;
    in.data = tagged.data() + pos;
    in.size = n;
    run.path->Receive(in);
    pos += n;
  }
  EXPECT_TRUE(run.out.bytes == ref) << run.out.bytes.size() << " vs " << ref.size();
  PathRun spdif(VivaBuild::kOlder, kStreamAac, kModeSpdif);
  InputSample in;
  in.data = s.data();
  in.size = s.size();
  spdif.path->Receive(in);
  ASSERT_EQ(spdif.out.samples.size(), frames.size());
  EXPECT_EQ(spdif.out.bytes[4], 7);
}

}  // namespace

namespace {

TEST(InformationPath, FramesPassUnchangedOnePerSampleWithLengthsFromTheirHeaders) {
  // 44.1 kHz layer II frames alternate between 626 and 627 bytes; AC-3 frames keep theirs.
  for (auto kind : {FrameKind::kMpeg, FrameKind::kAc3}) {
    auto s = kind == FrameKind::kMpeg ? Mp2Stream(2, 44100, 192, 0.5) : Ac3Stream(2, 44100, 192, 0.3);
    auto frames = CutFrames(kind, s);
    std::mt19937 rng(2);
    PathRun run(VivaBuild::kPassThrough, StreamTypeOf(kind), kModeStereo);
    run.Feed(s, RandomCuts(s, frames, rng, 900, 0));
    ASSERT_EQ(run.out.samples.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto& d = run.out.samples[i];
      ASSERT_EQ(d.size, frames[i].h.length) << i;
      ASSERT_EQ(0, memcmp(run.out.bytes.data() + d.offset, s.data() + frames[i].offset, d.size)) << i;
    }
    ExpectTimeline(run.out, frames, 0);
    EXPECT_EQ(run.path->last_header().rate, 44100);
  }
}

}  // namespace

namespace {

TEST(VivaPath, DiscontinuityMidFrameRestartsLikeAFreshDecoder) {
  auto s = Ac3Stream(6, 48000, 384, 0.4);
  for (int type : {kStreamAc3, kStreamMpeg1}) {
    auto stream = type == kStreamAc3 ? s : Mp2Stream(2, 48000, 256, 0.4);
    auto fr = CutFrames(type == kStreamAc3 ? FrameKind::kAc3 : FrameKind::kMpeg, stream);
    PathRun run(VivaBuild::kViva, type, kModeStereo);
    std::mt19937 rng(3);
    run.Feed(stream, RandomCuts(stream, fr, rng, 800));
    size_t first = run.out.bytes.size();
    // A seek: the stream resumes in the middle of frame 5.
    size_t from = fr[5].offset + 100;
    std::vector<uint8_t> tail(stream.begin() + from, stream.end());
    std::vector<uint8_t> clean(stream.begin() + fr[6].offset, stream.end());
    auto cuts = RandomCuts(tail, CutFrames(FrameKind::kMpeg, tail), rng, 800);
    for (size_t i = 0; i < cuts.size(); ++i) run.path->Receive(ToInput(tail, cuts[i], i == 0));
    std::vector<uint8_t> second(run.out.bytes.begin() + first, run.out.bytes.end());
    if (type == kStreamAc3) {
      EXPECT_TRUE(second == VivaAc3Reference(clean, kModeStereo));
    } else {
      // The MPEG synthesis keeps its history across the jump: same frame count, same length.
      EXPECT_EQ(second.size(), MpegReference(clean, kModeStereo).size());
    }
  }
}

}  // namespace

namespace {

TEST(VivaPath, BroadcastCaptureDecodesLikeTheCore) {
  for (const char* capture : {"dvb-h264-mp2.ts", "dvb-mpeg2-sd-mp2.ts"}) {
    auto s = CaptureAudio(capture, "mp2");
    if (s.empty()) GTEST_SKIP() << "capture or ffmpeg missing";
    auto frames = CutFrames(FrameKind::kMpeg, s);
    std::mt19937 rng(19);
    PathRun run(VivaBuild::kViva, kStreamMpeg2, kModeSurround);
    run.Feed(s, RandomCuts(s, frames, rng, 1500, 123456));
    EXPECT_TRUE(run.out.bytes == MpegReference(s, kModeSurround)) << capture;
    ExpectTimeline(run.out, frames, 123456);
  }
}

}  // namespace
