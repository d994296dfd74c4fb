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

// A line's pieces: one write when the line lies in the element, split at the element's end
// and at the count field's limit otherwise, nothing for an empty line.
TEST(RiscText, LinePiecesFollowElementsAndTheCountLimit) {
  const std::vector<SgElement> list{{0x2000, 10}, {0x9000, 8000}};
  struct Case {
    uint64_t from;
    uint32_t bytes;
    std::vector<uint32_t> words;
  } cases[] = {
      {0, 4, {0x1C000004, 0x2000}},
      {0, 10, {0x1C00000A, 0x2000}},  // ends on the element's end
      {0, 0, {}},
      {10, 4095, {0x1C000FFF, 0x9000}},
      {10, 5000, {0x18000FFF, 0x9000, 0x14000389, 0x9FFF}},  // longer than a count holds
      {12, 8000, {0x18000FFF, 0x9002, 0x10000F3F, 0xA001, 0x14000002, 0x2000}},  // wraps to the first
  };
  for (const Case& k : cases) {
    SgCursor c(&list);
    c.forward(k.from);
    Program p;
    emit_line(p, c, k.bytes);
    EXPECT_EQ(p.words, k.words) << k.from << " " << k.bytes;
    EXPECT_EQ(c.address(), list[k.from < 10 ? 0 : 1].address + uint32_t(k.from < 10 ? k.from : k.from - 10));
  }
}
