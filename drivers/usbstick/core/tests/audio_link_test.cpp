// The analog build's audio link against a small double of the audio filter's control device:
// the first open finds the stick's stream with its own instance path and opens it (the bridge's
// analog side with it), run and stop start and stop it, each completed transfer's packets
// become 5,760-byte buffers of the same bytes, the last close closes it and leaves analog mode;
// without the filter the pin runs unlinked; a detach leaves the filter out of later calls; a
// refused open fails and gives the analog side back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hw/usbstick.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "usbstick/audio_link.h"
#include "stick_host.h"
#include "uad_double.h"
#include "usbstick/hardware.h"
#include "vantra/testing.h"

using namespace usbstick;
using stick_testing::filter_entry;
using stick_testing::g_path;
using stick_testing::g_sink;
using stick_testing::g_stream;
using stick_testing::StreamDouble;
using stick_testing::Transfer;

namespace {

struct Buffers {
  std::vector<std::vector<uint8_t>> got;
  static void Take(void* context, const uint8_t* data, ULONG length) {
    static_cast<Buffers*>(context)->got.emplace_back(data, data + length);
  }
};

struct AudioLink : ::testing::Test {
  vantra::testing::TempHome home;
  hw::RfScenario rf;
  std::unique_ptr<hw::UsbTvStick> model;
  std::unique_ptr<ks::DriverInstance> filter;
  stick_testing::StickOnBus bus;
  CBoardConfig config;
  CVideoState state;
  std::unique_ptr<CBridgeHardware> bridge;
  StreamDouble stream;
  Buffers buffers;
  CAudioStaging staging{&Buffers::Take, &buffers};
  CAudioStreamRecord record;
  CAudioLink link;
  const std::string path = "USB\\VID_7A69&PID_0C01&MI_00\\6&1A2B3C4D&0&0000";

  void SetUp() override {
    model = std::make_unique<hw::UsbTvStick>(rf, hw::UsbTvStick::Options{});
    bus.plug(*model);
    bridge = std::make_unique<CBridgeHardware>(&bus.usb, &config, kAnalogI2cModes);
    bridge->BindVideoState(&state);
    record.data = &staging;
    ASSERT_EQ(link.Initialize(bridge.get(), path), STATUS_SUCCESS);
    g_stream = &stream;
  }
  void with_filter() { filter = std::make_unique<ks::DriverInstance>("RavoUADFilter", filter_entry); }
  void TearDown() override {
    g_stream = nullptr;
    g_sink = nullptr;
    if (filter) {
      IoDeleteSymbolicLink(kUadFilterLink);
      if (PDEVICE_OBJECT d = filter->driver()->DeviceObject) IoDeleteDevice(d);
    }
    bridge.reset();
    model->shut();
    bus.unplug();
  }
};

TEST_F(AudioLink, FindsTheStreamDrivesItAndMakesBuffersOfItsTransfers) {
  with_filter();
  ASSERT_EQ(link.Open(&record), STATUS_SUCCESS);
  EXPECT_TRUE(link.Linked());
  EXPECT_EQ(g_path, std::u16string(path.begin(), path.end()));
  EXPECT_EQ(g_sink, static_cast<IUadSink*>(&link));
  EXPECT_EQ(model->reg(0x601), kModeAnalogCapture);
  ASSERT_EQ(link.Start(&record), STATUS_SUCCESS);
  // Four transfers of 30 x 192 bytes, one with a failed packet and one whose packet claims
  // bytes past its buffer: every good packet's bytes in order, 5,760 to a buffer.
  uint8_t next = 0;
  std::vector<uint8_t> sent;
  for (int n = 0; n < 4; ++n) {
    Transfer t(&next, 192);
    auto& r = t.get()->UrbIsochronousTransfer;
    if (n == 1) r.IsoPacket[3].Status = USBD_STATUS(0xC0000011);
    if (n == 2) r.IsoPacket[29].Length = 300;
    for (ULONG i = 0; i < 30; ++i) {
      if (USBD_ERROR(r.IsoPacket[i].Status) || r.IsoPacket[i].Offset + r.IsoPacket[i].Length > t.buffer.size())
        continue;
      sent.insert(sent.end(), t.buffer.begin() + long(i * 256), t.buffer.begin() + long(i * 256 + 192));
    }
    ASSERT_EQ(g_sink->Notify(t.get(), UAD_SINK_DATA, 0), STATUS_SUCCESS);
  }
  ASSERT_EQ(buffers.got.size(), sent.size() / CAudioStaging::kBuffer);
  for (size_t i = 0; i < buffers.got.size(); ++i)
    EXPECT_EQ(buffers.got[i], std::vector<uint8_t>(sent.begin() + long(i * 5760), sent.begin() + long((i + 1) * 5760)));
  ASSERT_EQ(link.Stop(&record), STATUS_SUCCESS);
  ASSERT_EQ(link.Close(&record), STATUS_SUCCESS);
  EXPECT_EQ(stream.commands, (std::vector<ULONG>{UAD_STREAM_OPEN, UAD_STREAM_START, UAD_STREAM_STOP, UAD_STREAM_CLOSE}));
  EXPECT_FALSE(link.Linked());
  EXPECT_EQ(model->reg(0x601), kModeOff) << "the last analog user left";
}

TEST_F(AudioLink, WithoutTheFilterThePinRunsUnlinked) {
  ASSERT_EQ(link.Open(&record), STATUS_SUCCESS);
  EXPECT_FALSE(link.Linked());
  EXPECT_EQ(link.Start(&record), STATUS_SUCCESS);
  EXPECT_EQ(link.Stop(&record), STATUS_SUCCESS);
  EXPECT_EQ(link.Close(&record), STATUS_SUCCESS);
  EXPECT_TRUE(stream.commands.empty());
  EXPECT_EQ(model->reg(0x601), kModeOff);
}

TEST_F(AudioLink, ADetachLeavesTheFilterOutAndARefusedOpenGivesTheAnalogSideBack) {
  with_filter();
  ASSERT_EQ(link.Open(&record), STATUS_SUCCESS);
  ASSERT_EQ(link.Start(&record), STATUS_SUCCESS);
  ASSERT_EQ(g_sink->Notify(nullptr, UAD_SINK_DETACH, 0), STATUS_SUCCESS);
  EXPECT_EQ(link.Stop(&record), STATUS_SUCCESS);
  EXPECT_EQ(link.Close(&record), STATUS_SUCCESS);
  EXPECT_EQ(stream.commands, (std::vector<ULONG>{UAD_STREAM_OPEN, UAD_STREAM_START}));
  // A second record while one is bound, then a filter that refuses the open.
  CAudioStreamRecord other;
  other.data = &staging;
  ASSERT_EQ(link.Open(&record), STATUS_SUCCESS);
  EXPECT_EQ(link.Open(&other), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(link.Close(&other), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(link.Close(&record), STATUS_SUCCESS);
  stream.refuse = UAD_STREAM_OPEN;
  EXPECT_EQ(link.Open(&record), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(link.Linked());
  EXPECT_EQ(model->reg(0x601), kModeOff);
}

}  // namespace
