/*
 * Checks the subtitle clock around the 33-bit wrap, its sample times, its page deadlines and its
 * use from two threads. Times are written in milliseconds and turned into 90 kHz ticks, with
 * values past the wrap folded back by a modulo.
 */
#include <gtest/gtest.h>

#include <thread>

#include "subtitle/clock.h"

using vantra::subtitle::CSubtitleClock;

namespace {
constexpr uint64_t kWrap = CSubtitleClock::kWrap;
constexpr uint64_t ms(int64_t v) { return static_cast<uint64_t>(v * 90); }
}  // namespace

TEST(SubtitleClock, ClockAndPtsCrossThe33BitWrap) {
  CSubtitleClock c;
  EXPECT_EQ(c.WaitMs(ms(5000), true), 0);  // no PCR yet: shown at once
  const uint64_t start = kWrap - ms(2000);  // two seconds before the wrap
  c.OnPcr(start);
  EXPECT_EQ(c.ClockMs(), 0);
  c.OnPcr((start + ms(1500)) % kWrap);
  EXPECT_EQ(c.ClockMs(), 1500);
  c.OnPcr((start + ms(3000)) % kWrap);  // past the wrap
  EXPECT_EQ(c.ClockMs(), 3000);
  EXPECT_EQ(c.RelativeMs((start + ms(4000)) % kWrap), 4000);
  EXPECT_EQ(c.WaitMs((start + ms(4000)) % kWrap, true), 1000);
  EXPECT_EQ(c.WaitMs((start + ms(1000)) % kWrap, true), 0);   // already past (before the wrap)
  EXPECT_EQ(c.WaitMs((start + ms(3000)) % kWrap, false), 0);  // no PTS
  // An hour ahead is still within half a wrap, so it counts as future and meets the cap.
  EXPECT_EQ(c.WaitMs((start + ms(3'600'000)) % kWrap, true), CSubtitleClock::kMaxWaitMs);  // capped
}

TEST(SubtitleClock, SampleTimesCountFromTheFirstPtsAcrossTheWrap) {
  CSubtitleClock c;
  const uint64_t first = kWrap - ms(1000);
  EXPECT_EQ(c.SampleTime(0, false, 777), 777);  // nothing latched
  EXPECT_EQ(c.SampleTime(first, true, 50'000'000), 50'000'000);
  EXPECT_EQ(c.SampleTime((first + ms(2500)) % kWrap, true, 0), 50'000'000 + 25'000'000);
  // 100 ms before the first PTS would give a negative distance, which is clamped to zero.
  EXPECT_EQ(c.SampleTime(first - ms(100), true, 0), 50'000'000);  // earlier counts as the first
  EXPECT_EQ(c.SampleTime(0, false, 0), 50'000'000);
  c.ResetLatch();
  EXPECT_EQ(c.SampleTime(ms(10), true, 9), 9);
}

TEST(SubtitleClock, DeadlinesExpireOnceAndFollowTheDelay) {
  CSubtitleClock c;
  c.OnPcr(ms(1000));
  c.OnPcr(ms(2000));  // clock 1000
  c.PageShown(c.ClockMs() + 500, 2);  // deadline 1000 + 500 + 2000
  c.OnPcr(ms(4500));
  // Expiry needs a clock strictly past the deadline, so being equal is not enough.
  EXPECT_FALSE(c.TakeExpired());  // clock 3500: exactly the deadline
  c.SetDelay(300);                // deadline 3800
  // The clock reads 3700, past the old deadline but short of the moved one.
  c.OnPcr(ms(4700));
  EXPECT_FALSE(c.TakeExpired());
  c.OnPcr(ms(4900));
  EXPECT_TRUE(c.TakeExpired());
  EXPECT_FALSE(c.TakeExpired());
  EXPECT_FALSE(c.Pending());
  c.Reset();
  EXPECT_FALSE(c.HasBase());
  // After Reset the next PCR becomes the new base, so the clock starts again from 0.
  c.OnPcr(ms(100));
  EXPECT_EQ(c.ClockMs(), 0);
}

TEST(SubtitleClock, PcrFromOneThreadWhileAnotherReads) {
  CSubtitleClock c;
  std::thread writer([&] {
    // Steps of 1 ms start five seconds before the wrap, so the clock crosses it during the run and
    // ends at 19999.
    for (int i = 0; i < 20000; ++i) c.OnPcr((kWrap - ms(5000) + ms(i)) % kWrap);
  });
  int64_t last = 0;
  for (int i = 0; i < 20000; ++i) {
    int64_t now = c.ClockMs();
    // A reader may miss steps but must not see time go back, not even at the wrap.
    EXPECT_GE(now, last);
    last = now;
    c.WaitMs(ms(100), true);
  }
  writer.join();
  EXPECT_EQ(c.ClockMs(), 19999);
}
