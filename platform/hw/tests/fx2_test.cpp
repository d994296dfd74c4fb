// The FX2 stick model judged from the host's side: cold enumeration, RAM loads through vendor
// request 0xA0 with the 8051 held or running, re-enumeration from the loaded image's
// descriptor block (or none), the firmware's commands on pipes 1 and 0 with the I2C bridge,
// and the transport stream on pipe 2 only between the start and stop commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "hw/broadcast.h"
#include "hw/fx2.h"
#include "vantra/testing.h"

namespace {

using hw::UsbResult;
using hw::UsbSetup;

// A descriptor block as an image carries it: device, configuration with three bulk pipes,
// language, two strings, end marker.
std::vector<uint8_t> descriptor_block(uint16_t product) {
  std::vector<uint8_t> b = {18, 1, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, 0x3F, 0x1B, uint8_t(product),
                            uint8_t(product >> 8), 0x34, 0x12, 1, 2, 3, 1};
  const std::vector<uint8_t> config = {9, 2, 39, 0, 1, 1, 0, 0x80, 250, 9, 4, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0,
                                       7, 5, 0x81, 2, 0x00, 0x02, 0, 7, 5, 0x01, 2, 0x00, 0x02, 0,
                                       7, 5, 0x82, 2, 0x00, 0x02, 0};
  b.insert(b.end(), config.begin(), config.end());
  const std::vector<uint8_t> strings = {4, 3, 0x09, 0x04, 6, 3, 'P', 0, 'w', 0, 4, 3, 'T', 0};
  b.insert(b.end(), strings.begin(), strings.end());
  b.insert(b.end(), 8, 0xAA);
  return b;
}

std::vector<uint8_t> image_with(const std::vector<uint8_t>& block, size_t at = 0x1000) {
  std::vector<uint8_t> image(hw::fx2::kRamSize, 0);
  for (size_t i = 0; i < at; ++i) image[i] = uint8_t(i * 7);  // "code" before the block
  std::copy(block.begin(), block.end(), image.begin() + long(at));
  return image;
}

UsbResult ram_write(hw::UsbDevice& d, uint16_t address, const uint8_t* data, uint32_t n) {
  UsbSetup s{0x40, hw::fx2::kRamRequest, address, 0, uint16_t(n)};
  return d.control(s, const_cast<uint8_t*>(data), &n);
}
UsbResult cpucs(hw::UsbDevice& d, uint8_t v) { return ram_write(d, hw::fx2::kCpucs, &v, 1); }
void load(hw::UsbDevice& d, const std::vector<uint8_t>& image) {
  for (size_t at = 0; at < image.size(); at += 512)
    ASSERT_EQ(ram_write(d, uint16_t(at), image.data() + at, uint32_t(std::min<size_t>(512, image.size() - at))),
              UsbResult::Ok);
}

// One bulk transfer, waited for.
struct Done {
  UsbResult result;
  std::vector<uint8_t> data;
};
Done bulk(hw::UsbDevice& d, uint8_t ep, std::vector<uint8_t> data, bool shortOk = true) {
  auto t = std::make_shared<hw::UsbTransfer>();
  std::promise<void> p;
  t->endpoint = ep;
  t->buffer = data.data();
  t->length = uint32_t(data.size());
  t->shortOk = shortOk;
  t->done = [&p](hw::UsbTransfer&) { p.set_value(); };
  d.submit(t);
  p.get_future().wait();
  data.resize(t->actual);
  return {t->result, data};
}
// A whole-buffer read of the stream pipe that reports its result through `p`.
std::shared_ptr<hw::UsbTransfer> stream_read(std::vector<uint8_t>& buf, std::promise<UsbResult>& p) {
  auto t = std::make_shared<hw::UsbTransfer>();
  t->endpoint = 0x82;
  t->buffer = buf.data();
  t->length = uint32_t(buf.size());
  t->shortOk = false;
  t->done = [&p](hw::UsbTransfer& x) { p.set_value(x.result); };
  return t;
}
std::vector<uint8_t> ask(hw::UsbDevice& d, std::vector<uint8_t> cmd, size_t answer = 1024) {
  EXPECT_EQ(bulk(d, hw::fx2::kCommandPipe, cmd).result, UsbResult::Ok);
  return bulk(d, hw::fx2::kAnswerPipe, std::vector<uint8_t>(answer)).data;
}
void configure(hw::UsbDevice& d) {
  UsbSetup s{0x00, hw::USB_REQ_SET_CONFIGURATION, 1, 0, 0};
  uint32_t n = 0;
  ASSERT_EQ(d.control(s, nullptr, &n), UsbResult::Ok);
}

TEST(Fx2, ColdDeviceLoadsHeldImageAndComesBackWithItsDescriptors) {
  hw::Fx2Stick stick;
  auto cold = stick.device();
  const auto& dd = cold->device_descriptor();
  EXPECT_EQ(dd[10] | dd[11] << 8, 0xDB00);
  ASSERT_EQ(cold->interfaces().size(), 1u);
  EXPECT_TRUE(cold->interfaces()[0].endpoints.empty());
  std::shared_ptr<hw::UsbDevice> arrived;
  stick.on_reenumerate([&](std::shared_ptr<hw::UsbDevice> d) { arrived = d; });

  ASSERT_EQ(cpucs(*cold, 1), UsbResult::Ok);
  const auto image = image_with(descriptor_block(0xDB01));
  load(*cold, image);
  EXPECT_EQ(stick.loads_while_running(), 0u);
  EXPECT_EQ(stick.ram(), image);
  // CPUCS reads back the held 8051.
  uint8_t v = 0;
  uint32_t n = 1;
  UsbSetup rd{0xC0, hw::fx2::kRamRequest, hw::fx2::kCpucs, 0, 1};
  ASSERT_EQ(cold->control(rd, &v, &n), UsbResult::Ok);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(stick.reenumerations(), 0u);

  ASSERT_EQ(cpucs(*cold, 0), UsbResult::Ok);
  EXPECT_TRUE(stick.cpu_running());
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived, stick.device());
  EXPECT_FALSE(cold->connected());
  const auto& wd = arrived->device_descriptor();
  EXPECT_EQ(wd[10] | wd[11] << 8, 0xDB01);
  EXPECT_EQ(wd[12] | wd[13] << 8, 0x1234);
  ASSERT_EQ(arrived->interfaces().size(), 1u);
  const auto& eps = arrived->interfaces()[0].endpoints;
  ASSERT_EQ(eps.size(), 3u);
  EXPECT_EQ(eps[0].address, 0x81);
  EXPECT_EQ(eps[1].address, 0x01);
  EXPECT_EQ(eps[2].address, 0x82);
  // The string descriptors come from the image too.
  std::vector<uint8_t> str(64);
  n = 64;
  UsbSetup gs{0x80, hw::USB_REQ_GET_DESCRIPTOR, uint16_t(hw::USB_DT_STRING << 8 | 1), 0x409, 64};
  ASSERT_EQ(arrived->control(gs, str.data(), &n), UsbResult::Ok);
  str.resize(n);
  EXPECT_EQ(str, (std::vector<uint8_t>{6, 3, 'P', 0, 'w', 0}));
}

