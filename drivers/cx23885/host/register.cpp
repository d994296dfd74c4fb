// The CX23885 boards with the driver built in, for processes that run the driver in-process
// (tests); the device host program loads the driver from its module instead.
#include "ks/host.h"
#include "osk885avs/osk885avs.h"

namespace osk885avs {

void register_with_host() {
  register_models();
  ks::host::register_driver("osk885avs", DriverEntry);
}

}  // namespace osk885avs
