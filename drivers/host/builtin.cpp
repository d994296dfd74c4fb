// The boards and drivers the device host program builds in: the CX2388x cards with their
// driver, and the simple test board with its driver.
#include "ks/host.h"
#include "osk88avs/osk88avs.h"
#include "testboard.h"
#include "testdrv.h"

namespace ks::host {

void register_builtin() {
  register_model("testboard", [](hw::RfScenario& rf, bool paced) -> std::unique_ptr<hw::BoardModel> {
    return std::make_unique<testboard::TestBoard>(rf, paced);
  });
  register_driver("vantra-testdrv", testdrv::DriverEntry);
  osk88avs::register_with_host();
}

}  // namespace ks::host
