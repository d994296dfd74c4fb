// The stick model judged from the host's side: its descriptors, the bridge registers behind
// vendor requests, the FIFO and indexed I2C master on the board bus, GPIO lines holding chips
// in reset, the transport-stream enable gating the bulk pipe, and the pipe's ring keeping the
// bytes in order across its wrap and its growth, and the reads queued on the pipe taking the
// stream in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hw/usbstick.h"
#include "recording_chip.h"

namespace {

using Recorder = RecordingChip;

struct Stick : ::testing::Test {
  hw::UsbStick stick;
  Recorder tuner, demod;

  void SetUp() override {
    stick.bus().attach8(0xC2, tuner);
    stick.bus().attach8(0x8E, demod);
  }
  hw::UsbResult write_reg(uint16_t r, uint16_t v) {
    hw::UsbSetup s{0x40, 0x01, v, r, 0};
    uint32_t n = 0;
    return stick.control(s, nullptr, &n);
  }
  int read_reg(uint16_t r) {
    hw::UsbSetup s{0xC0, 0x00, 0, r, 1};
    uint8_t b = 0;
    uint32_t n = 1;
    return stick.control(s, &b, &n) == hw::UsbResult::Ok && n == 1 ? b : -1;
  }
  void configure() {
    hw::UsbSetup s{0x00, hw::USB_REQ_SET_CONFIGURATION, 1, 0, 0};
    ASSERT_EQ(stick.control(s, nullptr, nullptr), hw::UsbResult::Ok);
  }
};

TEST_F(Stick, DescriptorsOfferTheBridgeAndTheAudioFunction) {
  const auto& c = stick.configuration_descriptor();
  EXPECT_GT(c.size(), 265u);  // a host reading 265 bytes first must ask again
  EXPECT_EQ(c[2] | c[3] << 8, static_cast<int>(c.size()));
  std::vector<hw::UsbInterfaceInfo> ifs;
  ASSERT_TRUE(hw::parse_usb_configuration(c.data(), c.size(), &ifs));
  // Bytes per microframe of the video pipe, settings 0-5 of interface 0.
  const uint32_t video[6] = {0, 512, 1024, 1536, 2048, 3072};
  int bridge = 0;
  for (const auto& i : ifs) {
    if (i.number != 0) continue;
    ASSERT_EQ(i.endpoints.size(), 3u);
    EXPECT_EQ(i.endpoints[0].address, hw::UsbStick::kBulkTs);
    EXPECT_EQ(i.endpoints[1].address, hw::UsbStick::kIsoVideo);
    EXPECT_EQ(i.endpoints[1].bytes_per_interval(), video[i.alternate]) << int(i.alternate);
    ++bridge;
  }
  EXPECT_EQ(bridge, 6);
  ASSERT_EQ(ifs.size(), 9u);
  EXPECT_EQ(ifs[6].cls, 1);  // audio control
  EXPECT_EQ(ifs[6].subClass, 1);
  EXPECT_TRUE(ifs[7].endpoints.empty());  // streaming setting 0: no bandwidth
  ASSERT_EQ(ifs[8].endpoints.size(), 1u);
  EXPECT_EQ(ifs[8].endpoints[0].address, hw::UsbStick::kIsoAudio);
  EXPECT_EQ(ifs[8].endpoints[0].bytes_per_interval(), 192u);  // 48,000 x 2 x 2 a millisecond
}

TEST_F(Stick, RegistersSitBehindVendorRequestsZeroAndOne) {
  EXPECT_EQ(write_reg(0x601, 5), hw::UsbResult::Ok);
  EXPECT_EQ(read_reg(0x601), 5);
  EXPECT_EQ(stick.reg(0x601), 5);
  struct Case {
    const char* what;
    hw::UsbSetup setup;
  };
  const Case refused[] = {
      {"register past the file", {0x40, 0x01, 1, 0x1000, 0}},
      {"value wider than a byte", {0x40, 0x01, 0x100, 0x601, 0}},
      {"unknown vendor request", {0xC0, 0x07, 0, 0x601, 1}},
      {"read with the write code", {0xC0, 0x01, 0, 0x601, 1}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    uint8_t b = 0;
    uint32_t n = c.setup.wLength;
    EXPECT_EQ(stick.control(c.setup, &b, &n), hw::UsbResult::Stall);
  }
  EXPECT_EQ(stick.reg(0x601), 5);
}

TEST_F(Stick, FifoMasterSendsBurstsAsOneTransactionAndReadsAfterARepeatedStart) {
  // Six bytes to the tuner: four with "send and continue", two with "send and stop".
  write_reg(0x2FF, 1);
  write_reg(0x203, 0xC2);
  for (uint8_t b : {1, 2, 3, 4}) write_reg(0x205, b);
  write_reg(0x200, 0x41);
  EXPECT_EQ(read_reg(0x201) & 0x04, 0x04);
  for (uint8_t b : {5, 6}) write_reg(0x205, b);
  write_reg(0x200, 0x01);
  EXPECT_EQ(tuner.written, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

  // A demodulator register read: two index bytes, then one byte read.
  write_reg(0x203, 0x8E);
  write_reg(0x205, 0x41);
  write_reg(0x205, 0xA5);
  write_reg(0x200, 0x41);
  write_reg(0x200, 0x20);
  EXPECT_EQ(read_reg(0x201) & 0x01, 0x01);
  EXPECT_EQ(read_reg(0x209), 0x30);

  // Indexed single-byte accesses with the master's enable off.
  write_reg(0x2FF, 0);
  write_reg(0x204, 0x10);
  write_reg(0x205, 0x99);
  write_reg(0x200, 0x01);
  write_reg(0x208, 0x11);
  write_reg(0x200, 0x20);
  EXPECT_EQ(read_reg(0x209), 0x31);

  const auto lines = stick.trace().lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"W C2 01 02 03 04 05 06", "W 8E 41 A5 ; R 8F 30", "W 8E 10 99",
                                             "W 8E 11 ; R 8F 31"}));
}

