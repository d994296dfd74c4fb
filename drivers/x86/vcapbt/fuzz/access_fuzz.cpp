// Arbitrary I2C and GPIO records through the server that lends the Bt878 board's bus and
// pins, on the card model with a register chip on its bus: any command, flags, data, cookie
// and pin mask; nothing may crash or reach outside the collected transaction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../tests/rig.h"
#include "vcapbt/access_server.h"

using namespace vcapbt;
using namespace x86common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vcapbt_test::Rig rig;
  rig.card.i2c().attach8(0xC0, rig.chip);
  vcapbt::AccessServer server(&rig.i2c, &rig.gpio);
  I2CControl open{};
  server.I2cOpen(nullptr, 1, &open);
  GPIOControl gopen{};
  server.GpioOpen(nullptr, 1, &gopen);
  for (size_t at = 0; at + 8 <= size && at < 8 * 64; at += 8) {
    const uint8_t* r = data + at;
    const bool goodCookie = !(r[0] & 0x80);
    switch (r[0] & 3) {
      case 0: {
        I2CControl c{};
        c.Command = ULONG(r[1]) | ULONG(r[2] & 0x80) << 8;
        c.Flags = ULONG(r[3]) | ULONG(r[4] & 1) << 8;
        c.Data = r[5];
        c.dwCookie = goodCookie ? open.dwCookie : uint32_t(r[6]) << 8 | r[7];
        server.I2cAccess(nullptr, &c);
        break;
      }
      case 1: {
        GPIOControl g{};
        ULONG pins = ULONG(r[2]) << 16 | ULONG(r[3]) << 8 | r[4], buffer = r[5];
        g.Command = r[1] & 0x1F;
        g.dwCookie = goodCookie ? gopen.dwCookie : r[6];
        g.Pins = (r[7] & 1) ? nullptr : &pins;
        g.Buffer = (r[7] & 2) ? nullptr : &buffer;
        server.GpioAccess(nullptr, &g);
        if (g.Status == GPIO_STATUS_NOERROR && g.nPins > 24) std::abort();
        break;
      }
      case 2:
        server.I2cOpen(nullptr, 0, &open);
        server.I2cOpen(nullptr, 1, &open);
        break;
      default:
        rig.card.hold_i2c_bus(r[1] & 1);
        break;
    }
  }
  return 0;
}
