// Arbitrary I2C and GPIO records through the server that lends the CX2388x board's bus and
// pins, on the board model with a register chip on its bus: any command, flags, data, clock
// rate, cookie and pin mask; nothing may crash or reach outside the collected transaction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../../common/fuzz/access_records.h"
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
    if (x86common_fuzz::access_record(server, r, open.dwCookie, gopen.dwCookie)) continue;
    // The grant given back and taken again at another clock rate.
    server.I2cOpen(nullptr, 0, &open);
    open.ClockRate = (r[1] & 1) ? 4000000 : (r[1] & 2) ? 100000 : 0;
    server.I2cOpen(nullptr, 1, &open);
  }
  return 0;
}
