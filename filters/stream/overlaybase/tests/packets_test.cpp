#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "overlaybase/packets.h"
#include "overlaytest/ts.h"

namespace vantra::overlay {
namespace {

std::vector<uint8_t> Packet(uint16_t pid, uint8_t fill, bool start = false, uint8_t afc = 1, uint8_t scramble = 0) {
  std::vector<uint8_t> p(188, fill);
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>((start ? 0x40 : 0) | (pid >> 8));
  p[2] = static_cast<uint8_t>(pid);
  p[3] = static_cast<uint8_t>(scramble << 6 | afc << 4);
  return p;
}

std::vector<uint8_t> Join(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> Fills(const std::vector<const uint8_t*>& list) {
  std::vector<uint8_t> out;
  for (auto* p : list) out.push_back(p[100]);
  return out;
}

// The last packet of a read is not held back for a next read that may come seconds later.
TEST(TsPacketSplitter, LastWholePacketComesWithItsRead) {
  CTsPacketSplitter s;
  auto buf = Join({Packet(0x40, 1), Packet(0x40, 2), Packet(0x40, 3)});
  EXPECT_EQ(Fills(s.Split(buf.data(), buf.size())), (std::vector<uint8_t>{1, 2, 3}));
  auto next = Packet(0x40, 4);
  EXPECT_EQ(Fills(s.Split(next.data(), next.size())), (std::vector<uint8_t>{4}));
}

TEST(TsPacketSplitter, PacketCutAcrossSeveralShortReads) {
  CTsPacketSplitter s;
  auto buf = Join({Packet(0x40, 1), Packet(0x40, 2), Packet(0x40, 3), Packet(0x40, 4)});
  std::vector<uint8_t> got;
  // Reads of 250, then 10-byte reads (fewer bytes than the carried packet lacks), then the rest.
  size_t pos = 0;
  auto feed = [&](size_t n) {
    auto fills = Fills(s.Split(buf.data() + pos, n));
    got.insert(got.end(), fills.begin(), fills.end());
    pos += n;
  };
  feed(250);
  while (pos + 10 < 500) feed(10);
  feed(buf.size() - pos);
  auto tail = Packet(0x40, 5);
  auto fills = Fills(s.Split(tail.data(), tail.size()));
  got.insert(got.end(), fills.begin(), fills.end());
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST(TsPacketSplitter, LostSyncDropsTheReadAndResynchronises) {
  CTsPacketSplitter s;
  auto buf = Join({Packet(0x40, 1), Packet(0x40, 2)});
  buf.insert(buf.end(), 50, 0x00);  // no sync where the next packet should begin
  EXPECT_TRUE(s.Split(buf.data(), buf.size()).empty());
  auto next = Join({{0x11, 0x22}, Packet(0x40, 7), Packet(0x40, 8), Packet(0x40, 9)});
  EXPECT_EQ(Fills(s.Split(next.data(), next.size())), (std::vector<uint8_t>{7, 8, 9}));
}

TEST(TsPacketSplitter, ReadsOfOnePacketEachFindSync) {
  CTsPacketSplitter s;
  std::vector<uint8_t> got;
  for (uint8_t i = 1; i <= 4; ++i) {
    auto p = Packet(0x40, i);
    auto fills = Fills(s.Split(p.data(), p.size()));
    got.insert(got.end(), fills.begin(), fills.end());
  }
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(TsPacketSplitter, OtherPidsSkippedAndResetForgetsThePid) {
  CTsPacketSplitter s;
  auto buf = Join({Packet(0x40, 1), Packet(0x41, 2), Packet(0x40, 3), Packet(0x41, 4)});
  EXPECT_EQ(Fills(s.Split(buf.data(), buf.size())), (std::vector<uint8_t>{1, 3}));
  s.Reset();
  auto other = Join({Packet(0x41, 5), Packet(0x40, 6), Packet(0x41, 7), Packet(0x41, 8)});
  EXPECT_EQ(Fills(s.Split(other.data(), other.size())), (std::vector<uint8_t>{5, 7, 8}));
  EXPECT_EQ(s.HeldPid(), 0x41);
}

std::vector<std::vector<uint8_t>> Packetise(uint16_t pid, const std::vector<uint8_t>& pes) {
  return testing::Packetise(pid, pes);
}

std::vector<uint8_t> Pes(const std::vector<uint8_t>& data, int64_t pts = -1) {
  return testing::PesPacket(data, pts >= 0, static_cast<uint64_t>(pts));
}

// A PES with its length set is emitted with its last packet (a subtitle page is due then, and
// the last one of a stream has no next PES); one of length 0 when the next PES starts.
TEST(PesAssembler, EmitsPayloadAndPtsAtItsLengthOrWhenTheNextPesStarts) {
  for (bool unbounded : {false, true}) {
    SCOPED_TRACE(unbounded);
    CPesAssembler a;
    std::vector<uint8_t> data(400);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    const uint64_t pts = (uint64_t{1} << 33) - 12345;  // just before the wrap
    auto whole = Pes(data, static_cast<int64_t>(pts));
    if (unbounded) whole[4] = whole[5] = 0;
    auto first = Packetise(0x50, whole);
    for (size_t i = 0; i + 1 < first.size(); ++i) EXPECT_FALSE(a.Push(first[i].data()));
    auto pes = a.Push(first.back().data());
    EXPECT_EQ(pes.has_value(), !unbounded);
    auto next = Packetise(0x50, Pes({1, 2, 3}));
    if (unbounded) pes = a.Push(next[0].data());
    ASSERT_TRUE(pes);
    ASSERT_EQ(pes->length, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), pes->data));
    EXPECT_TRUE(pes->has_pts);
    EXPECT_EQ(pes->pts, pts);
    // The next one, complete in its packet, comes out with it, or after the held one.
    auto third = unbounded ? a.Push(Packetise(0x50, Pes({4}))[0].data()) : a.Push(next[0].data());
    ASSERT_TRUE(third);
    EXPECT_EQ(third->length, 3u);
    EXPECT_EQ(third->data[2], 3);
  }
}

TEST(PesAssembler, RefusesScrambledOtherPidAndNonPrivateStreams) {
  CPesAssembler a;
  auto pes = Pes(std::vector<uint8_t>(100, 9));
  auto pk = Packetise(0x50, pes);
  pk[0][3] |= 0x80;  // scrambled
  EXPECT_FALSE(a.Push(pk[0].data()));
  EXPECT_EQ(a.Buffered(), 0u);
  auto good = Packetise(0x50, pes);
  EXPECT_TRUE(a.Push(good[0].data()));  // the private one is emitted...
  auto other = Packetise(0x51, Pes({1}));
  EXPECT_FALSE(a.Push(other[0].data()));
  auto video = Pes({1, 2});
  video[3] = 0xE0;
  EXPECT_FALSE(a.Push(Packetise(0x50, video)[0].data()));
  auto after = a.Push(Packetise(0x50, Pes({3}))[0].data());  // ...but a video PES never is
  ASSERT_TRUE(after);
  EXPECT_EQ(after->length, 1u);
  EXPECT_EQ(after->data[0], 3);
}

TEST(PesAssembler, PesShorterThanItsLengthIsDropped) {
  CPesAssembler a;
  auto pes = Pes(std::vector<uint8_t>(300, 1));
  auto pk = Packetise(0x50, pes);
  a.Push(pk[0].data());  // second packet lost
  auto after = a.Push(Packetise(0x50, Pes({2}))[0].data());  // only the next one comes out
  ASSERT_TRUE(after);
  EXPECT_EQ(after->length, 1u);
  EXPECT_EQ(after->data[0], 2);
}

}  // namespace
}  // namespace vantra::overlay
