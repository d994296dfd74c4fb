// The fuzz target's entry on its seeds and on deterministic mutations of them (bytes changed,
// cut, repeated), so the normal and sanitizer builds run the bitstream side's bad-input paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "vantra/testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace vt = vantra::testing;

TEST(Mpeg2DxvaFuzzReplay, SeedsAndMutations) {
  const std::filesystem::path dir = std::filesystem::path(VANTRA_SOURCE_DIR) / "fuzz-seeds" / "mpeg2dxva_fuzz";
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  std::mt19937 rng(28);
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::vector<uint8_t> seed = vt::read_file(entry.path());
    ASSERT_GT(seed.size(), 2u);
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    for (int k = 0; k < 150; ++k) {
      std::vector<uint8_t> m = seed;
      switch (k % 3) {
        case 0:
          for (int n = 0; n < 1 + k % 16; ++n) m[2 + rng() % (m.size() - 2)] = static_cast<uint8_t>(rng());
          break;
        case 1: m.resize(2 + rng() % (m.size() - 2)); break;
        default: {
          const size_t at = 2 + rng() % (m.size() - 2), len = std::min<size_t>(m.size() - at, 1 + rng() % 200);
          m.insert(m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(at + len));
          break;
        }
      }
      m[0] = static_cast<uint8_t>(k);
      m[1] = static_cast<uint8_t>(k / 6);
      LLVMFuzzerTestOneInput(m.data(), m.size());
      ++inputs;
    }
  }
  EXPECT_GE(inputs, 300);
}
