// The Bt878 instruction encoder: each opcode's words as the processor reads them (the layouts
// of the chip's public register description), and the refusals.
#include <gtest/gtest.h>

#include <vector>

#include "bt878/risc.h"

namespace {

using namespace bt878;

// Word 0 joins the opcode in the top four bits, the flags below it and count 1 in the low twelve:
// WRITE is 0x10000000, SOL and EOL add 0x0C000000, and 4,080 is 0xFF0, giving 0x1C000FF0.
TEST(Risc, EachOpcodeWritesItsWords) {
  struct Case {
    const char* what;
    uint32_t op;
    RiscCounts counts;
    bool sol, eol, irq;
    std::vector<uint32_t> words;
  } cases[] = {
      {"WRITE of 4,080 bytes with SOL and EOL", risc::kWrite, {4080, 0, 0}, true, true, false,
       {0x1C000FF0, 0x00100000}},
      {"SKIP of 1,600 bytes", risc::kSkip, {1600, 0, 0}, true, true, false, {0x2C000640}},
      {"JUMP with IRQ", risc::kJump, {}, false, false, true, {0x71000000, 0x00100000}},
      {"SYNC", risc::kSync, {}, false, false, false, {0x80000000, 0}},
      {"WRITE123: counts 2 and 3 in word 1, three targets", risc::kWrite123, {320, 160, 80}, true, false, false,
       {0x98000140, 0x005000A0, 0x00100000, 0x00200000, 0x00300000}},
      {"WRITE1S23: counts in word 1, target 1", risc::kWrite1S23, {320, 80, 80}, false, true, false,
       {0xB4000140, 0x00500050, 0x00100000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t out[8] = {};
    // All three targets are set and differ for every case, so a swapped or wrongly chosen address
    // shows up in the words.
    RiscAddresses a;
    a.target[0] = 0x00100000;
    a.target[1] = 0x00200000;
    a.target[2] = 0x00300000;
    uint32_t* end = RiscInstruction(out, 8, c.op, c.counts, a, c.sol, c.eol, c.irq);
    ASSERT_NE(end, nullptr);
    // Must hold before the comparison below, which builds a vector from the same range.
    ASSERT_EQ(size_t(end - out), c.words.size());
    EXPECT_EQ(std::vector<uint32_t>(out, end), c.words);
  }
  // The status bits the driver patches in.
  EXPECT_EQ(risc::status_bits(0xF, 0xF), 0x00FF0000u);
  // The second argument alone fills bits 20 to 23.
  EXPECT_EQ(risc::status_bits(0, 0xF), 0x00F00000u);
}

TEST(Risc, UnknownOpcodesAndShortRoomAreRefused) {
  // The non-zero start value makes a stray store to word 0 visible in the last check.
  uint32_t out[4] = {1, 2, 3, 4};
  for (uint32_t op : {0x0u, 0x3u, 0x4u, 0x6u, 0xCu, 0xFu}) {
    EXPECT_EQ(RiscLength(op), 0) << op;
    EXPECT_EQ(RiscInstruction(out, 4, op, {}, {}, false, false, false), nullptr) << op;
  }
  // WRITE123 needs five words, so room for four is one short.
  EXPECT_EQ(RiscInstruction(out, 4, risc::kWrite123, {}, {}, false, false, false), nullptr);
  EXPECT_EQ(RiscInstruction(nullptr, 4, risc::kSkip, {}, {}, false, false, false), nullptr);
  EXPECT_EQ(out[0], 1u);  // nothing written
}

}  // namespace
