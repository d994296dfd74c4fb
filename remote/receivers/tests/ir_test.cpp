// Sampled infrared frames built from the NEC frame timing (a leader, 32 bits LSB first: a mark,
// then a short space for 0 and a space three times as long for 1; the repeat frame a leader
// alone) decode to the frame's address, code-set and key bytes.
#include <gtest/gtest.h>

#include <vector>

#include "ir_decoder.h"
#include "nec_frame.h"

namespace remokey {
namespace {

using remokey::testing::NecFrame;
using remokey::testing::Samples;

TEST(IrDecoder, NecFramesGiveAddressSetAndKey) {
  const struct {
    uint8_t address, set, key;
  } frames[] = {{0x00, 0xF9, 0x25}, {0x7F, 0xFC, 0x54}, {0x01, 0xFE, 0x11}, {0xA5, 0xF9, 0x00}};
  for (const auto& f : frames) {
    const uint32_t code = DecodeIrSamples(NecFrame(f.address, f.set, f.key));
    EXPECT_EQ(code & 0xFF, f.address) << std::hex << code;
    EXPECT_EQ(code >> 8 & 0xFF, f.set) << std::hex << code;
    EXPECT_EQ(code >> 16 & 0xFF, f.key) << std::hex << code;
    // Bit 31 is the leader; the rest of byte 3 the key's complement.
    EXPECT_EQ(code >> 24, uint32_t(0x80 | (uint8_t(~f.key) & 0x7F))) << std::hex << code;
  }
}

TEST(IrDecoder, RepeatsRunsAndLengths) {
  Samples repeat;
  repeat.Mark(2);
  repeat.Space(4);  // the repeat frame's 2.25 ms space
  repeat.Mark(1);
  EXPECT_EQ(DecodeIrSamples(repeat.Bytes()), kIrRepeat);

  // A run of 5 decodes as 1, of 4 as 0; with two bits the last lands in bit 30, the first in
  // bit 29.
  std::vector<uint8_t> b(40, 0);
  b[0] = 0x7C;  // 0111 1100: a run of 5
  b[1] = 0x78;  // 0111 1000: a run of 4
  EXPECT_EQ(DecodeIrSamples(b), 0x20000000u);
  b[1] = 0;
  EXPECT_EQ(DecodeIrSamples(b), kIrRepeat) << "one long run alone";

  EXPECT_EQ(DecodeIrSamples(std::vector<uint8_t>(39, 0x0F)), 0u);
  EXPECT_EQ(DecodeIrSamples(std::vector<uint8_t>(41, 0x0F)), 0u);
  EXPECT_EQ(DecodeIrSamples({}), 0u);
  EXPECT_EQ(DecodeIrSamples(std::vector<uint8_t>(40, 0xFF)), 0u) << "a run never ended";
}

}  // namespace
}  // namespace remokey
