// The USB stick the device host builds by name: "usbstick", the high-speed stick with its
// KQ4417 demodulator and XC5000 tuner; its driver is the module RavoUDTV64 (or OskaUDTV, or
// the analog capture build RavoUATV64). Its analog decoder hears the scenario's analog
// carriers through the tuner and what the description puts on its jacks.
#include "hw/analog.h"
#include "hw/usbstick.h"
#include "ks/host.h"
#include "usbstick/models.h"

namespace usbstick {
namespace {

// The jacks and carriers the stick's decoder hears. A base ahead of the stick, so that they
// are still there while the stick's own destructor stops the thread that reads them.
struct StickSource {
  hw::AnalogSource source;
};

class HostedStick final : private StickSource, public hw::UsbTvStick {
 public:
  HostedStick(hw::RfScenario& rf, const Options& o) : UsbTvStick(rf, o) {
    source.set_scenario(&rf);
    set_analog(&source);
  }
  hw::AnalogSource* analog_source() override { return &source; }
};

}  // namespace

void register_models() {
  ks::host::register_usb_model("usbstick", [](hw::RfScenario& rf, bool paced) -> std::unique_ptr<hw::UsbDevice> {
    hw::UsbTvStick::Options o;
    o.paced = paced;
    return std::make_unique<HostedStick>(rf, o);
  });
}

}  // namespace usbstick