TEST_F(Stick, GpioLinesHoldWiredChipsInReset) {
  stick.wire_active_low(1u << 9, tuner);  // tuner power: bit 1 of register 0x001
  EXPECT_FALSE(tuner.in_reset());         // an input floats high
  write_reg(0x003, 0x02);
  EXPECT_TRUE(tuner.in_reset());
  write_reg(0x001, 0x02);
  EXPECT_FALSE(tuner.in_reset());
  write_reg(0x001, 0x00);
  EXPECT_TRUE(tuner.in_reset());
}

TEST_F(Stick, TransportStreamReachesTheBulkPipeOnlyWhileEnabled) {
  configure();
  std::vector<uint8_t> packets(188 * 4, 0x47);
  stick.ts_input(packets.data(), packets.size());
  EXPECT_EQ(stick.bulk_held(hw::UsbStick::kBulkTs), 0u);
  write_reg(0x60B, 1);
  stick.ts_input(packets.data(), packets.size());
  EXPECT_EQ(stick.bulk_held(hw::UsbStick::kBulkTs), packets.size());
  write_reg(0x60B, 0);
  stick.ts_input(packets.data(), packets.size());
  EXPECT_EQ(stick.bulk_held(hw::UsbStick::kBulkTs), packets.size());
}

// Reads queued on the bulk pipe, fed by pushes of every size: each read ends with the next
// bytes of the stream in submission order, whether the bytes went straight into a queued
// read or waited in the ring first; a read taken off the queue partly filled (cancelled,
// aborted) gives its bytes back to the pipe, and a discard drops them.
struct StickPipe : Stick {
  struct Read {
    std::shared_ptr<hw::UsbTransfer> t;
    std::vector<uint8_t> buffer;
    std::atomic<bool> ended{false};
    uint64_t id = 0;
  };
  std::deque<Read> reads;
  std::vector<uint8_t> stream;
  size_t pushed = 0;

  void SetUp() override {
    Stick::SetUp();
    configure();
    stream.resize(1 << 20);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = uint8_t(i * 13 + i / 251);
  }
  Read& submit(uint32_t length) {
    Read& r = reads.emplace_back();
    r.buffer.assign(length, 0xEE);
    r.t = std::make_shared<hw::UsbTransfer>();
    r.t->endpoint = hw::UsbStick::kBulkTs;
    r.t->buffer = r.buffer.data();
    r.t->length = length;
    r.t->done = [&r](hw::UsbTransfer&) { r.ended = true; };
    r.id = stick.submit(r.t);
    return r;
  }
  void push(size_t n) {
    stick.push_bulk(hw::UsbStick::kBulkTs, stream.data() + pushed, n);
    pushed += n;
  }
  static void wait(const Read& r) {
    for (int i = 0; i < 200000 && !r.ended; ++i) std::this_thread::sleep_for(std::chrono::microseconds(10));
    ASSERT_TRUE(r.ended);
  }
};

