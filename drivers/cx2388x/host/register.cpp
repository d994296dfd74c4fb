// The CX2388x boards with the driver built in, for processes that run the driver in-process
// (tests); the device host program loads the driver from its module instead.
#include "ks/host.h"
#include "osk88avs/osk88avs.h"

namespace osk88avs {

void register_with_host() {
  register_models();
  ks::host::register_driver("osk88avs", DriverEntry);
}

}  // namespace osk88avs
