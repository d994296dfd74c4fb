// File-mode delivery: units pushed into the file rings in stream order, one step after each,
// as the filter does after each packet.
#include "tdmb/file_sync.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tdmb/live_timing.h"
#include "win/debug.h"

namespace {

using tdmb::CFileDelivery;
using tdmb::DmbFrame;

struct Out {
  bool video;
  int64_t ref;
  uint64_t source;  // the unit's first data byte pair: which unit it was
  bool discontinuity;
};

struct Harness {
  tdmb::CFrameQueue q;
  CFileDelivery sync;
  std::vector<Out> out;
  uint32_t serial = 0;
  void Push(bool video, uint64_t ts, bool key = true) {
    DmbFrame f;
    f.key = key;
    f.timeStamp = ts;
    f.data = {static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial)};
    ++serial;
    if (video)
      q.PushVideoFile(f);
    else
      q.PushAudioFile(f);
    sync.Step(q, [&](bool v, DmbFrame& u) {
      out.push_back({v, static_cast<int64_t>(u.timeStamp), uint64_t{u.data[0]} << 8 | u.data[1], u.discontinuity != 0});
    });
  }
  // Video at 15 fps and audio frames of 1920 ticks from `t0` for `seconds`, in time order;
  // audio shifted by `audioShift` ticks.
  void Play(uint64_t t0, double seconds, int64_t audioShift = 0) {
    uint64_t v = 0, a = 0, end = static_cast<uint64_t>(seconds * 90000);
    while (v < end || a < end) {
      if (v <= a) {
        Push(true, t0 + v, v % 90000 == 0);
        v += 6000;
      } else {
        Push(false, static_cast<uint64_t>(static_cast<int64_t>(t0 + a) + audioShift));
        a += 1920;
      }
    }
  }
  std::vector<int64_t> Refs(bool video) const {
    std::vector<int64_t> r;
    for (const auto& o : out)
      if (o.video == video) r.push_back(o.ref);
    return r;
  }
};

TEST(TdmbFileDelivery, SteadyStreamsMapFromZeroInStep) {
  Harness h;
  h.Play(900000, 3);
  auto v = h.Refs(true), a = h.Refs(false);
  ASSERT_GT(v.size(), 35u);
  ASSERT_GT(a.size(), 120u);
  EXPECT_EQ(v[0], 0);
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], CFileDelivery::ReferenceTime(6000 * i)) << i;
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
  // Audio never runs more than 0.2 s ahead of the video delivered before it.
  int64_t lastVideo = 0;
  for (const auto& o : h.out) {
    if (o.video)
      lastVideo = o.ref;
    else
      EXPECT_LT(o.ref, lastVideo + 2000000 + 666667);
  }
}

TEST(TdmbFileDelivery, TimeStampsRestartingMidFileDoNotGoBack) {
  Harness h;
  h.Play(900000, 2);
  size_t before = h.Refs(true).size();
  h.Play(1000, 2);  // the file's time stamps start again from a small value
  auto v = h.Refs(true);
  ASSERT_GT(v.size(), before + 20);
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  auto a = h.Refs(false);
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
  // The same across the 33-bit wrap.
  Harness w;
  w.Play((uint64_t{1} << 33) - 90000, 1);
  w.Play(0, 1);
  v = w.Refs(true);
  EXPECT_GT(v.size(), 20u);
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
}

TEST(TdmbFileDelivery, AudioFarBehindIsDroppedAndAudioPilesWithoutVideoAreDiscarded) {
  Harness h;
  h.Play(900000, 3, -63000);  // audio stamped 0.7 s before its video
  size_t audioOut = h.Refs(false).size();
  EXPECT_LT(audioOut, 3u * 90000 / 1920 - 20);  // the early part is dropped unit by unit
  EXPECT_GT(h.Refs(true).size(), 35u);

  Harness p;
  p.Push(true, 900000);
  p.Push(true, 906000);
  for (int i = 0; i < 5; ++i) p.Push(false, 900000 + 1920 * i);
  EXPECT_EQ(p.q.AudioFill(), 0u);
  EXPECT_TRUE(p.out.empty());
}

