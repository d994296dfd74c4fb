// What the device host builds of this driver: the CX2388x board models by name and the
// driver "osk88avs".
#include "hw/cx2388x.h"
#include "ks/host.h"
#include "osk88avs/osk88avs.h"

namespace osk88avs {

void register_with_host() {
  ks::host::register_model("cx88-dvbt", [](hw::RfScenario& rf, bool paced) -> std::unique_ptr<hw::BoardModel> {
    return std::make_unique<hw::Cx88Board>(hw::Cx88Board::Kind::Dvbt, rf, paced);
  });
  ks::host::register_driver("osk88avs", DriverEntry);
}

}  // namespace osk88avs
