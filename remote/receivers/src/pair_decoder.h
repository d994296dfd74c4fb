// The serial receiver's framing: every key arrives as two bytes, the code and its bitwise
// complement. A pair is confirmed only while the bytes follow each other within 200 ms; a
// byte that does not confirm the waiting code is skipped and the next one is tried against it.
#pragma once

#include <cstdint>
#include <optional>

namespace remokey {

class PairDecoder {
 public:
  static constexpr uint32_t kPairGapMs = 200;
  // Feeds one byte received at `now_ms` (a millisecond counter that may wrap); the key code
  // when the byte confirms a pair.
  std::optional<uint8_t> Feed(uint8_t x, uint32_t now_ms);

 private:
  uint8_t first_ = 255;
  uint32_t last_ms_ = 0;
  int32_t count_ = 0;
};

}  // namespace remokey
