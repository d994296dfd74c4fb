// The packet alignment on made-up programs: a stream of numbered packets cut into 4,080-byte
// lines must come out whole and in order, however the programs cut it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tcapbt/packetizer.h"

namespace {

using namespace tcapbt;

// Packet i of a stream: sync byte, then bytes that name the packet and the position in it.
std::vector<uint8_t> stream(size_t packets) {
  std::vector<uint8_t> s(packets * kPacket);
  for (size_t i = 0; i < packets; ++i) {
    uint8_t* p = s.data() + i * kPacket;
    p[0] = 0x47;
    for (size_t j = 1; j < kPacket; ++j) p[j] = uint8_t((i * 7 + j) % 251);
    // Byte j of consecutive packets differs by 7, so no false sync triple 188 bytes apart.
  }
  return s;
}

struct Rig {
  Packetizer p;
  std::vector<uint8_t> out = std::vector<uint8_t>(kMaxDelivery);
  Packetizer::Outcome pack(const uint8_t* program, bool mark = false, size_t room = kMaxDelivery) {
    const uint8_t* lines[kLines];
    for (size_t j = 0; j < kLines; ++j) lines[j] = program + j * kLineSize;
    return p.Pack(lines, mark, out.data(), room);
  }
};

TEST(Packetizer, AnAlignedStartGivesWholePacketsAndCarriesTheCutOne) {
  const auto s = stream(4 * kProgramBytes / kPacket + 4);
  Rig r;
  auto o = r.pack(s.data());
  ASSERT_EQ(o.result, Packetizer::Result::Delivered);
  EXPECT_EQ(o.used, 32524u);  // 173 packets
  EXPECT_EQ(r.p.carried(), 116u);
  EXPECT_EQ(r.p.sync_offset(), 72u);
  EXPECT_EQ(std::memcmp(r.out.data(), s.data(), o.used), 0);
  // Every later program continues the stream where the last one stopped.
  size_t at = o.used;
  for (int k = 1; k < 4; ++k) {
    o = r.pack(s.data() + k * kProgramBytes);
    ASSERT_EQ(o.result, Packetizer::Result::Delivered) << k;
    ASSERT_EQ(o.used % kPacket, 0u);
    EXPECT_EQ(std::memcmp(r.out.data(), s.data() + at, o.used), 0) << k;
    EXPECT_FALSE(o.rewritten);
    at += o.used;
  }
  EXPECT_EQ(at + r.p.carried(), 4 * kProgramBytes);
}

TEST(Packetizer, SyncIsSearchedAfterADiscontinuityAndLostWhenTheOffsetMoves) {
  auto s = stream(2 * kProgramBytes / kPacket + 4);
  Rig r;
  // The first program starts 100 bytes into a packet: the search finds the next start.
  std::vector<uint8_t> first(s.begin() + 100, s.begin() + 100 + kProgramBytes);
  auto o = r.pack(first.data());
  ASSERT_EQ(o.result, Packetizer::Result::Delivered);
  EXPECT_EQ(std::memcmp(r.out.data(), s.data() + kPacket, o.used), 0);
  // A program that does not continue the stream is dropped and the next one searched.
  std::vector<uint8_t> shifted(s.begin() + 5 * kPacket + 1, s.begin() + 5 * kPacket + 1 + kProgramBytes);
  EXPECT_EQ(r.pack(shifted.data()).result, Packetizer::Result::NoSync);
  EXPECT_TRUE(r.p.resync());
  o = r.pack(s.data());
  ASSERT_EQ(o.result, Packetizer::Result::Delivered);
  EXPECT_EQ(r.out[0], 0x47);
  // No three sync bytes in line 0 at all: nothing.
  std::vector<uint8_t> noise(kProgramBytes, 0x11);
  EXPECT_EQ(r.pack(noise.data(), true).result, Packetizer::Result::NoSync);
  // An output too small for the packets gets nothing and the next program searches again.
  Rig small;
  EXPECT_EQ(small.pack(s.data(), false, 1000).result, Packetizer::Result::TooSmall);
  EXPECT_TRUE(small.p.resync());
}

TEST(Packetizer, APacketWithoutItsSyncByteBecomesANullPacketWithTheErrorIndicator) {
  auto s = stream(2 * kProgramBytes / kPacket + 2);
  s[10 * kPacket] = 0x00;
  s[10 * kPacket + 5] = 0x33;
  Rig r;
  const auto o = r.pack(s.data());
  ASSERT_TRUE(o.rewritten);
  const uint8_t* p = r.out.data() + 10 * kPacket;
  EXPECT_EQ(p[0], 0x47);
  EXPECT_EQ(p[1], 0x9F);
  EXPECT_EQ(p[2], 0xFF);
  EXPECT_EQ(p[3], 0x00);
  EXPECT_EQ(p[5], 0x33);  // the rest stays
  EXPECT_EQ(std::memcmp(r.out.data(), s.data(), 10 * kPacket), 0);
  EXPECT_EQ(std::memcmp(p + kPacket, s.data() + 11 * kPacket, o.used - 11 * kPacket), 0);
  // The alignment stands: the packet cut by the program's end comes with the next program.
  EXPECT_FALSE(r.p.resync());
  const auto next = r.pack(s.data() + kProgramBytes);
  ASSERT_EQ(next.result, Packetizer::Result::Delivered);
  EXPECT_EQ(std::memcmp(r.out.data(), s.data() + o.used, kPacket), 0);
}

// Wherever the damaged packet's first byte lies: in a line of the first program, in the head
// the first program's end cut off and carried, in the second program's first line or its last.
TEST(Packetizer, ADamagedPacketIsMarkedWhereverItsFirstByteLies) {
  for (const size_t damaged : {size_t(10), size_t(173), size_t(177), size_t(346)}) {
    SCOPED_TRACE(damaged);
    auto s = stream(2 * kProgramBytes / kPacket + 2);
    s[damaged * kPacket] = 0x12;
    std::vector<uint8_t> want(s.begin(), s.end());
    const uint8_t mark[4] = {0x47, 0x9F, 0xFF, 0x00};
    std::memcpy(want.data() + damaged * kPacket, mark, sizeof mark);
    Rig r;
    std::vector<uint8_t> got;
    bool rewritten = false;
    for (size_t k = 0; k < 2; ++k) {
      const auto o = r.pack(s.data() + k * kProgramBytes);
      ASSERT_EQ(o.result, Packetizer::Result::Delivered);
      rewritten = rewritten || o.rewritten;
      got.insert(got.end(), r.out.begin(), r.out.begin() + ptrdiff_t(o.used));
    }
    EXPECT_TRUE(rewritten);
    ASSERT_EQ(got.size(), 347 * kPacket);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size()), 0);
  }
}

}  // namespace
