// The BDA build's decoding of the records user mode sends the stick's network tuner: the
// register, EEPROM, indirect, tuner and descriptor items of both tuner sets (get and set, with
// and without the administrator switch), the node properties and the change methods whose
// commit tunes the stick, and the remote filter's receiver requests, with arbitrary item, node, sizes and bytes, on one stick model
// started once in process; with bit 6 of the first byte, the custom set's items of the analog
// tuner filter on records of exactly their sizes, by every EEPROM mode. Nothing may be read or written outside the records (the
// sanitizers watch), whatever the lengths and counts say.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hw/broadcast.h"
#include "hw/usbstick.h"
#include "ks/bda.h"
#include "ks/hal.h"
#include "ks/io.h"
#include "ks/pnp.h"
#include "ks/user.h"
#include "registry/registry.h"
#include "usbstick/bda_driver.h"
#include "usbstick/custom_set.h"

namespace {

// One 8-VSB carrier at 473 MHz (channel 14), so that lock and statistics paths run too.
const char* kPlan = "[carrier]\nfrequency = 473028615 Hz\nkind = 8vsb\n";

struct World {
  static inline std::string home;
  static inline World* running = nullptr;
  hw::RfScenario rf;
  std::unique_ptr<ks::DriverInstance> drv;
  std::unique_ptr<hw::UsbTvStick> model;
  ks::PhysicalDevice dev;
  HANDLE tuner = nullptr, remote = nullptr;

  World() {
    char tmpl[] = "/tmp/vantra-usbstickfuzz-XXXXXX";
    home = mkdtemp(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(home, ec);
    });
    setenv("VANTRA_HOME", home.c_str(), 1);
    hw::load_scenario_text(rf, kPlan, "plan", 1767225600);
    drv = std::make_unique<ks::DriverInstance>("RavoUDTV64", usbstick::DriverEntry);
    model = std::make_unique<hw::UsbTvStick>(rf, hw::UsbTvStick::Options{});
    model->eeprom().load(0, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80});
    ks::describe_usb_device(*model, &dev, 2);
    if (!ks::install_device(dev, "RavoUDTV64", {}) || drv->add(dev) != STATUS_SUCCESS) return;
    HANDLE key = nullptr;
    if (NT_SUCCESS(IoOpenDeviceRegistryKey(dev.pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key))) {
      const ULONG one = 1;
      ZwSetValueKey(key, "DemoType", 0, REG_DWORD, &one, 4);
      ZwSetValueKey(key, "IsSupportQAM", 0, REG_DWORD, &one, 4);
      ZwClose(key);
    }
    if (drv->start(dev) != STATUS_SUCCESS) return;
    for (const auto& f : ks::active_interfaces(usbstick::KSCATEGORY_BDA_NETWORK_TUNER))
      if (f.pdo == dev.pdo) tuner = ks::user::OpenDevice(f.symbolicLink);
    for (const auto& f : ks::active_interfaces(usbstick::KSCATEGORY_OskaRemote))
      if (f.pdo == dev.pdo) remote = ks::user::OpenDevice(f.symbolicLink);
    // The driver's threads (demodulator polling) run until the device goes: it is removed at
    // exit before the process's other objects are destroyed under them. Registered last, so
    // it runs first.
    running = this;
    std::atexit([] {
      World* w = running;
      if (w->tuner) ks::user::CloseHandle(w->tuner);
      if (w->remote) ks::user::CloseHandle(w->remote);
      w->model->shut();
      w->drv->remove(w->dev);
    });
  }
};

