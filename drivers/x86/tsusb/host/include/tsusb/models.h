// The FX2 stick the device host builds by name: "fx2stick".
#pragma once

namespace tsusb {
void register_models();
}
