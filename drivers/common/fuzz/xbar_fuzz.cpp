// Arbitrary crossbar pin values and routing requests: the reader keeps to its pin limit and
// every route or property request stays inside its records.
#include <cstdint>
#include <cstring>
#include <vector>

#include "drvcommon/crossbar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drvcommon::xbar;
  size_t pos = 0;
  auto next = [&](ULONG* v) {
    if (pos + 4 > size) return false;
    std::memcpy(v, data + pos, 4);
    pos += 4;
    return true;
  };
  // Each value is present when its word's top bit is clear.
  auto pins = ReadPins([&](int, const char*, ULONG* v) {
    ULONG w = 0;
    if (!next(&w) || (w & 0x80000000u)) return false;
    *v = w & 0xFF;
    return true;
  });
  std::vector<Command> cmds;
  Crossbar x(pins, LONG(pins.size()) - 1, size & 1, [&](const Command& c) { cmds.push_back(c); });
  uint8_t buf[64];
  ULONG a = 0, b = 0, got = 0;
  while (next(&a) && next(&b)) {
    x.route(LONG(a), LONG(b));
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf + 24, &a, 4);
    std::memcpy(buf + 28, &b, 4);
    x.property(a & 3, b & 1, buf, ULONG(16 + (a >> 8) % 49), 0, &got);
  }
  return 0;
}
