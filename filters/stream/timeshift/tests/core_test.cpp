// The time-shift decisions: live pass-through and discontinuities, the queue to the writer,
// delayed seeks while running, pause and resume, and what the reader does at live.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "vantra/ts_packets.h"
#include "timeshift/timeshift_core.h"
#include "vantra/testing.h"
#include "win/clock.h"
#include "win/seams.h"

namespace timeshift {
namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(BlockQueue, BoundedInHalfSlotsAndSplitsLongSamples) {
  BlockQueue q;
  auto small = Bytes(1000, 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(q.Push(small.data(), small.size()), 0u);
  EXPECT_EQ(q.Push(small.data(), small.size()), 1000u);  // full: dropped, not waited for
  EXPECT_EQ(q.Count(), 16u);
  q.Clear();

  auto big = Bytes(40'000, 1);  // takes a whole slot
  for (int i = 0; i < 8; ++i) EXPECT_EQ(q.Push(big.data(), big.size()), 0u);
  EXPECT_EQ(q.Push(small.data(), small.size()), 1000u);
  q.Pop();
  EXPECT_EQ(q.Push(small.data(), small.size()), 0u);  // two half slots free again
  EXPECT_EQ(q.Push(small.data(), small.size()), 0u);
  EXPECT_EQ(q.Push(small.data(), small.size()), 1000u);
  EXPECT_EQ(q.DroppedBytes(), 3000u);
  q.Clear();

  auto huge = Bytes(200'000, 2);  // three whole pieces of packets and the rest
  EXPECT_EQ(q.Push(huge.data(), huge.size()), 0u);
  ASSERT_EQ(q.Count(), 4u);
  std::vector<uint8_t> joined;
  const uint8_t* d;
  size_t n;
  while (q.Front(&d, &n)) {
    EXPECT_LE(n, kSlotBytes);
    joined.insert(joined.end(), d, d + n);
    q.Pop();
  }
  EXPECT_EQ(joined, huge);
}

TEST(BlockQueue, AFullQueueWaitsALittleForTheWriter) {
  win::VirtualClock clock;
  win::ScopedClock use(clock);
  BlockQueue q;
  auto small = Bytes(1000, 0);
  for (int i = 0; i < 16; ++i) q.Push(small.data(), small.size());
  size_t dropped = 99;
  std::thread pusher([&] { dropped = q.Push(small.data(), small.size(), 200); });
  clock.wait_for_waiters(1);
  q.Pop();  // the writer takes a block: room again
  pusher.join();
  EXPECT_EQ(dropped, 0u);
  std::thread late([&] { dropped = q.Push(small.data(), small.size(), 200); });
  clock.wait_for_waiters(1);
  clock.advance_ms(200);  // the writer does not come in time
  late.join();
  EXPECT_EQ(dropped, 1000u);
  EXPECT_EQ(q.Count(), 16u);
}

TEST(Gatherer, SmallSamplesJoinAndOrderIsKept) {
  Gatherer g;
  std::vector<std::vector<uint8_t>> out;
  auto sink = [&](const uint8_t* d, size_t n) { out.emplace_back(d, d + n); };
  auto a = Bytes(3000, 0), b = Bytes(3000, 50), c = Bytes(3000, 100), big = Bytes(9000, 7);
  g.Add(a.data(), a.size(), sink);
  g.Add(b.data(), b.size(), sink);
  EXPECT_TRUE(out.empty());
  g.Add(c.data(), c.size(), sink);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 9000u);
  g.Add(a.data(), a.size(), sink);
  g.Add(big.data(), big.size(), sink);  // what was gathered goes first
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], a);
  EXPECT_EQ(out[2], big);
}

struct CountingFlusher : Flusher {
  void BeginFlush() override { ++begins; }
  void EndFlush() override { ++ends; }
  int begins = 0, ends = 0;
};

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(core.SetBufferPath(dir.path().string()), S_OK);
    core.Ring().SetByteRate(10'000);
    ASSERT_EQ(core.SetBufferSeconds(60), S_OK);
    core.SetTimeShiftOn(true);
  }
  // One second of live stream through Receive, the writer and the reader (one step of each
  // a sample); returns whether it went downstream at once.
  bool LiveSecond(bool* disc = nullptr) {
    bool d = false, delivered = false;
    std::vector<uint8_t> scratch(65'536);
    for (int i = 0; i < 10; ++i) {
      auto s = Bytes(1000, static_cast<uint8_t>(i));
      bool di = false;
      delivered = core.OnSample(s.data(), s.size(), &di);
      d = d || di;
      while (core.Queue().Count()) core.WriterStep();
      if (core.NextReaderAction().kind == CTimeShiftCore::ReaderAction::kRead) {
        bool rd;
        core.ReadBlock(scratch.data(), scratch.size(), &rd);
      }
    }
    if (disc) *disc = d;
    return delivered;
  }
  vantra::testing::TempDir dir;
  win::Seam<std::optional<win::DiskSpace>(const std::string&)>::Scoped space{
      win::seams::disk_space(), [](const std::string&) { return win::DiskSpace{1ull << 40, 1ull << 41, 1ull << 40}; }};
  win::VirtualClock clock;
  win::ScopedClock useClock{clock};
  CountingFlusher flusher;
  CTimeShiftCore core{&flusher};
};

TEST_F(CoreTest, OffPassesThroughOnlyWhileRunning) {
  core.SetTimeShiftOn(false);
  EXPECT_FALSE(core.Ring().HasRing());
  uint8_t b[188] = {0x47};
  bool disc = true;
  EXPECT_FALSE(core.OnSample(b, sizeof b, &disc));
  core.SetRunning(true);
  EXPECT_TRUE(core.OnSample(b, sizeof b, &disc));
  EXPECT_FALSE(disc);
  EXPECT_EQ(core.Queue().Count(), 0u);
}

TEST_F(CoreTest, LiveGoesDownstreamAtOnceAndAReturnToLiveIsADiscontinuity) {
  for (int s = 0; s < 8; ++s) ASSERT_TRUE(LiveSecond());
  EXPECT_EQ(core.Ring().Newest(), 80'000u);
  EXPECT_EQ(core.BufferedMs(), 8000);
  // The reader at live skips what the streaming thread already delivered.
  auto a = core.NextReaderAction();
  EXPECT_EQ(a.kind, CTimeShiftCore::ReaderAction::kSleep);
  EXPECT_EQ(core.Ring().Play(), 80'000u);

  core.SetPosition(-5000);  // stopped: at once, with a flush
  EXPECT_EQ(flusher.begins, 1);
  EXPECT_EQ(core.PlayPositionMs(), -5000);
  auto sample = Bytes(1000, 9);
  bool sampleDisc = false;
  EXPECT_FALSE(core.OnSample(sample.data(), sample.size(), &sampleDisc));
  while (core.Queue().Count()) core.WriterStep();
  a = core.NextReaderAction();
  ASSERT_EQ(a.kind, CTimeShiftCore::ReaderAction::kRead);
  std::vector<uint8_t> buf(65'536);
  bool disc = false;
  EXPECT_EQ(core.ReadBlock(buf.data(), buf.size(), &disc), 1000u);
  EXPECT_TRUE(disc);
  EXPECT_EQ(core.ReadBlock(buf.data(), buf.size(), &disc), 1000u);
  EXPECT_FALSE(disc);

  core.SetPosition(0);
  bool liveDisc = false;
  EXPECT_TRUE(LiveSecond(&liveDisc));
  EXPECT_TRUE(liveDisc);
  EXPECT_TRUE(LiveSecond(&liveDisc));
  EXPECT_FALSE(liveDisc);
}

// A slow stream's samples each hold more than a second of the ring's bytes: they all go
// downstream live and unmarked, whether the writer stores one before or after the reader
// looks, and the reader never sends their bytes a second time.
TEST_F(CoreTest, LiveSamplesLongerThanASecondOfTheRingGoOutOnce) {
  for (bool writerFirst : {true, false}) {
    SCOPED_TRACE(writerFirst ? "writer first" : "reader first");
    core.Reset();
    for (int i = 0; i < 6; ++i) {
      auto s = Bytes(15'000, static_cast<uint8_t>(i));
      bool disc = true;
      EXPECT_TRUE(core.OnSample(s.data(), s.size(), &disc)) << "sample " << i;
      EXPECT_FALSE(disc) << "sample " << i;
      if (writerFirst)
        while (core.Queue().Count()) core.WriterStep();
      EXPECT_EQ(core.NextReaderAction().kind, CTimeShiftCore::ReaderAction::kSleep) << "sample " << i;
      while (core.Queue().Count()) core.WriterStep();
      EXPECT_EQ(core.NextReaderAction().kind, CTimeShiftCore::ReaderAction::kSleep) << "sample " << i;
    }
    EXPECT_EQ(core.Ring().Play(), core.Ring().Newest());
    EXPECT_EQ(core.Ring().Newest(), 90'000u);
  }
}

TEST_F(CoreTest, SeeksWhileRunningWaitForTheLastRequest) {
  for (int s = 0; s < 20; ++s) LiveSecond();
  core.SetRunning(true);
  core.SetPosition(-3000);
  clock.advance_ms(100);
  core.SetPosition(-6000);
  clock.advance_ms(100);
  core.SetPosition(-9000);
  EXPECT_EQ(core.PlayPositionMs(), 0);
  clock.advance_ms(500);
  core.NextReaderAction();
  EXPECT_EQ(core.PlayPositionMs(), 0);  // not yet 500 ms after the last request
  EXPECT_EQ(flusher.begins, 0);
  clock.advance_ms(1);
  core.NextReaderAction();
  EXPECT_EQ(core.PlayPositionMs(), -9000);
  EXPECT_EQ(flusher.begins, 1);
  EXPECT_EQ(flusher.ends, 1);
  clock.advance_ms(1000);
  core.NextReaderAction();
  EXPECT_EQ(flusher.begins, 1);  // one seek only
}

TEST_F(CoreTest, PauseHoldsThePlayPositionWhileLiveGoesOnIntoTheRing) {
  for (int s = 0; s < 5; ++s) LiveSecond();
  core.SetRunning(true);
  core.TogglePause();
  EXPECT_TRUE(core.Paused());
  EXPECT_EQ(flusher.begins, 1);
  auto a = core.NextReaderAction();
  EXPECT_EQ(a.kind, CTimeShiftCore::ReaderAction::kSleep);
  EXPECT_EQ(a.ms, 10u);
  for (int s = 0; s < 3; ++s) EXPECT_FALSE(LiveSecond());  // nothing live while paused
  EXPECT_EQ(core.Ring().Play(), 50'000u);
  EXPECT_EQ(core.PlayPositionMs(), -3000);
  core.SetRunning(false);
  core.TogglePause();
  EXPECT_FALSE(core.Paused());
  EXPECT_EQ(core.Ring().Play(), 50'000u);  // whole seconds back from live
  std::vector<uint8_t> buf(4096);
  bool disc = false;
  ASSERT_EQ(core.NextReaderAction().kind, CTimeShiftCore::ReaderAction::kRead);
  EXPECT_GT(core.ReadBlock(buf.data(), buf.size(), &disc), 0u);
  EXPECT_TRUE(disc);
}

TEST_F(CoreTest, PauseLongerThanTheRingResumesAtTheOldestData) {
  core.TogglePause();
  for (int s = 0; s < 70; ++s) LiveSecond();
  core.TogglePause();
  EXPECT_EQ(core.Ring().Play(), core.Ring().Oldest());
  EXPECT_EQ(core.BufferedMs(), 60'000);
}

TEST_F(CoreTest, AbsolutePositionCountsSecondsSinceTheRingWasMade) {
  for (int s = 0; s < 10; ++s) LiveSecond();
  EXPECT_EQ(core.AbsStreamSeconds(), 10);
  core.SetAbsStreamSeconds(4);
  EXPECT_EQ(core.AbsStreamSeconds(), 4);
  EXPECT_EQ(core.PlayPositionMs(), -6000);
  core.SetAbsStreamSeconds(400);
  EXPECT_EQ(core.AbsStreamSeconds(), 10);
}

TEST_F(CoreTest, ResetEmptiesTheRingAndForgetsPendingWork) {
  for (int s = 0; s < 3; ++s) LiveSecond();
  core.SetRunning(true);
  core.SetPosition(-2000);
  uint8_t b[188] = {0x47};
  bool disc;
  core.OnSample(b, sizeof b, &disc);
  core.SetRunning(false);
  core.Reset();
  EXPECT_TRUE(core.Ring().HasRing());
  EXPECT_EQ(core.Ring().Newest(), 0u);
  EXPECT_EQ(core.Queue().Count(), 0u);
  clock.advance_ms(1000);
  core.NextReaderAction();
  EXPECT_EQ(flusher.begins, 0);
}

// A broadcast on the suite's clock: every 100 ms one sample of ten packets, the first with a
// PCR on PID 0x100 (18,800 bytes a second). The reader takes every block the core lets it, as
// a sink that never holds it up would (nothing downstream waits for presentation times).
class PacedCoreTest : public CoreTest {
 protected:
  static constexpr uint64_t kSecondBytes = 18'800;
  void SetUp() override {
    CoreTest::SetUp();
    core.Ring().SetByteRate(kSecondBytes);
    ASSERT_EQ(core.SetBufferSeconds(60), S_OK);
    core.Ring().SetPcrPid(0x100);
    core.SetRunning(true);
  }
  static void Packet(std::vector<uint8_t>& out, uint16_t pid, const uint64_t* pcr) {
    uint8_t p[188];
    if (pcr) {
      vantra::testing::WritePcrPacket(p, pid, *pcr);
    } else {
      std::fill(std::begin(p), std::end(p), uint8_t{0xFF});
      p[0] = 0x47;
      p[1] = static_cast<uint8_t>(pid >> 8 & 0x1F);
      p[2] = static_cast<uint8_t>(pid);
      p[3] = 0x10;
    }
    out.insert(out.end(), p, p + sizeof p);
  }
  void Tick() {
    std::vector<uint8_t> sample;
    Packet(sample, 0x100, ticks++ % pcrEvery == 0 ? &pcr : nullptr);
    for (int i = 1; i < 10; ++i) Packet(sample, 0x101, nullptr);
    pcr += 9000;
    if (cut) {
      // Samples ending `cut` bytes into their last packet, whose payload holds a 0x47 there.
      sample[sample.size() - 188 + 100] = 0x47;
      carry.insert(carry.end(), sample.begin(), sample.end());
      const auto end = carry.end() - long(cut);
      sample.assign(carry.begin(), end);
      carry.erase(carry.begin(), end);
    }
    bool disc = false;
    core.OnSample(sample.data(), sample.size(), &disc);
    while (core.Queue().Count()) core.WriterStep();
    std::vector<uint8_t> buf(65'536);
    for (int guard = 0; guard < 10'000; ++guard) {
      if (core.NextReaderAction().kind != CTimeShiftCore::ReaderAction::kRead) break;
      bool rd = false;
      if (core.ReadBlock(buf.data(), buf.size(), &rd) == 0) break;
    }
    clock.advance_ms(100);
  }
  void Seconds(int s) {
    for (int i = 0; i < s * 10; ++i) Tick();
  }
  uint64_t pcr = 0;  // 90 kHz
  int pcrEvery = 1;  // samples from one PCR to the next
  int ticks = 0;
  size_t cut = 0;  // the samples' bytes start this far before a packet's start
  std::vector<uint8_t> carry;
};

TEST_F(PacedCoreTest, ResumedPlayStaysAsFarBehindLiveAsThePauseLasted) {
  struct Case {
    int pauseSeconds;
    uint64_t firstPcr;
    int bufferMode;
    uint32_t startRate;  // the rate the ring is given before it has measured any
    int pcrEvery = 1;
    size_t cut = 0;
  } cases[] = {
      {3, 0, 0, kSecondBytes},
      {7, 0, 0, kSecondBytes},
      {5, (uint64_t{1} << 33) - 6 * 90'000, 0, kSecondBytes},  // the stream's clock wraps behind live
      // A nominal rate ten times the stream's: the ring measures the stream's own from its
      // PCRs, else four seconds would count as less than one and play would jump to live.
      {4, 0, 1, 10 * kSecondBytes},
      // A PCR in every fourth block only, the pause ending two blocks before one: the blocks
      // without are due at their place too (sent at once, the reader ran up to three blocks
      // nearer live), also where the clock wraps between such a block and the next PCR.
      {4, 0, 0, kSecondBytes, 4},
      {4, (uint64_t{1} << 33) - 31 * 9000, 0, kSecondBytes, 4},
      // Blocks that start inside a packet whose payload holds a sync byte: the PCR is found
      // on the packets' true starts.
      {4, 0, 0, kSecondBytes, 4, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pauseSeconds);
    core.Ring().SetBufferMode(c.bufferMode);
    core.Ring().SetByteRate(c.startRate);
    core.Reset();
    pcr = c.firstPcr;
    pcrEvery = c.pcrEvery;
    ticks = 0;
    cut = c.cut;
    carry.clear();
    Seconds(3);
    ASSERT_EQ(core.Ring().Unread(), 0u);  // at live
    core.TogglePause();
    Seconds(c.pauseSeconds);
    core.TogglePause();
    const uint64_t behind = c.pauseSeconds * kSecondBytes;
    EXPECT_EQ(core.Ring().Unread(), behind);
    for (int s = 0; s < 8; ++s) {
      Seconds(1);
      const uint64_t unread = core.Ring().Unread();
      EXPECT_GE(unread, behind - 2 * kSecondBytes / 10) << "after " << s + 1 << " s";
      EXPECT_LE(unread, behind + 2 * kSecondBytes / 10) << "after " << s + 1 << " s";
      EXPECT_NEAR(core.PlayPositionMs(), -1000 * c.pauseSeconds, 250) << "after " << s + 1 << " s";
    }
  }
}

TEST_F(PacedCoreTest, AJumpInTheStreamsClockDoesNotStallTheReader) {
  Seconds(2);
  core.TogglePause();
  Seconds(4);
  core.TogglePause();
  Seconds(1);
  pcr += 3600 * 90'000;  // the broadcast's clock leaps an hour on
  Seconds(1);
  pcr -= 7200 * 90'000;  // and two hours back
  Seconds(6);
  const uint64_t unread = core.Ring().Unread();
  EXPECT_GE(unread, 4 * kSecondBytes - 2 * kSecondBytes / 10);
  EXPECT_LE(unread, 4 * kSecondBytes + 2 * kSecondBytes / 10);
}

}  // namespace
}  // namespace timeshift
