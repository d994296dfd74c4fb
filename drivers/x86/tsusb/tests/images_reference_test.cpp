// The stand-in 8051 images checked with the 8051 simulator of sdcc-ucsim (s51): each one,
// run from reset, reaches its idle loop (a jump to itself inside main) without a trap.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "vantra/testing.h"

namespace {

// The address of main in the linker's map.
unsigned main_address(const std::string& map) {
  std::ifstream f(map);
  std::string line;
  const std::regex re(R"(C:\s+([0-9A-Fa-f]+)\s+_main\b)");
  std::smatch m;
  while (std::getline(f, line))
    if (std::regex_search(line, m, re)) return unsigned(std::stoul(m[1], nullptr, 16));
  return 0;
}

TEST(Fx2ImagesReference, EachImageRunsToItsIdleLoopInTheSimulator) {
  ASSERT_TRUE(vantra::testing::have_program("s51")) << "s51 (sdcc-ucsim, scripts/setup) is missing";
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string dir = std::string(TSUSB_IMAGES_DIR) + "/image" + std::to_string(i);
    const unsigned entry = main_address(dir + "/image.map");
    ASSERT_NE(entry, 0u);
    std::string out;
    ASSERT_EQ(vantra::testing::run("printf 'step 20000\\ninfo registers\\nquit\\n' | s51 -t 8051 " +
                                       vantra::testing::shell_quote(dir + "/image.ihx") + " 2>&1",
                                   &out),
              0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Stop at 0x([0-9a-fA-F]+): \(\d+\) stepped)"))) << out;
    const unsigned pc = unsigned(std::stoul(m[1], nullptr, 16));
    EXPECT_GE(pc, entry);
    // The instruction there jumps to itself.
    char want[64];
    std::snprintf(want, sizeof want, R"(0x%04x\s+80 fe\s+SJMP\s+0x%04x)", pc, pc);
    EXPECT_TRUE(std::regex_search(out, std::regex(want, std::regex::icase))) << out;
    EXPECT_EQ(out.find("rror"), std::string::npos) << out;
  }
}

}  // namespace
