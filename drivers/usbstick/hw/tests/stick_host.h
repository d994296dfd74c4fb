// Tests' stick on the simulated bus: a model plugged into a bare function driver, with the
// stick driver's USB device configured on the stack below it (the driver's hardware layers
// talk to it as they do under the device host).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "attach_driver.h"
#include "hw/usbstick.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "usbstick/usb_device.h"

namespace stick_testing {

struct StickOnBus {
  std::unique_ptr<ks::DriverInstance> drv;
  ks::PhysicalDevice dev;
  usbstick::CUsbDevice usb;

  void plug(hw::UsbDevice& model) {
    drv = std::make_unique<ks::DriverInstance>("usbstick", attach_driver::entry);
    ks::describe_usb_device(model, &dev, 2);
    dev.instance = "5&100&0&2";
    EXPECT_EQ(drv->add(dev), STATUS_SUCCESS);
    EXPECT_EQ(drv->start(dev), STATUS_SUCCESS);
    EXPECT_EQ(usb.Initialize(dev.pdo, attach_driver::lower_of(dev.fdo), dev.fdo), STATUS_SUCCESS);
  }
  // After the model's streams are shut.
  void unplug() {
    usb.Release();
    EXPECT_EQ(drv->remove(dev), STATUS_SUCCESS);
  }
};

}  // namespace stick_testing