TEST(TdmbFileDelivery, AudioAheadWaitsAndVideoHolesRebase) {
  Harness h;
  h.Play(900000, 3, 27000);  // audio stamped 0.3 s after its video
  // Each audio unit goes out only once the next picture (one frame after the last delivered)
  // is within 0.2 s of it.
  int64_t lastVideo = -1;
  for (const auto& o : h.out) {
    if (o.video) {
      lastVideo = o.ref;
    } else {
      ASSERT_GE(lastVideo, 0);
      EXPECT_LT(o.ref, lastVideo + 666667 + 2000000);
    }
  }
  // Audio 0.7 s ahead waits; the pictures still go out and catch up (they are not held back
  // behind it, which stopped both streams).
  Harness far;
  far.Play(900000, 3, 63000);
  EXPECT_GT(far.Refs(true).size(), 35u);
  EXPECT_GT(far.Refs(false).size(), 60u);

  // A 0.6 s hole in the pictures leaves the 0.5 s window: the timeline re-bases on the last
  // mapped picture and goes on without stepping back.
  Harness g;
  g.Play(900000, 1);
  size_t before = g.Refs(true).size();
  g.Play(900000 + 90000 + 54000, 1);
  auto v = g.Refs(true);
  EXPECT_GT(v.size(), before + 10);
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
}

}  // namespace

namespace {

using tdmb::CLiveTiming;

TEST(TdmbLiveTiming, WallClockBaseWrapAndDiscontinuity) {
  CLiveTiming timing;
  CLiveTiming::Pin video, audio;
  timing.Start(1000);
  bool sync = false;
  // 200 ms after the start: the base opens 0.5 s ahead, at 0.7 s.
  EXPECT_EQ(timing.Map(video, 900000, false, false, 1200, &sync), 7000000);
  EXPECT_TRUE(sync);
  EXPECT_EQ(timing.Map(video, 945000, false, false, 1700, &sync), 12000000);
  EXPECT_EQ(timing.Map(audio, 930000, false, true, 1700, &sync), 10333333);
  // The 33-bit counter wraps: the frame keeps the previous frame's time; later ones go on.
  const uint64_t wrap = uint64_t{1} << 33;
  CLiveTiming::Pin w;
  CLiveTiming t2;
  t2.Start(0);
  int64_t before = t2.Map(w, wrap - 3000, false, true, 0, &sync);
  EXPECT_EQ(t2.Map(w, 3000, false, true, 40, &sync), before);
  EXPECT_FALSE(sync);  // audio after a wrap is no sync point
  EXPECT_EQ(t2.Map(w, 9000, false, true, 80, &sync), before + 666667);
  EXPECT_TRUE(sync);
  // A discontinuity re-bases both pins on its arrival plus 0.5 s.
  EXPECT_EQ(timing.Map(video, 5000000, true, false, 3000, &sync), 25000000);
  EXPECT_EQ(timing.Map(audio, 5000000 + 9000, false, true, 3000, &sync), 26000000);
  // Bytes that came a moment before the pins started open the base at the start.
  CLiveTiming early;
  CLiveTiming::Pin e;
  early.Start(1000);
  EXPECT_EQ(early.Map(e, 900000, false, false, 990, &sync), 5000000);
  // Before the base (a unit stamped earlier than the one that opened it, by more than 0.5 s
  // plus the elapsed time): clamped to 0 and traced.
  win::DebugCapture trace;
  CLiveTiming t3;
  CLiveTiming::Pin p;
  t3.Start(0);
  EXPECT_EQ(t3.Map(p, 900000, false, false, 0, &sync), 5000000);
  EXPECT_EQ(t3.Map(p, 800000, false, false, 0, &sync), 0);
  ASSERT_FALSE(trace.lines().empty());
  EXPECT_EQ(trace.lines().back(), "Video Time=  0\n");
}

}  // namespace
