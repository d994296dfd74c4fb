/*
 * Checks a ring that carries timed samples from a writer to a reader. The writer announces a
 * sample with PutEntry, giving its time and length, and then sends its bytes with Write; Read
 * hands back bytes of a single sample together with that sample's time. The waiting calls take a
 * predicate that ends the wait, and the tests pass one that stays false except where ending the
 * wait is the point.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "overlaybase/ring.h"

namespace vantra::overlay {
namespace {

const auto kNever = [] { return false; };

TEST(SampleRing, PartialReadsKeepTheRestOfTheSampleAndItsTime) {
  CSampleRing r;
  std::vector<uint8_t> a(1000, 1), b(10, 2);
  ASSERT_TRUE(r.WaitEntryRoom(kNever));
  r.PutEntry(111, 1000);
  r.Write(a.data(), a.size(), kNever);
  r.PutEntry(222, 10);
  r.Write(b.data(), b.size(), kNever);
  std::vector<uint8_t> out(600);
  int64_t t = 0;
  EXPECT_EQ(r.Read(out.data(), 600, &t, kNever), 600u);
  EXPECT_EQ(t, 111);
  EXPECT_EQ(r.Read(out.data(), 600, &t, kNever), 400u);  // only the rest of the first sample
  EXPECT_EQ(t, 111);
  EXPECT_EQ(r.Read(out.data(), 600, &t, kNever), 10u);
  EXPECT_EQ(t, 222);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(r.UnreadEntries(), 0u);
}

TEST(SampleRing, ReadWaitEndsWhenAborted) {
  CSampleRing r;
  std::atomic<bool> stop{false};
  std::thread t([&] {
    uint8_t buf[16];
    EXPECT_EQ(r.Read(buf, sizeof buf, nullptr, [&] { return stop.load(); }), 0u);
  });
  // The flag is set before Wake, so that a reader woken by it finds the predicate true; a reader
  // left waiting would hang the join.
  stop = true;
  r.Wake();
  t.join();
}

// A writer much faster than the reader: the data area wraps many times and the entry table
// fills; every byte comes out in order with its sample's time.
TEST(SampleRing, WrapsUnderPressureWithoutLosingBytes) {
  CSampleRing r;
  constexpr int kSamples = 3000;
  std::thread writer([&] {
    std::vector<uint8_t> s(777);
    for (int i = 0; i < kSamples; ++i) {
      for (size_t k = 0; k < s.size(); ++k) s[k] = static_cast<uint8_t>(i + k);
      ASSERT_TRUE(r.WaitEntryRoom(kNever));
      r.PutEntry(i, static_cast<uint32_t>(s.size()));
      ASSERT_EQ(r.Write(s.data(), s.size(), kNever), s.size());
    }
  });
  std::vector<uint8_t> buf(500);
  size_t total = 0;
  bool ordered = true;
  while (total < size_t{kSamples} * 777) {
    int64_t t = -1;
    size_t n = r.Read(buf.data(), buf.size(), &t, kNever);
    for (size_t k = 0; k < n; ++k) {
      size_t pos = total + k;
      // With 777 bytes to a sample, stream position 1000 is byte 223 of sample 1, so the value 1 +
      // 223 = 224 and the time 1 are expected there.
      int64_t sample = static_cast<int64_t>(pos / 777);
      ordered &= buf[k] == static_cast<uint8_t>(sample + pos % 777) && t == sample;
    }
    total += n;
  }
  writer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(r.RunningBytes(), total);
}

TEST(SampleRing, ResetEmptiesEverything) {
  CSampleRing r;
  std::vector<uint8_t> a(100, 5);
  r.PutEntry(1, 100);
  r.Write(a.data(), a.size(), kNever);
  r.Reset();
  EXPECT_EQ(r.Available(), 0u);
  EXPECT_EQ(r.UnreadEntries(), 0u);
  EXPECT_EQ(r.RunningBytes(), 0u);
}

}  // namespace
}  // namespace vantra::overlay
