// Arbitrary I2C and GPIO records through the server that lends the Bt878 board's bus and
// pins, on the card model with a register chip on its bus: any command, flags, data, cookie
// and pin mask; nothing may crash or reach outside the collected transaction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../../common/fuzz/access_records.h"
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
    if (x86common_fuzz::access_record(server, r, open.dwCookie, gopen.dwCookie)) continue;
    switch (r[0] & 3) {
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
