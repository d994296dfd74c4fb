// The KQ4406/4426 card models the device host builds by name: "kq4406" (chip model 1) and
// "kq4426" (chip model 2, third variant), both with the XC5000 tuner at 0xC2.
#pragma once

namespace pcibda {
void register_models();
}
