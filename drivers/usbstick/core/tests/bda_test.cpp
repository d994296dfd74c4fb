// The BDA build on the stick model through user mode's kernel-streaming view: a client tunes
// 471,250 kHz (multiplier 1000; channel 14, whose centre lies 1.75 MHz above) as 8-VSB through the network tuner's change sync and the
// capture filter's output pin delivers the carrier's capture byte for byte in 58,656-byte
// buffers of duration 242,000 (checked with cmp); a wrong frequency or modulation gives no lock
// and no data; two sticks take instances 0 and 1 and their mediums; a full-speed stick refuses
// to stream; a stick pulled while streaming ends its requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "capture_check.h"
#include "drvcommon/bda_tuner.h"
#include "hw/broadcast.h"
#include "hw/usbstick.h"
#include "ks/bda.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "ks/user.h"
#include "registry/registry.h"
#include "usbstick/bda_driver.h"
#include "usbstick/custom_set.h"
#include "vantra/testing.h"
#include "win/clock.h"

using namespace usbstick;

namespace {

const char* kPlan =
    "[carrier]\nfrequency = 473028615 Hz\nkind = 8vsb\ncapture = dvb-h264-mp2.ts\n"
    "[carrier]\nfrequency = 561 MHz\nkind = qam256\ncapture = dvb-mpeg2-sd-mp2.ts\n";

struct Buffer {
  std::vector<uint8_t> data;
  KSSTREAM_HEADER head{};
  ks::user::StreamRequest req;
  explicit Buffer(size_t n) : data(n) {
    head.Size = sizeof head;
    head.FrameExtent = ULONG(n);
    head.Data = data.data();
  }
};

struct Plugged {
  std::unique_ptr<hw::UsbTvStick> model;
  ks::PhysicalDevice dev;
};

struct Bda : ::testing::Test {
  vantra::testing::TempHome home;
  hw::RfScenario rf;
  std::unique_ptr<ks::DriverInstance> drv;
  std::vector<std::unique_ptr<Plugged>> sticks;
  std::vector<HANDLE> handles;

  void SetUp() override {
    hw::load_scenario_text(rf, kPlan, "plan", 1767225600);
    drv = std::make_unique<ks::DriverInstance>("RavoUDTV64", usbstick::DriverEntry);
  }
  // What a stick's install description puts into its hardware key.
  static void describe_board(PDEVICE_OBJECT pdo, bool demodulator) {
    HANDLE key = nullptr;
    ASSERT_TRUE(NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key)));
    const ULONG one = 1;
    if (demodulator) ZwSetValueKey(key, "DemoType", 0, REG_DWORD, &one, 4);
    ZwSetValueKey(key, "IsSupportQAM", 0, REG_DWORD, &one, 4);
    ZwClose(key);
  }
  Plugged& plug(hw::UsbSpeed speed = hw::UsbSpeed::High, bool demodulator = true) {
    auto p = std::make_unique<Plugged>();
    hw::UsbTvStick::Options o;
    o.speed = speed;
    p->model = std::make_unique<hw::UsbTvStick>(rf, o);
    const ULONG n = ULONG(sticks.size() + 2);
    ks::describe_usb_device(*p->model, &p->dev, n);
    EXPECT_TRUE(ks::install_device(p->dev, "RavoUDTV64", {}));
    EXPECT_EQ(drv->add(p->dev), STATUS_SUCCESS);
    describe_board(p->dev.pdo, demodulator);
    EXPECT_EQ(drv->start(p->dev), demodulator ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    sticks.push_back(std::move(p));
    return *sticks.back();
  }
  void TearDown() override {
    for (HANDLE h : handles) ks::user::CloseHandle(h);
    for (auto& s : sticks) {
      s->model->shut();
      if (s->dev.pdo) {
        EXPECT_EQ(drv->remove(s->dev), STATUS_SUCCESS);
      }
    }
    drv.reset();
  }
  static CStickDevice* device(Plugged& s) { return StickDevice(KsGetDeviceForDeviceObject(s.dev.fdo)); }
  // The filter of stick `index` (in plugging order) in `category`.
  HANDLE open(const GUID& category, size_t index) {
    const auto found = ks::active_interfaces(category);
    for (const auto& f : found) {
      if (f.pdo != sticks[index]->dev.pdo) continue;
      HANDLE h = ks::user::OpenDevice(f.symbolicLink);
      if (h) handles.push_back(h);
      return h;
    }
    return nullptr;
  }
  HRESULT method(HANDLE t, ULONG id) {
    KSMETHOD m{KSMETHODSETID_BdaChangeSync, id, KSMETHOD_TYPE_SEND};
    ULONG got = 0;
    return KsSynchronousDeviceControl(t, IOCTL_KS_METHOD, &m, sizeof m, nullptr, 0, &got);
  }
  HRESULT node_property(HANDLE t, const GUID& set, ULONG id, ULONG node, bool get, ULONG* v) {
    KSP_NODE p{{set, id, (get ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET) | KSPROPERTY_TYPE_TOPOLOGY}, node, 0};
    ULONG got = 0;
    return KsSynchronousDeviceControl(t, IOCTL_KS_PROPERTY, &p, sizeof p, v, 4, &got);
  }
  // Tunes through the change sync: frequency `khz` with multiplier 1000 and `modulation`.
  void tune(HANDLE t, ULONG khz, ULONG modulation) {
    ASSERT_EQ(method(t, KSMETHOD_BDA_START_CHANGES), S_OK);
    ULONG m = 1000;
    ASSERT_EQ(node_property(t, KSPROPSETID_BdaFrequencyFilter, 5, 0, false, &m), S_OK);
    ASSERT_EQ(node_property(t, KSPROPSETID_BdaFrequencyFilter, 0, 0, false, &khz), S_OK);
    ASSERT_EQ(node_property(t, KSPROPSETID_BdaDigitalDemodulator, 0, 1, false, &modulation), S_OK);
    ASSERT_EQ(method(t, KSMETHOD_BDA_COMMIT_CHANGES), S_OK);
  }
  ULONG locked(HANDLE t) {
    ULONG v = 0xDEAD;
    EXPECT_EQ(node_property(t, KSPROPSETID_BdaSignalStats, 3, 1, true, &v), S_OK);
    return v;
  }
  // Pauses the pin, queues four buffers and runs it.
  void start_reading(HANDLE pin, std::deque<std::unique_ptr<Buffer>>& q) {
    ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    for (int i = 0; i < 4; ++i) {
      q.push_back(std::make_unique<Buffer>(kTsBuffer));
      ASSERT_TRUE(q.back()->req.Submit(pin, true, &q.back()->head));
    }
    ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  }
  // A filter property of the custom set: the 24-byte header and a 32-byte area.
  HRESULT custom(HANDLE t, ULONG id, ULONG* v) {
    std::vector<uint8_t> rec(32), data(32);
    const KSPROPERTY p{KSPROPSETID_OskaTunerCustom, id, KSPROPERTY_TYPE_GET};
    std::memcpy(rec.data(), &p, sizeof p);
    ULONG got = 0;
    const HRESULT hr = KsSynchronousDeviceControl(t, IOCTL_KS_PROPERTY, rec.data(), ULONG(rec.size()), data.data(),
                                                  ULONG(data.size()), &got);
    std::memcpy(v, data.data(), 4);
    return hr;
  }
  // A register item: the 32-byte record (header, register, value) and a data area of `size`.
  HRESULT reg(HANDLE t, const GUID& set, ULONG id, bool get, ULONG r, ULONG value, std::vector<uint8_t>* data,
              ULONG size = 4) {
    struct {
      KSPROPERTY p;
      ULONG reg, value;
    } rec{{set, id, get ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET}, r, value};
    data->assign(size, 0);
    ULONG got = 0;
    return KsSynchronousDeviceControl(t, IOCTL_KS_PROPERTY, &rec, sizeof rec, data->data(), size, &got);
  }
  // A request of the remote set: the 24-byte header and 48 unread bytes in, `data` out.
  HRESULT remote(HANDLE r, ULONG id, std::vector<uint8_t>* data, ULONG in = kRemoteRequestBytes) {
    std::vector<uint8_t> rec(in);
    const KSPROPERTY p{KSPROPSETID_OskaRemote, id, KSPROPERTY_TYPE_GET};
    std::memcpy(rec.data(), &p, std::min<size_t>(in, sizeof p));
    ULONG got = 0;
    return KsSynchronousDeviceControl(r, IOCTL_KS_PROPERTY, rec.data(), in, data->data(), ULONG(data->size()), &got);
  }
  // Output pin 1 of `filter` in `format`, on `medium`.
  HANDLE out_pin(HANDLE filter, const KSDATAFORMAT& format, KSPIN_MEDIUM medium, DWORD* error = nullptr) {
    KSPIN_CONNECT c{};
    c.Interface = {KSINTERFACESETID_Standard, 0, 0};
    c.Medium = medium;
    c.PinId = 1;
    c.Priority = {1, 0};
    HANDLE h = ks::user::CreatePin(filter, c, &format, error);
    if (h) handles.push_back(h);
    return h;
  }
  HANDLE ts_pin(HANDLE capture, DWORD* error = nullptr) {
    const KSDATAFORMAT format = {sizeof(KSDATAFORMAT), 0, kTsBuffer, 0, KSDATAFORMAT_TYPE_STREAM,
                                 KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT, KSDATAFORMAT_SPECIFIER_NONE};
    return out_pin(capture, format, {KSMEDIUMSETID_Standard, 0, 0}, error);
  }
};

