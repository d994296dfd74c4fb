// The container fuzz target's entry on the captures' elementary streams, cut short and with
// bytes changed, cut out and repeated, through both software codecs and every output form.
#include <gtest/gtest.h>

#include <random>

#include "vcwrap_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(ContainerFuzzReplay, DamagedStreams) {
  vantra::testing::TempDir dir;
  std::mt19937 rng(29);
  int runs = 0;
  for (const char* capture : {"dvb-mpeg2-sd-mp2.ts", "dvb-h264-mp2.ts"}) {
    const bool h264 = std::string(capture).find("h264") != std::string::npos;
    std::vector<uint8_t> es = vcwrap_test::ExtractEs(dir, capture, h264 ? "h264" : "mpeg2video");
    ASSERT_GT(es.size(), 200'000u);
    es.resize(h264 ? 200'000 : 120'000);
    for (int k = 0; k < 12; ++k) {
      std::vector<uint8_t> m = es;
      for (int n = 0; n < 1 + k * 8; ++n) m[rng() % m.size()] = static_cast<uint8_t>(rng());
      if (k % 3 == 1) m.erase(m.begin() + static_cast<ptrdiff_t>(rng() % 50'000), m.begin() + 60'000);
      if (k % 3 == 2) m.insert(m.begin() + 70'000, m.begin() + 1000, m.begin() + 9000);
      const uint8_t head[4] = {static_cast<uint8_t>(h264), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                               static_cast<uint8_t>(rng())};
      m.insert(m.begin(), head, head + 4);
      LLVMFuzzerTestOneInput(m.data(), m.size());
      ++runs;
    }
  }
  EXPECT_EQ(runs, 24);
}
