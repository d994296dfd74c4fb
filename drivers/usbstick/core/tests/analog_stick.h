// The analog build's stick in the tests' kernel-streaming view: a stick model (an NTSC
// carrier on channel 3, a composite input) started under the RavoUATV64 driver, its filters
// opened from user mode and property requests made on them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "hw/analog.h"
#include "hw/broadcast.h"
#include "hw/usbstick.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "ks/user.h"
#include "registry/registry.h"
#include "usbstick/bda_driver.h"
#include "vantra/testing.h"

namespace stick_testing {

inline ULONG word(const std::vector<uint8_t>& d, size_t at) {
  ULONG v;
  std::memcpy(&v, d.data() + at, 4);
  return v;
}

struct AnalogStick : ::testing::Test {
  vantra::testing::TempHome home;
  hw::RfScenario rf;
  hw::AnalogSource source;  // the composite input's pictures
  std::unique_ptr<ks::DriverInstance> drv;
  std::unique_ptr<hw::UsbTvStick> model;
  ks::PhysicalDevice dev;
  std::vector<HANDLE> handles;

  void SetUp() override {
    // An NTSC picture carrier on channel 3.
    hw::load_scenario_text(rf, "[carrier]\nfrequency = 61250000 Hz\nkind = analog\ntv-standard = ntsc-m\n", "plan",
                           1767225600);
    drv = std::make_unique<ks::DriverInstance>("RavoUATV64", usbstick::AnalogDriverEntry);
    model = std::make_unique<hw::UsbTvStick>(rf, hw::UsbTvStick::Options{});
    model->set_analog(&source);
    ks::describe_usb_device(*model, &dev, 2);
    ASSERT_TRUE(ks::install_device(dev, "RavoUATV64", {}));
    ASSERT_EQ(drv->add(dev), STATUS_SUCCESS);
    HANDLE key = nullptr;
    ASSERT_TRUE(NT_SUCCESS(IoOpenDeviceRegistryKey(dev.pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key)));
    const ULONG one = 1;
    ZwSetValueKey(key, "DemoType", 0, REG_DWORD, &one, 4);
    ZwSetValueKey(key, "IsSupportAnlg", 0, REG_DWORD, &one, 4);
    ZwClose(key);
    ASSERT_EQ(drv->start(dev), STATUS_SUCCESS);
  }
  void TearDown() override {
    for (HANDLE h : handles) ks::user::CloseHandle(h);
    model->shut();
    EXPECT_EQ(drv->remove(dev), STATUS_SUCCESS);
    drv.reset();
  }
  usbstick::CStickDevice* device() { return usbstick::StickDevice(KsGetDeviceForDeviceObject(dev.fdo)); }
  HANDLE open(const GUID& category) {
    for (const auto& f : ks::active_interfaces(category)) {
      if (f.pdo != dev.pdo) continue;
      HANDLE h = ks::user::OpenDevice(f.symbolicLink);
      if (h) handles.push_back(h);
      return h;
    }
    return nullptr;
  }
  // A property request of `size` bytes: the header, then the words given; the answer.
  std::pair<HRESULT, std::vector<uint8_t>> request(HANDLE h, const GUID& set, ULONG id, bool get,
                                                   std::vector<ULONG> words, size_t size) {
    std::vector<uint8_t> rec(size, 0);
    const KSPROPERTY p{set, id, get ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET};
    std::memcpy(rec.data(), &p, sizeof p);
    for (size_t i = 0; i < words.size() && 24 + 4 * i + 4 <= size; ++i) std::memcpy(rec.data() + 24 + 4 * i, &words[i], 4);
    std::vector<uint8_t> data = rec;
    ULONG got = 0;
    const HRESULT hr =
        KsSynchronousDeviceControl(h, IOCTL_KS_PROPERTY, rec.data(), ULONG(rec.size()), data.data(), ULONG(data.size()), &got);
    return {hr, data};
  }
};

}  // namespace stick_testing