TEST(Fx2, LoadsWhileTheProcessorRunsAreCounted) {
  hw::Fx2Stick stick;
  auto cold = stick.device();
  const uint8_t b[4] = {1, 2, 3, 4};
  ASSERT_EQ(ram_write(*cold, 0x100, b, 4), UsbResult::Ok);  // held in reset from power-up
  EXPECT_EQ(stick.loads_while_running(), 0u);
  ASSERT_EQ(cpucs(*cold, 0), UsbResult::Ok);
  EXPECT_EQ(stick.reenumerations(), 0u);  // a blank image never comes back
  ASSERT_EQ(ram_write(*cold, 0x100, b, 4), UsbResult::Ok);
  ASSERT_EQ(ram_write(*cold, 0x200, b, 4), UsbResult::Ok);
  EXPECT_EQ(stick.loads_while_running(), 2u);
  // Outside the image's RAM, or CPUCS with more than one byte: stalled, nothing written.
  std::vector<uint8_t> big(16);
  EXPECT_EQ(ram_write(*cold, 0x1FF8, big.data(), 16), UsbResult::Stall);
  EXPECT_EQ(ram_write(*cold, hw::fx2::kCpucs, big.data(), 2), UsbResult::Stall);
  EXPECT_EQ(stick.loads_while_running(), 2u);
}

