// Which CX2388x board a tuner device sits on, from the identity the board's EEPROM carries.
#pragma once

#include <cstdint>

#include "x86tuner/access.h"

namespace x86tuner {

struct BoardIdentity {
  uint32_t productId = 0;
  uint32_t boardType = 0;
  bool dmb = false;  // a T-DMB board (EEPROM id word 0x1209)
};

// The board type of a product id by the product table (first matching row), or `fallback`.
// `older`: the shorter table of the Bt878 boards' tuner driver.
uint32_t BoardTypeOfProduct(uint32_t productId, uint32_t fallback, bool older = false);

// Reads the id word at EEPROM offset 252 and the product id in the identity field it selects.
// A field that is not five decimal digits, or an EEPROM that cannot be read, counts as no
// product id; the board's kind then decides the default product.
BoardIdentity IdentifyBoard(CaptureAccess& access, bool older = false);

}  // namespace x86tuner
