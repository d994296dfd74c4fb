// The stick model on the hub side of a test: each device the stick presents gets a device
// node and a stack with a pass-through driver; cores are started on its lower device.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "attach_driver.h"
#include "hw/fx2.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "tsusb/usb_core.h"
#include "vantra/testing.h"

namespace tsusb_test {

using attach_driver::lower_of;
using tsusb::CUsbCore;
using tsusb::WriteServiceDword;

struct Rig : ::testing::Test {
  vantra::testing::TempHome home;
  hw::Fx2Stick stick{hw::Fx2Stick::Options{hw::UsbSpeed::High, 0x1B3F, 0xDB00, 0x1234}};
  std::unique_ptr<ks::DriverInstance> drv = std::make_unique<ks::DriverInstance>("tsusb", attach_driver::entry);
  struct Plugged {
    std::shared_ptr<hw::UsbDevice> model;
    ks::PhysicalDevice dev;
  };
  std::vector<std::unique_ptr<Plugged>> plugged;

  void SetUp() override {
    // Every start reads the file: none given unless a test names one.
    WriteServiceDword("UseFile8051Code", 1);
  }
  // The hub's part: the device on the bus now gets a device node and a driver stack.
  PDEVICE_OBJECT plug() {
    auto p = std::make_unique<Plugged>();
    p->model = stick.device();
    ks::describe_usb_device(*p->model, &p->dev, 2);
    p->dev.instance = "5&200&0&" + std::to_string(plugged.size());
    EXPECT_EQ(drv->add(p->dev), STATUS_SUCCESS);
    EXPECT_EQ(drv->start(p->dev), STATUS_SUCCESS);
    PDEVICE_OBJECT lower = lower_of(p->dev.fdo);
    plugged.push_back(std::move(p));
    return lower;
  }
  void TearDown() override {
    for (auto& p : plugged)
      if (p->dev.pdo) {
        EXPECT_EQ(drv->remove(p->dev), STATUS_SUCCESS);
      }
    drv.reset();
  }
  // Starts a core on the cold stick, then on the device that came back.
  std::unique_ptr<CUsbCore> warm_core() {
    {
      CUsbCore cold(plug());
      EXPECT_TRUE(cold.Init());
    }
    auto core = std::make_unique<CUsbCore>(plug());
    EXPECT_TRUE(core->Init());
    return core;
  }
};

}  // namespace tsusb_test
