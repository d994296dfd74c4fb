// The FX2 transport-stream stick the device host builds by name: "fx2stick", the high-speed
// stick with its ZL10353 and MT2060 front end. It enumerates cold; once its driver has loaded
// the firmware it leaves the bus and comes back warm, which the host follows. "fx2remote" is
// the edition with its remote: the infrared receiver on the stick's bus, a product number the
// tuner driver serves a remote for, and a release above 0x8000, which marks such sticks.
#include "hw/fx2.h"
#include "ks/host.h"
#include "tsusb/models.h"

namespace tsusb {
namespace {

constexpr uint16_t kRemoteRelease = 0x9234;

class Fx2Plug final : public ks::host::UsbPlug {
 public:
  Fx2Plug(hw::RfScenario& rf, bool paced, const hw::Fx2Stick::Options& options = {},
          const hw::Fx2TvStick::Edition& edition = {})
      : stick_(rf, options, edition, paced) {}
  std::shared_ptr<hw::UsbDevice> device() const override { return stick_.device(); }
  void on_arrival(std::function<void(std::shared_ptr<hw::UsbDevice>)> arrived) override {
    stick_.on_reenumerate(std::move(arrived));
  }
  void release() override { stick_.release_ts(true); }
  void shut() override { stick_.shut(); }
  hw::IrReceiver* ir_receiver() override { return stick_.ir(); }

 private:
  hw::Fx2TvStick stick_;
};

}  // namespace

void register_models() {
  ks::host::register_usb_plug_model("fx2stick", [](hw::RfScenario& rf, bool paced) -> std::unique_ptr<ks::host::UsbPlug> {
    return std::make_unique<Fx2Plug>(rf, paced);
  });
  ks::host::register_usb_plug_model("fx2remote", [](hw::RfScenario& rf, bool paced) -> std::unique_ptr<ks::host::UsbPlug> {
    hw::Fx2Stick::Options options;
    options.release = kRemoteRelease;
    return std::make_unique<Fx2Plug>(rf, paced, options, hw::Fx2TvStick::Edition{hw::Fx2TvStick::kRemoteProduct, true});
  });
}

}  // namespace tsusb
