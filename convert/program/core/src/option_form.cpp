/*
 * Keeps two copies of the options: the controls as shown and the stored fields. Clicks change the
 * controls and run rules that reset or disable other controls; ReadControls copies the controls
 * into the fields for OK and Commit, and WriteControls copies them back for Cancel. The
 * native-capture and terminate choices go into the fields at once. The bit rate lives in the
 * controls as text and is parsed whenever a number is needed.
 */
#include "cvtprogram/option_form.h"

#include <algorithm>
#include <cstdlib>

namespace cvtprogram {

namespace {

// Tenths of Mbit/s in a bit-rate text ("2.0" or "2,0"), truncated.
int32_t TenthsOf(const std::string& text) {
  std::string t = text;
  std::replace(t.begin(), t.end(), ',', '.');
  // The small addend keeps a product that lands just under a whole tenth from losing it; "2.57"
  // gives 25, and text without a number gives 0.
  return static_cast<int32_t>(std::strtod(t.c_str(), nullptr) * 10 + 1e-6);
}

}  // namespace

OptionFormLogic::OptionFormLogic(const OptionFields& fields, char decimalSeparator)
    : fields_(fields), separator_(decimalSeparator) {
  // The controls start as the form was designed; the stored values then go in one by one.
  c_.format = 0;
  c_.native = false;
  // The format goes first because its rules overwrite bit rate, aspect, size, quality or audio;
  // the stored values set below then replace those defaults.
  if (fields_.format != c_.format) FormatClick(fields_.format);
  c_.quality = fields_.quality;
  c_.encodeMode = fields_.encodeMode;
  c_.aspect = fields_.aspect;
  c_.size = fields_.size;
  c_.mp2 = fields_.mp2;
  if (fields_.audioFormat != c_.audioFormat) AudioFormatClick(fields_.audioFormat);
  if (fields_.tvOut != c_.tvOut) TvOutClick(fields_.tvOut);
  // Native capture comes after the other rules, since TvOutClick could otherwise enable the size
  // box again.
  if ((fields_.nativeCapture != 0) != c_.native) NativeClick(fields_.nativeCapture != 0);
  c_.terminate = fields_.terminate;
  c_.bitRate = BitRateText(fields_.bitRate, separator_);
}

void OptionFormLogic::FormatClick(int32_t index) {
  c_.format = index;
  ApplyFormatRules();
}

// Puts a format's defaults into the controls and sets what may be edited. The audio rule runs last
// because it depends on the audio format chosen here: DivX forces 0, which disables the MP2 box.
void OptionFormLogic::ApplyFormatRules() {
  switch (c_.format) {
    case kFormatDivx:
      c_.bitRate = BitRateText(DefaultBitRate(kFormatDivx, 0), separator_);
      c_.encodeMode = 1;
      c_.encodeModeEnabled = false;
      c_.sizeEnabled = true;
      c_.aspect = 1;
      c_.aspectEnabled = true;
      c_.audioFormat = 0;
      c_.audioEnabled = false;
      break;
    case kFormatXvid:
      c_.bitRate = BitRateText(DefaultBitRate(kFormatXvid, 0), separator_);
      c_.encodeModeEnabled = false;
      c_.sizeEnabled = true;
      c_.quality = 2;
      c_.aspect = 1;
      c_.aspectEnabled = true;
      c_.audioEnabled = true;
      break;
    default:
      c_.bitRate = BitRateText(40, separator_);
      c_.encodeModeEnabled = true;
      // MPEG-2 and DVD allow one size per TV standard: index 2 (720x576) for PAL, index 1
      // (720x480) for NTSC.
      c_.size = c_.tvOut == 1 ? 2 : 1;
      c_.sizeEnabled = false;
      c_.aspectEnabled = true;
      c_.audioEnabled = true;
      break;
  }
  ApplyAudioRules();
}

void OptionFormLogic::TvOutClick(int32_t index) {
  c_.tvOut = index;
  ApplyTvOutRules();
}

void OptionFormLogic::ApplyTvOutRules() {
  if (c_.format == kFormatMpeg2 || c_.format == kFormatDvd) {
    c_.size = c_.tvOut == 1 ? 2 : 1;
    c_.sizeEnabled = false;
    return;
  }
  // For DivX and Xvid only the two 720-wide sizes trade places with the TV standard; the others
  // stay as chosen.
  if (c_.tvOut == 0 && c_.size == 2) c_.size = 1;
  if (c_.tvOut == 1 && c_.size == 1) c_.size = 2;
  c_.sizeEnabled = true;
}

void OptionFormLogic::AudioFormatClick(int32_t index) {
  c_.audioFormat = index;
  ApplyAudioRules();
}

void OptionFormLogic::SetAllEnabled(bool on) {
  c_.formatEnabled = c_.qualityEnabled = c_.encodeModeEnabled = c_.tvOutEnabled = c_.audioEnabled = c_.sizeEnabled =
      c_.aspectEnabled = c_.mp2Enabled = c_.bitRateEnabled = on;
}

void OptionFormLogic::NativeClick(bool on) {
  c_.native = on;
  // Stored at once, so a later Cancel shows this new value, not the one from before the click.
  fields_.nativeCapture = on ? 1 : 0;
  // Everything is enabled before the format rules narrow it down again; those rules also put the
  // format's default bit rate back in the box.
  SetAllEnabled(!on);
  if (!on) ApplyFormatRules();
}

void OptionFormLogic::SizeChange(int32_t index) {
  c_.size = index;
  if (c_.format == kFormatDivx || c_.format == kFormatXvid)
    c_.bitRate = BitRateText(DefaultBitRate(c_.format, index), separator_);
}

void OptionFormLogic::BitRateArrow(bool up) {
  // A value outside the range is pulled in by one click: down from "1.0" with DVD gives "4.0". The
  // limits match those in BitRateStep and must change together with them.
  const int32_t b = up ? std::min(TenthsOf(c_.bitRate) + 1, 90)
                       : std::max(TenthsOf(c_.bitRate) - 1, c_.format == kFormatDivx || c_.format == kFormatXvid ? 9 : 40);
  c_.bitRate = BitRateText(b, separator_);
}

void OptionFormLogic::TerminateClick(int32_t index) {
  c_.terminate = index;
  fields_.terminate = index;
}

void OptionFormLogic::FormShow() {
  c_.bitRate = BitRateText(fields_.bitRate, separator_);
  // Native capture has disabled all these controls, and the format branches below would enable
  // some of them again.
  if (c_.native) return;
  switch (c_.format) {
    case kFormatDivx:
      c_.encodeModeEnabled = false;
      c_.aspectEnabled = true;
      c_.audioEnabled = false;
      c_.mp2Enabled = false;
      break;
    case kFormatXvid:
      c_.encodeModeEnabled = false;
      c_.aspectEnabled = c_.sizeEnabled = true;
      c_.quality = 2;
      c_.audioEnabled = true;
      ApplyAudioRules();
      break;
    default:
      c_.sizeEnabled = false;
      ApplyAudioRules();
      break;
  }
}

const OptionFields& OptionFormLogic::ReadControls() {
  fields_.format = c_.format;
  fields_.quality = c_.quality;
  fields_.encodeMode = c_.encodeMode;
  fields_.audioFormat = c_.audioFormat;
  fields_.tvOut = c_.tvOut;
  fields_.terminate = c_.terminate;
  // A negative index, as from a box with nothing selected, is stored as 0.
  fields_.aspect = std::max(c_.aspect, 0);
  fields_.size = std::max(c_.size, 0);
  fields_.mp2 = std::max(c_.mp2, 0);
  fields_.bitRate = TenthsOf(c_.bitRate);
  fields_.nativeCapture = c_.native ? 1 : 0;
  return fields_;
}

// Copies values without running the click rules, which would replace the stored size and bit rate
// with defaults.
void OptionFormLogic::WriteControls() {
  c_.format = fields_.format;
  c_.quality = fields_.quality;
  c_.encodeMode = fields_.encodeMode;
  c_.aspect = fields_.aspect;
  c_.size = fields_.size;
  c_.mp2 = fields_.mp2;
  c_.audioFormat = fields_.audioFormat;
  c_.native = fields_.nativeCapture != 0;
  c_.bitRate = BitRateText(fields_.bitRate, separator_);
}

}  // namespace cvtprogram
