// The packet aligner on buffers cut anywhere in a stream: whole and partial packets pass
// untouched; garbage, a lost tail or a buffer without packets is compacted; the carried
// partial stays below one packet.
#include <gtest/gtest.h>

#include <vector>

#include "tsusb/aligner.h"

namespace {

using tsusb::CTsPacketAligner;

std::vector<uint8_t> packets(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n * 188);
  for (size_t i = 0; i < v.size(); ++i) v[i] = i % 188 == 0 ? 0x47 : uint8_t((i * 31 + seed) % 0x47);
  return v;
}

TEST(Aligner, StreamCutAnywhereComesThroughUnchanged) {
  const auto stream = packets(200);
  for (size_t cut : {188u * 10, 188u * 10 + 1, 188u * 10 + 187, 5000u, 777u}) {
    SCOPED_TRACE(cut);
    CTsPacketAligner a;
    std::vector<uint8_t> out;
    for (size_t at = 0; at < stream.size(); at += cut) {
      std::vector<uint8_t> b(stream.begin() + long(at), stream.begin() + long(std::min(stream.size(), at + cut)));
      bool compacted = true;
      const size_t n = a.Align(b.data(), b.size(), &compacted);
      EXPECT_FALSE(compacted) << at;
      out.insert(out.end(), b.begin(), b.begin() + long(n));
      EXPECT_LT(a.Carried(), 188u);
    }
    EXPECT_EQ(out, stream);
  }
}

TEST(Aligner, BuffersThatDoNotContinueAreCompacted) {
  const auto good = packets(40);
  const size_t p = 188;
  auto slice = [&](size_t from, size_t to) {
    return std::vector<uint8_t>(good.begin() + long(from), good.begin() + long(to));
  };
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<uint8_t> lone(400, 0);
  lone[300] = 0x47;
  struct Case {
    const char* what;
    std::vector<uint8_t> second;  // after a buffer of 10 packets and 100 bytes of the 11th
    bool compacted;
    std::vector<uint8_t> want;  // what the second buffer becomes
    size_t carry;
  };
  const std::vector<Case> cases = {
      {"continues", slice(1980, 20 * p), false, slice(1980, 20 * p), 0},
      // The old partial packet's remainder is gone: whole packets from the next one on.
      {"the tail was lost", slice(12 * p, 20 * p), true, slice(13 * p, 20 * p), 0},
      // A packet whose successor is garbage is no packet start; the bytes that complete the
      // previous buffer's partial packet stay.
      {"garbage between packets", cat(cat(slice(1980, 15 * p), std::vector<uint8_t>(50, 0x11)), slice(15 * p, 20 * p)),
       true, cat(slice(1980, 14 * p), slice(15 * p, 20 * p)), 0},
      {"garbage, then a partial packet", cat(std::vector<uint8_t>(30, 0), slice(12 * p, 14 * p + 60)), true,
       slice(13 * p, 14 * p + 60), 60},
      {"no packet at all", std::vector<uint8_t>(1000, 0), true, {}, 0},
      {"a lone 0x47 near the end", lone, true, std::vector<uint8_t>(lone.begin() + 300, lone.end()), 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CTsPacketAligner a;
    auto first = slice(0, 1980);
    bool compacted = true;
    ASSERT_EQ(a.Align(first.data(), first.size(), &compacted), first.size());
    EXPECT_FALSE(compacted);
    EXPECT_EQ(a.Carried(), 100u);
    auto b = c.second;
    b.resize(a.Align(b.data(), b.size(), &compacted));
    EXPECT_EQ(compacted, c.compacted);
    EXPECT_EQ(b, c.want);
    EXPECT_EQ(a.Carried(), c.carry);
  }
}

TEST(Aligner, ShortBuffersAndEmptyOnesKeepTheCarryBelowAPacket) {
  CTsPacketAligner a;
  auto s = packets(3);
  bool compacted = false;
  std::vector<uint8_t> head(s.begin(), s.begin() + 10);
  EXPECT_EQ(a.Align(head.data(), head.size(), &compacted), 10u);  // a packet's start: carried
  EXPECT_EQ(a.Carried(), 10u);
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> mid(s.begin() + 10 + i * 50, s.begin() + 10 + (i + 1) * 50);
    EXPECT_EQ(a.Align(mid.data(), mid.size(), &compacted), 50u);
    EXPECT_FALSE(compacted);
  }
  EXPECT_EQ(a.Carried(), 160u);
  std::vector<uint8_t> rest(s.begin() + 160, s.end());
  EXPECT_EQ(a.Align(rest.data(), rest.size(), &compacted), rest.size());
  EXPECT_FALSE(compacted);
  EXPECT_EQ(a.Carried(), 0u);
  EXPECT_EQ(a.Align(nullptr, 0, &compacted), 0u);
}

}  // namespace
