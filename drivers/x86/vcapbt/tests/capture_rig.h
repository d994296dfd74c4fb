// OskaVcap started on function 0 of the Bt878 card model in a machine of its own, the picture
// of the start-up standard at the decoder and the capture filter open; the card's DMA
// processor runs the driver's master program one field at a time (the streams' tests and the
// capture bench).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hw/analog.h"
#include "hw/bt878.h"
#include "hw/machine.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "ks/streamclass.h"
#include "ks/user.h"
#include "drvtesting/pin_capture.h"
#include "vcapbt/adapter.h"

namespace vcapbt_test {

struct CaptureRig {
  hw::Bt878Card card{0x5654, 0x036E};
  hw::Machine machine;
  ks::PhysicalDevice dev;
  std::unique_ptr<ks::DriverInstance> drv;
  HANDLE filter = nullptr;

  void plug() {
    ks::sc::set_automatic_timeouts(false);
    machine.plug(card, 0, 7);
    machine.assign_resources();
    ks::attach_machine(&machine);
    ks::describe_pci_device(machine, card.function(0), &dev);
    dev.uiNumber = 1;
  }
  // What failed, "" when the driver started with `standard` and the filter opened.
  std::string start(uint32_t standard = 1) {
    if (!ks::install_device(dev, "OskaVcap", {ks::seed_dword("VideoStandard", standard)}))
      return "the install role failed";
    drv = std::make_unique<ks::DriverInstance>("OskaVcap", vcapbt::DriverEntry);
    if (drv->add(dev) != STATUS_SUCCESS || drv->start(dev) != STATUS_SUCCESS) return "the device did not start";
    hw::AnalogProgramme p;
    p.standard = standard <= 15 ? hw::TvStandard::NtscM : hw::TvStandard::PalBG;
    card.set_picture(p);
    const auto found = ks::active_interfaces(vcapbt::KSCATEGORY_CAPTURE);
    if (!found.empty()) filter = ks::user::OpenDevice(found[0].symbolicLink);
    return filter ? "" : "no capture filter";
  }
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
    ks::attach_machine(nullptr);
    machine.unplug(card);
    ks::sc::set_automatic_timeouts(true);
    return clean;
  }
  HANDLE pin(ULONG id, const std::vector<uint8_t>& format, DWORD* error = nullptr) {
    return drvtesting::create_pin(filter, id, format, error);
  }
  // Both fields of the next frame through the card's processor, each field's interrupt taken
  // and its DPC run.
  void frame() {
    for (int f = 0; f < 2; ++f) {
      card.run_field();
      KeFlushQueuedDpcs();
    }
  }
};

}  // namespace vcapbt_test