TEST_F(StickPipe, QueuedReadsTakeTheStreamInOrderFromPushesAndTheRing) {
  struct Step {
    const char* what;
    int reads;  // reads of 4096 bytes queued before the push
    size_t push;
  } steps[] = {
      {"a read partly filled", 1, 1000},
      {"the rest of it and part of the next", 2, 6000},
      {"more than the reads have room for: the ring keeps the rest", 0, 9000},
      {"no read with room", 0, 5000},
      {"reads queued behind the ring take it first", 3, 3000},
      {"one push for several reads and the ring", 4, 20000},
      {"odd sizes", 1, 4095},
      {"", 0, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    for (int i = 0; i < s.reads; ++i) submit(4096);
    push(s.push);
  }
  const size_t whole = pushed / 4096;
  ASSERT_GE(reads.size(), whole);
  size_t at = 0;
  for (size_t i = 0; i < whole; ++i) {
    SCOPED_TRACE("read " + std::to_string(i));
    wait(reads[i]);
    EXPECT_EQ(reads[i].t->result, hw::UsbResult::Ok);
    ASSERT_EQ(reads[i].t->actual, 4096u);
    EXPECT_TRUE(std::equal(reads[i].buffer.begin(), reads[i].buffer.end(), stream.begin() + long(at)));
    at += 4096;
  }
  for (size_t i = whole; i < reads.size(); ++i) EXPECT_FALSE(reads[i].ended);
  EXPECT_EQ(stick.bulk_held(hw::UsbStick::kBulkTs), pushed - at);
}

TEST_F(StickPipe, AReadTakenOffTheQueueGivesItsBytesBack) {
  // Cancelled while partly filled: the next read starts with those bytes.
  Read& a = submit(4096);
  push(1000);
  ASSERT_TRUE(stick.cancel(a.id));
  wait(a);
  EXPECT_EQ(a.t->result, hw::UsbResult::Cancelled);
  EXPECT_EQ(stick.bulk_held(hw::UsbStick::kBulkTs), 1000u);
  Read& b = submit(4096);
  push(3096);
  wait(b);
  EXPECT_TRUE(std::equal(b.buffer.begin(), b.buffer.end(), stream.begin()));

  // Aborted: both queued reads end, their bytes back in the pipe in order ahead of the ring.
  Read& c = submit(4096);
  Read& d = submit(4096);
  push(2000);
  stick.abort_endpoint(hw::UsbStick::kBulkTs);
  wait(c);
  wait(d);
  EXPECT_EQ(c.t->result, hw::UsbResult::Cancelled);
  EXPECT_EQ(d.t->result, hw::UsbResult::Cancelled);
  push(3000);
  EXPECT_EQ(stick.bulk_held(hw::UsbStick::kBulkTs), 5000u);
  Read& e = submit(5000);
  wait(e);
  EXPECT_TRUE(std::equal(e.buffer.begin(), e.buffer.end(), stream.begin() + 4096));

  // Discarded: what a queued read held goes with the pipe's bytes.
  Read& f = submit(4096);
  push(1500);
  stick.discard_bulk(hw::UsbStick::kBulkTs);
  EXPECT_EQ(stick.bulk_held(hw::UsbStick::kBulkTs), 0u);
  const size_t from = pushed;
  push(4096);
  wait(f);
  EXPECT_TRUE(std::equal(f.buffer.begin(), f.buffer.end(), stream.begin() + long(from)));
}

// Pushes and takes of sizes that wrap the ring, grow it while it wraps and empty it, checked
// byte for byte against a plain queue.
TEST(BulkRing, KeepsTheBytesInOrderAcrossWrapAndGrowth) {
  struct Step {
    size_t push, take;
  } steps[] = {{40000, 30000}, {50000, 50000},  {20000, 0},      {70000, 10000}, {0, 100000},
               {1, 1},         {65535, 65000}, {200000, 10000}, {5, 300000},    {131072, 131072}};
  hw::BulkRing ring;
  std::deque<uint8_t> want;
  uint8_t next = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.push) + " in, " + std::to_string(s.take) + " out");
    std::vector<uint8_t> in(s.push);
    for (auto& b : in) b = next++ * 7 + 3;
    ring.push(in.data(), in.size());
    want.insert(want.end(), in.begin(), in.end());
    ASSERT_EQ(ring.size(), want.size());
    std::vector<uint8_t> out(s.take, 0xEE);
    ring.pop_into(out.data(), s.take);
    const size_t n = std::min(s.take, want.size());
    ASSERT_TRUE(std::equal(out.begin(), out.begin() + long(n), want.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + long(n), out.end(), [](uint8_t b) { return b == 0xEE; }))
        << "nothing written past what the ring held";
    want.erase(want.begin(), want.begin() + long(n));
    ASSERT_EQ(ring.size(), want.size());
  }
}

}  // namespace
