/*
 * Checks the header parsers, PackBurst and TimeTracker against hand-built bytes and exact
 * arithmetic. The inputs are literals passed straight to the function under test, so no external
 * program is needed. The tracker test is the one with history: its expected values depend on the
 * order in which times are queued and frames taken.
 */
#include <gtest/gtest.h>

#include "vantra/audiofilt/headers.h"
#include "vantra/audiofilt/iec61937.h"
#include "vantra/audiofilt/time_tracker.h"

using namespace vantra::audiofilt;

TEST(FrameHeaders, MpegLengthsFromTheHeaderAtEveryRate) {
  struct Case {
    uint8_t b1, b2;
    int layer, rate, kbps;
    size_t length;
  } cases[] = {
      {0xFD, 0xC4, 2, 48000, 256, 768},   // MPEG-1 layer II 256 kbit/s
      {0xFD, 0x84, 2, 48000, 128, 384},
      {0xFD, 0xA0, 2, 44100, 192, 626},   // 44.1 kHz without padding
      {0xFD, 0xA2, 2, 44100, 192, 627},   // with padding
      {0xFD, 0xA8, 2, 32000, 192, 864},
      {0xFF, 0x94, 1, 48000, 288, 288},   // layer I: 4-byte slots
      {0xF5, 0x84, 2, 24000, 64, 384},    // MPEG-2 half rate
  };
  for (const auto& c : cases) {
    uint8_t h[7] = {0xFF, c.b1, c.b2, 0x00, 0, 0, 0};
    FrameHeader f;
    ASSERT_TRUE(ParseMpegHeader(h, sizeof h, &f)) << int(c.b2);
    EXPECT_EQ(f.layer, c.layer);
    EXPECT_EQ(f.rate, c.rate);
    EXPECT_EQ(f.bitrate_kbps, c.kbps);
    EXPECT_EQ(f.length, c.length) << int(c.b2);
  }
}

TEST(FrameHeaders, RefusedHeaders) {
  const uint8_t bad[][7] = {
      {0xFF, 0xFD, 0xF4, 0, 0, 0, 0},  // bitrate index 15
      {0xFF, 0xFD, 0x04, 0, 0, 0, 0},  // free format
      {0xFF, 0xFD, 0x9C, 0, 0, 0, 0},  // sampling index 3
      {0xFF, 0xFB, 0x94, 0, 0, 0, 0},  // layer III
  };
  for (const auto& b : bad) {
    FrameHeader f;
    EXPECT_FALSE(ParseMpegHeader(b, 7, &f));
  }
  // ADTS lengths below the header loop nowhere: refused.
  for (uint8_t len : {0, 3, 6}) {
    // The low three bits of the ADTS length are the top bits of byte 5, hence the shift by five;
    // the higher length bits are zero here.
    uint8_t adts[7] = {0xFF, 0xF1, 0x4C, 0x80, 0, static_cast<uint8_t>(len << 5), 0xFC};
    FrameHeader f;
    EXPECT_FALSE(ParseAdtsHeader(adts, 7, &f)) << int(len);
  }
  FrameHeader f;
  const uint8_t ac3_bad[7] = {0x0B, 0x77, 0, 0, 0xC0 | 10, 0x40, 0xE0};  // fscod 3
  EXPECT_FALSE(ParseAc3Header(ac3_bad, 7, &f));
  EXPECT_FALSE(ParseAc3Header(ac3_bad, 3, &f));
}

