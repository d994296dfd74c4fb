// The option window's rules on its controls, without the form: defaults, the format, TV
// standard, size and native-capture rules, the bit-rate arrows, and OK, Cancel and the
// terminate choice between the controls and the fields.
#include <gtest/gtest.h>

#include "cvtprogram/option_form.h"

using namespace cvtprogram;

// The reference c follows the live controls, so each check sees the effect of the calls before it.
// The steps build on one another: the size chosen under DivX has to be undone by the change to
// MPEG-2.
TEST(OptionForm, StartsFromTheFieldsAndShowsEachFormatsRules) {
  OptionFormLogic f{OptionFields{}};
  const OptionControls& c = f.Controls();
  EXPECT_EQ(c.format, kFormatXvid);
  EXPECT_EQ(c.bitRate, "2.0");
  EXPECT_EQ(c.size, 1);
  EXPECT_EQ(c.audioFormat, 1);
  EXPECT_TRUE(c.mp2Enabled);
  f.FormShow();
  EXPECT_EQ(c.quality, 2);  // Xvid shows Best
  EXPECT_FALSE(c.encodeModeEnabled);

  f.FormatClick(kFormatDivx);
  EXPECT_EQ(c.bitRate, "3.0");
  EXPECT_EQ(c.encodeMode, 1);
  EXPECT_EQ(c.audioFormat, 0);
  EXPECT_FALSE(c.audioEnabled);
  EXPECT_FALSE(c.mp2Enabled);
  EXPECT_TRUE(c.sizeEnabled);
  // Under DivX the size moves the bit rate too: size 4 raises it from 3.0 to 5.0.
  f.SizeChange(4);
  EXPECT_EQ(c.bitRate, "5.0");

  f.FormatClick(kFormatMpeg2);
  EXPECT_EQ(c.bitRate, "4.0");
  EXPECT_EQ(c.size, 1);
  EXPECT_FALSE(c.sizeEnabled);
  EXPECT_TRUE(c.encodeModeEnabled);
  f.AudioFormatClick(0);
  EXPECT_FALSE(c.mp2Enabled);

  // A stored DivX choice comes back with its rules; the stored bit rate is shown.
  OptionFields stored;
  stored.format = kFormatDivx;
  stored.bitRate = 35;
  // The stored 35 must survive construction and not give way to the DivX default of 3.0. The
  // second argument is the decimal separator.
  OptionFormLogic d(stored, ',');
  EXPECT_FALSE(d.Controls().audioEnabled);
  EXPECT_EQ(d.Controls().bitRate, "3,5");
}

// The TV standard swaps sizes 1 and 2: choosing 1 turns size 1 into 2, and choosing 0 turns 2 back
// into 1. Size 4 belongs to neither standard and stays. Whether the size box is enabled depends on
// the format alone.
TEST(OptionForm, TvStandardSizes) {
  const struct {
    int32_t format, size, tvOut, size2;
    bool sizeEnabled;
  } cases[] = {
      {kFormatMpeg2, 1, 1, 2, false}, {kFormatDvd, 2, 0, 1, false}, {kFormatDivx, 1, 1, 2, true},
      {kFormatXvid, 2, 0, 1, true},   {kFormatDivx, 4, 1, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + " size " + std::to_string(c.size) + " tv " + std::to_string(c.tvOut));
    OptionFormLogic f{OptionFields{}};
    f.FormatClick(c.format);
    // Set after FormatClick, which may choose a size of its own, and written directly so that
    // SizeChange plays no part.
    f.Edit().size = c.size;
    f.TvOutClick(c.tvOut);
    EXPECT_EQ(f.Controls().size, c.size2);
    EXPECT_EQ(f.Controls().sizeEnabled, c.sizeEnabled);
  }
}

// An arrow moves the rate by 0.1 and stops at the limit. The lower limit depends on the format,
// 4.0 for MPEG-2 but 0.9 for DivX; the upper one is tested at 9.0.
TEST(OptionForm, BitRateArrowsStopAtTheirLimits) {
  const struct {
    int32_t format;
    const char* from;
    bool up;
    const char* to;
  } cases[] = {
      {kFormatMpeg2, "4.0", false, "4.0"}, {kFormatDivx, "1.0", false, "0.9"}, {kFormatDivx, "0.9", false, "0.9"},
      {kFormatXvid, "8.9", true, "9.0"},   {kFormatXvid, "9.0", true, "9.0"},  {kFormatDvd, "5.5", false, "5.4"},
  };
  for (const auto& c : cases) {
    OptionFormLogic f{OptionFields{}};
    f.FormatClick(c.format);
    // Has to follow FormatClick, which puts the format's default rate into the control.
    f.Edit().bitRate = c.from;
    f.BitRateArrow(c.up);
    EXPECT_EQ(f.Controls().bitRate, c.to) << c.format << " " << c.from;
  }
}

// Native capture switches off every listed control and sets the field at once, without Ok.
// Switching it off must apply the format's own rules again and not simply enable everything.
TEST(OptionForm, NativeCaptureDisablesTheEncoderChoices) {
  OptionFormLogic f{OptionFields{}};
  f.FormatClick(kFormatDivx);
  f.NativeClick(true);
  const OptionControls& c = f.Controls();
  for (bool on : {c.formatEnabled, c.qualityEnabled, c.encodeModeEnabled, c.tvOutEnabled, c.audioEnabled,
                  c.sizeEnabled, c.aspectEnabled, c.mp2Enabled, c.bitRateEnabled})
    EXPECT_FALSE(on);
  EXPECT_EQ(f.Fields().nativeCapture, 1);
  f.NativeClick(false);
  EXPECT_TRUE(c.formatEnabled && c.bitRateEnabled && c.sizeEnabled);
  EXPECT_FALSE(c.audioEnabled);  // the DivX rules again
}

TEST(OptionForm, OkTakesTheControlsCancelRestoresThemButKeepsTheTerminateChoice) {
  OptionFormLogic f{OptionFields{}};
  f.FormatClick(kFormatMpeg2);
  f.Edit().quality = 1;
  f.Edit().aspect = 2;
  f.Edit().bitRate = "6.5";
  // Goes straight to the fields, which is why Cancel, restoring the controls from them, does not
  // undo it.
  f.TerminateClick(2);
  f.Cancel();
  EXPECT_EQ(f.Controls().format, kFormatXvid);
  EXPECT_EQ(f.Controls().bitRate, "2.0");
  EXPECT_EQ(f.Fields().terminate, 2);

  f.FormatClick(kFormatDvd);
  f.Edit().aspect = 2;
  // Ok parses the text back into tenths: 6.5 becomes 65.
  f.Edit().bitRate = "6.5";
  const OptionFields& ok = f.Ok();
  EXPECT_EQ(ok.format, kFormatDvd);
  EXPECT_EQ(ok.aspect, 2);
  EXPECT_EQ(ok.bitRate, 65);
  EXPECT_EQ(ok.size, 1);
  EXPECT_EQ(ok.terminate, 2);
  EXPECT_EQ(OptionHeight(ok), 480);  // 16:9 at size 1 for DVD
}
