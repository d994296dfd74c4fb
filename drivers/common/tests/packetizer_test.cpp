#include <gtest/gtest.h>

#include <cstring>

#include "drvcommon/packetizer.h"

using drvcommon::Packetizer;

namespace {

// A stream of numbered packets: sync, then the packet number in every other byte.
std::vector<uint8_t> stream(size_t p, size_t packets) {
  std::vector<uint8_t> s(p * packets);
  for (size_t i = 0; i < packets; ++i) {
    s[i * p] = 0x47;
    for (size_t j = 1; j < p; ++j) s[i * p + j] = uint8_t(i * 31 + j);
  }
  return s;
}

}  // namespace

TEST(Packetizer, RealignsAStreamStartingMidPacket) {
  for (size_t p : {188u, 204u}) {
    SCOPED_TRACE(p);
    const size_t buf = 80 * 3 * p;  // whole packets per buffer, as the ring delivers them
    auto s = stream(p, 2000);
    const size_t start = 100;  // the capture starts 100 bytes into a packet
    Packetizer pk(p);
    std::vector<uint8_t> out;
    for (size_t at = start; at + buf <= s.size(); at += buf) {
      std::vector<uint8_t> b(s.begin() + long(at), s.begin() + long(at + buf));
      size_t n = pk.process(b.data(), b.size());
      ASSERT_EQ(n % p, 0u);
      out.insert(out.end(), b.begin(), b.begin() + long(n));
    }
    // Everything from the first whole packet on, byte-identical.
    const size_t first = p;  // first aligned packet after offset 100
    ASSERT_GT(out.size(), 0u);
    EXPECT_EQ(0, std::memcmp(out.data(), s.data() + first, out.size()));
    EXPECT_EQ(pk.realigned(), 1u);  // only the first buffer loses its fragments
  }
}

TEST(Packetizer, PartialsSyncLossAndSizes) {
  const size_t p = 188;
  auto s = stream(p, 100);
  Packetizer pk(p);
  // A buffer that left an 88-byte partial, then one whose first sync is at offset 100.
  std::vector<uint8_t> a(s.begin() + 100, s.begin() + 100 + 10 * p);
  EXPECT_EQ(pk.process(a.data(), a.size()), 9 * p);
  EXPECT_EQ(pk.saved(), 100u);
  std::vector<uint8_t> b(s.begin() + 100 + 10 * p, s.begin() + 100 + 20 * p);
  EXPECT_EQ(pk.process(b.data(), b.size()), 10 * p);
  EXPECT_EQ(0, std::memcmp(b.data(), s.data() + 10 * p, 10 * p));
  // No sync anywhere: empty, partial forgotten.
  std::vector<uint8_t> junk(10 * p, 0x11);
  EXPECT_EQ(pk.process(junk.data(), junk.size()), 0u);
  EXPECT_EQ(pk.saved(), 0u);
  // Sync lost for the first packets, found again later: the rest is kept.
  std::vector<uint8_t> c(s.begin(), s.begin() + 10 * p);
  std::memset(c.data(), 0x11, 3 * p + 5);
  size_t n = pk.process(c.data(), c.size());
  EXPECT_EQ(n, 6 * p);
  EXPECT_EQ(0, std::memcmp(c.data(), s.data() + 4 * p, n));
  struct {
    uint32_t requested;
    size_t used;
  } sizes[] = {{188, 188}, {204, 204}, {0, 188}, {769, 188}, {768, 768}, {1, 1}};
  for (auto& k : sizes) EXPECT_EQ(Packetizer::checked_packet_size(k.requested), k.used);
}
