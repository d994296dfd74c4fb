// The Bt878 video decoder against the chip's registers: the picture controls' documented
// values, the standards with their format codes, burst delays and clocks, the inputs.
#include <gtest/gtest.h>

#include "rig.h"
#include "vcapbt/decoder.h"

namespace {

using namespace vcapbt;
using namespace vcapbt_test;

uint32_t reg(Rig& r, uint32_t off) { return r.card.reg(0, off); }

TEST(BtDecoder, PictureControlsMapTheirRangeOntoTheChips) {
  struct Case {
    const char* what;
    VideoDecoder::Control control;
    int32_t value;
    uint32_t reg, want;
  } cases[] = {
      {"brightness 10,000", VideoDecoder::kBrightness, 10000, 0x28, 127},
      {"brightness 0", VideoDecoder::kBrightness, 0, 0x28, 0x80},
      {"brightness 5,000", VideoDecoder::kBrightness, 5000, 0x28, 0},
      {"contrast 5,000", VideoDecoder::kContrast, 5000, 0x30, 216},
      {"contrast 10,000 (low byte; bit 8 in the control registers)", VideoDecoder::kContrast, 10000, 0x30, 0xFF},
      {"hue 10,000", VideoDecoder::kHue, 10000, 0x3C, 0x80},
      {"hue 0", VideoDecoder::kHue, 0, 0x3C, 127},
      {"saturation 5,000 on NTSC: U", VideoDecoder::kSaturation, 5000, 0x34, 254},
      {"saturation 5,000 on NTSC: V", VideoDecoder::kSaturation, 5000, 0x38, 180},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    VideoDecoder d(&r.space);
    ASSERT_EQ(d.SetControl(c.control, c.value), 0);
    EXPECT_EQ(reg(r, c.reg), c.want);
    EXPECT_EQ(d.GetControl(c.control), c.value);
  }
  Rig r;
  VideoDecoder d(&r.space);
  ASSERT_EQ(d.SetControl(VideoDecoder::kContrast, 10000), 0);
  EXPECT_EQ(reg(r, 0x2C) & 0x04, 0x04u);
  EXPECT_EQ(reg(r, 0xAC) & 0x04, 0x04u);
  EXPECT_EQ(d.SetControl(VideoDecoder::kHue, 10001), 1);
  EXPECT_EQ(d.SetControl(VideoDecoder::kHue, -1), 1);
  EXPECT_EQ(d.GetControl(VideoDecoder::kHue), 5000);
  // SECAM has its own saturation defaults.
  ASSERT_EQ(d.SetStandard(0x1000), 0);
  EXPECT_EQ(reg(r, 0x34), 135u);
  EXPECT_EQ(reg(r, 0x38), 133u);
}

TEST(BtDecoder, StandardsSelectTheirFormatBurstAndClock) {
  Rig r;
  VideoDecoder d(&r.space);
  EXPECT_EQ(reg(r, 0x44), 0x4Fu);
  EXPECT_EQ(reg(r, 0x78), 0x7Fu);
  ASSERT_EQ(d.SetStandard(0x10), 0);  // PAL-B
  EXPECT_EQ(reg(r, 0x04) & 7, 3u);
  EXPECT_EQ(reg(r, 0x60), 0x7Fu);
  EXPECT_EQ(reg(r, 0x64), 0x72u);
  EXPECT_EQ(reg(r, 0xF0), 0xF9u);
  EXPECT_EQ(reg(r, 0xF4), 0xDCu);
  EXPECT_EQ(reg(r, 0xF8) & 0xDF, 0x8Eu);
  EXPECT_EQ((reg(r, 0x84) >> 3) & 3, 1u);
  ASSERT_EQ(d.SetStandard(0x1), 0);  // NTSC-M: the crystal clock only
  EXPECT_EQ(reg(r, 0x04) & 7, 1u);
  EXPECT_EQ(reg(r, 0x60), 0x68u);
  EXPECT_EQ(reg(r, 0x64), 0x5Du);
  EXPECT_EQ((reg(r, 0x84) >> 3) & 3, 0u);
  ASSERT_EQ(d.SetStandard(0x2000), 0);  // SECAM-D
  EXPECT_EQ(reg(r, 0x64), 0xA0u);
  EXPECT_EQ(reg(r, 0x4C) & 0x40, 0u);
  EXPECT_EQ(d.SetStandard(0x4), 1);  // NTSC-4.43: refused, nothing changes
  EXPECT_EQ(d.GetStandard(), 0x2000u);
  EXPECT_EQ(reg(r, 0x04) & 7, 6u);
  // Automatic format: 525 lines from the status.
  ASSERT_EQ(d.SetFormatCode(0), 0);
  EXPECT_EQ(reg(r, 0x04) & 7, 1u);
  EXPECT_EQ(d.SetFormatCode(8), 1);
}

TEST(BtDecoder, InputsAndTemporalDecimation) {
  Rig r;
  VideoDecoder d(&r.space);
  ASSERT_EQ(d.SelectInput(1), 0);  // Y/C
  EXPECT_EQ(d.GetInput(), 1u);
  EXPECT_EQ(reg(r, 0x2C) & 0xC0, 0xC0u);
  EXPECT_EQ(reg(r, 0x68) & 0x02, 0u);
  ASSERT_EQ(d.SelectInput(2), 0);  // composite
  EXPECT_EQ(reg(r, 0xAC) & 0xC0, 0u);
  EXPECT_EQ(reg(r, 0x68) & 0x02, 0x02u);
  EXPECT_EQ(d.SelectInput(4), 1);
  EXPECT_EQ(d.SelectInput(0), 1);
  ASSERT_EQ(d.SetTemporalDecimation(1, 0, 15), 0);  // frames, 525 lines: (30 - 15) x 2
  EXPECT_EQ(reg(r, 0x08), 0x80u | 30u);
  ASSERT_EQ(d.SetTemporalDecimation(0, 2, 10), 0);  // fields: 60 - 10, field alignment
  EXPECT_EQ(reg(r, 0x08), 0x40u | 50u);
  EXPECT_EQ(d.SetTemporalDecimation(1, 0, 31), 1);
}

}  // namespace
