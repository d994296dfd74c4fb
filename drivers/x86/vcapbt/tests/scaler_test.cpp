// The Bt878 field scaler, colour codes, field outputs and VBI window against the chip's
// registers (function 0 of the card model): the documented cases of the scaling rules.
#include <gtest/gtest.h>

#include "rig.h"
#include "vcapbt/scaler.h"

namespace {

using namespace vcapbt;
using namespace vcapbt_test;

uint32_t reg(Rig& r, uint32_t off) { return r.card.reg(0, off); }
// A 10-bit value of the odd field: low byte and the high bits at `shift` of the crop register.
uint32_t odd_pair(Rig& r, uint32_t low, unsigned shift) { return reg(r, low) | ((reg(r, 0x8C) >> shift) & 3) << 8; }
uint32_t hscale(Rig& r) { return reg(r, 0xA0) << 8 | reg(r, 0xA4); }
uint32_t vscale(Rig& r) { return (reg(r, 0xCC) & 0x1F) << 8 | reg(r, 0xD0); }
uint32_t vdelay(Rig& r) { return reg(r, 0x10) | ((reg(r, 0x0C) >> 6) & 3) << 8; }

TEST(BtScaler, TheDocumentedCases) {
  struct Case {
    const char* what;
    uint32_t format;
    int32_t w, h;
    uint32_t hactive, hscale, hdelay, vscale, vfilter, vdelay, hfilter;
  } cases[] = {
      {"NTSC 320 x 240", kNtsc, 320, 240, 320, 5248, 66, 0, 1, 26, 0},
      {"NTSC 320 x 120", kNtsc, 320, 120, 320, 5248, 66, 0x1E00, 1, 26, 0},
      {"NTSC 176 x 96: filter 3, delay 26 + 4", kNtsc, 176, 96, 176, 730 * 4096 / 176 - 4096, 36, 0x1D00, 3, 30, 0},
      {"NTSC 40 wide: clamped to 44, 54 for delay and scale", kNtsc, 40, 240, 44, 730 * 4096 / 54 - 4096, 12, 0, 1,
       26, 0},
      {"SECAM 320: horizontal filter 2", kSecam, 320, 288, 320, 914 * 4096 / 320 - 4096, 68, 0, 1, 32, 2},
      {"SECAM 100: horizontal filter 3", kSecam, 100, 288, 100, 914 * 4096 / 105 - 4096, 22, 0, 1, 32, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    FieldOutput out(&r.space, 1);
    out.scaler().SetFormat(c.format);
    out.SetSource({0, 0, std::max(c.w, 44), std::max(c.h, 36)});
    ASSERT_EQ(out.SetTarget({0, 0, c.w, c.h}), 0);
    EXPECT_EQ(odd_pair(r, 0x9C, 0), c.hactive);
    EXPECT_EQ(hscale(r), c.hscale);
    EXPECT_EQ(odd_pair(r, 0x98, 2), c.hdelay);
    EXPECT_EQ(vscale(r), c.vscale);
    EXPECT_EQ(out.scaler().vertical_filter(), c.vfilter);
    EXPECT_EQ(reg(r, 0xEC) & 3, c.vfilter);
    EXPECT_EQ(vdelay(r), c.vdelay);
    EXPECT_EQ((reg(r, 0xC0) >> 3) & 3, c.hfilter);
    EXPECT_EQ(odd_pair(r, 0x94, 4), c.format == kNtsc ? 500u : 576u);
  }
  EXPECT_EQ(Rig{}.card.reg(0, 0x10), 0u);  // nothing before a scaler exists
  Rig r;
  FieldOutput out(&r.space, 1);
  EXPECT_EQ(vdelay(r), 26u);  // written at construction
  out.SetSource({0, 0, 320, 240});
  EXPECT_EQ(out.SetTarget({0, 0, 640, 240}), 1) << "a target wider than the source";
}

TEST(BtScaler, ColourCodesOutputsAndVbiWindow) {
  auto fcc = [](const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
  };
  struct Case {
    uint32_t compression, bits, code;
    bool swap;
  } cases[] = {{0, 32, 0, false},         {0, 24, 1, false},         {3, 16, 3, false},         {0, 8, 7, false},
               {fcc("YUY2"), 16, 4, false}, {fcc("UYVY"), 16, 4, true}, {fcc("Y41P"), 12, 5, false},
               {fcc("Y8  "), 8, 6, false},  {fcc("422 "), 16, 8, false}, {fcc("YV12"), 12, 8, false},
               {fcc("I420"), 12, 8, false}, {fcc("411 "), 12, 9, false}, {fcc("YVU9"), 9, 9, false},
               {fcc("RAW "), 8, 14, false}, {fcc("MJPG"), 24, 7, false}, {0xF72A76E0, 8, 7, false}};
  for (const auto& c : cases) {
    const ColourCode got = colour_code(c.compression, c.bits);
    EXPECT_EQ(got.code, c.code) << std::hex << c.compression;
    EXPECT_EQ(got.byteSwap, c.swap) << std::hex << c.compression;
  }
  Rig r;
  FieldOutput odd(&r.space, 1), even(&r.space, 2);
  odd.SetColour(colour_code(fcc("UYVY"), 16));
  even.SetColour(colour_code(fcc("YUY2"), 16));
  EXPECT_EQ(reg(r, 0xD4), 0x44u);
  EXPECT_EQ(reg(r, 0xD8) & 3, 2u);  // byte swap on the odd field only
  odd.Start();
  even.Start();
  EXPECT_EQ(reg(r, 0xDC) & 3, 3u);
  even.Stop();
  EXPECT_EQ(reg(r, 0xDC) & 3, 2u);
  VbiWindow vbi(&r.space, 1, kPal);
  EXPECT_EQ(reg(r, 0x90), 32u);
  EXPECT_EQ(reg(r, 0x10), 32u);
  vbi.Program(1440);  // 360 words: the ninth bit in the delay register
  EXPECT_EQ(reg(r, 0xE0), 0x68u);
  EXPECT_EQ(reg(r, 0xE4) & 1, 1u);
  vbi.Start();
  EXPECT_EQ(reg(r, 0xDC) & 0xC, 0x8u);
  vbi.Stop();
  EXPECT_EQ(reg(r, 0xDC) & 0xC, 0u);
}

}  // namespace
