// The MP2 filter's decoder core: frame search, header refusals, CRC, output layout, and
// its output against the layer I/II decoder on the same frames.
#include <gtest/gtest.h>

#include "references.h"
#include "stream_writer.h"
#include "vantra/mpa/mp2_decoder.h"

namespace vantra::mpa {
namespace {

class Mp2Core : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mp2_init()); }
  void TearDown() override { mp2_release(); }
};

TEST_F(Mp2Core, FindsOnlyFramesItCanDecode) {
  const uint8_t none[] = {0x00, 0xFF, 0xEF, 0x12, 0x34};
  EXPECT_EQ(mp2_find_frame(none, sizeof none), -1);
  EXPECT_EQ(mp2_find_frame(none, 3), -1);
  // Free format, bitrate 15, rate 3, layer I, layer III and LSF headers are passed over.
  const uint8_t refused[][4] = {{0xFF, 0xFD, 0x04, 0x00}, {0xFF, 0xFD, 0xF4, 0x00}, {0xFF, 0xFD, 0xAC, 0x00},
                                {0xFF, 0xFF, 0xA4, 0x00}, {0xFF, 0xFB, 0xA4, 0x00}, {0xFF, 0xF5, 0xA4, 0x00}};
  for (const auto& h : refused) EXPECT_EQ(mp2_find_frame(h, 4), -1) << int(h[1]) << " " << int(h[2]);
  std::vector<uint8_t> buf = {0x00, 0x11, 0xFF, 0xFD, 0x04, 0x00};  // a refused header first
  auto s = testkit::write_layer2_simple(false, false, 1, 1);
  buf.insert(buf.end(), s.begin(), s.end());
  EXPECT_EQ(mp2_find_frame(buf.data(), buf.size()), 6);
  EXPECT_EQ(mp2_body_bytes(), 576 - 4);
}

TEST_F(Mp2Core, FrameMustBeComplete) {
  auto s = testkit::write_layer2_simple(false, false, 1, 2);
  EXPECT_FALSE(mp2_decode_frame(s.data(), s.size() - 1).ok);
  Mp2Result r = mp2_decode_frame(s.data(), s.size());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.channels, 2);
  EXPECT_EQ(r.bytes, 4608);
}

TEST_F(Mp2Core, CrcMismatchDropsOnlyThatFrame) {
  auto s = testkit::write_layer2_simple(false, true, 2, 3);
  EXPECT_TRUE(mp2_decode_frame(s.data(), 576).ok);
  s[5] ^= 0x01;
  EXPECT_FALSE(mp2_decode_frame(s.data(), 576).ok);
  EXPECT_TRUE(mp2_decode_frame(s.data() + 576, 576).ok);
}

TEST_F(Mp2Core, DecodersOfTheirOwnDoNotShareState) {
  auto a = testkit::write_layer2_simple(false, false, 4, 11);
  auto b = testkit::write_layer2_simple(true, false, 4, 12);
  auto run = [](Mp2Decoder* d, const std::vector<uint8_t>& s, size_t i) {
    Mp2Scope scope(d);
    Mp2Result r = mp2_decode_frame(s.data() + 576 * i, 576);
    return std::vector<int16_t>(r.pcm, r.pcm + 2304);
  };
  Mp2Decoder *a1 = mp2_create(), *b1 = mp2_create(), *a2 = mp2_create(), *b2 = mp2_create();
  for (size_t i = 0; i < 4; ++i) {
    auto aloneA = run(a1, a, i);
    auto aloneB = run(b1, b, i);
    EXPECT_EQ(run(a2, a, i), aloneA) << i;
    // The process decoder between them changes nothing either.
    mp2_decode_frame(b.data(), 576);
    EXPECT_EQ(run(b2, b, i), aloneB) << i;
  }
  for (auto* d : {a1, b1, a2, b2}) mp2_destroy(d);
}

TEST_F(Mp2Core, SingleChannelOnBothSides) {
  auto s = testkit::write_layer2_simple(true, false, 1, 4);
  Mp2Result r = mp2_decode_frame(s.data(), s.size());
  ASSERT_TRUE(r.ok);
  int loud = 0;
  for (int i = 0; i < 1152; ++i) {
    ASSERT_EQ(r.pcm[2 * i], r.pcm[2 * i + 1]);
    loud += r.pcm[2 * i] != 0;
  }
  EXPECT_GT(loud, 1000);
}

// Same frames through both decoders: single precision against double precision, both
// rounded at one scale, stays within one step.
TEST_F(Mp2Core, AgreesWithTheLayerTwoDecoder) {
  for (bool mono : {false, true}) {
    mp2_reset();
    auto s = testkit::write_layer2_simple(mono, false, 6, 5, mono ? 6 : 3);
    testkit::Pcm ref = testkit::decode_ours(s, 2);
    std::vector<int16_t> ours;
    for (size_t off = 0; off + 576 <= s.size(); off += 576) {
      Mp2Result r = mp2_decode_frame(s.data() + off, 576);
      ASSERT_TRUE(r.ok);
      ours.insert(ours.end(), r.pcm, r.pcm + 2304);
    }
    ASSERT_EQ(ours.size(), ref.samples.size());
    EXPECT_LE(testkit::compare(ours, ref.samples).max_abs, 1) << mono;
  }
}

}  // namespace
}  // namespace vantra::mpa