const GUID* const kFilterSets[] = {&usbstick::KSPROPSETID_PellwickTuner, &usbstick::KSPROPSETID_OskaTunerCustom};
const GUID* const kNodeSets[] = {&KSPROPSETID_BdaFrequencyFilter, &KSPROPSETID_BdaSignalStats,
                                 &KSPROPSETID_BdaDigitalDemodulator};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  if (size < 6 || !world->tuner) return 0;
  // Byte 0: what (bits 0-1 a filter-set get or set or a node property or a change method or,
  // with bit 2, a remote request; bit 2 the set of the two, bit 3 the administrator switch, bits 4-5 the node set); byte 1:
  // item (or node); bytes 2-5: input and output sizes; the rest: the payload, in both buffers
  // (register, value; the EEPROM count in the first data byte).
  const uint8_t what = data[0];
  const size_t inSize = (size_t(data[2]) << 8 | data[3]) % 300, outSize = (size_t(data[4]) << 8 | data[5]) % 300;
  const uint8_t* payload = data + 6;
  const size_t payloadSize = size - 6;
  std::vector<uint8_t> out(outSize);
  if (!out.empty()) std::memcpy(out.data(), payload, std::min(payloadSize, out.size()));
  ULONG returned = 0;
  ks::set_admin_switch(what & 8);
  if (what & 0x40) {
    static usbstick::CStickDevice* d = usbstick::StickDevice(KsGetDeviceForDeviceObject(world->dev.fdo));
    if (!d) return 0;
    const ULONG id = usbstick::custom::kEeprom + data[1] % 8;
    const size_t record = drvcommon::custom::record_size(id);
    std::vector<uint8_t> in(record), rec(record);
    std::memcpy(in.data(), payload, std::min(payloadSize, in.size()));
    rec = in;
    d->config.eepromMode = (what >> 4) % 3;
    usbstick::CustomRequest(d, id, data[1] & 0x80, in.data(), rec.data());
    ks::set_admin_switch(false);
    return 0;
  }
  switch (what & 3) {
    case 0:
    case 1: {
      std::vector<uint8_t> in(std::max(inSize, sizeof(KSPROPERTY)));
      std::memcpy(in.data(), payload, std::min(payloadSize, in.size()));
      // Items 0-4, the modulation item and a few that are not offered.
      const ULONG id = data[1] % 8 == 7 ? 0x20 : data[1] % 8 == 6 ? 0xFACE + data[1] / 8 % 8 : data[1] % 8;
      KSPROPERTY p{*kFilterSets[(what >> 2) & 1], id, what & 1 ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
      std::memcpy(in.data(), &p, sizeof p);
      KsSynchronousDeviceControl(world->tuner, IOCTL_KS_PROPERTY, in.data(), ULONG(in.size()),
                                 out.empty() ? nullptr : out.data(), ULONG(out.size()), &returned);
      break;
    }
    case 2: {
      std::vector<uint8_t> in(std::max(inSize, sizeof(KSP_NODE)));
      std::memcpy(in.data(), payload, std::min(payloadSize, in.size()));
      const GUID& set = *kNodeSets[((what >> 4) & 3) % std::size(kNodeSets)];
      const ULONG flags = (what & 4 ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET) | KSPROPERTY_TYPE_TOPOLOGY;
      KSP_NODE p{{set, ULONG(data[1] % 8), flags}, ULONG(data[1] >> 3 & 3), 0};
      std::memcpy(in.data(), &p, sizeof p);
      KsSynchronousDeviceControl(world->tuner, IOCTL_KS_PROPERTY, in.data(), ULONG(in.size()),
                                 out.empty() ? nullptr : out.data(), ULONG(out.size()), &returned);
      break;
    }
    default: {
      if (what & 4) {
        // The remote set: ids 0-4 and one past them.
        std::vector<uint8_t> in(std::max(inSize, sizeof(KSPROPERTY)));
        std::memcpy(in.data(), payload, std::min(payloadSize, in.size()));
        KSPROPERTY p{usbstick::KSPROPSETID_OskaRemote, ULONG(data[1] % 6),
                     data[1] & 0x80 ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
        std::memcpy(in.data(), &p, sizeof p);
        if (world->remote)
          KsSynchronousDeviceControl(world->remote, IOCTL_KS_PROPERTY, in.data(), ULONG(in.size()),
                                     out.empty() ? nullptr : out.data(), ULONG(out.size()), &returned);
        break;
      }
      KSMETHOD m{KSMETHODSETID_BdaChangeSync, ULONG(data[1] % 5), KSMETHOD_TYPE_SEND};
      KsSynchronousDeviceControl(world->tuner, IOCTL_KS_METHOD, &m, sizeof m, out.empty() ? nullptr : out.data(),
                                 ULONG(out.size()), &returned);
      break;
    }
  }
  ks::set_admin_switch(false);
  if (returned > out.size() && !out.empty()) abort();  // an answer longer than the buffer
  return 0;
}
