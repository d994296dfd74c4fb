// The Quality page's item and resolution tables, the encoding record's change test and the
// analog recording profiles' sizes, rates and steps.
#include <gtest/gtest.h>

#include "optionform/encoding_presets.h"

using namespace vantra::optionform;

// The item and preset numbers agree while DivX is offered. Without it preset 3 drops out, so items
// from 3 on stand for the preset one higher: item 3 gives 4 and item 7 gives 8. Items outside the
// list land on its ends, -4 on preset 0 and 99 on preset 8.
TEST(EncodingPresets, QualityItemsMapToPresetsWithAndWithoutDivx) {
  EXPECT_EQ(QualityItems(true)[3], "Divx (MPEG4)");
  EXPECT_EQ(QualityItems(false)[3], "Optional (MPEG1)");
  EXPECT_EQ(QualityItems(false)[7], "Highest");
  const struct {
    int item;
    bool divx;
    int preset;
  } cases[] = {{2, false, 2}, {3, false, 4}, {7, false, 8}, {3, true, 3}, {7, true, 7}, {-4, false, 0}, {99, false, 8}};
  for (const auto& c : cases) {
    EXPECT_EQ(QualityItemToPreset(c.item, c.divx), c.preset) << c.item << " " << c.divx;
    // The way back is checked for real items only, since a clamped preset cannot give -4 or 99
    // again.
    if (c.item >= 0 && c.item <= 7) {
      EXPECT_EQ(PresetToQualityItem(c.preset, c.divx), c.item);
    }
  }
  EXPECT_EQ(PresetToQualityItem(3, false), -1);  // DivX is not offered
}

TEST(EncodingPresets, ResolutionTextsRateTextsAndTheChangeTest) {
  using vantra::shell::formatNTSC, vantra::shell::formatPAL, vantra::shell::formatSECAM;
  EXPECT_STREQ(ResolutionTexts(formatPAL)[0], "720x576");
  EXPECT_STREQ(ResolutionTexts(formatPAL)[3], "352x288");
  EXPECT_STREQ(ResolutionTexts(formatSECAM)[0], "720x576");  // 576 lines, as PAL
  EXPECT_STREQ(ResolutionTexts(formatNTSC)[3], "352x240");
  // The decimals depend on the rate: two at 2500, one at 5000.
  EXPECT_EQ(FormatVideoRate(2500), "2.50");
  EXPECT_EQ(FormatVideoRate(5000), "5.0");
  EXPECT_EQ(AudioBarKbps(1), 224);
  TEncodingSettings a, b;
  EXPECT_FALSE(IsEncodingChanged(a, b));
  b.DiscFormat = 3, b.LowestKbps = 1, b.HighestKbps = 2;
  EXPECT_FALSE(IsEncodingChanged(a, b));  // not the encoder's part
  // The three ignored differences are still in b, so the variance alone must tip the result.
  b.VideoVariance = 5;
  EXPECT_TRUE(IsEncodingChanged(a, b));
}

TEST(EncodingPresets, AnalogProfilesSizesBitratesAndSteps) {
  using vantra::shell::formatNTSC, vantra::shell::formatPAL, vantra::shell::formatSECAM;
  // A size number has a meaning per profile: in PAL, size 2 is 480x576 for SVCD but 720x576 for
  // MPEG-2. SECAM takes PAL's line counts, as the VCD row shows.
  const struct {
    int profile, size, format, w, h;
  } sizes[] = {
      {profVcd, 0, formatNTSC, 352, 240},   {profVcd, 0, formatSECAM, 352, 288}, {profSvcd, 2, formatPAL, 480, 576},
      {profDvd, 0, formatNTSC, 720, 480},   {profMpeg1, 0, formatNTSC, 320, 240}, {profMpeg2, 2, formatPAL, 720, 576},
      {profMpeg2, 9, formatNTSC, 640, 480}, {profAvi, 6, formatNTSC, 640, 480},  {profWmv, 0, formatPAL, 720, 576},
  };
  for (const auto& c : sizes)
    EXPECT_EQ(AnalogPictureSize(c.profile, c.size, c.format), (std::pair<int, int>{c.w, c.h})) << c.profile;
  // SECAM shares PAL's engine profile for DVD.
  EXPECT_EQ(EngineProfile(profDvd, formatSECAM), vantra::shell::avProfDvdPAL);
  EXPECT_EQ(EngineProfile(profVcd, formatNTSC), vantra::shell::avProfVcdNTSC);
  EXPECT_EQ(AnalogBitrate(profMpeg1, 2), 2000);
  // An index of -1 still gives DVD a usable rate, while AVI below has none and gives 0.
  EXPECT_EQ(AnalogBitrate(profDvd, -1), 4000);
  EXPECT_EQ(AnalogBitrate(profSvcd, 4), 2500);
  EXPECT_EQ(AnalogBitrate(profAvi, 2), 0);
  EXPECT_EQ(AudioBitrateKbps(5), 256);
  EXPECT_EQ(AudioBitrateKbps(40), 384);
  // Steps are 50 wide and stay within 500 to 6000: 2500 goes up to 2550, and 5980 stops at 6000
  // instead of 6030.
  EXPECT_EQ(StepAnalogBitrate(500, false), 500);
  EXPECT_EQ(StepAnalogBitrate(5980, true), 6000);
  EXPECT_EQ(StepAnalogBitrate(2500, true), 2550);
  // Levels move by 5 and stop at 0 and 100.
  EXPECT_EQ(StepAudioLevel(0, false), 0);
  EXPECT_EQ(StepAudioLevel(100, true), 100);
  EXPECT_EQ(StepAudioLevel(50, false), 45);
}