TEST_F(Bda, TunedCarrierReachesTheCapturePinByteForByte) {
  struct Case {
    const char* what;
    ULONG khz, modulation;
    const char* capture;
    ULONG strength;  // SNR in hundredths of a dB from the scenario's 30 dB
  };
  const Case cases[] = {
      {"8-VSB, channel 14", 471250, 23, "dvb-h264-mp2.ts", 2000},
      {"256-QAM", 559250, 11, "dvb-mpeg2-sd-mp2.ts", 3849},
      {"nothing on air", 500000, 23, nullptr, 0},
      {"the QAM carrier taken for 8-VSB", 559250, 23, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    sticks.clear();
    handles.clear();
    Plugged& s = plug();
    HANDLE tuner = open(KSCATEGORY_BDA_NETWORK_TUNER, 0), capture = open(KSCATEGORY_BDA_RECEIVER_COMPONENT, 0);
    ASSERT_NE(tuner, nullptr);
    ASSERT_NE(capture, nullptr);
    tune(tuner, c.khz, c.modulation);
    EXPECT_EQ(s.model->tuner().reg(3), int(c.khz * 1000 / 15625));
    EXPECT_EQ(locked(tuner), c.capture ? 1u : 0u);
    ULONG stat = 0;
    EXPECT_EQ(node_property(tuner, KSPROPSETID_BdaSignalStats, 0, 1, true, &stat), S_OK);
    EXPECT_EQ(stat, c.strength);
    EXPECT_EQ(node_property(tuner, KSPROPSETID_BdaSignalStats, 1, 1, true, &stat), S_OK);
    EXPECT_EQ(stat, c.capture ? 90u : 0u);
    EXPECT_EQ(node_property(tuner, KSPROPSETID_BdaSignalStats, 2, 1, true, &stat), S_OK);
    EXPECT_EQ(stat, c.capture ? 1u : 0u);  // present follows the lock
    ULONG code = 0;
    EXPECT_EQ(custom(tuner, kCustomModulationItem, &code), S_OK);
    EXPECT_EQ(code, c.modulation);
    EXPECT_NE(custom(tuner, 0xFACE, &code), S_OK);  // not served by the BDA builds
    HANDLE pin = ts_pin(capture);
    ASSERT_NE(pin, nullptr);
    std::deque<std::unique_ptr<Buffer>> q;
    start_reading(pin, q);
    std::vector<uint8_t> got;
    if (c.capture) {
      for (int n = 0; n < 8; ++n) {
        ASSERT_EQ(q.front()->req.Wait(60000), STATUS_SUCCESS) << n;
        EXPECT_EQ(q.front()->head.DataUsed, kTsBuffer);
        EXPECT_EQ(q.front()->head.Duration, kTsDuration);
        got.insert(got.end(), q.front()->data.begin(), q.front()->data.end());
        q.pop_front();
        q.push_back(std::make_unique<Buffer>(kTsBuffer));
        ASSERT_TRUE(q.back()->req.Submit(pin, true, &q.back()->head));
      }
    } else {
      win::clock().sleep_ms(200);
      EXPECT_TRUE(q.front()->req.InFlight());
    }
    ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    for (auto& b : q) {
      const NTSTATUS st = b->req.Wait(60000);
      EXPECT_TRUE(st == STATUS_CANCELLED || st == STATUS_SUCCESS) << st;
      if (!c.capture) {
        EXPECT_EQ(b->head.DataUsed, 0u);
      }
    }
    if (!c.capture) continue;
    EXPECT_EQ(stick_testing::check_capture(got, c.capture, home.path(), 2 * kTsBuffer), "");
  }
}

TEST_F(Bda, TwoSticksTakeTheirOwnInstancesAndAFullSpeedStickRefusesToStream) {
  plug();
  plug(hw::UsbSpeed::Full);
  const auto tuners = ks::active_interfaces(KSCATEGORY_BDA_NETWORK_TUNER);
  EXPECT_EQ(tuners.size(), 2u);
  std::vector<ULONG> instances;
  for (auto& s : sticks) {
    PKSDEVICE ks = KsGetDeviceForDeviceObject(s->dev.fdo);
    ASSERT_NE(StickDevice(ks), nullptr);
    instances.push_back(StickDevice(ks)->instance);
  }
  EXPECT_EQ(instances, (std::vector<ULONG>{0, 1}));
  // Each writes its hub address as its UI number.
  for (size_t i = 0; i < sticks.size(); ++i) {
    HANDLE key = nullptr, data = nullptr;
    ASSERT_TRUE(NT_SUCCESS(IoOpenDeviceRegistryKey(sticks[i]->dev.pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key)));
    ULONG ui = 0;
    ASSERT_TRUE(NT_SUCCESS(ZwOpenKey(&data, KEY_READ, key, "DriverData")));
    EXPECT_TRUE(NT_SUCCESS(ks_read_dword(data, "OskaUiNumber", &ui)));
    EXPECT_EQ(ui, ULONG(i + 2));
    ZwClose(data);
    ZwClose(key);
  }
  HANDLE tuner = open(KSCATEGORY_BDA_NETWORK_TUNER, 1), capture = open(KSCATEGORY_BDA_RECEIVER_COMPONENT, 1);
  ASSERT_NE(capture, nullptr);
  tune(tuner, 471250, 23);
  HANDLE pin = ts_pin(capture);
  ASSERT_NE(pin, nullptr);
  EXPECT_NE(ks::user::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
}

TEST_F(Bda, PulledWhileStreamingEndsEveryRequestAndLaterOnesFail) {
  Plugged& s = plug();
  HANDLE tuner = open(KSCATEGORY_BDA_NETWORK_TUNER, 0), capture = open(KSCATEGORY_BDA_RECEIVER_COMPONENT, 0);
  tune(tuner, 471250, 23);
  HANDLE pin = ts_pin(capture);
  ASSERT_NE(pin, nullptr);
  std::deque<std::unique_ptr<Buffer>> q;
  start_reading(pin, q);
  ASSERT_EQ(q.front()->req.Wait(60000), STATUS_SUCCESS);
  q.pop_front();

  CStickDevice* d = device(s);
  ASSERT_NE(d, nullptr);
  s.model->unplug();
  EXPECT_EQ(drv->surprise_remove(s.dev), STATUS_SUCCESS);
  // Every transfer retired, the hardware let go; the stream's requests end with the stop.
  EXPECT_EQ(d->bridge, nullptr);
  ks::user::SetPinState(pin, KSSTATE_STOP);  // refused or not, the requests end
  for (auto& b : q) {
    const NTSTATUS st = b->req.Wait(60000);
    EXPECT_NE(st, STATUS_PENDING);
  }
  uint8_t v = 0;
  EXPECT_EQ(d->usb.VendorRequest(&v, 1, 0x00, 0, 0x601, true), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_NE(ks::user::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
}

TEST_F(Bda, AStickWithoutItsDemodulatorDoesNotStart) {
  plug(hw::UsbSpeed::High, /*demodulator=*/false);
  EXPECT_TRUE(ks::active_interfaces(KSCATEGORY_BDA_NETWORK_TUNER).empty());
}

TEST_F(Bda, LeavingD0ShutsTheBridgeDownOnce) {
  Plugged& s = plug();
  CStickDevice* d = device(s);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(s.model->reg(0x601), 1);  // powered, idle
  const struct {
    DEVICE_POWER_STATE to;
    ULONG shutdowns;
  } steps[] = {{PowerDeviceD3, 1}, {PowerDeviceD0, 1}, {PowerDeviceD2, 2}, {PowerDeviceD3, 2}, {PowerDeviceD0, 2}};
  for (const auto& step : steps) {
    EXPECT_EQ(drv->set_power(s.dev, step.to), STATUS_SUCCESS);
    EXPECT_EQ(d->shutdowns, step.shutdowns) << int(step.to);
  }
  EXPECT_EQ(s.model->reg(0x601), 0);
  EXPECT_EQ(s.model->reg(0x600), 0);
  EXPECT_EQ(s.model->reg(0x003), 0x80);
}

// The register items of the stick's own set and of the custom set: reads for anyone, writes
// for privileged requesters only; the device descriptor.
TEST_F(Bda, RegisterItemsReadForAnyoneAndWriteOnlyForPrivilegedRequesters) {
  Plugged& s = plug();
  HANDLE tuner = open(KSCATEGORY_BDA_NETWORK_TUNER, 0);
  ASSERT_NE(tuner, nullptr);
  tune(tuner, 471250, 23);
  std::vector<uint8_t> data;
  uint8_t v = 0x5A;
  for (const GUID* set : {&KSPROPSETID_PellwickTuner, &KSPROPSETID_OskaTunerCustom}) {
    ++v;
    ASSERT_EQ(reg(tuner, *set, kItemBridgeRegister, true, 0x601, 0, &data), S_OK);
    EXPECT_EQ(data[0], kModeDigital);
    ASSERT_EQ(reg(tuner, *set, kItemDemodRegister, true, 0x088, 0, &data), S_OK);
    EXPECT_EQ(data[0], 3) << "8-VSB lock";
    ASSERT_EQ(reg(tuner, *set, kItemTunerRegister, true, 0x0008, 0, &data), S_OK);
    EXPECT_EQ(data[0] << 8 | data[1], 5000) << "product id";
    EXPECT_NE(reg(tuner, *set, kItemBridgeRegister, false, 0x50C, v, &data), S_OK);
    EXPECT_NE(s.model->reg(0x50C), v);
    ks::set_admin_switch(true);
    EXPECT_EQ(reg(tuner, *set, kItemBridgeRegister, false, 0x50C, v, &data), S_OK);
    EXPECT_NE(reg(tuner, *set, kItemBridgeRegister, false, 0x50C, 0x100 | v, &data), S_OK);  // not a byte
    ks::set_admin_switch(false);
    EXPECT_EQ(s.model->reg(0x50C), v);
  }
  // Item 0x20's set writes a tuner register, under the same rule.
  for (const GUID* set : {&KSPROPSETID_PellwickTuner, &KSPROPSETID_OskaTunerCustom}) {
    const ULONG value = set == &KSPROPSETID_PellwickTuner ? 0x0123 : 0x0456;
    EXPECT_NE(reg(tuner, *set, kCustomModulationItem, false, 0x000E, value, &data), S_OK);
    EXPECT_NE(s.model->tuner().reg(0x000E), int(value));
    ks::set_admin_switch(true);
    EXPECT_EQ(reg(tuner, *set, kCustomModulationItem, false, 0x000E, value, &data), S_OK);
    ks::set_admin_switch(false);
    EXPECT_EQ(s.model->tuner().reg(0x000E), int(value));
    ASSERT_EQ(reg(tuner, *set, kCustomModulationItem, true, 0, 0, &data, 32), S_OK);
    EXPECT_EQ(data[0], 23) << "its get stays the modulation code";
  }
  ASSERT_EQ(reg(tuner, KSPROPSETID_PellwickTuner, kItemDeviceDescriptor, true, 18, 0, &data, 18), S_OK);
  EXPECT_EQ(data[0], 18);
  EXPECT_EQ(data[1], 1);
}

// Demodulator register numbers from 0xFF00 read the EEPROM at 0xA0: the count in the first
// data byte, the bytes after it, never more than the data area holds.
TEST_F(Bda, DemodItemFrom0xFF00ReadsTheEepromWithinTheDataArea) {
  Plugged& s = plug();
  s.model->eeprom().load(0x10, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  HANDLE tuner = open(KSCATEGORY_BDA_NETWORK_TUNER, 0);
  ASSERT_NE(tuner, nullptr);
  tune(tuner, 471250, 23);
  struct Case {
    ULONG reg, size;
    uint8_t count;
    bool ok;
    std::vector<uint8_t> bytes;  // what follows the count
  } cases[] = {
      {0xFF10, 4, 3, true, {0x11, 0x22, 0x33}},
      {0xFF13, 9, 5, true, {0x44, 0x55, 0x66, 0x77, 0x88}},
      {0xFF10, 4, 4, false, {}},    // one byte past the area
      {0xFF10, 8, 200, false, {}},  // a count far past it
      {0xFF10, 4, 0, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data(c.size, 0xEE);
    data[0] = c.count;
    struct {
      KSPROPERTY p;
      ULONG reg, value;
    } rec{{KSPROPSETID_PellwickTuner, kItemDemodRegister, KSPROPERTY_TYPE_GET}, c.reg, 0};
    ULONG got = 0;
    const HRESULT hr = KsSynchronousDeviceControl(tuner, IOCTL_KS_PROPERTY, &rec, sizeof rec, data.data(),
                                                  ULONG(data.size()), &got);
    SCOPED_TRACE(testing::Message() << "register " << std::hex << c.reg << " count " << std::dec << int(c.count));
    EXPECT_EQ(hr == S_OK, c.ok);
    if (c.ok) {
      EXPECT_EQ(std::vector<uint8_t>(data.begin() + 1, data.begin() + 1 + c.count), c.bytes);
    }
  }
  // Below 0xFF00 it stays a demodulator register (12 bits); the gap between is refused.
  std::vector<uint8_t> data;
  ASSERT_EQ(reg(tuner, KSPROPSETID_PellwickTuner, kItemDemodRegister, true, 0x088, 0, &data), S_OK);
  EXPECT_EQ(data[0], 3) << "8-VSB lock";
  EXPECT_NE(reg(tuner, KSPROPSETID_PellwickTuner, kItemDemodRegister, true, 0x1000, 0, &data), S_OK);
}

// Item 2: the bridge's 16-bit indirect registers through 0x500-0x504, on both sets.
TEST_F(Bda, IndirectRegisterItemWritesThroughTheCommandRegistersAndReadsBack) {
  Plugged& s = plug();
  HANDLE tuner = open(KSCATEGORY_BDA_NETWORK_TUNER, 0);
  ASSERT_NE(tuner, nullptr);
  std::vector<uint8_t> data;
  EXPECT_NE(reg(tuner, KSPROPSETID_PellwickTuner, kItemIndirectRegister, false, 0x21, 0xBEEF, &data), S_OK);
  ks::set_admin_switch(true);
  EXPECT_EQ(reg(tuner, KSPROPSETID_PellwickTuner, kItemIndirectRegister, false, 0x21, 0xBEEF, &data), S_OK);
  EXPECT_NE(reg(tuner, KSPROPSETID_PellwickTuner, kItemIndirectRegister, false, 0x100, 1, &data), S_OK);
  EXPECT_NE(reg(tuner, KSPROPSETID_PellwickTuner, kItemIndirectRegister, false, 0x21, 0x10000, &data), S_OK);
  ks::set_admin_switch(false);
  EXPECT_EQ(s.model->reg(0x504), 0x21);
  EXPECT_EQ(s.model->reg(0x500), 0x8C) << "write command";
  for (const GUID* set : {&KSPROPSETID_PellwickTuner, &KSPROPSETID_OskaTunerCustom}) {
    ASSERT_EQ(reg(tuner, *set, kItemIndirectRegister, true, 0x21, 0, &data), S_OK);
    EXPECT_EQ(data[0] | data[1] << 8, 0xBEEF);
    EXPECT_EQ(s.model->reg(0x500), 0x8B) << "read command";
  }
  EXPECT_NE(reg(tuner, KSPROPSETID_PellwickTuner, kItemIndirectRegister, true, 0x100, 0, &data), S_OK);
}

// The capture pin's process owns the stick from stop to stop: only it tunes and writes the
// chips (privileged requesters always may); reads stay open; another owner keeps the pin
// stopped.
TEST_F(Bda, OwnerProcessAloneTunesAndWritesWhileItsPinIsOutOfStop) {
  Plugged& s = plug();
  CStickDevice* d = device(s);
  ASSERT_NE(d, nullptr);
  HANDLE tuner = open(KSCATEGORY_BDA_NETWORK_TUNER, 0);
  HANDLE capture = open(KSCATEGORY_BDA_RECEIVER_COMPONENT, 0);
  ASSERT_NE(tuner, nullptr);
  ASSERT_NE(capture, nullptr);
  tune(tuner, 471250, 23);
  HANDLE pin = ts_pin(capture);
  ASSERT_NE(pin, nullptr);
  std::vector<uint8_t> data;
  const uint32_t me = uint32_t(getpid());

  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(d->owner, me);
  EXPECT_EQ(reg(tuner, KSPROPSETID_PellwickTuner, kItemBridgeRegister, false, 0x50C, 0x33, &data), S_OK)
      << "the owner writes without the administrator switch";
  EXPECT_EQ(s.model->reg(0x50C), 0x33);
  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(d->owner, 0u);
  EXPECT_NE(reg(tuner, KSPROPSETID_PellwickTuner, kItemBridgeRegister, false, 0x50C, 0x44, &data), S_OK);

  // Another process streams from the stick.
  ASSERT_EQ(SetOwnerProcess(d, me + 1, true), STATUS_SUCCESS);
  EXPECT_EQ(SetOwnerProcess(d, me, false), STATUS_UNSUCCESSFUL) << "only the owner gives it back";
  EXPECT_NE(ks::user::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(method(tuner, KSMETHOD_BDA_START_CHANGES), S_OK);
  ULONG khz = 559250, modulation = 11;
  ASSERT_EQ(node_property(tuner, KSPROPSETID_BdaFrequencyFilter, 0, 0, false, &khz), S_OK);
  ASSERT_EQ(node_property(tuner, KSPROPSETID_BdaDigitalDemodulator, 0, 1, false, &modulation), S_OK);
  EXPECT_NE(method(tuner, KSMETHOD_BDA_COMMIT_CHANGES), S_OK);
  ULONG code = 0;
  ASSERT_EQ(custom(tuner, kCustomModulationItem, &code), S_OK);
  EXPECT_EQ(code, 23u) << "the owner's 8-VSB tune stands";
  EXPECT_NE(reg(tuner, KSPROPSETID_PellwickTuner, kItemBridgeRegister, false, 0x50C, 0x44, &data), S_OK);
  ASSERT_EQ(reg(tuner, KSPROPSETID_PellwickTuner, kItemBridgeRegister, true, 0x50C, 0, &data), S_OK);
  EXPECT_EQ(data[0], 0x33) << "reads stay open";
  ks::set_admin_switch(true);
  EXPECT_EQ(reg(tuner, KSPROPSETID_PellwickTuner, kItemBridgeRegister, false, 0x50C, 0x44, &data), S_OK);
  ks::set_admin_switch(false);

  ASSERT_EQ(SetOwnerProcess(d, me + 1, false), STATUS_SUCCESS);
  EXPECT_EQ(ks::user::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(ks::user::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

// A record of the custom set: the header, then the payload's words and bytes at their
// offsets; the returned record starts as the caller's with 0xEE in the data areas.
struct CustomRecord {
  std::array<uint8_t, 104> in{}, out{};
  NTSTATUS result = STATUS_PENDING;
  CustomRecord(ULONG sub, std::initializer_list<std::pair<ULONG, uint32_t>> words = {}) {
    std::memcpy(in.data() + 24, &sub, 4);
    for (auto [at, v] : words) std::memcpy(in.data() + 24 + at, &v, 4);
    out = in;
    std::fill(out.begin() + 36, out.end(), 0xEE);
  }
  CustomRecord& run(CStickDevice* d, ULONG id, bool set = false) {
    result = CustomRequest(d, id, set, in.data(), out.data());
    return *this;
  }
  uint32_t word(ULONG at) const {
    uint32_t v;
    std::memcpy(&v, out.data() + 24 + at, 4);
    return v;
  }
  uint32_t status() const { return word(4); }
  std::vector<uint8_t> bytes(ULONG at, size_t n) const {
    return {out.begin() + 24 + long(at), out.begin() + 24 + long(at + n)};
  }
};

// The EEPROM item by the board's EEPROM mode: mode 2 reads the 16-bit indexed part at 0xA0 in
// swapped pairs and writes through the lowered write protection (raised again after), mode 0
// reads the serial EEPROM's words; counts beyond the data area are refused untouched, another
// sub-code fails with the status word written.
TEST_F(Bda, EepromItemReadsAndWritesByTheBoardsEepromMode) {
  Plugged& s = plug();
  CStickDevice* d = device(s);
  ASSERT_NE(d, nullptr);
  s.model->eeprom().load(0x10, {0x11, 0x22, 0x33, 0x44});
  s.model->serial_eeprom().set_word(3, 0xABCD);
  auto request = [&](ULONG mode, ULONG sub, uint8_t offset, uint16_t count, std::vector<uint8_t> data = {}) {
    d->config.eepromMode = mode;
    CustomRecord r(sub, {{8, uint32_t(offset) | uint32_t(count) << 16}});
    std::copy(data.begin(), data.end(), r.in.begin() + 36);
    return r.run(d, custom::kEeprom);
  };
  struct Case {
    const char* what;
    ULONG mode, sub;
    uint8_t offset;
    uint16_t count;
    NTSTATUS result;
    uint32_t status;
    std::vector<uint8_t> data;  // the data area's first bytes
  } cases[] = {
      {"mode 2, two swapped pairs", 2, 240, 0x10, 4, STATUS_SUCCESS, custom::kStatusRan, {0x22, 0x11, 0x44, 0x33, 0xEE}},
      {"mode 2, an odd count unswapped", 2, 240, 0x11, 3, STATUS_SUCCESS, custom::kStatusRan, {0x22, 0x33, 0x44, 0xEE}},
      {"mode 0, word 3 of the serial EEPROM", 0, 240, 6, 2, STATUS_SUCCESS, custom::kStatusRan, {0xAB, 0xCD, 0xEE}},
      {"a count beyond the data area", 2, 240, 0x10, 13, STATUS_INVALID_PARAMETER, 0, {0, 0}},
      {"another sub-code", 2, 242, 0x10, 4, STATUS_UNSUCCESSFUL, custom::kStatusRan, {0xEE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CustomRecord r = request(c.mode, c.sub, c.offset, c.count);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.status(), c.status);
    if (c.result != STATUS_INVALID_PARAMETER) {
      EXPECT_EQ(r.bytes(12, c.data.size()), c.data);
    }
  }

  // A write in mode 2 lands in swapped pairs and reads back as written; the protection line
  // (GPIO 3) ends high, the GPIO directions as they were asked to end.
  ASSERT_EQ(request(2, 241, 0x20, 4, {9, 8, 7, 6}).result, STATUS_SUCCESS);
  const std::vector<uint8_t> stored = {s.model->eeprom().at(0x20), s.model->eeprom().at(0x21),
                                       s.model->eeprom().at(0x22), s.model->eeprom().at(0x23)};
  EXPECT_EQ(stored, (std::vector<uint8_t>{8, 9, 6, 7}));
  uint8_t gpio = 0, dir = 0xFF;
  d->bridge->Registers().ReadRegister(0x000, &gpio);
  d->bridge->Registers().ReadRegister(0x002, &dir);
  EXPECT_EQ(gpio & 0x08, 0x08) << "protected again";
  EXPECT_EQ(dir & 0x08, 0x00) << "GPIO 3 no longer driven";
  EXPECT_EQ(request(2, 240, 0x20, 4).bytes(12, 4), (std::vector<uint8_t>{9, 8, 7, 6}));
}

// The other items of the custom set, each as the caller's record comes back.
TEST_F(Bda, CustomItemsAnswerRegistersRawI2cCapabilitiesAndTheInstance) {
  Plugged& s = plug();
  CStickDevice* d = device(s);
  ASSERT_NE(d, nullptr);
  d->config.eepromMode = 2;
  s.model->eeprom().load(0x40, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const ULONG mode = d->bridge->GetMode();
  struct Case {
    const char* what;
    ULONG id, sub;
    bool set;
    std::vector<std::pair<ULONG, uint32_t>> words;
    NTSTATUS result;
    uint32_t status;
    ULONG at;                   // where the answer is read
    std::vector<uint8_t> data;  // what is found there
  } cases[] = {
      {"version word", custom::kRegister, 255, false, {}, STATUS_SUCCESS, custom::kStatusRan, 10, {4, 0, 0x37, 0x29, 0, 0}},
      {"bridge register 0x601, the mode", custom::kRegister, 248, false, {{8, 0x601}}, STATUS_SUCCESS, custom::kStatusRan, 12,
       {uint8_t(mode), 0xEE}},
      {"capability word", custom::kCapabilities, 0, false, {}, STATUS_SUCCESS, custom::kStatusRan, 12, {0x73, 0x80, 0x61, 0x00}},
      {"capability set changes nothing", custom::kCapabilities, 0, true, {}, STATUS_SUCCESS, 0, 12, {0xEE}},
      {"raw write with sub-address to the demodulator: nothing", custom::kI2c, 251, false,
       {{8, 0x8E}, {12, 0x10}, {16, 2}}, STATUS_SUCCESS, custom::kStatusRan, 20, {0xEE}},
      {"read with sub-address, 20 asked, 8 read", custom::kI2c, 250, false, {{8, 0xA0}, {12, 0x40}, {16, 20}},
       STATUS_SUCCESS, custom::kStatusRan, 20, {2, 1, 4, 3, 6, 5, 8, 7, 0xEE}},
      {"the virtual device's answer", custom::kI2c, 250, false, {{8, 0xFF}, {12, 254}, {16, 1}}, STATUS_SUCCESS,
       custom::kStatusRan, 20, {2, 0xEE}},
      {"another raw sub-code", custom::kI2c, 247, false, {}, STATUS_UNSUCCESSFUL, 0, 20, {0xEE}},
      {"GPIO query", custom::kGpio, 248, false, {}, STATUS_SUCCESS, custom::kStatusRan, 8, {0}},
      {"another GPIO sub-code", custom::kGpio, 247, false, {}, STATUS_UNSUCCESSFUL, 0, 8, {0}},
      {"instance number", custom::kOwner, 252, false, {}, STATUS_SUCCESS, 0, 4, {0, 0, 0, 0}},
      {"owner flags echoed", custom::kOwner, 253, true, {{8, custom::kStatusRan}}, STATUS_SUCCESS, custom::kStatusRan, 8,
       {0xCE, 0xFA, 0xAD, 0x0B}},
      {"acknowledge", custom::kAck, 0, true, {}, STATUS_SUCCESS, 0, 12, {0xEE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CustomRecord r(c.sub);
    for (auto [at, v] : c.words) {
      std::memcpy(r.in.data() + 24 + at, &v, 4);
      std::memcpy(r.out.data() + 24 + at, &v, 4);
    }
    if (c.at >= 12) std::fill(r.out.begin() + 24 + long(c.at), r.out.end(), 0xEE);
    r.run(d, c.id, c.set);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.bytes(c.at, c.data.size()), c.data);
  }
  EXPECT_EQ(CustomRequest(d, 0xFAD6, false, CustomRecord(0).in.data(), CustomRecord(0).out.data()), STATUS_NOT_FOUND);
}

// A modulation set outside the change sync (as a client that only tunes by frequency sends
// it) reaches the demodulator at once and holds for the next tune, even at the frequency
// already tuned; another process's set while the stick is owned changes nothing.
TEST_F(Bda, AModulationSetOutsideTheChangeSyncHoldsForTheNextTune) {
  Plugged& s = plug();
  CStickDevice* d = device(s);
  ASSERT_NE(d, nullptr);
  HANDLE tuner = open(KSCATEGORY_BDA_NETWORK_TUNER, 0);
  ASSERT_NE(tuner, nullptr);
  auto tune_frequency = [&](ULONG khz) {
    ASSERT_EQ(method(tuner, KSMETHOD_BDA_START_CHANGES), S_OK);
    ASSERT_EQ(node_property(tuner, KSPROPSETID_BdaFrequencyFilter, 0, 0, false, &khz), S_OK);
    ASSERT_EQ(method(tuner, KSMETHOD_BDA_COMMIT_CHANGES), S_OK);
  };
  tune(tuner, 559250, 23);
  ASSERT_EQ(locked(tuner), 0u) << "the QAM carrier taken for 8-VSB";
  ULONG modulation = 11;
  ASSERT_EQ(node_property(tuner, KSPROPSETID_BdaDigitalDemodulator, 0, 1, false, &modulation), S_OK);
  EXPECT_EQ(d->bridge->Demod().ModulationCode(), 11u);
  EXPECT_EQ(d->bridge->TsSettings().acquisition, 0u);
  tune_frequency(559250);
  EXPECT_EQ(locked(tuner), 1u);
  ULONG code = 0;
  ASSERT_EQ(custom(tuner, kCustomModulationItem, &code), S_OK);
  EXPECT_EQ(code, 11u);

  const uint32_t me = uint32_t(getpid());
  ASSERT_EQ(SetOwnerProcess(d, me + 1, true), STATUS_SUCCESS);
  modulation = 23;
  EXPECT_EQ(node_property(tuner, KSPROPSETID_BdaDigitalDemodulator, 0, 1, false, &modulation), S_OK);
  EXPECT_EQ(d->bridge->Demod().ModulationCode(), 11u) << "the owner's modulation stands";
  ASSERT_EQ(SetOwnerProcess(d, me + 1, false), STATUS_SUCCESS);
}

// The network tuner's output pin claims the stick for its process and tunes it to the
// committed values as it leaves STOP; the claim stays while either pin holds it.
TEST_F(Bda, NetworkTunerOutputPinClaimsAndTunesAsItLeavesStop) {
  Plugged& s = plug();
  CStickDevice* d = device(s);
  ASSERT_NE(d, nullptr);
  HANDLE tuner = open(KSCATEGORY_BDA_NETWORK_TUNER, 0), capture = open(KSCATEGORY_BDA_RECEIVER_COMPONENT, 0);
  ASSERT_NE(tuner, nullptr);
  const KSDATAFORMAT format = {sizeof(KSDATAFORMAT), 0, 188, 0, KSDATAFORMAT_TYPE_STREAM,
                               drvcommon::KSDATAFORMAT_TYPE_MPEG2_TRANSPORT, drvcommon::KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT};
  HANDLE out = out_pin(tuner, format, {kStickTransportMedium, d->instance, 0});
  ASSERT_NE(out, nullptr);
  const uint32_t me = uint32_t(getpid());
  const int divider = int(471250ull * 1000 / 15625);

  // Before any tune request the pin only claims.
  ASSERT_EQ(ks::user::SetPinState(out, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(d->owner, me);
  EXPECT_EQ(SetOwnerProcess(d, me + 1, true), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(ks::user::SetPinState(out, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(d->owner, 0u);

  tune(tuner, 471250, 23);
  EXPECT_EQ(s.model->tuner().reg(3), divider);
  d->bridge->Tuner().WriteRegisterValue(3, 1234);  // the tuner moved meanwhile
  ASSERT_EQ(ks::user::SetPinState(out, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(s.model->tuner().reg(3), divider) << "tuned again at acquire";
  EXPECT_EQ(d->owner, me);

  // The capture pin's stop leaves the tuner pin's claim; the tuner pin's stop then ends it.
  HANDLE pin = ts_pin(capture);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(d->owner, me);
  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(ks::user::SetPinState(out, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(d->owner, me) << "the capture pin still streams";
  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(d->owner, 0u);

  // Another process's stick: the pin stays in STOP and the claim stays the other's.
  ASSERT_EQ(SetOwnerProcess(d, me + 1, true), STATUS_SUCCESS);
  EXPECT_NE(ks::user::SetPinState(out, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_FALSE(d->tunerAcquired);
  EXPECT_EQ(d->owner, me + 1);
  ASSERT_EQ(SetOwnerProcess(d, me + 1, false), STATUS_SUCCESS);
}

// The remote filter hands the receiver's 40 sample bytes over untouched and re-arms it; it
// answers every process, also while another one owns the stick.
TEST_F(Bda, RemoteFilterHandsTheReceiversSamplesToAnyProcess) {
  Plugged& s = plug();
  CStickDevice* d = device(s);
  ASSERT_NE(d, nullptr);
  HANDLE r = open(KSCATEGORY_OskaRemote, 0), tuner = open(KSCATEGORY_BDA_NETWORK_TUNER, 0);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(tuner, nullptr);
  tune(tuner, 471250, 23);
  ASSERT_EQ(SetOwnerProcess(d, uint32_t(getpid()) + 1, true), STATUS_SUCCESS);

  std::vector<uint8_t> data(80, 0xAB);
  ASSERT_EQ(remote(r, kRemoteOn, &data), S_OK);
  EXPECT_TRUE(s.model->demod().ir_on());
  ASSERT_EQ(remote(r, kRemoteSamples, &data), S_OK);
  EXPECT_EQ(data[0], 0) << "nothing waiting";
  EXPECT_EQ(std::count(data.begin() + 1, data.begin() + 41, 0xFF), 40);

  std::array<uint8_t, hw::kq4417::kIrFrameBytes> frame;
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(0xF0 - 3 * i);
  ASSERT_TRUE(s.model->demod().ir_frame(frame));
  ASSERT_TRUE(s.model->demod().ir_frame(frame));
  ASSERT_EQ(remote(r, kRemoteSamples, &data), S_OK);
  EXPECT_EQ(data[0], 1);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), data.begin() + 1));
  EXPECT_EQ(s.model->demod().ir_frames_waiting(), 1u) << "one frame per poll";
  EXPECT_TRUE(s.model->demod().ir_on()) << "re-armed";

  ASSERT_EQ(remote(r, kRemoteMode, &data), S_OK);
  EXPECT_EQ(data[0], kModeDigital);
  // A raw serial access holds GPIO 1 high: the mode reads 0 and polls leave the record alone.
  ASSERT_EQ(d->bridge->SetGpio1(true), STATUS_SUCCESS);
  ASSERT_EQ(remote(r, kRemoteMode, &data), S_OK);
  EXPECT_EQ(data[0], 0);
  data.assign(80, 0xAB);
  ASSERT_EQ(remote(r, kRemoteSamples, &data), S_OK);
  EXPECT_EQ(std::count(data.begin(), data.end(), 0xAB), 80);
  EXPECT_EQ(s.model->demod().ir_frames_waiting(), 1u);
  ASSERT_EQ(d->bridge->SetGpio1(false), STATUS_SUCCESS);

  ASSERT_EQ(remote(r, kRemoteIdle, &data), S_OK);
  ASSERT_EQ(remote(r, kRemoteOff, &data), S_OK);
  EXPECT_FALSE(s.model->demod().ir_on());
  // Short buffers are refused before the handler runs.
  std::vector<uint8_t> shortData(71);
  EXPECT_NE(remote(r, kRemoteSamples, &shortData), S_OK);
  EXPECT_NE(remote(r, kRemoteSamples, &data, 71), S_OK);
  EXPECT_NE(remote(r, 5, &data), S_OK);
  ASSERT_EQ(SetOwnerProcess(d, uint32_t(getpid()) + 1, false), STATUS_SUCCESS);

  // A pulled stick answers nothing (whether its requests still reach the filter is the I/O
  // layer's choice), and its mode is not known.
  s.model->unplug();
  EXPECT_EQ(drv->surprise_remove(s.dev), STATUS_SUCCESS);
  data.assign(80, 0xAB);
  remote(r, kRemoteSamples, &data);
  EXPECT_EQ(std::count(data.begin(), data.end(), 0xAB), 80);
  EXPECT_NE(remote(r, kRemoteMode, &data), S_OK);
}

// A tune switches the receiver off; polls then leave the record as sent, and the 16th of them
// switches it on again.
TEST_F(Bda, RemoteReceiverOffAfterATuneComesBackOnTheSixteenthPoll) {
  Plugged& s = plug();
  HANDLE r = open(KSCATEGORY_OskaRemote, 0), tuner = open(KSCATEGORY_BDA_NETWORK_TUNER, 0);
  ASSERT_NE(r, nullptr);
  std::vector<uint8_t> data(72);
  ASSERT_EQ(remote(r, kRemoteOn, &data), S_OK);
  tune(tuner, 471250, 23);
  EXPECT_FALSE(s.model->demod().ir_on()) << "entering digital mode";
  std::array<uint8_t, hw::kq4417::kIrFrameBytes> frame{};
  frame.fill(0x3C);
  EXPECT_FALSE(s.model->demod().ir_frame(frame)) << "an off receiver records nothing";
  for (int poll = 1; poll <= 16; ++poll) {
    data.assign(72, 0xAB);
    ASSERT_EQ(remote(r, kRemoteSamples, &data), S_OK);
    EXPECT_EQ(std::count(data.begin(), data.end(), 0xAB), 72) << poll;
    EXPECT_EQ(s.model->demod().ir_on(), poll == 16) << poll;
  }
  ASSERT_TRUE(s.model->demod().ir_frame(frame));
  ASSERT_EQ(remote(r, kRemoteSamples, &data), S_OK);
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(std::count(data.begin() + 1, data.begin() + 41, 0x3C), 40);
}

}  // namespace
