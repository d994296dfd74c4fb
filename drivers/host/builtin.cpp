// The board models the device host program builds in: the CX2388x cards, the CX23885 cards, the
// KQ4406/4426 cards, the USB stick, the FX2 transport-stream stick, the T-DMB card, the Bt878
// DVB-T card and the simple test board. Their drivers are modules beside the program.
#include "bt878board/models.h"
#include "ks/host.h"
#include "osk885avs/osk885avs.h"
#include "osk88avs/osk88avs.h"
#include "pcibda/models.h"
#include "tdmbboard/models.h"
#include "testboard.h"
#include "tsusb/models.h"
#include "usbstick/models.h"

namespace ks::host {

void register_builtin() {
  register_model("testboard", [](hw::RfScenario& rf, bool paced) -> std::unique_ptr<hw::BoardModel> {
    return std::make_unique<testboard::TestBoard>(rf, paced);
  });
  osk88avs::register_models();
  osk885avs::register_models();
  pcibda::register_models();
  usbstick::register_models();
  tsusb::register_models();
  tdmbboard::register_models();
  bt878board::register_models();
}

}  // namespace ks::host
