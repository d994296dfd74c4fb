// pellwick as a stream-class driver on the stick model, through the KS view: a cold stick's
// start loads the firmware and fails until the stick is back warm; the warm device's filter
// delivers the capture fed into the FX2 byte for byte; its instance numbers and the private
// commands; a second open of the output and bad requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "hw/fx2.h"
#include "ks_requests.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "ks/streamclass.h"
#include "ks/user.h"
#include "stream_buffer.h"
#include "tsusb/device.h"
#include "vantra/testing.h"
#include "x86common/access.h"
#include "x86tuner/access.h"

namespace {

using namespace tsusb;

using drvtesting::Buffer;

const std::vector<uint8_t>& capture() {
  static const std::vector<uint8_t> c =
      vantra::testing::read_file(vantra::testing::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  return c;
}

struct Stick {
  std::unique_ptr<hw::Fx2Stick> model;
  ks::PhysicalDevice dev;
  bool started = false;
};

struct Pellwick : ::testing::Test {
  vantra::testing::TempHome home;
  std::unique_ptr<ks::DriverInstance> drv;
  std::vector<std::unique_ptr<Stick>> sticks;
  std::vector<HANDLE> handles;
  std::thread feeder;

  void SetUp() override {
    ks::sc::set_automatic_timeouts(false);
    drv = std::make_unique<ks::DriverInstance>("pellwick", TsUsbEntry);
  }
  void TearDown() override {
    for (auto& s : sticks) s->model->release_ts(true);
    if (feeder.joinable()) feeder.join();
    for (HANDLE h : handles) ks::user::CloseHandle(h);
    for (auto& s : sticks)
      if (s->dev.pdo && s->started) {
        EXPECT_EQ(drv->remove(s->dev), STATUS_SUCCESS);
      }
    EXPECT_TRUE(drv->unload());
    sticks.clear();
    ks::sc::set_automatic_timeouts(true);
  }
  NTSTATUS start(ks::PhysicalDevice& dev, hw::UsbDevice& model, ULONG port) {
    ks::describe_usb_device(model, &dev, port);
    dev.instance = "5&400&0&" + std::to_string(port) + "_" + std::to_string(sticks.size());
    if (!ks::install_device(dev, "pellwick", {})) return STATUS_UNSUCCESSFUL;
    NTSTATUS st = drv->add(dev);
    if (NT_SUCCESS(st)) st = drv->start(dev);
    return st;
  }
  // A stick plugged in cold; after its firmware load it is started again as the device that
  // came back.
  Stick& plug(uint16_t release, ULONG port) {
    auto s = std::make_unique<Stick>();
    s->model = std::make_unique<hw::Fx2Stick>(hw::Fx2Stick::Options{hw::UsbSpeed::High, 0x1B3F, 0xDB00, release});
    ks::PhysicalDevice cold;
    auto coldModel = s->model->device();
    EXPECT_FALSE(NT_SUCCESS(start(cold, *coldModel, port)));  // no pipes yet: it comes back anew
    EXPECT_EQ(s->model->reenumerations(), 1u);
    if (cold.pdo) drv->remove(cold);
    EXPECT_EQ(start(s->dev, *s->model->device(), port), STATUS_SUCCESS);
    s->started = true;
    sticks.push_back(std::move(s));
    return *sticks.back();
  }
  HANDLE filter(Stick& s) {
    for (const auto& i : ks::active_interfaces(KSCATEGORY_BDA_RECEIVER_COMPONENT))
      if (i.pdo == s.dev.pdo) {
        HANDLE h = ks::user::OpenDevice(i.symbolicLink);
        if (h) handles.push_back(h);
        return h;
      }
    return nullptr;
  }
  HANDLE pin(HANDLE f, ULONG id, DWORD* error = nullptr) {
    HANDLE p = drvtesting::CreateTransportPin(f, id, error);
    if (p) handles.push_back(p);
    return p;
  }
  NTSTATUS command(Stick& s, x86common::OskaAccessCommand* c) {
    return drv->send_pnp(s.dev, IRP_MN_QUERY_INTERFACE, [&](IO_STACK_LOCATION* sl) {
      sl->Parameters.QueryInterface.InterfaceType = &x86common::GUID_OskaTunerAccess;
      sl->Parameters.QueryInterface.Size = sizeof *c;
      sl->Parameters.QueryInterface.Interface = reinterpret_cast<INTERFACE*>(c);
    });
  }
};

TEST_F(Pellwick, TheWarmStickDeliversTheCaptureByteForByte) {
  Stick& s = plug(0x1234, 2);
  HANDLE f = filter(s);
  ASSERT_NE(f, nullptr);
  HANDLE p = pin(f, 1);
  ASSERT_NE(p, nullptr);
  DWORD error = 0;
  EXPECT_EQ(pin(f, 1, &error), nullptr);  // one instance
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_TRUE(s.model->streaming());
  std::vector<std::unique_ptr<Buffer>> bufs;
  for (int i = 0; i < 8; ++i) {
    bufs.push_back(std::make_unique<Buffer>(0x10000));
    ASSERT_TRUE(bufs.back()->req.Submit(p, true, &bufs.back()->head.h));
  }
  feeder = std::thread([&s] {
    const auto& c = capture();
    for (size_t at = 0; at < 0x10000 * 8 + 188; at += 188 * 32) s.model->ts_input(c.data() + at, 188 * 32);
  });
  for (auto& b : bufs) ASSERT_EQ(b->req.Wait(20000), STATUS_SUCCESS);
  std::vector<uint8_t> got;
  for (auto& b : bufs) got.insert(got.end(), b->data.begin(), b->data.begin() + b->head.h.DataUsed);
  ASSERT_EQ(got.size(), 0x10000u * 8);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), capture().begin()));
  EXPECT_EQ(bufs[0]->head.h.OptionsFlags, 0x44u);
  EXPECT_EQ(bufs[1]->head.h.OptionsFlags, 0u);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_FALSE(s.model->streaming());
}

