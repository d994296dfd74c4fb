// The CX2388x board models the device host builds by name: "cx88-dvbt", "cx88-hybrid",
// "cx88-atsc", "cx88-dvbs", and "cx88-dvbt-bda", the DVB-T card under the product number of
// its BDA-only edition (the boards themselves; their driver is the module osk88avs).
#include "hw/cx2388x.h"
#include "ks/host.h"
#include "osk88avs/osk88avs.h"

namespace osk88avs {

void register_models() {
  ks::host::register_model("cx88-dvbt", [](hw::RfScenario& rf, bool paced) -> std::unique_ptr<hw::BoardModel> {
    return std::make_unique<hw::Cx88Board>(hw::Cx88Board::Kind::Dvbt, rf, paced);
  });
  ks::host::register_model("cx88-dvbt-bda", [](hw::RfScenario& rf, bool paced) -> std::unique_ptr<hw::BoardModel> {
    return std::make_unique<hw::Cx88Board>(hw::Cx88Board::Kind::Dvbt, rf, paced, 88012);
  });
  ks::host::register_model("cx88-hybrid", [](hw::RfScenario& rf, bool paced) -> std::unique_ptr<hw::BoardModel> {
    return std::make_unique<hw::Cx88Board>(hw::Cx88Board::Kind::Hybrid, rf, paced, 88019);
  });
  ks::host::register_model("cx88-atsc", [](hw::RfScenario& rf, bool paced) -> std::unique_ptr<hw::BoardModel> {
    return std::make_unique<hw::Cx88Board>(hw::Cx88Board::Kind::Atsc, rf, paced, 88021);
  });
  ks::host::register_model("cx88-dvbs", [](hw::RfScenario& rf, bool paced) -> std::unique_ptr<hw::BoardModel> {
    return std::make_unique<hw::Cx88Board>(hw::Cx88Board::Kind::Dvbs, rf, paced, 88031);
  });
}

}  // namespace osk88avs
