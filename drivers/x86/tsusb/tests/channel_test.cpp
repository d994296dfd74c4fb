// The transport-stream channel on the stick model: the broadcast capture fed into the FX2's
// input comes out of the buffers byte for byte from its first aligned packet; the first
// buffer after a pause and a buffer that had to be compacted are flagged; 64 buffers wait at
// most; cancels by list; a channel change restarts the capture; a pulled stick ends every
// buffer and the channel's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rig.h"
#include "tsusb/channel.h"

namespace {

using namespace tsusb;
using tsusb_test::Rig;

const std::vector<uint8_t>& capture() {
  static const std::vector<uint8_t> c =
      vantra::testing::read_file(vantra::testing::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  return c;
}

struct Buffer {
  KSSTREAM_HEADER header{};
  StreamBufferRecord record;
  std::vector<uint8_t> data;
  explicit Buffer(size_t size) : data(size, 0xEE) {
    header.Size = sizeof header;
    header.FrameExtent = ULONG(size);
    header.Data = data.data();
    record.header = &header;
  }
};

struct Channel : Rig {
  std::unique_ptr<CUsbCore> core;
  CMpegOutChannel* ch = nullptr;
  std::vector<std::unique_ptr<Buffer>> buffers;
  std::mutex m;
  std::condition_variable cv;
  std::deque<StreamBufferRecord*> finished;
  int submitted = 0;
  std::thread feeder;

  static void Notify(void* context, ULONG event, StreamBufferRecord* r) {
    auto* self = static_cast<Channel*>(context);
    std::lock_guard g(self->m);
    if (event == kEventFinished) self->finished.push_back(r);
    else if (event == kEventSubmitted) ++self->submitted;
    self->cv.notify_all();
  }
  void SetUp() override {
    Rig::SetUp();
    core = warm_core();
    ASSERT_TRUE(core);
    ASSERT_EQ(core->InitDevice(nullptr, nullptr, nullptr), STATUS_SUCCESS);
    ULONG id = 99;
    ASSERT_EQ(core->ChannelManager()->OpenChannel(kTsChannelType, &id, Notify, this), STATUS_SUCCESS);
    EXPECT_EQ(id, 0u);
    ch = core->ChannelManager()->Channel(0);
    ASSERT_NE(ch, nullptr);
  }
  void TearDown() override {
    stick.release_ts(true);
    if (feeder.joinable()) feeder.join();
    core.reset();
    Rig::TearDown();
  }
  Buffer& queue(size_t size = 0x10000) {
    buffers.push_back(std::make_unique<Buffer>(size));
    EXPECT_EQ(ch->QueueBuffer(&buffers.back()->record), STATUS_PENDING);
    return *buffers.back();
  }
  // Feeds a copy of `bytes` on a thread of its own (the stick holds it back while its pipe
  // is full), joined at the end of the test.
  void feed(const std::vector<uint8_t>& bytes) {
    if (feeder.joinable()) feeder.join();
    feeder = std::thread([this, copy = bytes] {
      for (size_t at = 0; at < copy.size(); at += 188 * 32)
        stick.ts_input(copy.data() + at, std::min<size_t>(188 * 32, copy.size() - at));
    });
  }
  // The next finished buffer, waited for.
  StreamBufferRecord* next() {
    std::unique_lock l(m);
    if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return !finished.empty(); })) return nullptr;
    auto* r = finished.front();
    finished.pop_front();
    return r;
  }
  // Feeds `fed` once the capture runs and streams `count` buffers of it, re-queueing each finished one; the delivered
  // bytes and each buffer's flags.
  std::vector<uint8_t> stream(const std::vector<uint8_t>& fed, int count, std::vector<ULONG>* flags) {
    for (int i = 0; i < 8; ++i) queue();
    EXPECT_EQ(ch->Pause(), STATUS_SUCCESS);  // the capture starts: from now on the input counts
    EXPECT_EQ(ch->Start(), STATUS_SUCCESS);
    feed(fed);
    std::vector<uint8_t> out;
    for (int i = 0; i < count; ++i) {
      StreamBufferRecord* r = next();
      if (!r) {
        ADD_FAILURE() << "no buffer " << i;
        break;
      }
      EXPECT_EQ(r->status, STATUS_SUCCESS);
      flags->push_back(r->header->OptionsFlags);
      auto* d = static_cast<uint8_t*>(r->header->Data);
      out.insert(out.end(), d, d + r->header->DataUsed);
      EXPECT_EQ(r->length, r->header->DataUsed);
      EXPECT_EQ(ch->QueueBuffer(r), STATUS_PENDING);
    }
    return out;
  }
};

