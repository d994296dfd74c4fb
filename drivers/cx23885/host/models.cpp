// The CX23885 board models the device host builds by name: "cx885-dvbt", the single-tuner
// DVB-T board (subsystem 0x0047 on a 0x8852 chip), "cx885-dvbt-dual", the same board with a
// second DVB-T front end on bus 2 feeding port C, "cx885-atsc", the ATSC and cable board
// (subsystem 0x0043), "cx885-xc5000", the DVB-T board with the S5H1432 and XC5000, and
// "cx885-encoder", the MPEG-2 encoder board (subsystem 0x0037), and "cx885-comb", the analog
// capture board on the 0x8880 chip with the 3D comb; their driver is the module osk885avs.
#include <filesystem>

#include "hw/cx23416.h"
#include "hw/cx23885.h"
#include "ks/files.h"
#include "ks/host.h"
#include "osk885avs/osk885avs.h"

namespace osk885avs {

namespace {
// The encoder's firmware as an installation supplies it: our stand-in image in the drivers
// folder of the system root, where the driver loads it from (left alone when present).
void install_encoder_firmware() {
  const auto path = ks::system_root_folder() / "system32" / "drivers" / "cx416enc.rom";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) hw::Cx23416::write_image(path, hw::Cx23416::make_image());
}
}  // namespace

void register_models() {
  ks::host::register_model("cx885-dvbt", [](hw::RfScenario& rf, bool paced) -> std::unique_ptr<hw::BoardModel> {
    return std::make_unique<hw::Cx23885DvbtBoard>(rf, paced);
  });
  ks::host::register_model("cx885-dvbt-dual", [](hw::RfScenario& rf, bool paced) -> std::unique_ptr<hw::BoardModel> {
    return std::make_unique<hw::Cx23885DvbtBoard>(rf, paced, 0x8852, 0x0047, /*dual=*/true);
  });
  ks::host::register_model("cx885-atsc", [](hw::RfScenario& rf, bool paced) -> std::unique_ptr<hw::BoardModel> {
    return std::make_unique<hw::Cx23885AtscBoard>(rf, paced);
  });
  ks::host::register_model("cx885-comb", [](hw::RfScenario&, bool) -> std::unique_ptr<hw::BoardModel> {
    return std::make_unique<hw::Cx23885CombBoard>();
  });
  ks::host::register_model("cx885-xc5000", [](hw::RfScenario& rf, bool paced) -> std::unique_ptr<hw::BoardModel> {
    return std::make_unique<hw::Cx23885XcDvbtBoard>(rf, paced);
  });
  ks::host::register_model("cx885-encoder", [](hw::RfScenario& rf, bool paced) -> std::unique_ptr<hw::BoardModel> {
    install_encoder_firmware();
    return std::make_unique<hw::Cx23885EncoderBoard>(rf, paced);
  });
}

}  // namespace osk885avs
