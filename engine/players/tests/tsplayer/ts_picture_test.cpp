// The player's picture arithmetic against the viewer's figures: full-screen destinations,
// pan-and-scan sources, crop margins per resolution, colour levels and the decoder tables.
#include "players/ts_picture.h"

#include <gtest/gtest.h>

namespace {

using namespace players::picture;

TEST(TsPicture, FullScreenDestinations) {
  struct Case {
    int32_t mode;
    Area full, want;
  } cases[] = {
      {kRatio16x9, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
      {kRatio16x9, {0, 0, 1280, 1024}, {0, 152, 1280, 720}},
      {kRatio4x3, {0, 0, 1920, 1080}, {240, 0, 1440, 1080}},
      {kRatio4x3, {0, 0, 1280, 1024}, {0, 32, 1280, 960}},
      {kRatio4x3PanScan, {0, 0, 1920, 1080}, {240, 0, 1440, 1080}},
      {kRatio16x10, {0, 0, 1920, 1080}, {0, -60, 1920, 1200}},
      {kRatio16x10, {0, 0, 1280, 1024}, {0, 112, 1280, 800}},
  };
  for (const Case& c : cases) {
    Area got;
    ASSERT_TRUE(FullScreenDestination(c.mode, c.full, &got)) << c.mode;
    EXPECT_EQ(got, c.want) << "mode " << c.mode << " on " << c.full.w << "x" << c.full.h;
  }
  Area untouched{1, 2, 3, 4};
  EXPECT_FALSE(FullScreenDestination(kRatioStretched, {0, 0, 1920, 1080}, &untouched));
  EXPECT_FALSE(FullScreenDestination(kRatioOriginal, {0, 0, 1920, 1080}, &untouched));
  EXPECT_EQ(untouched, (Area{1, 2, 3, 4}));
  // The enhanced renderer takes left, top, right, bottom, and the whole area for modes 0 and 1.
  const RECT whole = EvrFullScreenDestination(kRatioOriginal, {10, 20, 1280, 1024});
  EXPECT_EQ(whole.left, 10);
  EXPECT_EQ(whole.bottom, 1044);
  const RECT box = EvrFullScreenDestination(kRatio16x9, {0, 0, 1280, 1024});
  EXPECT_EQ(box.top, 152);
  EXPECT_EQ(box.bottom, 872);
}

TEST(TsPicture, PanScanAndCropSources) {
  struct Case {
    int32_t mode, vw, vh, res;
    RECT crop;
    Area want;
  } cases[] = {
      // 1088 lines: target 1450 wide, 8 lines cut.
      {kRatio4x3PanScan, 1920, 1088, kRes1080i, {0, 0, 0, 0}, {235, 0, 1450, 1080}},
      // A half-height decode of a 1080-line picture: the excess of 16:9 in the decoded width.
      {kRatio4x3PanScan, 1440, 540, kRes1080i, {0, 0, 0, 0}, {180, 0, 1080, 540}},
      {kRatio4x3PanScan, 1920, 1088, kRes1080i, {8, 4, 8, 4}, {243, 4, 1434, 1072}},
      {kRatio16x10, 1920, 1080, kRes1080i, {0, 0, 0, 0}, {96, 0, 1728, 1080}},
      // A 4:3 picture is narrower than 16:10: the 16:9 excess scaled into it.
      {kRatio16x10, 720, 576, kRes576i, {0, 0, 0, 0}, {36, 0, 648, 576}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PanScanSource(c.mode, c.vw, c.vh, c.res, c.crop), c.want) << c.mode << " " << c.vw << "x" << c.vh;

  struct CropCase {
    int32_t res;
    LONG want;
  } crops[] = {{kRes1080i, 8}, {kRes720p, 4}, {kRes720i, 4}, {kRes480p, 2},
               {kRes480i, 2},  {kRes576p, 2}, {kRes576i, 2}, {10, 8}};
  for (const CropCase& c : crops) {
    const RECT m = ScaleCropMargins({8, 8, 8, 8}, c.res);
    EXPECT_EQ(m.left, c.want) << c.res;
    EXPECT_EQ(m.bottom, c.want) << c.res;
  }
  EXPECT_EQ(CropSource({8, 8, 8, 8}, 1920, 1088, kRes1080i), (Area{8, 8, 1904, 1064}));
  EXPECT_EQ(CropSource({8, 8, 8, 8}, 720, 576, kRes576i), (Area{2, 2, 716, 572}));

  // The enhanced renderer's crop is the margins' share of a 1920 x 1088 picture, whatever the
  // decoded width.
  const NormRect n = EvrCropSource({192, 0, 96, 108});
  EXPECT_FLOAT_EQ(n.left, 0.1f);
  EXPECT_FLOAT_EQ(n.right, 0.95f);
  EXPECT_FLOAT_EQ(n.bottom, 1.0f - 108.0f / 1088.0f);
  const NormRect p = EvrPanScanSource(kRatio4x3PanScan, 1920, 1088, kRes1080i, {0, 0, 0, 0});
  EXPECT_FLOAT_EQ(p.left, 235.0f / 1920.0f);
  EXPECT_FLOAT_EQ(p.right, 1.0f - 235.0f / 1920.0f);
  EXPECT_FLOAT_EQ(EvrPanScanSource(kRatio4x3PanScan, 0, 0, kRes1080i, {0, 0, 0, 0}).right, 1.0f);
}

TEST(TsPicture, KeepAspectRectangle) {
  // A 4:3 source in a 16:9 area is pillarboxed; a 16:9 source in a 4:3 area letterboxed.
  const RECT pillar = KeepAspectRect({0, 0, 1920, 1080}, 720, 540);
  EXPECT_EQ(pillar.left, 240);
  EXPECT_EQ(pillar.right, 1680);
  EXPECT_EQ(pillar.top, 0);
  EXPECT_EQ(pillar.bottom, 1080);
  const RECT letter = KeepAspectRect({0, 0, 1024, 768}, 1920, 1080);
  EXPECT_EQ(letter.top, 96);
  EXPECT_EQ(letter.bottom, 672);
  EXPECT_EQ(letter.right, 1024);
  const RECT none = KeepAspectRect({0, 0, 640, 480}, 0, 0);
  EXPECT_EQ(none.right, 640);
}

TEST(TsPicture, ColourLevels) {
  struct Case {
    int32_t k, step, want;
  } cases[] = {
      {0, 0, 750},     {0, 1, 1039},   {0, 100, 10000}, {0, -1, 727},   {0, -100, 0},
      {1, 2, 10624},   {1, -2, 9376},  {2, 5, 25},      {2, -50, -180}, {3, 1, 10312},
      {4, 1, 6},       {4, 9, 10},     {4, -1, 4},      {5, 0, 1},      {5, 1, 16},
      {5, -3, 1},      {6, 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ColourLevel(c.k, c.step), c.want) << c.k << " " << c.step;
  EXPECT_EQ(ColourFlag(0), 0x1u);
  EXPECT_EQ(ColourFlag(5), 0x20u);
}

TEST(TsPicture, DecoderTables) {
  struct Text {
    const char* text;
    int32_t want;
  } texts[] = {{"MPEG-2 1080i 29.97", kRes1080i}, {"720p", kRes720p}, {"480i NTSC", kRes480i},
               {"576p 25", kRes576p},            {"unknown", kRes1080i}, {"", kRes1080i}};
  for (const Text& t : texts) EXPECT_EQ(ResolutionFromText(t.text), t.want) << t.text;
  EXPECT_EQ(ResolutionFromText(nullptr), kRes1080i);

  struct Height {
    int32_t h;
    bool progressive;
    int32_t want;
  } heights[] = {{1088, false, kRes1080i}, {720, true, kRes720p},  {720, false, kRes720i}, {719, true, kRes576p},
                 {576, false, kRes576i},   {480, true, kRes480p},  {479, true, kRes1080i}};
  for (const Height& h : heights) EXPECT_EQ(ResolutionFromHeight(h.h, h.progressive), h.want) << h.h;

  for (int32_t r : {kRes1080i, kRes720i, kRes480i, kRes576i}) EXPECT_FALSE(IsProgressive(r)) << r;
  for (int32_t r : {int32_t(kRes720p), int32_t(kRes480p), int32_t(kRes576p), 0, 10}) EXPECT_TRUE(IsProgressive(r)) << r;

  // Software-path deinterlacing: 3 soft when interlaced, 4 none, 5 bob, 6 soft, 0..2 none.
  const int32_t soft[7] = {0, 0, 0, 1, 0, 2, 1};
  for (int32_t m = 0; m < 7; ++m) EXPECT_EQ(SoftDeinterlaceValue(m, false), soft[m]) << m;
  EXPECT_EQ(SoftDeinterlaceValue(3, true), 0);
  // The DXVA decoder's automatic mode: bob for interlaced pictures, weave for progressive.
  EXPECT_EQ(DxvaDeinterlaceValue(2, false), 0);
  EXPECT_EQ(DxvaDeinterlaceValue(2, true), 1);
  EXPECT_EQ(DxvaDeinterlaceValue(1, false), 1);

  const int32_t dxva[3] = {1, 2, 0}, hd[3] = {4, 3, 2};
  for (int32_t q = 0; q < 3; ++q) {
    EXPECT_EQ(DxvaQualityValue(q), dxva[q]);
    EXPECT_EQ(HdMpeg2QualityValue(q), hd[q]);
  }
  EXPECT_EQ(DxvaQualityValue(-1), -1);
  EXPECT_EQ(HdMpeg2QualityValue(3), -1);
}

}  // namespace
