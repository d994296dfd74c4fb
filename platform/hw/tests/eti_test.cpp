// The DAB ensemble side of the board models: the outer code against the reference coder of
// libfec and the interleaver's definition, and ETI-NI frames read back with bad input refused.
#include "hw/eti.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

extern "C" {
#include <fec.h>
}

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Packet(uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes p(188);
  for (auto& b : p) b = uint8_t(rng());
  p[0] = 0x47;
  return p;
}

TEST(OuterCode, ParityEqualsTheReferenceCoder) {
  // EN 300 744's code: symbols of 8 bits, x^8+x^4+x^3+x^2+1, first root 2^0, 16 roots,
  // shortened by 51 bytes.
  void* rs = init_rs_char(8, 0x11D, 0, 1, 16, 51);
  ASSERT_NE(rs, nullptr);
  for (uint32_t seed = 0; seed < 50; ++seed) {
    Bytes p = Packet(seed);
    uint8_t ours[16], ref[16];
    hw::Rs204::Encode(p.data(), ours);
    encode_rs_char(rs, p.data(), ref);
    ASSERT_EQ(std::memcmp(ours, ref, 16), 0) << seed;
  }
  free_rs_char(rs);
}

TEST(OuterCode, CorrectsUpToEightBytesAPacket) {
  struct Case {
    int errors;
    int result;
  } cases[] = {{0, 0}, {1, 1}, {5, 5}, {8, 8}, {9, -1}, {16, -1}};
  for (const auto& c : cases) {
    for (uint32_t seed = 1; seed < 20; ++seed) {
      Bytes p = Packet(seed * 31 + uint32_t(c.errors));
      Bytes coded = p;
      coded.resize(204);
      hw::Rs204::Encode(p.data(), coded.data() + 188);
      Bytes bad = coded;
      std::mt19937 rng(seed);
      std::vector<int> at(204);
      for (int i = 0; i < 204; ++i) at[size_t(i)] = i;
      std::shuffle(at.begin(), at.end(), rng);
      for (int e = 0; e < c.errors; ++e) bad[size_t(at[size_t(e)])] ^= uint8_t(1 + rng() % 255);
      Bytes before = bad;
      int r = hw::Rs204::Decode(bad.data());
      ASSERT_EQ(r, c.result) << c.errors << " errors, seed " << seed;
      if (r >= 0)
        EXPECT_EQ(bad, coded);
      else
        EXPECT_EQ(bad, before);  // an uncorrectable packet is left alone
    }
  }
}

TEST(OuterCode, InterleaverFollowsItsDefinitionAndIsUndone) {
  // Coded byte t leaves through branch t mod 12 after (t mod 12) x 17 x 12 bytes.
  constexpr size_t kPackets = 40;
  Bytes coded, woven;
  hw::OuterEncoder enc;
  for (uint32_t i = 0; i < kPackets; ++i) {
    Bytes p = Packet(i + 100);
    Bytes c = p;
    c.resize(204);
    hw::Rs204::Encode(p.data(), c.data() + 188);
    coded.insert(coded.end(), c.begin(), c.end());
    uint8_t out[204];
    enc.Packet(p.data(), out);
    woven.insert(woven.end(), out, out + 204);
  }
  for (size_t t = 0; t < woven.size(); ++t) {
    size_t delay = (t % 12) * 204;
    ASSERT_EQ(woven[t], t >= delay ? coded[t - delay] : 0) << t;
  }

  // A receiver that joins mid-stream, an error burst the interleaver spreads to at most 8 bytes
  // a packet, and the stream split in odd pieces.
  struct Case {
    size_t join;      // bytes the receiver missed
    size_t burst_at;  // 0: none
    size_t burst;
    int dropped;
  } cases[] = {{0, 0, 0, 0}, {77, 0, 0, 0}, {0, 204 * 20 + 5, 96, 0}, {0, 204 * 20 + 5, 204, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.join + c.burst);
    Bytes air = woven;
    for (size_t k = 0; k < c.burst; ++k) air[c.burst_at + k] ^= 0xA5;
    hw::OuterDecoder dec;
    Bytes ts;
    std::mt19937 rng(uint32_t(c.join + c.burst));
    for (size_t pos = c.join; pos < air.size();) {
      size_t n = std::min<size_t>(air.size() - pos, 1 + rng() % 500);
      dec.Feed(air.data() + pos, n, ts);
      pos += n;
    }
    ASSERT_TRUE(dec.locked());
    EXPECT_EQ(dec.dropped_packets(), uint64_t(c.dropped));
    // The first packet out is the first one whose every byte arrived after the join.
    size_t first = (c.join + 203) / 204;
    size_t expect = kPackets - first - 11 - size_t(c.dropped);
    ASSERT_EQ(ts.size(), expect * 188);
    if (!c.dropped) {
      for (size_t i = 0; i < expect; ++i)
        ASSERT_EQ(std::memcmp(ts.data() + i * 188, Packet(uint32_t(first + i + 100)).data(), 188), 0) << i;
    }
    if (c.burst && !c.dropped) {
      EXPECT_EQ(dec.corrected_bytes(), c.burst);
    }
  }
}

