// The stick driver's USB transport layer on the stick model: configuration read in two steps,
// the bus's speed answer, the bridge's vendor requests, the driver-wide full-bandwidth count,
// bulk transfer sets kept in flight and retired on stop, and requests after release or unplug.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attach_driver.h"
#include "hw/usbstick.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "usbstick/usb_device.h"
#include "vantra/testing.h"

namespace {

using attach_driver::lower_of;

struct Plugged {
  std::unique_ptr<hw::UsbStick> model;
  ks::PhysicalDevice dev;
  usbstick::CUsbDevice usb;
};

struct Transport : ::testing::Test {
  vantra::testing::TempHome home;
  std::unique_ptr<ks::DriverInstance> drv = std::make_unique<ks::DriverInstance>("usbstick", attach_driver::entry);
  std::vector<std::unique_ptr<Plugged>> sticks;

  Plugged& plug(hw::UsbSpeed speed = hw::UsbSpeed::High) {
    auto p = std::make_unique<Plugged>();
    p->model = std::make_unique<hw::UsbStick>(speed);
    ks::describe_usb_device(*p->model, &p->dev, static_cast<ULONG>(sticks.size() + 2));
    p->dev.instance = "5&100&0&" + std::to_string(sticks.size() + 2);
    EXPECT_EQ(drv->add(p->dev), STATUS_SUCCESS);
    EXPECT_EQ(drv->start(p->dev), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = p->dev.fdo;
    EXPECT_EQ(p->usb.Initialize(p->dev.pdo, lower_of(fdo), fdo), STATUS_SUCCESS);
    sticks.push_back(std::move(p));
    return *sticks.back();
  }
  void TearDown() override {
    for (auto& s : sticks) {
      s->usb.Release();
      if (s->dev.pdo) {
        EXPECT_EQ(drv->remove(s->dev), STATUS_SUCCESS);
      }
    }
    drv.reset();
    sticks.clear();
  }
};

TEST_F(Transport, InitializeConfiguresInterfaceZeroAndReadsTheSpeed) {
  Plugged& s = plug();
  EXPECT_GT(hw::UsbStick::stick_configuration().size(), 265u);  // needed the second read
  EXPECT_TRUE(s.usb.GetHighSpeed());
  EXPECT_TRUE(s.usb.GetRemoteWakeUp());
  ASSERT_NE(s.usb.InterfaceCopy(), nullptr);
  EXPECT_EQ(s.usb.InterfaceCopy()->InterfaceNumber, 0);
  EXPECT_EQ(s.usb.InterfaceCopy()->NumberOfPipes, 3u);
  EXPECT_EQ(s.model->configuration_value(), 1);

  uint8_t b = 0;
  EXPECT_EQ(s.usb.VendorRequest(nullptr, 0, 0x01, 0x5C, 0x601, false), STATUS_SUCCESS);
  EXPECT_EQ(s.usb.VendorRequest(&b, 1, 0x00, 0, 0x601, true), STATUS_SUCCESS);
  EXPECT_EQ(b, 0x5C);
  // Abort and reset of the default pipe send nothing while the bus gave no handle.
  EXPECT_EQ(s.usb.AbortDefaultPipe(), STATUS_SUCCESS);
  EXPECT_EQ(s.usb.ResetDefaultPipe(), STATUS_SUCCESS);

  Plugged& slow = plug(hw::UsbSpeed::Full);
  EXPECT_FALSE(slow.usb.GetHighSpeed());
}

TEST_F(Transport, FullBandwidthCountFollowsSettingFiveAcrossSticks) {
  Plugged& a = plug();
  Plugged& b = plug();
  const LONG base = usbstick::FullBandwidthCount();
  ASSERT_EQ(a.usb.SelectFullBandwidth(), STATUS_SUCCESS);
  ASSERT_EQ(b.usb.SelectFullBandwidth(), STATUS_SUCCESS);
  EXPECT_EQ(a.model->alternate_setting(0), 5);
  EXPECT_EQ(usbstick::FullBandwidthCount(), base + 2);
  a.usb.Release();
  EXPECT_EQ(usbstick::FullBandwidthCount(), base + 1);
  EXPECT_EQ(a.usb.SelectFullBandwidth(), STATUS_DEVICE_NOT_CONNECTED);  // released: no change
  EXPECT_EQ(usbstick::FullBandwidthCount(), base + 1);
  ASSERT_EQ(b.usb.SelectHalfBandwidth(), STATUS_SUCCESS);
  EXPECT_EQ(b.model->alternate_setting(0), 4);
  EXPECT_EQ(usbstick::FullBandwidthCount(), base);
  ASSERT_EQ(b.usb.SelectIdle(), STATUS_SUCCESS);
  EXPECT_EQ(usbstick::FullBandwidthCount(), base);
  EXPECT_EQ(b.model->alternate_setting(0), 0);
}

// A consumer like the transport-stream engine: counts what arrives and reads on.
std::atomic<uint64_t> g_bytes{0};
void consume_and_resubmit(usbstick::CUsbTransfer* t) {
  g_bytes += t->delivered;
  t->device->ResubmitBulkRead(t);
}

TEST_F(Transport, BulkSetKeepsTransfersInFlightUntilStopped) {
  Plugged& s = plug();
  g_bytes = 0;
  usbstick::CUsbTransferSet set(4, 188 * 16);
  for (ULONG i = 0; i < set.count; ++i)
    ASSERT_EQ(s.usb.StartBulkRead(set.buffer + i * set.transferSize, set.transferSize, consume_and_resubmit, &set),
              STATUS_PENDING);
  EXPECT_EQ(set.outstanding.load(), 4);
  EXPECT_EQ(s.usb.StartBulkRead(set.buffer, set.transferSize, consume_and_resubmit, &set),
            STATUS_INSUFFICIENT_RESOURCES);  // every slot taken

  ASSERT_EQ(s.usb.VendorRequest(nullptr, 0, 0x01, 1, 0x60B, false), STATUS_SUCCESS);
  std::vector<uint8_t> ts(188 * 16 * 10, 0x47);
  s.model->ts_input(ts.data(), ts.size());
  while (g_bytes.load() < ts.size()) std::this_thread::yield();
  EXPECT_EQ(g_bytes.load(), ts.size());

  set.StopAndWait();
  EXPECT_EQ(set.outstanding.load(), 0);
  for (ULONG i = 0; i < set.count; ++i) EXPECT_EQ(set.irps[i], nullptr);
}

TEST_F(Transport, UnplugRetiresEveryTransferAndLaterRequestsFailWithoutTheBus) {
  Plugged& s = plug();
  usbstick::CUsbTransferSet set(3, 512);
  for (ULONG i = 0; i < set.count; ++i)
    ASSERT_EQ(s.usb.StartBulkRead(set.buffer + i * 512, 512, consume_and_resubmit, &set), STATUS_PENDING);
  s.model->unplug();
  KeWaitForSingleObject(&set.idle, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(set.outstanding.load(), 0);

  s.usb.Release();
  const uint64_t reads = s.model->register_reads();
  uint8_t b = 0;
  EXPECT_EQ(s.usb.VendorRequest(&b, 1, 0x00, 0, 0x601, true), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(s.usb.StartBulkRead(set.buffer, 512, consume_and_resubmit, &set), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(s.usb.SelectIdle(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(s.model->register_reads(), reads);
}

}  // namespace
