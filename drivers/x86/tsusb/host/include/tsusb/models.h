// The FX2 sticks the device host builds by name: "fx2stick" and its remote edition "fx2remote".
#pragma once

namespace tsusb {
void register_models();
}
