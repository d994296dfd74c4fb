#include <gtest/gtest.h>

#include <random>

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

// A forward walk writes what its lines written one at a time write (each line, then the move
// by its step), and leaves the cursor where they leave it: over page lists with a head
// offset, short and empty elements, lines longer than an element or the count field, steps
// shorter than, equal to and longer than a line, and walks that wrap to the first element.
TEST(RiscText, ForwardWalkIsItsLinesOneAtATime) {
  std::mt19937 rng(21);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  for (int round = 0; round < 400; ++round) {
    std::vector<SgElement> list;
    const uint32_t n = pick(1, 12);
    for (uint32_t e = 0; e < n; ++e) {
      const uint32_t kind = pick(0, 5);
      const uint32_t len = kind == 0 ? 0 : kind == 1 ? pick(1, 40) : kind == 2 ? pick(1, 9000) : 4096;
      list.push_back({0x100000u * (e + 1) + (e == 0 ? pick(0, 4095) : 0), len});
    }
    const uint32_t bytes = round % 4 == 0 ? 752 : pick(0, 5000);
    const uint32_t steps[] = {0, bytes, bytes / 2, bytes + pick(1, 3000), pick(1, 200)};
    const uint32_t step = round % 4 == 0 ? 752 : steps[pick(0, 4)];
    const uint32_t lines = pick(0, 90);
    SgCursor walk(&list), single(&list);
    const uint64_t from = pick(0, 20000);
    walk.forward(from);
    single.forward(from);
    Program a, b;
    emit_forward(a, walk, lines, bytes, step);
    for (uint32_t i = 0; i < lines; ++i) {
      emit_line(b, single, bytes);
      single.forward(step);
    }
    ASSERT_EQ(a.words, b.words) << "round " << round;
    EXPECT_EQ(walk.end(), single.end()) << round;
    EXPECT_EQ(walk.address(), single.address()) << round;
    EXPECT_EQ(walk.left(), single.left()) << round;
    EXPECT_EQ(walk.before(), single.before()) << round;
    EXPECT_EQ(walk.index(), single.index()) << round;
  }
}
