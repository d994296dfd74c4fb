// The USB stick the device host builds by name: "usbstick", the high-speed stick with its
// KQ4417 demodulator and XC5000 tuner; its driver is the module RavoUDTV64 (or OskaUDTV).
#include "hw/usbstick.h"
#include "ks/host.h"
#include "usbstick/models.h"

namespace usbstick {

void register_models() {
  ks::host::register_usb_model("usbstick", [](hw::RfScenario& rf, bool paced) -> std::unique_ptr<hw::UsbDevice> {
    hw::UsbTvStick::Options o;
    o.paced = paced;
    return std::make_unique<hw::UsbTvStick>(rf, o);
  });
}

}  // namespace usbstick
