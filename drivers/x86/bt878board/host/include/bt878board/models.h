// The Bt878 DVB-T card the device host builds by name: "bt878dvbt".
#pragma once

#include <cstdint>

namespace bt878board {

// The card's subsystem ids (vendor 0x5654) and the product number its EEPROM carries: one the
// tuner driver's board table knows as a board with the infrared receiver on its bus.
constexpr uint16_t kSubsystemVendor = 0x5654, kSubsystem = 0x0878;
constexpr uint32_t kProductNumber = 10541;

void register_models();

}  // namespace bt878board