TEST_F(Channel, DeliversTheCaptureByteForByteFromItsFirstAlignedPacket) {
  // The input starts 100 bytes into a packet, as a capture switched on mid-stream does.
  std::vector<uint8_t> fed(capture().begin() + 100, capture().begin() + 100 + 0x10000 * 12);
  std::vector<ULONG> flags;
  const auto out = stream(fed, 10, &flags);
  ASSERT_GT(out.size(), 0x10000u * 9);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), capture().begin() + 188));
  ASSERT_EQ(flags.size(), 10u);
  EXPECT_EQ(flags[0], 0x44u);  // the first after the pause
  for (size_t i = 1; i < flags.size(); ++i) EXPECT_EQ(flags[i], 0u) << i;
  EXPECT_EQ(stick.commands()[stick.commands().size() - 1][0], 0x36);
}

// With the service's booster on, completions send the next buffers themselves beside the
// channel's thread: the capture still arrives whole and in order, and the two together never
// put more than the most transfers in flight.
struct BoostedChannel : Channel {
  void SetUp() override {
    WriteServiceDword("MpegCapBooster", 1);
    Channel::SetUp();
  }
};

TEST_F(BoostedChannel, CompletionsSendTheNextBuffersAndNeverMoreThanTheMostInFlight) {
  ULONG most = 0;
  std::atomic<bool> watching{true};
  std::thread watch([&] {
    while (watching) most = std::max(most, ch->PendingCount());
  });
  std::vector<uint8_t> fed(capture().begin(), capture().begin() + 0x10000 * 20);
  std::vector<ULONG> flags;
  const auto out = stream(fed, 18, &flags);
  watching = false;
  watch.join();
  ASSERT_GT(out.size(), 0x10000u * 17);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), capture().begin()));
  EXPECT_LE(most, ch->MaxPending());
}

TEST_F(Channel, ABufferThatDoesNotFollowIsCompactedAndFlagged) {
  // 100 bytes of garbage between two packets of the third buffer's span.
  std::vector<uint8_t> fed(capture().begin(), capture().begin() + 188 * 800);
  fed.insert(fed.end(), 100, 0x00);
  fed.insert(fed.end(), capture().begin() + 188 * 800, capture().begin() + 188 * 800 + 0x10000 * 8);
  std::vector<ULONG> flags;
  const auto out = stream(fed, 6, &flags);
  EXPECT_EQ(flags[0], 0x44u);
  EXPECT_EQ(flags[1], 0u);
  EXPECT_EQ(flags[2], ULONG(KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY));
  EXPECT_EQ(flags[3], 0u);
  // Everything but the garbage and the packet it followed.
  std::vector<uint8_t> want(capture().begin(), capture().begin() + 188 * 799);
  want.insert(want.end(), capture().begin() + 188 * 800, capture().begin() + 188 * 800 + long(out.size() - want.size()));
  ASSERT_EQ(out.size(), want.size());
  const auto diff = std::mismatch(out.begin(), out.end(), want.begin());
  EXPECT_TRUE(diff.first == out.end()) << "first difference at " << (diff.first - out.begin());
}

TEST_F(Channel, TheFirstBufferAfterEveryPauseIsFlagged) {
  std::vector<uint8_t> fed(capture().begin(), capture().begin() + 0x10000 * 12);
  std::vector<ULONG> flags;
  stream(fed, 2, &flags);
  ASSERT_EQ(ch->Stop(), STATUS_SUCCESS);
  stick.release_ts(true);  // the rest of the first feed goes nowhere
  feeder.join();
  stick.release_ts(false);
  EXPECT_EQ(stick.commands().back(), std::vector<uint8_t>{0x37});
  {
    std::lock_guard g(m);
    finished.clear();
  }
  buffers.clear();  // every buffer came back at the stop
  flags.clear();
  stream(fed, 2, &flags);
  EXPECT_EQ(flags[0], 0x44u);
  EXPECT_EQ(flags[1], 0u);
}

