#include <gtest/gtest.h>

#include "drvcommon/risc.h"

using namespace drvcommon::risc;

TEST(RiscText, JumpModesAndLongSkips) {
  EXPECT_EQ(jump_flags(0), 0u);
  EXPECT_EQ(kJump | jump_flags(3), 0x71010000u);
  EXPECT_EQ(kJump | jump_flags(5), 0x71030000u);
  Program p;
  p.skip(480);
  EXPECT_EQ(p.words, (std::vector<uint32_t>{0x2C0001E0}));
  Program q;
  q.skip(0x1000 + 5);  // more than the count field holds
  EXPECT_EQ(q.words, (std::vector<uint32_t>{0x28000FFF, 0x24000006}));
  Program e;
  std::vector<SgElement> list{{0x2000, 10}, {0x9000, 4000}};
  SgCursor c(&list);
  emit_line(e, c, 30);  // crosses into the second element
  EXPECT_EQ(e.words, (std::vector<uint32_t>{0x1800000A, 0x2000, 0x14000014, 0x9000}));
}
