// The T-DMB board in the simulated machine: a Bt878 card whose bus holds the PNP3030
// demodulator (0xD0), the ITD3010 tuner behind its repeater (0xC2), the board controller with
// the FIC buffer (0xFF), the EEPROM carrying the T-DMB identity word and the infrared
// receiver; the demodulator's serial output (the chosen sub-channel) enters the card's
// digital input. OskaVcap drives function 0 with oskatune as its child (the tuner filter),
// oskatcap function 1 (the capture filter, passing the demodulator's bytes as they come: the
// DAB path's MUSICAM bytes are no transport packets).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hw/bt878.h"
#include "hw/chips.h"
#include "hw/machine.h"
#include "ir_receiver.h"
#include "ks_requests.h"
#include "ks/pnp.h"
#include "ks/streamclass.h"
#include "ks/user.h"
#include "tcapbt/adapter.h"
#include "vcapbt/adapter.h"
#include "x86common/access.h"
#include "x86common/registry.h"
#include "x86tuner/access.h"
#include "x86tuner/tune.h"

namespace dmbboard {

constexpr ULONG kUiNumber = 4;

struct DmbBoard {
  hw::RfScenario rf;
  hw::Bt878Card card{0x5654, 0x036E};
  hw::Pnp3030 demod;
  hw::Itd3010 itd;
  hw::BoardController ctl;
  hw::RegisterChip eeprom;
  x86tuner_test::IrReceiver ir;
  hw::Machine machine;
  ks::PhysicalDevice video, tuner, capture;
  std::unique_ptr<ks::DriverInstance> vcap, tune, tcap;
  bool paced;

  // `paced`: the demodulator sends one ETI frame's bytes per 24 ms of the clock, else as fast
  // as the card takes them.
  explicit DmbBoard(bool paced_output = false) : paced(paced_output) {
    for (int i = 0; i < 256; ++i) eeprom.set_reg(uint8_t(i), 0xFF);
    const uint8_t id[4] = {0x00, 0x00, 0x12, 0x09};  // the T-DMB identity word, big-endian
    for (int i = 0; i < 4; ++i) eeprom.set_reg(uint8_t(252 + i), id[i]);
    for (int i = 0; i < 5; ++i) eeprom.set_reg(uint8_t(68 + i), uint8_t("10551"[i]));
    auto& bus = card.i2c();
    bus.attach8(0xA0, eeprom);
    bus.attach8(0xD6, ir);
    bus.attach8(0xD0, demod);
    bus.attach8(0xC2, itd, &demod);
    bus.attach8(0xFF, ctl);
    demod.link(rf, itd);
    ctl.listen(demod);
    machine.plug(card, 0, 7);
    machine.assign_resources();
    ks::attach_machine(&machine);
  }
  ~DmbBoard() { Shut(); }
  DmbBoard(const DmbBoard&) = delete;
  DmbBoard& operator=(const DmbBoard&) = delete;

  // The three drivers in the order plug and play starts them; false when one does not start.
  bool Start() {
    ks::sc::set_automatic_timeouts(false);
    ks::describe_pci_device(machine, card.function(0), &video);
    video.uiNumber = kUiNumber;
    ks::describe_pci_device(machine, card.function(1), &capture);
    capture.uiNumber = kUiNumber;
    if (!ks::install_device(video, "OskaVcap", {}) || !ks::install_device(capture, "oskatcap",
                                                                          {ks::seed_dword("DisablePacketizer", 1)}))
      return false;
    vcap = std::make_unique<ks::DriverInstance>("OskaVcap", vcapbt::DriverEntry);
    if (vcap->add(video) != STATUS_SUCCESS || vcap->start(video) != STATUS_SUCCESS) return false;
    x86tuner::SetCombinationMaker(nullptr);
    ks::describe_child_device(video, {x86common::GUID_I2C_INTERFACE, x86common::GUID_GPIO_INTERFACE,
                                      x86common::GUID_OskaTunerAccess},
                              &tuner);
    tuner.hardwareId = "OSKAVCAP\\TUNER";
    // The tuner driver of these boards takes its five tuner values only all together.
    if (!ks::install_device(tuner, "oskatune",
                            {ks::seed_dword("TunerType", 23), ks::seed_dword("TunerBrand", 23),
                             ks::seed_dword("TunerI2CAddress", 0xC2), ks::seed_dword("TunerInput", 0),
                             ks::seed_dword("TunerMode", 16)}))
      return false;
    tune = std::make_unique<ks::DriverInstance>("oskatune", x86tuner::OskaTuneEntry);
    if (tune->add(tuner) != STATUS_SUCCESS || tune->start(tuner) != STATUS_SUCCESS) return false;
    tcap = std::make_unique<ks::DriverInstance>("oskatcap", tcapbt::DriverEntry);
    if (tcap->add(capture) != STATUS_SUCCESS || tcap->start(capture) != STATUS_SUCCESS) return false;
    demod.attach_capture([this](const uint8_t* p, size_t n) { card.ts_data(0, p, n); }, paced);
    // The names the installation gives the two filters, by which the engine finds the board.
    x86common::WriteInterfaceFriendlyName(tuner.pdo, x86tuner::KSCATEGORY_TVTUNER, "VantraHDTV, NTSC/ATSC WDM TvTuner");
    x86common::WriteInterfaceFriendlyName(capture.pdo, tcapbt::KSCATEGORY_BDA_RECEIVER_COMPONENT,
                                          "VantraHDTV, Transport Stream Capture");
    return true;
  }

  // The symbolic link of the filter `pdo` publishes in `category` (empty: none).
  static std::string Link(const GUID& category, PDEVICE_OBJECT pdo) {
    for (const auto& i : ks::active_interfaces(category))
      if (i.pdo == pdo) return i.symbolicLink;
    return {};
  }
  std::string TunerPath() const { return Link(x86tuner::KSCATEGORY_TVTUNER, tuner.pdo); }
  std::string CapturePath() const { return Link(tcapbt::KSCATEGORY_BDA_RECEIVER_COMPONENT, capture.pdo); }

  // The tuner filter's frequency property, the value's last three digits the demodulator path.
  static HRESULT SetFrequency(HANDLE tunerFilter, ULONG value) {
    return drvtesting::SetTunerFrequency(tunerFilter, value);
  }

  // The board pulled out under its drivers: the card lets a burst it holds go (the
  // demodulator's thread may wait in it), the demodulator stops sending, and the capture
  // device is surprise-removed.
  NTSTATUS Unplug() {
    card.shut();
    demod.detach_capture();
    return tcap->surprise_remove(capture);
  }

  // The card lets a held burst go, the demodulator stops sending, the drivers go in reverse.
  void Shut() {
    card.shut();
    demod.detach_capture();
    auto remove = [](std::unique_ptr<ks::DriverInstance>& d, ks::PhysicalDevice& dev) {
      if (!d) return;
      if (dev.pdo) {
        EXPECT_EQ(d->remove(dev), STATUS_SUCCESS);
      }
      EXPECT_TRUE(d->unload());
      d.reset();
    };
    remove(tcap, capture);
    remove(tune, tuner);
    remove(vcap, video);
    ks::attach_machine(nullptr);
    machine.unplug(card);
    ks::sc::set_automatic_timeouts(true);
  }
};

}  // namespace dmbboard
