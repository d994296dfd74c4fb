// The serial receiver's pairing of a code and its complement, with the 200 ms limit between
// the bytes of a pair and the millisecond counter's wrap.
#include <gtest/gtest.h>

#include <vector>

#include "pair_decoder.h"

namespace remokey {
namespace {

struct Byte {
  uint8_t x;
  uint32_t ms;
};

TEST(PairDecoder, ConfirmsACodeFollowedByItsComplementInTime) {
  const struct Case {
    const char* what;
    std::vector<Byte> bytes;
    std::vector<uint8_t> keys;
  } cases[] = {
      {"a pair", {{0x12, 1000}, {0xED, 1010}}, {0x12}},
      {"at 200 ms still a pair", {{0x12, 1000}, {0xED, 1200}}, {0x12}},
      {"a stray byte between", {{0x12, 1000}, {0x34, 1050}, {0xED, 1100}}, {0x12}},
      {"300 ms apart: a new pair starts", {{0x12, 1000}, {0xED, 1300}, {0x12, 1310}}, {0xED}},
      {"two keys back to back", {{0x01, 1000}, {0xFE, 1001}, {0x02, 1002}, {0xFD, 1003}}, {0x01, 0x02}},
      {"0x00 and 0xFF", {{0x00, 5}, {0xFF, 6}}, {0x00}},
      {"no complement", {{0x12, 1000}, {0x12, 1001}, {0x12, 1002}}, {}},
      {"across the counter's wrap", {{0x40, 0xFFFFFFF0u}, {0xBF, 0x20}}, {0x40}},
  };
  for (const auto& c : cases) {
    PairDecoder d;
    std::vector<uint8_t> keys;
    for (const Byte& b : c.bytes)
      if (auto k = d.Feed(b.x, b.ms)) keys.push_back(*k);
    EXPECT_EQ(keys, c.keys) << c.what;
  }
}

}  // namespace
}  // namespace remokey