TEST(FrameHeaders, AdtsEitherIdAndAc3Layout) {
  // MPEG-4 (ID 0) and MPEG-2 (ID 1) ADTS alike; 48 kHz, 2 channels, 371 bytes.
  for (uint8_t b1 : {0xF1, 0xF9}) {
    // The length is split over bytes: 0x2E << 3 is 368, and the top three bits of 0x7F add 3,
    // making 371.
    uint8_t adts[7] = {0xFF, b1, 0x4C, 0x80, 0x2E, 0x7F, 0xFC};
    FrameHeader f;
    ASSERT_TRUE(ParseMpegOrAdtsHeader(adts, 7, &f));
    EXPECT_EQ(f.kind, FrameKind::kAdts);
    EXPECT_EQ(f.rate, 48000);
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(f.length, 371u);
    EXPECT_EQ(f.samples, 1024);
  }
  // AC-3 3/2 with LFE at 48 kHz, 384 kbit/s: lfeon sits after cmixlev and surmixlev.
  const uint8_t ac3[7] = {0x0B, 0x77, 0, 0, 28, 0x40, 0xE1};
  FrameHeader f;
  ASSERT_TRUE(ParseAc3Header(ac3, 7, &f));
  EXPECT_EQ(f.length, 1536u);
  EXPECT_EQ(f.nfchans, 5);
  EXPECT_EQ(f.lfeon, 1);
  EXPECT_EQ(f.channels, 6);
  // In 0x48 the set bit below acmod belongs to dsurmod, so reading lfeon one bit early would give
  // 1.
  const uint8_t ac3_20[7] = {0x0B, 0x77, 0, 0, 0x40 | 20, 0x40, 0x48};  // 44.1 kHz 2/0, LFE bit after dsurmod
  ASSERT_TRUE(ParseAc3Header(ac3_20, 7, &f));
  EXPECT_EQ(f.rate, 44100);
  EXPECT_EQ(f.nfchans, 2);
  EXPECT_EQ(f.lfeon, 0);
  // ID3v2 sizes carry seven bits per byte, so 1, 0x7F means 128 + 127 = 255, and the ten header
  // bytes are added to that.
  const uint8_t id3[10] = {'I', 'D', '3', 4, 0, 0, 0, 0, 1, 0x7F};
  EXPECT_EQ(Id3v2TagSize(id3, 10), 10u + 255u);
}

TEST(Iec61937, OddFramePairsTheLastByteAndOversizeIsRefused) {
  uint8_t frame[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
  uint8_t out[1536];
  ASSERT_EQ(PackBurst(kBurstMpegLayer1, frame, 5, out, sizeof out), 1536u);
  // Preamble words are stored low byte first, and 40 is the five-byte frame's length in bits.
  const uint8_t head[13] = {0x72, 0xF8, 0x1F, 0x4E, 4, 0, 40, 0, 0x22, 0x11, 0x44, 0x33, 0x00};
  EXPECT_EQ(0, memcmp(out, head, 12));
  EXPECT_EQ(out[12], 0x00);
  EXPECT_EQ(out[13], 0x55);
  // 1529 bytes pad to 1530, and the preamble makes 1538, over the 1536-byte burst; 1528 is the
  // largest frame that fits.
  std::vector<uint8_t> big(1529);
  EXPECT_EQ(PackBurst(kBurstMpegLayer1, big.data(), big.size(), out, sizeof out), 0u);
  EXPECT_EQ(PackBurst(kBurstAc3, frame, 5, out, sizeof out), 0u);  // capacity below 6,144
  ASSERT_EQ(PackBurst(kBurstMpegLayer1, frame, 5, out, sizeof out, true), 1536u);
  for (uint8_t b : out) ASSERT_EQ(b, 0);
}

TEST(TimeTracker, TimeGoesToTheFirstFrameStartingInItsSampleAndRunsExactly) {
  TimeTracker t;
  auto f = t.Take(0, 1152, 44100);
  EXPECT_FALSE(f.valid);
  t.OnInput(1000, true, 5'000'000);
  f = t.Take(900, 1152, 44100);  // started before the stamped sample: still extrapolated
  EXPECT_FALSE(f.fresh);
  f = t.Take(1500, 1152, 44100);
  EXPECT_TRUE(f.fresh);
  EXPECT_EQ(f.start, 5'000'000);
  // One frame lasts 261224.49 units of 100 ns. Dropping the fraction each time would already be
  // one unit short at n = 3, so this checks that the remainder is carried.
  for (int n = 1; n <= 1000; ++n) {
    f = t.Take(1500 + 417 * n, 1152, 44100);
    ASSERT_EQ(f.start, 5'000'000 + static_cast<int64_t>(n * 1152ull * 10'000'000 / 44100)) << n;
  }
}
