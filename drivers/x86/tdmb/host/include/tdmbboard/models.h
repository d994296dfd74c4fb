// The T-DMB card the device host builds by name: "tdmbcard".
#pragma once

namespace tdmbboard {
void register_models();
}