TEST(Fx2, ImagesWithoutAWholeDescriptorBlockNeverReEnumerate) {
  auto block = descriptor_block(0xDB01);
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
  };
  auto spoilt = [&](size_t at, uint8_t v) {
    auto b = block;
    b[at] = v;
    return image_with(b);
  };
  auto cut = block;
  cut.resize(block.size() - 8);  // no end marker
  const std::vector<Case> cases = {
      {"blank", std::vector<uint8_t>(hw::fx2::kRamSize, 0)},
      {"configuration total past the image", [&] {
         auto b = block;
         b[20] = 0xFF;
         b[21] = 0xFF;
         return image_with(b);
       }()},
      {"configuration that does not walk to its total", spoilt(18 + 9, 0)},
      {"string of length 1", spoilt(18 + 39, 1)},
      {"string running past the image", [&] {
         const size_t base = hw::fx2::kRamSize - block.size();
         auto img = image_with(block, base);
         img[base + 18 + 39 + 4 + 6] = 0x7F;  // the last string's length
         return img;
       }()},
      {"no end marker", [&] {
         auto img = image_with(cut);
         std::fill(img.begin() + 0x1000 + long(cut.size()), img.end(), uint8_t(0x11));
         return img;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(hw::fx2::find_descriptors(c.image.data(), c.image.size()));
    hw::Fx2Stick stick;
    auto cold = stick.device();
    ASSERT_EQ(cpucs(*cold, 1), UsbResult::Ok);
    load(*cold, c.image);
    ASSERT_EQ(cpucs(*cold, 0), UsbResult::Ok);
    EXPECT_TRUE(stick.cpu_running());
    EXPECT_EQ(stick.reenumerations(), 0u);
    EXPECT_EQ(stick.device(), cold);
    EXPECT_TRUE(cold->connected());
  }
  // The block at the image's very end is found.
  auto end = image_with(block, hw::fx2::kRamSize - block.size());
  EXPECT_TRUE(hw::fx2::find_descriptors(end.data(), end.size()));
}

struct Warm : ::testing::Test {
  hw::Fx2Stick stick;
  hw::Eeprom eeprom;
  std::shared_ptr<hw::UsbDevice> dev;
  void SetUp() override {
    auto cold = stick.device();
    ASSERT_EQ(cpucs(*cold, 1), UsbResult::Ok);
    load(*cold, image_with(descriptor_block(0xDB01)));
    ASSERT_EQ(cpucs(*cold, 0), UsbResult::Ok);
    dev = stick.device();
    configure(*dev);
    std::vector<uint8_t> bytes(256);
    std::iota(bytes.begin(), bytes.end(), 0);
    eeprom.load(0, bytes);
    stick.bus().attach8(0xA0, eeprom);
  }
};

TEST_F(Warm, CommandsAnswerOnPipeZero) {
  EXPECT_EQ(ask(*dev, {0x01}), (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(ask(*dev, {0x0B}), (std::vector<uint8_t>{0x80}));
  // GPIO: the first byte is the complement of the mask.
  EXPECT_EQ(ask(*dev, {0x05, uint8_t(~0x0F), 0xA5}), (std::vector<uint8_t>{0x05}));
  EXPECT_EQ(ask(*dev, {0x05, uint8_t(~0xF0), 0xA5}), (std::vector<uint8_t>{0xA5}));
  EXPECT_EQ(stick.gpio(), 0xA5);
  // I2C: write a sub-address, read with and without one, the long read in pages.
  EXPECT_EQ(ask(*dev, {0x08, 0x50, 1, 0x10}), (std::vector<uint8_t>{1}));
  EXPECT_EQ(ask(*dev, {0x09, 0, 3, 0x50, 0, 0, 0, 0, 0, 0, 0, 0}), (std::vector<uint8_t>{1, 0x10, 0x11, 0x12}));
  EXPECT_EQ(ask(*dev, {0x09, 1, 2, 0x50, 0x40}), (std::vector<uint8_t>{1, 0x40, 0x41}));
  EXPECT_EQ(ask(*dev, {0x08, 0x50, 1, 0x00}), (std::vector<uint8_t>{1}));
  EXPECT_EQ(ask(*dev, {0x4A, 0, 100, 0x50}), (std::vector<uint8_t>{1}));
  auto p0 = ask(*dev, {0x4B, 0}), p1 = ask(*dev, {0x4B, 1});
  ASSERT_EQ(p0.size(), 64u);
  ASSERT_EQ(p1.size(), 64u);
  EXPECT_EQ(p0[63], 63);
  EXPECT_EQ(p1[35], 99);
  EXPECT_EQ(p1[36], 0);  // past the count
  // Nobody at an address: the status byte says so.
  EXPECT_EQ(ask(*dev, {0x08, 0x61, 1, 0x00}), (std::vector<uint8_t>{0}));
  EXPECT_EQ(ask(*dev, {0x09, 1, 2, 0x61, 0}), (std::vector<uint8_t>{0, 0, 0}));
  // The pseudo-device.
  stick.set_pseudo(0x11223344, std::vector<uint8_t>(70, 0x5C));
  EXPECT_EQ(ask(*dev, {0x47}), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(ask(*dev, {0x5B, 1})[5], 0x5C);
  EXPECT_EQ(ask(*dev, {0x5B, 1})[6], 0);
  ASSERT_EQ(bulk(*dev, 0x01, {0x58}).result, UsbResult::Ok);
  EXPECT_EQ(stick.pseudo_commands(0x58), 1u);
  // Mode and power.
  ASSERT_EQ(bulk(*dev, 0x01, {0x51}).result, UsbResult::Ok);
  EXPECT_EQ(stick.mode(), 1);
  ASSERT_EQ(bulk(*dev, 0x01, {0xDC, 0x00}).result, UsbResult::Ok);
  EXPECT_TRUE(stick.powered_off());
}

TEST_F(Warm, MalformedCommandsGetNoAnswer) {
  const std::vector<std::vector<uint8_t>> bad = {
      {0x08, 0x50, 65},                 // more than 64 bytes
      {0x08, 0x50, 3, 1, 2},            // fewer data than the count
      {0x08, 0x50},                     // no count
      {0x09, 2, 1, 0x50, 0},            // sub-address flag neither 0 nor 1
      {0x09, 1, 1, 0x50},               // sub-address missing
      {0x09, 0, 0, 0x50, 0, 0, 0, 0, 0, 0, 0, 0},  // nothing to read
      {0x4A, 1, 100, 0x50},
      {0x05, 0x00},
      {0xDC, 0x01},
      {0x77},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(testing::PrintToString(c));
    ASSERT_EQ(bulk(*dev, 0x01, c).result, UsbResult::Ok);
    EXPECT_EQ(dev->bulk_held(0x81), 0u);
  }
  EXPECT_FALSE(stick.powered_off());
  // A pipe the device does not have.
  EXPECT_EQ(bulk(*dev, 0x02, {0x01}).result, UsbResult::BadPipe);
}

TEST_F(Warm, TransportStreamFlowsOnlyBetweenStartAndStop) {
  std::vector<uint8_t> ts(188 * 40);
  for (size_t i = 0; i < ts.size(); ++i) ts[i] = i % 188 == 0 ? 0x47 : uint8_t(i * 13 + i / 188);
  stick.ts_port().deliver(ts.data(), 10);  // before the start: dropped
  EXPECT_EQ(dev->bulk_held(0x82), 0u);
  ASSERT_EQ(bulk(*dev, 0x01, {0x36}).result, UsbResult::Ok);
  EXPECT_TRUE(stick.streaming());
  stick.ts_port().deliver(ts.data() + 188 * 10, 20);
  ASSERT_EQ(bulk(*dev, 0x01, {0x37}).result, UsbResult::Ok);
  stick.ts_port().deliver(ts.data() + 188 * 30, 10);  // after the stop: dropped
  const auto got = bulk(*dev, 0x82, std::vector<uint8_t>(188 * 20), false);
  EXPECT_EQ(got.result, UsbResult::Ok);
  EXPECT_EQ(got.data, std::vector<uint8_t>(ts.begin() + 188 * 10, ts.begin() + 188 * 30));
  EXPECT_EQ(dev->bulk_held(0x82), 0u);
  EXPECT_EQ(stick.ts_dropped(), 188u * 20);
}

// A capture that starts again begins with an empty FIFO: what the stopped one left unread
// is gone, the new stream comes first.
TEST_F(Warm, AStartEmptiesWhatTheStoppedCaptureLeftUnread) {
  std::vector<uint8_t> ts(188 * 20);
  for (size_t i = 0; i < ts.size(); ++i) ts[i] = i % 188 == 0 ? 0x47 : uint8_t(i * 7 + i / 188);
  ASSERT_EQ(bulk(*dev, 0x01, {0x36}).result, UsbResult::Ok);
  stick.ts_port().deliver(ts.data(), 10);
  ASSERT_EQ(bulk(*dev, 0x01, {0x37}).result, UsbResult::Ok);
  EXPECT_EQ(dev->bulk_held(0x82), 188u * 10);  // held until the next start
  ASSERT_EQ(bulk(*dev, 0x01, {0x36}).result, UsbResult::Ok);
  EXPECT_EQ(dev->bulk_held(0x82), 0u);
  stick.ts_port().deliver(ts.data() + 188 * 10, 10);
  const auto got = bulk(*dev, 0x82, std::vector<uint8_t>(188 * 10), false);
  EXPECT_EQ(got.result, UsbResult::Ok);
  EXPECT_EQ(got.data, std::vector<uint8_t>(ts.begin() + 188 * 10, ts.end()));
}

// An unpaced source is held back while the host leaves too much unread, after reads have
// taken part of the stream as well, and goes on once the host reads again: every byte
// arrives once, in order, and none is dropped. The host reads in its transfers' size, or in
// reads longer than the limit, which fill only if the held source goes on into them.
struct HeldSource : Warm, ::testing::WithParamInterface<size_t> {};
INSTANTIATE_TEST_SUITE_P(Reads, HeldSource, ::testing::Values(size_t(0x10000), 2 * hw::Fx2Stick::kTsHeld));

TEST_P(HeldSource, AnUnreadStreamHoldsItsSourceBackAndLosesNothing) {
  constexpr size_t kChunk = 188 * 64;
  const size_t kRead = GetParam();
  constexpr size_t kTotal = (3 * hw::Fx2Stick::kTsHeld) / kChunk * kChunk;
  std::vector<uint8_t> ts(kTotal);
  for (size_t i = 0; i < ts.size(); ++i) ts[i] = i % 188 == 0 ? 0x47 : uint8_t(i * 13 + i / 188);
  ASSERT_EQ(bulk(*dev, 0x01, {0x36}).result, UsbResult::Ok);
  auto feeder = std::async(std::launch::async, [&] {
    for (size_t at = 0; at < ts.size(); at += kChunk) stick.ts_port().deliver(ts.data() + at, kChunk / 188);
  });
  // A failed check lets the source go rather than leave it waiting for ever.
  struct Release {
    hw::Fx2Stick& s;
    ~Release() { s.release_ts(true); }
  } release{stick};
  std::vector<uint8_t> got;
  auto read = [&](size_t upTo) {
    while (got.size() < upTo) {
      const auto r = bulk(*dev, 0x82, std::vector<uint8_t>(std::min(kRead, upTo - got.size())), false);
      ASSERT_EQ(r.result, UsbResult::Ok);
      got.insert(got.end(), r.data.begin(), r.data.end());
    }
  };
  read(hw::Fx2Stick::kTsHeld);
  // Nobody reads: the source stops at the limit (a push past it at most), held back until the
  // host has read the pipe down to half of it.
  for (size_t last = SIZE_MAX, now; (now = dev->bulk_held(0x82)) != last; last = now)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(feeder.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_LE(dev->bulk_held(0x82), hw::Fx2Stick::kTsHeld + kChunk);
  read(kTotal);
  ASSERT_EQ(feeder.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(got == ts);
  EXPECT_EQ(dev->bulk_dropped(), 0u);
  EXPECT_EQ(dev->bulk_held(0x82), 0u);
}

// The count a source reads without the device's lock follows every way bytes come and go:
// into the pipe's ring, straight into a queued read, back into the ring when that read is
// cancelled, out through a read, emptied by a new start and by the unplug.
TEST_F(Warm, TheHeldCountReadWithoutTheLockFollowsThePipe) {
  std::vector<uint8_t> ts(188 * 40, 0x47);
  auto held = [&](size_t expected) {
    EXPECT_EQ(dev->bulk_held(0x82), expected);
    EXPECT_EQ(dev->bulk_held_bound(0x82), expected);
  };
  ASSERT_EQ(bulk(*dev, 0x01, {0x36}).result, UsbResult::Ok);
  stick.ts_port().deliver(ts.data(), 5);
  held(188 * 5);
  EXPECT_EQ(bulk(*dev, 0x82, std::vector<uint8_t>(188 * 2), false).data.size(), 188u * 2);
  held(188 * 3);
  // A read longer than what is there takes the ring and then the source's bytes directly.
  std::vector<uint8_t> buf(188 * 20);
  std::promise<UsbResult> p;
  const uint64_t id = dev->submit(stream_read(buf, p));
  ASSERT_NE(id, 0u);
  stick.ts_port().deliver(ts.data(), 6);
  held(188 * 9);
  ASSERT_TRUE(dev->cancel(id));
  EXPECT_EQ(p.get_future().get(), UsbResult::Cancelled);
  held(188 * 9);
  EXPECT_EQ(bulk(*dev, 0x82, std::vector<uint8_t>(188 * 9), false).data.size(), 188u * 9);
  held(0);
  stick.ts_port().deliver(ts.data(), 7);
  ASSERT_EQ(bulk(*dev, 0x01, {0x37}).result, UsbResult::Ok);
  held(188 * 7);
  ASSERT_EQ(bulk(*dev, 0x01, {0x36}).result, UsbResult::Ok);
  held(0);
  stick.ts_port().deliver(ts.data(), 4);
  held(188 * 4);
  dev->unplug();
  held(0);
}

TEST_F(Warm, PulledStickEndsEveryTransferAndLetsTheSourceGo) {
  ASSERT_EQ(bulk(*dev, 0x01, {0x36}).result, UsbResult::Ok);
  std::vector<uint8_t> buf(188 * 1000);
  std::promise<UsbResult> p;
  dev->submit(stream_read(buf, p));
  stick.unplug();
  EXPECT_EQ(p.get_future().get(), UsbResult::NotConnected);
  std::vector<uint8_t> ts(188, 0x47);
  stick.ts_port().deliver(ts.data(), 1);  // returns: nothing waits on a pulled stick
  EXPECT_FALSE(stick.streaming());
}

// The stick with its front end, on the default scenario: tuned through the bridge's I2C
// commands to the 191.625 MHz carrier, pipe 2 carries that carrier's capture byte for byte.
TEST(Fx2TvStick, StreamsTheTunedCarrierOfTheDefaultScenario) {
  hw::RfScenario rf;
  hw::load_scenario(rf, hw::default_scenario_path(), 1767225600);
  hw::Fx2TvStick stick(rf, {}, false);
  auto cold = stick.device();
  ASSERT_EQ(cpucs(*cold, 1), UsbResult::Ok);
  load(*cold, image_with(descriptor_block(0xDB01)));
  ASSERT_EQ(cpucs(*cold, 0), UsbResult::Ok);
  auto dev = stick.device();
  configure(*dev);
  // The stream is on before the lock, so the carrier's first packet is the first one out.
  ASSERT_EQ(bulk(*dev, 0x01, {0x36}).result, UsbResult::Ok);
  // Demodulator at 0x1E (7-bit 0x0F): 7 MHz rate word, gate open; MT2060 at 0xC0 (0x60):
  // LO1 1408 MHz, LO2 1168 + 16 x 6250/8191 MHz, so 191.625 MHz lands on its 36.17 MHz IF.
  EXPECT_EQ(ask(*dev, {0x08, 0x0F, 3, 0x65, 0x5A, 0xE9}), (std::vector<uint8_t>{1}));
  EXPECT_EQ(ask(*dev, {0x08, 0x0F, 2, 0x62, 0x1A}), (std::vector<uint8_t>{1}));
  EXPECT_EQ(ask(*dev, {0x08, 0x60, 6, 0x01, 0x00, 0x58, 0x0A, 0x86, 0x93}), (std::vector<uint8_t>{1}));
  const auto status = ask(*dev, {0x09, 1, 1, 0x0F, 0x06});
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[1] & 0x26, 0x26);  // locked
  const auto got = bulk(*dev, 0x82, std::vector<uint8_t>(188 * 2000), false);
  ASSERT_EQ(got.result, UsbResult::Ok);
  ASSERT_EQ(bulk(*dev, 0x01, {0x37}).result, UsbResult::Ok);
  // The carrier's own packet stream is the reference (its first pass is the capture byte for
  // byte; the source loops without a seam).
  const hw::Carrier* carrier = rf.at(191625000);
  ASSERT_TRUE(carrier && carrier->feed);
  hw::TsGenerator source(carrier->feed);
  std::vector<uint8_t> want(got.data.size());
  for (size_t at = 0; at < want.size(); at += 188) {
    int64_t due = 0;
    source.next(want.data() + at, &due);
  }
  EXPECT_EQ(got.data, want);
  const auto capture = vantra::testing::read_file(vantra::testing::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  ASSERT_GE(capture.size(), got.data.size());
  EXPECT_TRUE(std::equal(got.data.begin(), got.data.end(), capture.begin()));
  stick.shut();
}

}  // namespace