TEST(EtiFrames, BuiltFramesReadBack) {
  Bytes fic(96), a(384), b(3072);
  for (size_t i = 0; i < fic.size(); ++i) fic[i] = uint8_t(i);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 3);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7);
  for (uint32_t n : {0u, 1u, 249u, 250u, 1001u}) {
    Bytes f = hw::BuildEtiFrame(n, fic.data(), fic.size(), {{3, 0, 0x22, a.data(), a.size()}, {7, 96, 0x22, b.data(), b.size()}});
    ASSERT_EQ(f.size(), hw::kEtiFrameBytes);
    hw::EtiFrame eti;
    ASSERT_EQ(hw::ReadEtiFrame(f.data(), f.size(), eti), hw::EtiError::None) << n;
    EXPECT_EQ(eti.count, n % 250);
    EXPECT_EQ(eti.phase, n % 8);
    EXPECT_EQ(eti.mode, 1);
    ASSERT_EQ(eti.ficSize, 96u);
    EXPECT_EQ(std::memcmp(eti.fic, fic.data(), 96), 0);
    ASSERT_EQ(eti.subchannels.size(), 2u);
    const hw::EtiSubchannel* s = eti.find(7);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->startAddress, 96);
    EXPECT_EQ(s->protection, 0x22);
    ASSERT_EQ(s->size, b.size());
    EXPECT_EQ(std::memcmp(s->data, b.data(), b.size()), 0);
    EXPECT_EQ(eti.find(9), nullptr);
  }
  // Parts that cannot be framed are refused.
  Bytes big(6144);
  EXPECT_TRUE(hw::BuildEtiFrame(0, fic.data(), 95, {}).empty());
  EXPECT_TRUE(hw::BuildEtiFrame(0, nullptr, 0, {{1, 0, 0x22, a.data(), 383}}).empty());
  EXPECT_TRUE(hw::BuildEtiFrame(0, fic.data(), 96, {{1, 0, 0x22, big.data(), 6048}}).empty());
}

TEST(EtiFrames, BadFramesAreRefused) {
  Bytes fic(96, 0x11), a(384, 0x22);
  const Bytes good = hw::BuildEtiFrame(5, fic.data(), fic.size(), {{3, 0, 0x22, a.data(), a.size()}});
  const size_t body = 8 + 4 + 4;
  struct Case {
    const char* what;
    size_t at;  // byte changed (SIZE_MAX: none)
    uint8_t value;
    size_t length;
    hw::EtiError error;
  } cases[] = {
      {"whole frame", SIZE_MAX, 0, good.size(), hw::EtiError::None},
      {"short of its header", SIZE_MAX, 0, 11, hw::EtiError::Short},
      {"short of its body", SIZE_MAX, 0, body + 96 + 384, hw::EtiError::Short},
      {"sync word", 2, 0x00, good.size(), hw::EtiError::Sync},
      {"stream count beyond the frame", 5, 0xFF, 200, hw::EtiError::Short},
      {"header bit flipped", 9, 0x40, good.size(), hw::EtiError::HeaderCrc},
      {"body bit flipped", body + 100, 0x00, good.size(), hw::EtiError::BodyCrc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = good;
    if (c.at != SIZE_MAX) f[c.at] = c.at == 9 ? uint8_t(f[c.at] ^ c.value) : c.value;
    hw::EtiFrame eti;
    EXPECT_EQ(hw::ReadEtiFrame(f.data(), c.length, eti), c.error);
    if (c.error != hw::EtiError::None) {
      EXPECT_TRUE(eti.subchannels.empty());
    }
  }
  // A stream length the frame length does not account for (header CRC mended to match).
  Bytes f = good;
  f[11] = uint8_t(f[11] + 1);
  uint16_t crc = hw::DabCrc16(f.data() + 4, 10);
  f[14] = uint8_t(crc >> 8);
  f[15] = uint8_t(crc);
  hw::EtiFrame eti;
  EXPECT_EQ(hw::ReadEtiFrame(f.data(), f.size(), eti), hw::EtiError::Length);
}

}  // namespace
