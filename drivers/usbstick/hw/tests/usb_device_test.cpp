// The stick driver's USB transport layer and bridge registers on the stick model: configuration read in two steps,
// the bus's speed answer, the bridge's vendor requests, the driver-wide full-bandwidth count,
// bulk transfer sets kept in flight and retired on stop, requests after release or unplug, and
// the traffic as a usbmon capture that tshark dissects.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attach_driver.h"
#include "hw/usbstick.h"
#include "recording_chip.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "usbstick/bridge.h"
#include "usbstick/usb_device.h"
#include "vantra/testing.h"

namespace {

using attach_driver::lower_of;

// The fixture holds each of these through a unique_ptr, so the object stays where it is when
// `sticks` grows. Tests rely on that: they keep the reference from a first plug() and go on using
// it after a second one.
struct Plugged {
  std::unique_ptr<hw::UsbStick> model;
  ks::PhysicalDevice dev;
  usbstick::CUsbDevice usb;
};

struct Transport : ::testing::Test {
  vantra::testing::TempHome home;
  std::unique_ptr<ks::DriverInstance> drv = std::make_unique<ks::DriverInstance>("usbstick", attach_driver::entry);
  std::vector<std::unique_ptr<Plugged>> sticks;

  // `capture`: the usbmon file the model writes from its first request on.
  Plugged& plug(hw::UsbSpeed speed = hw::UsbSpeed::High, const std::string& capture = {}) {
    auto p = std::make_unique<Plugged>();
    p->model = std::make_unique<hw::UsbStick>(speed);
    // The capture starts before the stick is described, added and started, so the requests of the
    // configuration phase are in the file too. The tshark test looks for the descriptors they
    // carry.
    if (!capture.empty()) {
      EXPECT_TRUE(p->model->capture_usbmon(capture, 8192));
    }
    // The first stick gets number 2, the second 3, and the instance string ends in the same
    // number, so two sticks on one driver never share an instance path.
    ks::describe_usb_device(*p->model, &p->dev, static_cast<ULONG>(sticks.size() + 2));
    p->dev.instance = "5&100&0&" + std::to_string(sticks.size() + 2);
    EXPECT_EQ(drv->add(p->dev), STATUS_SUCCESS);
    EXPECT_EQ(drv->start(p->dev), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = p->dev.fdo;
    EXPECT_EQ(p->usb.Initialize(p->dev.pdo, lower_of(fdo), fdo), STATUS_SUCCESS);
    sticks.push_back(std::move(p));
    return *sticks.back();
  }
  // Runs after tests that released a stick themselves, so Release must bear a second call. The
  // order matters: the transport lets go first, because Initialize gave it the device objects that
  // remove() then takes down; the driver instance goes next, while the models it was attached to
  // still exist.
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
  // Request 0x01 carries the byte to write in its value argument and needs no buffer; request 0x00
  // returns the register's byte through the buffer. The last argument is true for a read. Writing
  // 0x5C and reading it back exercises both directions.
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
  // The count belongs to the driver, not to a stick, so the test compares against the value found
  // here instead of assuming zero. From there it goes to base + 2 after both selections, base + 1
  // after one release, and base once the second stick leaves setting 5.
  const LONG base = usbstick::FullBandwidthCount();
  ASSERT_EQ(a.usb.SelectFullBandwidth(), STATUS_SUCCESS);
  ASSERT_EQ(b.usb.SelectFullBandwidth(), STATUS_SUCCESS);
  EXPECT_EQ(a.model->alternate_setting(0), 5);
  EXPECT_EQ(usbstick::FullBandwidthCount(), base + 2);
  // Release has to give back the stick's share of the count; otherwise a stick that went away at
  // full bandwidth would be counted for as long as the driver lives.
  a.usb.Release();
  EXPECT_EQ(usbstick::FullBandwidthCount(), base + 1);
  EXPECT_EQ(a.usb.SelectFullBandwidth(), STATUS_DEVICE_NOT_CONNECTED);  // released: no change
  EXPECT_EQ(usbstick::FullBandwidthCount(), base + 1);
  ASSERT_EQ(b.usb.SelectHalfBandwidth(), STATUS_SUCCESS);
  EXPECT_EQ(b.model->alternate_setting(0), 4);
  EXPECT_EQ(usbstick::FullBandwidthCount(), base);
  // Setting 4 has already given the share back, so going on from 4 to 0 must not lower the count a
  // second time.
  ASSERT_EQ(b.usb.SelectIdle(), STATUS_SUCCESS);
  EXPECT_EQ(usbstick::FullBandwidthCount(), base);
  EXPECT_EQ(b.model->alternate_setting(0), 0);
}

// A consumer like the transport-stream engine: counts what arrives and reads on.
std::atomic<uint64_t> g_bytes{0};
// Completion callback: it adds what arrived and hands the same transfer back to its device, so the
// slot stays in use. The total is atomic because the test thread polls it while completions may
// run elsewhere.
void consume_and_resubmit(usbstick::CUsbTransfer* t) {
  g_bytes += t->delivered;
  t->device->ResubmitBulkRead(t);
}

TEST_F(Transport, BulkSetKeepsTransfersInFlightUntilStopped) {
  Plugged& s = plug();
  g_bytes = 0;
  // Four transfers of 3,008 bytes (16 packets of 188). Each read gets its own slice of the set's
  // buffer, at offsets 0, 3,008, 6,016 and 9,024, so transfers in flight never write over one
  // another.
  usbstick::CUsbTransferSet set(4, 188 * 16);
  for (ULONG i = 0; i < set.count; ++i)
    ASSERT_EQ(s.usb.StartBulkRead(set.buffer + i * set.transferSize, set.transferSize, consume_and_resubmit, &set),
              STATUS_PENDING);
  EXPECT_EQ(set.outstanding.load(), 4);
  EXPECT_EQ(s.usb.StartBulkRead(set.buffer, set.transferSize, consume_and_resubmit, &set),
            STATUS_INSUFFICIENT_RESOURCES);  // every slot taken

  ASSERT_EQ(s.usb.VendorRequest(nullptr, 0, 0x01, 1, 0x60B, false), STATUS_SUCCESS);
  // 30,080 bytes are ten transfers' worth, while the four slots together take 12,032. The full
  // amount can only arrive if completed transfers are submitted again.
  std::vector<uint8_t> ts(188 * 16 * 10, 0x47);
  s.model->ts_input(ts.data(), ts.size());
  while (g_bytes.load() < ts.size()) std::this_thread::yield();
  EXPECT_EQ(g_bytes.load(), ts.size());

  // The callback resubmits each time, so waiting alone would never end: the stop has to keep
  // finished transfers from going out again. It must also return only when none is outstanding,
  // since the set and its buffer are locals that die with the test.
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
  // No StopAndWait here: the unplug itself must end the transfers although their callback tries to
  // resubmit. The wait has no time limit, so a transfer that never retires shows up as a hanging
  // test, not as a failed expectation.
  KeWaitForSingleObject(&set.idle, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(set.outstanding.load(), 0);

  s.usb.Release();
  // The model's read counter is taken after Release and compared at the end. An unchanged count
  // shows that the refused register read was turned down in the transport and did not reach the
  // stick.
  const uint64_t reads = s.model->register_reads();
  uint8_t b = 0;
  EXPECT_EQ(s.usb.VendorRequest(&b, 1, 0x00, 0, 0x601, true), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(s.usb.StartBulkRead(set.buffer, 512, consume_and_resubmit, &set), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(s.usb.SelectIdle(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(s.model->register_reads(), reads);
}

// ---- the bridge's registers and I2C master ----

// Chips on the stick's board bus answer reads from 0x50 on.
struct Chip : RecordingChip {
  Chip() : RecordingChip(0x50) {}
};

// Bit n admits mode n: 0x2E = 2 + 4 + 8 + 32, that is bits 1, 2, 3 and 5.
constexpr uint32_t kModes1235 = 0x2E;  // modes 1, 2, 3 and 5 admit I2C

TEST_F(Transport, ModeRegisterReadsBackWithSixForAnythingElse) {
  Plugged& s = plug();
  usbstick::CBridgeRegisters bridge(&s.usb, kModes1235);
  const struct {
    uint8_t reg;
    ULONG mode;
  } cases[] = {{0, 0}, {3, 3}, {5, 5}, {7, 6}, {0xFF, 6}};
  for (const auto& c : cases) {
    ASSERT_EQ(bridge.WriteRegister(0x601, c.reg), STATUS_SUCCESS);
    EXPECT_EQ(bridge.GetMode(), c.mode) << int(c.reg);
  }
  s.usb.Release();
  // With the device released the register can't be read, and GetMode reports that as kModeUnknown,
  // not as a stale mode.
  EXPECT_EQ(bridge.GetMode(), usbstick::kModeUnknown);
  usbstick::CBridgeRegisters none(nullptr, kModes1235);  // no device: nothing happens, no failure
  uint8_t v = 0x11;
  EXPECT_EQ(none.WriteRegister(0x601, 1), STATUS_SUCCESS);
  EXPECT_EQ(none.ReadRegister(0x601, &v), STATUS_SUCCESS);
}

TEST_F(Transport, I2cTransactionsBurstThroughTheFifoAndAddressTheDemodulator) {
  Plugged& s = plug();
  Chip tuner, demod;
  s.model->bus().attach8(0xC2, tuner);
  s.model->bus().attach8(0x8E, demod);
  usbstick::CBridgeRegisters bridge(&s.usb, kModes1235);
  const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  // The mode is checked before anything is sent: the call fails and the bus trace stays empty.
  EXPECT_EQ(bridge.I2cWrite(6, 0xC2, six, 0x20), STATUS_UNSUCCESSFUL);  // mode 0 admits none
  EXPECT_TRUE(s.model->trace().lines().empty());

  ASSERT_EQ(bridge.WriteRegister(0x601, 5), STATUS_SUCCESS);
  ASSERT_EQ(bridge.I2cWrite(6, 0xC2, six, 0x20), STATUS_SUCCESS);
  // Six bytes take two bursts, yet the trace below shows a single bus write. The first command,
  // 0x41, differs from the last, 0x01, in bit 0x40, and the bus transaction stays open between
  // them.
  EXPECT_EQ(s.model->i2c_commands(), (std::vector<uint8_t>{0x41, 0x01}));  // four, then two
  EXPECT_EQ(s.model->reg(0x202), 0x20);
  // A demodulator register has its high part folded into the first byte and its low byte in the
  // second. 0x1A5 is written as 0x80 | 1 = 0x81, then A5 and the value; the read below selects it
  // with 0x40 | 1 = 0x41, then A5.
  ASSERT_EQ(bridge.DemodWrite(0x1A5, 0x3C), STATUS_SUCCESS);
  uint8_t v = 0;
  ASSERT_EQ(bridge.DemodRead(0x1A5, &v), STATUS_SUCCESS);
  EXPECT_EQ(v, 0x50);
  uint8_t two[2] = {};
  // Two bytes are fetched one at a time, with the sub-address sent anew for each: 0x10, then 0x11.
  // The chip answers one higher on each read, so 0x51 and 0x52 also prove the order.
  ASSERT_EQ(bridge.I2cReadSub8(2, 0x8E, 0x10, two), STATUS_SUCCESS);
  EXPECT_EQ(two[0], 0x51);
  EXPECT_EQ(two[1], 0x52);
  ASSERT_EQ(bridge.I2cWriteIndexed(0x8E, 0x20, 0x77, 0x08), STATUS_SUCCESS);
  // Unlike the reads above, the indexed read appears as one trace line, \"W 8E 21 ; R 8F 53\": the
  // index and the read are one transaction, with no gap for another to enter.
  ASSERT_EQ(bridge.I2cReadIndexed(0x8E, 0x21, &v, 0x08), STATUS_SUCCESS);
  EXPECT_EQ(v, 0x53);
  EXPECT_EQ(s.model->trace().lines(),
            (std::vector<std::string>{"W C2 01 02 03 04 05 06", "W 8E 81 A5 3C", "W 8E 41 A5", "R 8F 50", "W 8E 10",
                                      "R 8F 51", "W 8E 11", "R 8F 52", "W 8E 20 77", "W 8E 21 ; R 8F 53"}));
}

// A six-byte tuner write needs two bursts, so a second thread has a moment between them in which
// it could slip in. Both threads share one bridge object, which has to hold the bus for the whole
// transaction.
TEST_F(Transport, ConcurrentTransactionsNeverInterleaveOnTheBus) {
  Plugged& s = plug();
  Chip tuner, demod;
  s.model->bus().attach8(0xC2, tuner);
  s.model->bus().attach8(0x8E, demod);
  usbstick::CBridgeRegisters bridge(&s.usb, kModes1235);
  ASSERT_EQ(bridge.WriteRegister(0x601, 3), STATUS_SUCCESS);
  const uint8_t tunerBytes[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) EXPECT_EQ(bridge.I2cWrite(6, 0xC2, tunerBytes, 0x20), STATUS_SUCCESS);
  });
  for (int i = 0; i < 50; ++i) EXPECT_EQ(bridge.DemodWrite(0x0E0, static_cast<uint8_t>(i)), STATUS_SUCCESS);
  other.join();
  size_t tunerLines = 0;
  // Each line must be a whole tuner write or a write to demodulator register 0x0E0 (0x80, E0). A
  // torn transaction would give a line that fits neither, and a lost tuner write would miss the
  // count of 50.
  for (const auto& line : s.model->trace().lines()) {
    if (line.rfind("W C2", 0) == 0) {
      EXPECT_EQ(line, "W C2 A0 A1 A2 A3 A4 A5");
      ++tunerLines;
    } else {
      EXPECT_EQ(line.rfind("W 8E 80 E0 ", 0), 0u) << line;
    }
  }
  EXPECT_EQ(tunerLines, 50u);
}

// The traffic as a usbmon capture, read by Wireshark's dissectors (tshark): the device,
// configuration, interface, endpoint and USB Audio descriptors of the configuration, the
// bridge's vendor requests (0xC0 reads, 0x40 writes) and an isochronous read of the video pipe
// with its packet descriptors.
std::atomic<int> g_isoDone{0};
// Isochronous twin of the bulk consumer: it counts completions, not bytes, and keeps the one
// transfer going until the set is stopped.
void count_and_resubmit(usbstick::CUsbTransfer* t) {
  ++g_isoDone;
  t->device->ResubmitIsoRead(t);
}

TEST_F(Transport, UsbmonCaptureReadsBackInTshark) {
  const std::string file = (std::filesystem::path(home.path()) / "stick.pcap").string(),
                    text = (std::filesystem::path(home.path()) / "stick.txt").string();
  Plugged& s = plug(hw::UsbSpeed::High, file);
  uint8_t b = 0;
  ASSERT_EQ(s.usb.VendorRequest(nullptr, 0, 0x01, 0x03, 0x601, false), STATUS_SUCCESS);
  ASSERT_EQ(s.usb.VendorRequest(&b, 1, 0x00, 0, 0x601, true), STATUS_SUCCESS);
  ASSERT_EQ(s.usb.SelectFullBandwidth(), STATUS_SUCCESS);
  // The bridge's capture of a full-width 525-line field, then one read of 128 packets.
  const std::pair<uint16_t, uint8_t> window[] = {{0x103, 1}, {0x114, 0xA0}, {0x115, 0x05}, {0x112, 18},
                                                 {0x116, 0x05}, {0x117, 0x01}, {0x100, 0xB3}};
  for (auto [reg, value] : window) ASSERT_EQ(s.usb.VendorRequest(nullptr, 0, 0x01, value, reg, false), STATUS_SUCCESS);
  g_isoDone = 0;
  // One transfer of 128 packets with 3,072 bytes each, 393,216 bytes in all.
  usbstick::CUsbTransferSet set(1, 128 * 3072, 128, 3072);
  ASSERT_EQ(s.usb.StartIsoRead(set.buffer, set.transferSize, count_and_resubmit, &set), STATUS_PENDING);
  while (g_isoDone.load() < 1) std::this_thread::yield();
  // The transfer is in flight again as soon as its first completion is counted, so it is retired
  // before the capture is closed; the file must be complete before tshark opens it.
  set.StopAndWait();
  s.model->stop_capture();

  // Needs tshark on the path: without it the command returns non-zero and the test fails instead
  // of being skipped. Error output goes into the same text file.
  ASSERT_EQ(std::system(("tshark -r '" + file + "' -V > '" + text + "' 2>&1").c_str()), 0);
  std::ifstream in(text);
  const std::string out{std::istreambuf_iterator<char>(in), {}};
  // Each string is looked for anywhere in the text, so neither order nor number of occurrences is
  // checked. The wording is tshark's own, \"Samples Frequence\" included, and has to stay as the
  // dissector prints it.
  for (const char* want :
       {"DEVICE DESCRIPTOR", "idVendor: Unknown (0x7a69)", "CONFIGURATION DESCRIPTOR", "INTERFACE DESCRIPTOR (0.5)",
        "INTERFACE DESCRIPTOR (1.0): class Audio", "INTERFACE DESCRIPTOR (2.1)",
        "Class-specific Audio Control Interface Descriptor: Feature unit descriptor",
        "Class-specific Audio Streaming Interface Descriptor: Format type descriptor", "Samples Frequence: 48000",
        "Bit Resolution: 16", "bEndpointAddress: 0x83  IN  Endpoint:3", "bmRequestType: 0xc0",
        "bmRequestType: 0x40", "bRequest: SET INTERFACE (11)", "URB transfer type: URB_ISOCHRONOUS (0x00)",
        "Number of ISO descriptors: 128", "[Success] (3072 bytes)"})
    EXPECT_NE(out.find(want), std::string::npos) << want;
}

}  // namespace
