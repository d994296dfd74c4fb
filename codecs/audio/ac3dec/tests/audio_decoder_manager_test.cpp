/*
 * Drives AudioDecoderManager without a filter graph: generated streams go in through Receive in
 * chosen cuts, and a collector keeps the bytes, times and format changes that come out. Output is
 * compared with a reference decode of the same stream or with sizes worked out from the frame
 * count. Most expected counts rest on one rule: a frame is decoded only when the sync of the next
 * one has arrived, so the last waits until more data or EndOfStream. The last test changes
 * settings from a second thread while decoding runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "ac3dec/audio_decoder_manager.h"
#include "audio_testkit.h"
#include "vantra/audiofilt/iec61937.h"
#include "vantra/audiofilt/pcm_layout.h"
#include "vantra/audiofilt/settings.h"
#include "win/sync.h"

using namespace audiotest;
using ac3dec::AudioDecoderManager;

namespace {

// Sets up a manager as a connection would: input type first, then output mode, then streaming. A
// mode the manager refuses fails the test in the constructor.
struct Manager {
  Collector out;
  // Must stay declared after the collector: members are built in declaration order, and out.fn()
  // needs a living collector. Destruction runs the other way, so the collector also outlives the
  // manager.
  AudioDecoderManager m{out.fn()};
  Manager(int type, int rate, int mode) {
    m.SetInputType(type, rate);
    EXPECT_TRUE(m.SetAudioOutMode(mode));
    m.StartStreaming();
  }
  // Feeds the whole stream in random pieces of limited size. The fixed default seed makes a
  // failing run repeatable.
  void FeedAll(const std::vector<uint8_t>& s, size_t max, unsigned seed = 1) {
    std::mt19937 rng(seed);
    auto kind = m.stream_type() == kStreamAc3 ? FrameKind::kAc3 : FrameKind::kMpeg;
    for (const auto& c : RandomCuts(s, CutFrames(kind, s), rng, max)) m.Receive(ToInput(s, c));
  }
  // Gives Receive exactly one whole frame at a time and calls back with its index, so that a test
  // can tie an effect to the frame that caused it.
  void FeedFrames(const std::vector<uint8_t>& s, FrameKind kind, const std::function<void(size_t)>& after) {
    auto frames = CutFrames(kind, s);
    for (size_t i = 0; i < frames.size(); ++i) {
      InputSample in;
      in.data = s.data() + frames[i].offset;
      in.size = frames[i].h.length;
      m.Receive(in);
      after(i);
    }
  }
};

TEST(DecoderManager, Ac3PcmEqualsTheCoreOverRandomSampleSizes) {
  auto s = Ac3Stream(6, 48000, 384, 0.6);
  auto frames = CutFrames(FrameKind::kAc3, s);
  for (int mode : {kModeStereo, kModeSurround}) {
    // A frame is taken once the next one's sync is there, so the last one waits.
    auto ref = NewerAc3Reference(s, mode, frames.size() - 1);
    // The limits run from single bytes, which split even the sync word, to sizes that can hold
    // many frames: 384 kbit/s at 48 kHz makes 1536 bytes per frame. The output must not depend on
    // the cuts.
    for (size_t max : {1u, 300u, 5000u, 120000u}) {
      Manager run(kStreamAc3, 48000, mode);
      run.FeedAll(s, max);
      EXPECT_TRUE(run.out.bytes == ref) << mode << " " << max;
      ASSERT_EQ(run.out.samples.size(), frames.size() - 1);
      // Times are worked out from the total sample count, so rounding does not add up: frame 3
      // starts at sample 4608, that is 96 ms.
      for (size_t i = 0; i < run.out.samples.size(); ++i)
        ASSERT_EQ(run.out.samples[i].start, TimeAt(i * 1536, 48000)) << i;
    }
  }
}

TEST(DecoderManager, ChannelChangeEventsOnConcatenatedAc3) {
  auto a = Ac3Stream(2, 48000, 192, 0.2), b = Ac3Stream(6, 48000, 384, 0.2);
  std::vector<uint8_t> s = a;
  s.insert(s.end(), b.begin(), b.end());
  size_t na = CutFrames(FrameKind::kAc3, a).size();
  Manager run(kStreamAc3, 48000, kModeSurround);
  // An auto-reset event: each successful wait clears it, so one signal is recorded for one frame
  // only.
  HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  run.m.SetControl(ac3dec::kCtlSetEvent, &e);
  std::vector<std::pair<size_t, int32_t>> events;
  run.FeedFrames(s, FrameKind::kAc3, [&](size_t i) {
    // A timeout of zero only polls, so frames without an event do not hold up the loop.
    if (WaitForSingleObject(e, 0) == WAIT_OBJECT_0) {
      int32_t code = 0;
      run.m.GetStreamInfo(ac3dec::kInfoEventCode, &code);
      events.push_back({i, code});
    }
  });
  // Frame k is decoded when frame k + 1 arrives.
  ASSERT_EQ(events.size(), 2u);
  // The very first frame counts as a change too. It is frame 0, decoded when frame 1 arrives,
  // hence index 1.
  EXPECT_EQ(events[0], std::make_pair(size_t{1}, int32_t{12}));
  // Frame na is the first six-channel frame, and it is decoded on the arrival of frame na + 1.
  EXPECT_EQ(events[1], std::make_pair(na + 1, int32_t{12}));
  int32_t nf = 0, lfe = 0;
  run.m.GetStreamInfo(ac3dec::kInfoNumOfChAc3, &nf);
  run.m.GetStreamInfo(ac3dec::kInfoLfeOnAc3, &lfe);
  // Six channels are reported as five full-range ones, with the low-frequency channel told
  // separately.
  EXPECT_EQ(nf, 5);
  EXPECT_EQ(lfe, 1);
  CloseHandle(e);
}

TEST(DecoderManager, RateChangeSignalsAndRenegotiatesWithoutMuting) {
  auto a = Ac3Stream(2, 48000, 192, 0.2), b = Ac3Stream(2, 44100, 192, 0.2);
  std::vector<uint8_t> s = a;
  s.insert(s.end(), b.begin(), b.end());
  s.insert(s.end(), b.begin(), b.begin() + 16);  // the next sync lets the last frame go
  size_t na = CutFrames(FrameKind::kAc3, a).size(), nb = CutFrames(FrameKind::kAc3, b).size();
  Manager run(kStreamAc3, 48000, kModeStereo);
  // Matches the first stream, so that a format change is due only at sample na, where the rate
  // becomes 44100.
  run.m.SetOutputFormat({48000, 2});
  HANDLE e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  run.m.SetControl(ac3dec::kCtlSetEvent, &e);
  run.FeedAll(s, 4000);
  ASSERT_EQ(run.out.samples.size(), na + nb);
  // A rate change must not leave the manager dropping input; the full count of na + nb samples
  // shows the same.
  EXPECT_FALSE(run.m.drop());
  for (size_t i = 0; i < run.out.samples.size(); ++i) {
    EXPECT_EQ(run.out.samples[i].format_change, i == na) << i;
  }
  EXPECT_EQ(run.out.samples[na].format.rate, 44100);
  int32_t rate = 0, code = 0;
  run.m.GetStreamInfo(ac3dec::kInfoChangeFsInfo, &rate);
  run.m.GetStreamInfo(ac3dec::kInfoEventCode, &code);
  EXPECT_EQ(rate, 44100);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  // Both parts decode as the core decodes the joined stream.
  EXPECT_TRUE(run.out.bytes == NewerAc3Reference(s, kModeStereo, na + nb));
  CloseHandle(e);
}

// At the stream's end the last frame, waiting for a next sync that never comes, is decoded
// too; a last frame cut short is not.
TEST(DecoderManager, EndOfStreamDecodesTheLastWholeFrame) {
  auto s = Ac3Stream(2, 48000, 192, 0.3);
  auto frames = CutFrames(FrameKind::kAc3, s);
  const auto ref = NewerAc3Reference(s, kModeStereo, frames.size());
  {
    Manager run(kStreamAc3, 48000, kModeStereo);
    run.FeedAll(s, 700);
    run.m.EndOfStream();
    EXPECT_TRUE(run.out.bytes == ref);
    EXPECT_EQ(run.out.samples.size(), frames.size());
  }
  {
    // A frame of 192 kbit/s at 48 kHz has 768 bytes, so the last one is left with 758 and must not
    // be decoded.
    const std::vector<uint8_t> cut(s.begin(), s.end() - 10);
    Manager run(kStreamAc3, 48000, kModeStereo);
    run.FeedAll(cut, 700);
    run.m.EndOfStream();
    EXPECT_EQ(run.out.samples.size(), frames.size() - 1);
    // Compares only as far as the decoded bytes go; the reference is longer by the frame that was
    // cut.
    EXPECT_TRUE(std::equal(run.out.bytes.begin(), run.out.bytes.end(), ref.begin()));
  }
  // ADTS (the AAC decoder gives no PCM for its first frame).
  auto aac = AacStream(2, 44100, 0.3);
  Manager adts(kStreamAac, 44100, kModeStereo);
  adts.FeedAll(aac, 500);
  adts.m.EndOfStream();
  // An AAC frame gives 1024 samples for 2 channels of 2 bytes, which is 4096. Only the first frame
  // is missing, as EndOfStream lets the last one out.
  EXPECT_EQ(adts.out.bytes.size(), (CutFrames(FrameKind::kAdts, aac).size() - 1) * 4096);
}

TEST(DecoderManager, MonoMpegFillsTheFrontPairAndAdtsSwitchesToAac) {
  auto mono = Mp2Stream(1, 48000, 128, 0.2);
  Manager run(kStreamMpeg1, 48000, kModeSurround);
  run.FeedAll(mono, 1000);
  ASSERT_FALSE(run.out.samples.empty());
  auto pcm = AsSamples(run.out.bytes);
  bool some = false;
  // Walks the interleaved output in groups of six samples, one per channel. Mono must be equal in
  // the first two, and the other four must stay zero.
  for (size_t i = 0; i + 6 <= pcm.size(); i += 6) {
    ASSERT_EQ(pcm[i], pcm[i + 1]);
    for (int c = 2; c < 6; ++c) ASSERT_EQ(pcm[i + c], 0);
    // Silence would pass the two checks above, so at least one sample must differ from zero.
    some |= pcm[i] != 0;
  }
  EXPECT_TRUE(some);
  // One MPEG frame is 1152 samples of 6 channels at 2 bytes, or 12 bytes per sample group: 13824
  // bytes.
  EXPECT_EQ(run.out.samples[0].size, 1152u * 12);

  // ADTS frames (MPEG-4 ID) on a pin announced as MPEG audio: decoded as AAC.
  auto aac = AacStream(2, 44100, 0.3);
  Manager adts(kStreamMpeg2, 48000, kModeStereo);
  HANDLE e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  adts.m.SetControl(ac3dec::kCtlSetEvent, &e);
  InputSample in;
  // The whole stream goes in at once, so the switch to AAC and the decoding of the frames after it
  // happen within a single Receive.
  in.data = aac.data();
  in.size = aac.size();
  adts.m.Receive(in);
  EXPECT_EQ(adts.m.GetAudioFormat(), kStreamAac);
  int32_t rate = 0;
  adts.m.GetStreamInfo(ac3dec::kInfoChangeFsInfo, &rate);
  EXPECT_EQ(rate, 44100);
  auto frames = CutFrames(FrameKind::kAdts, aac);
  // FAAD2 gives no PCM for the first frame; the last waits for a following sync.
  EXPECT_EQ(adts.out.bytes.size(), (frames.size() - 2) * 4096);
  CloseHandle(e);
}

TEST(DecoderManager, ControlCodes) {
  auto s = Ac3Stream(2, 48000, 192, 0.1);
  size_t n = CutFrames(FrameKind::kAc3, s).size() - 1;
  Manager run(kStreamAc3, 48000, kModeSpdif);
  // A marker value: a refused information code must leave the caller's variable as it was.
  int32_t v = 77;
  EXPECT_FALSE(run.m.GetStreamInfo(3, &v));
  EXPECT_EQ(v, 77);
  run.m.GetStreamInfo(ac3dec::kInfoLfeOnAc3, &v);
  EXPECT_EQ(v, 1);  // before any frame
  EXPECT_FALSE(run.m.SetAudioOutMode(6));
  EXPECT_EQ(run.m.GetAudioOutMode(), kModeSpdif);
  run.m.SetControl(ac3dec::kCtlSpdifOff, nullptr);  // silence on the digital output
  run.FeedAll(s, 500);
  // An AC-3 frame takes 6144 bytes on the digital output, the room of 1536 stereo samples of 16
  // bits. Silence keeps that size, so the timing of the output holds.
  ASSERT_EQ(run.out.bytes.size(), n * 6144);
  EXPECT_TRUE(std::all_of(run.out.bytes.begin(), run.out.bytes.end(), [](uint8_t b) { return b == 0; }));
  run.m.SetControl(ac3dec::kCtlSpdifOn, nullptr);
  run.m.SetControl(ac3dec::kCtlMuteOn0, nullptr);
  run.m.Receive(ToInput(s, Cut{0, s.size(), false, 0}, true));
  EXPECT_EQ(run.out.bytes.size(), n * 6144);  // dropped
  run.m.SetControl(ac3dec::kCtlMuteOff1, nullptr);
  run.m.Receive(ToInput(s, Cut{0, s.size(), false, 0}, true));
  // Each feed that gets through adds n frames. The muted one adds nothing, neither at once nor
  // later.
  ASSERT_EQ(run.out.bytes.size(), 2 * n * 6144);
  // The low byte of 0xF872, the first sync word of an IEC 61937 burst, stored low byte first. It
  // shows that real bursts have replaced the silence.
  EXPECT_EQ(run.out.bytes[n * 6144], 0x72);
  // Forcing AAC while AC-3 plays switches the splitter at once.
  EXPECT_TRUE(run.m.SetAudioFormat(kStreamAac));
  EXPECT_EQ(run.m.GetAudioFormat(), kStreamAac);
  EXPECT_FALSE(run.m.SetAudioFormat(9));
}

// Interleaves two managers with different streams and modes on one thread. Any decoder state
// shared between them would spoil at least one of the two outputs.
TEST(DecoderManager, TwoInstancesDoNotDisturbEachOther) {
  auto a = Ac3Stream(6, 48000, 384, 0.3), b = Ac3Stream(2, 48000, 192, 0.3);
  Manager ra(kStreamAc3, 48000, kModeSurround), rb(kStreamAc3, 48000, kModeStereo);
  std::mt19937 rng(4);
  auto ca = RandomCuts(a, CutFrames(FrameKind::kAc3, a), rng, 700);
  auto cb = RandomCuts(b, CutFrames(FrameKind::kAc3, b), rng, 700);
  // The streams have different numbers of cuts, so the loop runs to the longer list and each
  // manager stops at its own end.
  for (size_t i = 0; i < std::max(ca.size(), cb.size()); ++i) {
    if (i < ca.size()) ra.m.Receive(ToInput(a, ca[i]));
    if (i < cb.size()) rb.m.Receive(ToInput(b, cb[i]));
  }
  EXPECT_TRUE(ra.out.bytes == NewerAc3Reference(a, kModeSurround, CutFrames(FrameKind::kAc3, a).size() - 1));
  EXPECT_TRUE(rb.out.bytes == NewerAc3Reference(b, kModeStereo, CutFrames(FrameKind::kAc3, b).size() - 1));
}

}  // namespace

namespace {

// The engine's thread drives IAudioDec while the streaming thread decodes.
TEST(DecoderManager, SettingsWhileStreaming) {
  auto s = Ac3Stream(6, 48000, 384, 0.5);
  Manager run(kStreamAc3, 48000, kModeStereo);
  // Atomic because the engine thread reads it while this thread writes it.
  std::atomic<bool> done{false};
  std::thread engine([&] {
    for (int i = 0; !done; ++i) {
      // A stereo frame has 1536 * 2 * 2 = 6144 bytes and a surround frame 1536 * 6 * 2 = 18432. A
      // mode change must take effect between frames, never inside one, or another size would
      // appear.
      run.m.SetAudioOutMode(i % 2 ? kModeSurround : kModeStereo);
      run.m.SetControl(i % 3 ? ac3dec::kCtlCompRf : ac3dec::kCtlCompLine, nullptr);
      int32_t v = 0;
      run.m.GetStreamInfo(ac3dec::kInfoNumOfChAc3, &v);
      std::this_thread::yield();
    }
  });
  // A different seed for each pass gives different cuts, and so other meeting points with the
  // settings thread.
  for (int pass = 0; pass < 3; ++pass) run.FeedAll(s, 1000, pass + 1);
  // Must come before the join, as the engine loop ends only on this flag.
  done = true;
  engine.join();
  // Every frame came out in one of the two layouts.
  for (const auto& d : run.out.samples) EXPECT_TRUE(d.size == 6144 || d.size == 18432) << d.size;
  // The loop above also passes on an empty list, so this makes sure that frames came out.
  EXPECT_GT(run.out.samples.size(), 0u);
}

}  // namespace