TEST_F(Channel, SixtyFourBuffersWaitAtMostAndCancelsGoByList) {
  for (int i = 0; i < 64; ++i) queue();
  Buffer extra(0x10000);
  EXPECT_EQ(ch->QueueBuffer(&extra.record), STATUS_NO_MEMORY);
  EXPECT_EQ(ch->QueueBuffer(nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ch->CancelBuffer(&extra.record), STATUS_NOT_FOUND);
  // Waiting (not running yet): cancelled at once, with its event.
  EXPECT_EQ(ch->CancelBuffer(&buffers[63]->record), STATUS_SUCCESS);
  EXPECT_EQ(buffers[63]->record.status, STATUS_CANCELLED);
  EXPECT_EQ(next(), &buffers[63]->record);
  EXPECT_EQ(ch->QueueBuffer(&extra.record), STATUS_PENDING);
  // In flight: refused; it ends with its transfer.
  ASSERT_EQ(ch->Pause(), STATUS_SUCCESS);
  for (int i = 0; i < 1000 && ch->PendingCount() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(ch->PendingCount(), 2u);
  EXPECT_EQ(ch->CancelBuffer(&buffers[0]->record), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(ch->Stop(), STATUS_SUCCESS);  // aborts what is in flight
  int ended = 0;
  while (next()) {
    if (++ended == 64) break;
  }
  EXPECT_EQ(ended, 64);
  for (auto& b : buffers)
    if (b.get() != buffers[63].get()) {
      EXPECT_EQ(b->record.status, STATUS_CANCELLED);
    }
}

TEST_F(Channel, AChannelChangeRestartsTheCaptureAndFlagsTheNextBuffer) {
  // Two buffers and part of a third: the third is in flight across the change.
  std::vector<uint8_t> fed(capture().begin(), capture().begin() + 0x10000 * 2 + 5000);
  std::vector<ULONG> flags;
  stream(fed, 2, &flags);
  const ULONG begin = 0, end = 1;
  ASSERT_EQ(core->ChannelManager()->ChannelControl(ChannelControlSet, 0, begin, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(stick.commands().back(), std::vector<uint8_t>{0x37});
  EXPECT_FALSE(stick.streaming());
  feeder.join();
  ASSERT_EQ(core->ChannelManager()->ChannelControl(ChannelControlSet, 0, end, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(stick.commands().back(), std::vector<uint8_t>{0x36});
  EXPECT_TRUE(stick.streaming());
  std::vector<uint8_t> more(capture().begin(), capture().begin() + 0x10000 * 3);
  feed(more);
  auto* r = next();
  ASSERT_NE(r, nullptr);
  // The buffer in flight across the change is the one marked.
  EXPECT_EQ(r->header->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY,
            ULONG(KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY));
  // Unknown sets and codes of the set.
  EXPECT_EQ(core->ChannelManager()->ChannelControl(GUID{}, 0, 0, nullptr), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(core->ChannelManager()->ChannelControl(ChannelControlSet, 5, 0, nullptr), STATUS_SUCCESS);
}

TEST_F(Channel, APulledStickEndsEveryBufferAndTheThread) {
  std::vector<uint8_t> fed(capture().begin(), capture().begin() + 0x10000 * 2 + 5000);
  for (int i = 0; i < 10; ++i) queue();
  ASSERT_EQ(ch->Pause(), STATUS_SUCCESS);
  ASSERT_EQ(ch->Start(), STATUS_SUCCESS);
  feed(fed);
  ASSERT_NE(next(), nullptr);
  ASSERT_NE(next(), nullptr);
  stick.unplug();
  core->ChannelManager()->UninitDevice();  // closes the channel: stop, flush, thread joined
  int ended = 2;
  {
    std::lock_guard g(m);
    ended += int(finished.size());
  }
  EXPECT_EQ(ended, 10);
  for (size_t i = 2; i < buffers.size(); ++i) EXPECT_NE(buffers[i]->record.status, STATUS_PENDING) << i;
}

}  // namespace
