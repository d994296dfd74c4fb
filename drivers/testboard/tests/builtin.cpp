// The boards and drivers this host builds in: the test board and its driver.
#include "ks/host.h"
#include "testboard.h"
#include "testdrv.h"

namespace ks::host {

void register_builtin() {
  register_model("testboard", [](hw::RfScenario& rf, bool paced) -> std::unique_ptr<hw::BoardModel> {
    return std::make_unique<testboard::TestBoard>(rf, paced);
  });
  register_driver("vantra-testdrv", testdrv::DriverEntry);
}

}  // namespace ks::host
