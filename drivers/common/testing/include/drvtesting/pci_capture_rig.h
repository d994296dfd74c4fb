// A PCI capture board's driver run in-process in a machine of its own: the board plugged and
// described to the kernel layer, the driver installed, added and started through plug and
// play, its capture filter opened, and all of it taken down again. The analog capture drivers'
// rigs derive from it and add their board (declared in the rig, so a rig unplugs in its own
// destructor while the board is still there).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "drvtesting/pin_capture.h"
#include "hw/machine.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "ks/streamclass.h"
#include "ks/user.h"

namespace drvtesting {

struct PciCaptureRig {
  hw::Machine machine;
  ks::PhysicalDevice dev;
  std::unique_ptr<ks::DriverInstance> drv;
  HANDLE filter = nullptr;

  // `board` at 0:`device` with its resources assigned, function 0 described to the kernel
  // layer; the driver not yet started. The stream class's own timeouts are off while plugged:
  // the rigs play the hardware one field at a time.
  void plug(hw::BoardModel& board, uint8_t device) {
    ks::sc::set_automatic_timeouts(false);
    machine.plug(board, 0, device);
    machine.assign_resources();
    ks::attach_machine(&machine);
    ks::describe_pci_device(machine, board.function(0), &dev);
    dev.uiNumber = 1;
    plugged_ = &board;
  }
  // The device installed as `service` with DriverData `seeds`, the driver `entry` added and
  // started: what failed, "" when it runs.
  std::string start_driver(const std::string& service, DRIVER_INITIALIZE entry, const std::vector<ks::SeedValue>& seeds) {
    if (!ks::install_device(dev, service, seeds)) return "the install role failed";
    drv = std::make_unique<ks::DriverInstance>(service, entry);
    if (drv->add(dev) != STATUS_SUCCESS || drv->start(dev) != STATUS_SUCCESS) return "the device did not start";
    return "";
  }
  // The first active interface of `category` opened as the capture filter: "" when open.
  std::string open_filter(const GUID& category) {
    const auto found = ks::active_interfaces(category);
    if (!found.empty()) filter = ks::user::OpenDevice(found[0].symbolicLink);
    return filter ? "" : "no capture filter";
  }
  // Closes the filter, removes and unloads the driver and takes the board out, leaving the rig
  // as before `plug` (again is harmless); false when the driver's removal or unloading failed.
  bool unplug() {
    bool clean = true;
    if (filter) ks::user::CloseHandle(filter);
    filter = nullptr;
    if (drv) {
      if (dev.pdo) clean = drv->remove(dev) == STATUS_SUCCESS;
      clean = drv->unload() && clean;
    }
    drv.reset();
    dev = ks::PhysicalDevice{};
    if (plugged_) {
      ks::attach_machine(nullptr);
      machine.unplug(*plugged_);
      ks::sc::set_automatic_timeouts(true);
    }
    plugged_ = nullptr;
    return clean;
  }
  HANDLE pin(ULONG id, const std::vector<uint8_t>& format, DWORD* error = nullptr) {
    return create_pin(filter, id, format, error);
  }

 private:
  hw::BoardModel* plugged_ = nullptr;
};

}  // namespace drvtesting
