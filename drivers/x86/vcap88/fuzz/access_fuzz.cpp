// Arbitrary I2C and GPIO records through the server that lends the CX2388x board's bus and
// pins, on the board model with a register chip on its bus: any command, flags, data, clock
// rate, cookie and pin mask; nothing may crash or reach outside the collected transaction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../tests/rig.h"
#include "vcap88/access_server.h"

using namespace x86common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vcap88_test::Rig rig;
  vcap88::AccessServer server(&rig.space, &rig.engine);
  I2CControl open{};
  open.ClockRate = size && (data[0] & 1) ? 100000 : 0;
  server.I2cOpen(nullptr, 1, &open);
  GPIOControl gopen{};
  server.GpioOpen(nullptr, 1, &gopen);
  for (size_t at = 1; at + 8 <= size && at < 8 * 64; at += 8) {
    const uint8_t* r = data + at;
    const bool goodCookie = !(r[0] & 0x80);
    switch (r[0] & 3) {
      case 0: {
        I2CControl c{};
        c.Command = r[1];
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
        if (g.Status == GPIO_STATUS_NOERROR && g.nPins > 32) std::abort();
        break;
      }
      default: {
        // The grant given back and taken again at another clock rate.
        server.I2cOpen(nullptr, 0, &open);
        open.ClockRate = (r[1] & 1) ? 4000000 : (r[1] & 2) ? 100000 : 0;
        server.I2cOpen(nullptr, 1, &open);
        break;
      }
    }
  }
  return 0;
}