TEST_F(Pellwick, InstanceNumbersFollowTheReleasesAndTheCommandsAnswerThem) {
  Stick& a = plug(0x0101, 2);
  Stick& b = plug(0x0102, 3);
  x86common::OskaAccessCommand c{0x11100006, 0, 0, 0};
  ASSERT_EQ(command(a, &c), STATUS_SUCCESS);
  EXPECT_EQ(c.Value2, 0x20101u);
  c = {0x11100006, 0, 0, 0};
  ASSERT_EQ(command(b, &c), STATUS_SUCCESS);
  EXPECT_EQ(c.Value2, 0x20102u);
  c = {0x11100001, 0, 0, 0};
  ASSERT_EQ(command(b, &c), STATUS_SUCCESS);
  EXPECT_EQ(c.Value1 + x86common::kIdentityOffset, 0x20102u);
  c = {0x11100099, 0, 0, 0};
  EXPECT_FALSE(NT_SUCCESS(command(b, &c)));
  // A channel change restarts the capture.
  c = {0x11100002, 0, 0, 0};
  ASSERT_EQ(command(a, &c), STATUS_SUCCESS);
}

// A stick pulled while it streams: every outstanding read completes (the first ones with the
// capture's bytes, the rest empty or cancelled) and the device goes away cleanly.
TEST_F(Pellwick, APulledStickCompletesEveryReadAndGoes) {
  Stick& s = plug(0x1234, 2);
  HANDLE f = filter(s);
  ASSERT_NE(f, nullptr);
  HANDLE p = pin(f, 1);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<std::unique_ptr<Buffer>> bufs;
  for (int i = 0; i < 10; ++i) {
    bufs.push_back(std::make_unique<Buffer>(0x10000));
    ASSERT_TRUE(bufs.back()->req.Submit(p, true, &bufs.back()->head.h));
  }
  s.model->ts_input(capture().data(), 0x10000 * 2 + 1000);
  ASSERT_EQ(bufs[0]->req.Wait(20000), STATUS_SUCCESS);
  ASSERT_EQ(bufs[1]->req.Wait(20000), STATUS_SUCCESS);
  EXPECT_EQ(bufs[1]->head.h.DataUsed, 0x10000u);
  s.model->unplug();
  for (size_t i = 2; i < bufs.size(); ++i) {
    const NTSTATUS st = bufs[i]->req.Wait(20000);
    EXPECT_TRUE(st == STATUS_SUCCESS || st == STATUS_CANCELLED) << i << " " << std::hex << st;
    EXPECT_EQ(bufs[i]->head.h.DataUsed, 0u) << i;
  }
  for (HANDLE h : handles) ks::user::CloseHandle(h);
  handles.clear();
  EXPECT_EQ(drv->remove(s.dev), STATUS_SUCCESS);
  s.started = false;
}

