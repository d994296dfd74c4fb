#include "vantra/bits.h"

#include <gtest/gtest.h>

#include <vector>

using vantra::BitReader;
using vantra::BitWriter;
using vantra::ByteReader;

TEST(ByteReader, ReadsBigAndLittleEndianAndFailsStickyAtEnd) {
  const uint8_t d[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  ByteReader r(d, sizeof d);
  EXPECT_EQ(r.u16be(), 0x1234);
  EXPECT_EQ(r.u16le(), 0x7856);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.u16be(), 0);  // only one byte left
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(r.u8(), 0);
  EXPECT_FALSE(r.ok());
}

TEST(ByteReader, SubReaderRunningPastItsLoopFailsBoth) {
  const uint8_t d[] = {1, 2, 3, 4};
  ByteReader r(d, sizeof d);
  r.u8();
  ByteReader child = r.sub(10);
  EXPECT_EQ(child.size(), 3u);
  EXPECT_FALSE(child.ok());
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.empty());

  ByteReader r2(d, sizeof d);
  ByteReader c2 = r2.sub(2);
  EXPECT_TRUE(c2.ok() && r2.ok());
  EXPECT_EQ(c2.u16be(), 0x0102);
  EXPECT_EQ(r2.u8(), 3);
}

TEST(ByteReader, BytesAndCopyRefuseShortInput) {
  const uint8_t d[] = {9, 8, 7};
  ByteReader r(d, sizeof d);
  EXPECT_EQ(r.bytes(2).size(), 2u);
  uint8_t out[4] = {1, 1, 1, 1};
  EXPECT_FALSE(r.copy(out, 4));
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[3], 0);
}

TEST(BitReader, ReadsFieldsAcrossBytesAndNearTheEnd) {
  // 1010 1100 0011 1111 0000 0001 — fields of odd widths crossing byte borders.
  const uint8_t d[] = {0xAC, 0x3F, 0x01};
  BitReader b(d, sizeof d);
  EXPECT_EQ(b.bits(3), 0b101u);
  EXPECT_EQ(b.bits(7), 0b0110000u);
  EXPECT_EQ(b.bits(6), 0b111111u);
  EXPECT_EQ(b.peek(8), 0x01u);
  EXPECT_EQ(b.peek(12), 0x010u);  // past the end reads as zero without failing
  EXPECT_TRUE(b.ok());
  EXPECT_EQ(b.bits(8), 0x01u);
  EXPECT_EQ(b.bits(1), 0u);
  EXPECT_FALSE(b.ok());
}

TEST(BitReader, LongBufferUsesWideLoadsConsistently) {
  std::vector<uint8_t> d(64);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 37 + 11);
  BitReader wide(d.data(), d.size());
  // Reference: one bit at a time.
  BitReader ref(d.data(), d.size());
  for (unsigned n : {1u, 5u, 13u, 32u, 7u, 24u, 3u, 31u, 17u, 32u, 32u, 9u}) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 1) | ref.bits(1);
    EXPECT_EQ(wide.bits(n), v) << n;
  }
}

TEST(BitReader, SignedAndExpGolomb) {
  uint8_t buf[8];
  BitWriter w(buf, sizeof buf);
  w.put(4, 0b1110);                  // -2 as 4-bit signed
  w.put(1, 1);                       // ue 0
  w.put(3, 0b010);                   // ue 1
  w.put(5, 0b00111);                 // ue 6 -> se -3
  w.align();
  BitReader b(buf, sizeof buf);
  EXPECT_EQ(b.sbits(4), -2);
  EXPECT_EQ(b.ue(), 0u);
  EXPECT_EQ(b.ue(), 1u);
  EXPECT_EQ(b.se(), -3);
  EXPECT_TRUE(b.ok());

  const uint8_t zeros[5] = {};
  BitReader z(zeros, sizeof zeros);
  z.ue();
  EXPECT_FALSE(z.ok());
}

TEST(BitWriter, DropsBitsPastTheEnd) {
  uint8_t buf[1];
  BitWriter w(buf, 1);
  w.put(6, 0x3F);
  EXPECT_TRUE(w.ok());
  w.put(4, 0xF);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(buf[0], 0xFF);
}
