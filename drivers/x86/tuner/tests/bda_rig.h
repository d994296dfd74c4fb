// osk88bda as a child device of the simulated CX2388x board of tuner_rig.h, and the requests
// user mode sends its filter (node properties, change methods, antenna pin states).
#pragma once

#include <memory>
#include <vector>

#include "drvcommon/bda_tuner.h"
#include "ks/bda.h"
#include "bda_requests.h"
#include "tuner_rig.h"
#include "x86tuner/bda.h"

namespace x86tuner_test {

struct BdaChild {
  TunerBoard& board;
  ks::PhysicalDevice dev;
  std::unique_ptr<ks::DriverInstance> driver;
  std::vector<HANDLE> handles;

  explicit BdaChild(TunerBoard& b) : board(b) {}
  ~BdaChild() { Remove(); }

  // Adds and starts the device with its "TunerModel"; the status of the add or start.
  NTSTATUS Start(ULONG model) {
    ks::describe_child_device(
        board.board, {x86common::GUID_I2C_INTERFACE, x86common::GUID_GPIO_INTERFACE, x86common::GUID_OskaTunerAccess},
        &dev);
    dev.hardwareId = "OSK88VCAP\\BDA";
    if (!ks::install_device(dev, "osk88bda", {ks::seed_dword("TunerModel", model)})) return STATUS_UNSUCCESSFUL;
    driver = std::make_unique<ks::DriverInstance>("osk88bda", x86tuner::Osk88BdaEntry);
    NTSTATUS st = driver->add(dev);
    if (NT_SUCCESS(st)) st = driver->start(dev);
    return st;
  }
  // Closes every handle, removes the device and unloads the driver.
  void Remove() {
    for (HANDLE h : handles) ks::user::CloseHandle(h);
    handles.clear();
    if (driver) {
      if (dev.pdo) {
        RIG_CHECK(driver->remove(dev) == STATUS_SUCCESS);
      }
      RIG_CHECK(driver->unload());
    }
    driver.reset();
    dev = {};
  }
  HANDLE OpenFilter() {
    for (const auto& i : ks::active_interfaces(x86tuner::KSCATEGORY_BDA_NETWORK_TUNER_ID))
      if (i.pdo == dev.pdo) {
        HANDLE h = ks::user::OpenDevice(i.symbolicLink);
        if (h) handles.push_back(h);
        return h;
      }
    return nullptr;
  }
  HANDLE Antenna(HANDLE filter) {
    KSPIN_CONNECT c{};
    c.Interface = {KSINTERFACESETID_Standard, 0, 0};
    c.Medium = {KSMEDIUMSETID_Standard, 0, 0};
    c.PinId = 0;
    KSDATAFORMAT f{sizeof(KSDATAFORMAT), 0, 0, 0, drvcommon::KSDATAFORMAT_TYPE_BDA_ANTENNA, KSDATAFORMAT_SUBTYPE_NONE,
                   KSDATAFORMAT_SPECIFIER_NONE};
    HANDLE h = ks::user::CreatePin(filter, c, &f);
    if (h) handles.push_back(h);
    return h;
  }
};

}  // namespace x86tuner_test