// The tuner side's transfers on the stick's bus through the device's I2C server, as the
// FX2 bridge runs them: block reads, register reads as one command, writes that report a
// refused address.
TEST_F(Pellwick, TheTunerSideReachesTheBusThroughTheBridge) {
  Stick& s = plug(0x1234, 2);
  hw::Eeprom eeprom, chip;
  std::vector<uint8_t> bytes(256);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 3 + 1);
  eeprom.load(0, bytes);
  chip.load(0, bytes);
  s.model->bus().attach8(0xA0, eeprom);
  s.model->bus().attach8(0xC2, chip);
  x86tuner::CaptureAccess bus(s.dev.pdo, x86tuner::CaptureAccess::Family::kFx2);
  ASSERT_TRUE(bus.Start());
  ASSERT_TRUE(bus.HasGpio());
  auto reads = [&](size_t from) {
    size_t n = 0;
    const auto all = s.model->commands();
    for (size_t i = from; i < all.size(); ++i) n += all[i][0] == 0x09 || all[i][0] == 0x4A;
    return n;
  };
  // 48 EEPROM bytes: one block read.
  size_t from = s.model->commands().size();
  std::vector<uint8_t> got(48);
  ASSERT_TRUE(bus.ReadEeprom(0, got.data(), 48));
  EXPECT_EQ(got, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 48));
  EXPECT_EQ(reads(from), 1u);
  // A chained register read of 4 bytes at 0xC2, register 0x10: one read command with the
  // register in it.
  from = s.model->commands().size();
  uint8_t four[4] = {};
  ASSERT_TRUE(bus.ReadRegisters(0xC2, 0x10, four, 4, true));
  EXPECT_EQ(std::vector<uint8_t>(four, four + 4), std::vector<uint8_t>(bytes.begin() + 0x10, bytes.begin() + 0x14));
  ASSERT_EQ(s.model->commands().size(), from + 1);
  EXPECT_EQ(s.model->commands().back(), (std::vector<uint8_t>{0x09, 0x01, 4, 0x61, 0x10}));
  // Register written on its own, then a long block read (one 4A and two 4B pages).
  from = s.model->commands().size();
  std::vector<uint8_t> longer(100);
  ASSERT_TRUE(bus.ReadRegisters(0xC2, 0x20, longer.data(), 100, false));
  EXPECT_EQ(longer, std::vector<uint8_t>(bytes.begin() + 0x20, bytes.begin() + 0x20 + 100));
  // The pseudo-device's speed answer.
  uint8_t speed = 0;
  ASSERT_TRUE(bus.ReadRegisters(0xFF, 0xFE, &speed, 1, false));
  EXPECT_EQ(speed, 2);
  // Writes: taken by the chip; refused at an empty address after every attempt.
  const uint8_t w[3] = {0x30, 0xAB, 0xCD};
  ASSERT_TRUE(bus.Write(0xC2, w, 3));
  EXPECT_EQ(chip.reg(0x30), 0xAB);
  EXPECT_EQ(chip.reg(0x31), 0xCD);
  EXPECT_FALSE(bus.Write(0x62, w, 3));
  EXPECT_FALSE(bus.ReadRegisters(0x62, 0x00, four, 4, true));
  // GPIO through the bridge.
  ASSERT_TRUE(bus.GpioWrite(0x05, 0x0F));
  EXPECT_EQ(s.model->gpio() & 0x0F, 0x05);
}

TEST(InstanceTable, NumbersByReleaseAndByIndex) {
  ResetInstanceTable();
  int owners[20];
  ULONG n = 0, slot = 0;
  ASSERT_TRUE(AssignInstanceNumber(nullptr, 0xDB010101, &n, &slot, &owners[0]));
  EXPECT_EQ(n, 0x101u);
  ASSERT_TRUE(AssignInstanceNumber(nullptr, 0xDB010101, &n, &slot, &owners[1]));  // the same release again
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(slot, 1u);
  for (int i = 2; i < 16; ++i) ASSERT_TRUE(AssignInstanceNumber(nullptr, 0xDB010200u + ULONG(i), &n, &slot, &owners[i]));
  EXPECT_FALSE(AssignInstanceNumber(nullptr, 0xDB010300, &n, &slot, &owners[16]));  // a seventeenth
  ResetInstanceTable();
}

}  // namespace
