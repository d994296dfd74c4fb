// What the access-server fuzz targets share: one 8-byte record of the input as an I2C or GPIO
// access on a server (any command, flags, data, cookie and pin mask). Records of other kinds
// (the first byte's low bits 2 and 3) are left to the caller, which gets them back.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "x86common/access.h"

namespace x86common_fuzz {

// Returns false when the record was not an access (the caller's own kinds).
inline bool access_record(x86common::AccessServer& server, const uint8_t* r, uint32_t i2cCookie,
                          uint32_t gpioCookie) {
  using namespace x86common;
  const bool goodCookie = !(r[0] & 0x80);
  if ((r[0] & 3) == 0) {
    I2CControl c{};
    c.Command = ULONG(r[1]) | ULONG(r[2] & 0x80) << 8;
    c.Flags = ULONG(r[3]) | ULONG(r[4] & 1) << 8;
    c.Data = r[5];
    c.dwCookie = goodCookie ? i2cCookie : uint32_t(r[6]) << 8 | r[7];
    server.I2cAccess(nullptr, &c);
    return true;
  }
  if ((r[0] & 3) == 1) {
    GPIOControl g{};
    ULONG pins = ULONG(r[2]) << 16 | ULONG(r[3]) << 8 | r[4], buffer = r[5];
    g.Command = r[1] & 0x1F;
    g.dwCookie = goodCookie ? gpioCookie : r[6];
    g.Pins = (r[7] & 1) ? nullptr : &pins;
    g.Buffer = (r[7] & 2) ? nullptr : &buffer;
    server.GpioAccess(nullptr, &g);
    if (g.Status == GPIO_STATUS_NOERROR && g.nPins > 32) std::abort();
    return true;
  }
  return false;
}

}  // namespace x86common_fuzz
