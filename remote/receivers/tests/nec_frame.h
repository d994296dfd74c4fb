// Sampled infrared frames built from the NEC frame timing, as the boards' remote filters
// deliver them (40 bytes, 320 samples, each byte from bit 7 to bit 0).
#pragma once

#include <cstdint>
#include <vector>

namespace remokey::testing {

// Samples of 281 us: the 562.5 us unit is two samples; the receiver gives 1 during spaces.
class Samples {
 public:
  void Mark(int units) { Put(false, 2 * units); }
  void Space(int units) { Put(true, 2 * units); }
  std::vector<uint8_t> Bytes() const { return bytes_; }

 private:
  void Put(bool one, int count) {
    for (int i = 0; i < count && n_ < 320; ++i, ++n_)
      if (one) bytes_[size_t(n_ / 8)] |= uint8_t(0x80 >> (n_ % 8));
  }
  std::vector<uint8_t> bytes_ = std::vector<uint8_t>(40, 0);
  int n_ = 0;
};

std::vector<uint8_t> NecFrame(uint8_t address, uint8_t set, uint8_t key) {
  Samples s;
  s.Mark(2);   // the end of the leader's 9 ms mark
  s.Space(8);  // its 4.5 ms space
  const uint8_t bytes[4] = {address, set, key, uint8_t(~key)};
  for (uint8_t byte : bytes)
    for (int bit = 0; bit < 8; ++bit) {
      s.Mark(1);
      s.Space(byte >> bit & 1 ? 3 : 1);
    }
  s.Mark(1);
  return s.Bytes();
}

}  // namespace remokey::testing
