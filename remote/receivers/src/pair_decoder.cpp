#include "pair_decoder.h"

namespace remokey {

std::optional<uint8_t> PairDecoder::Feed(uint8_t x, uint32_t now_ms) {
  std::optional<uint8_t> key;
  // Unsigned difference: the counter's wrap after 49.7 days costs nothing.
  if (now_ms - last_ms_ > kPairGapMs) count_ = 0;
  if (count_ % 2 == 0) {
    first_ = x;
  } else {
    if (first_ == uint8_t(~x)) {
      key = first_;
      count_ = 0;
    }
    ++count_;
  }
  last_ms_ = now_ms;
  ++count_;
  count_ &= 1;  // only the parity matters: the count never grows without bound
  return key;
}

}  // namespace remokey
