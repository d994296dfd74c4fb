// The conversion fuzz target's entry on deterministic random inputs, so that the normal and
// sanitizer builds run its size, pitch and rule combinations.
#include <gtest/gtest.h>

#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(ConvertFuzzReplay, RandomSizesPitchesAndRules) {
  std::mt19937 rng(2222);
  for (int k = 0; k < 4000; ++k) {
    std::vector<uint8_t> in(12 + rng() % 64);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
}
