// What the converter's option window does, apart from its form: its controls' values and
// enabled states, the rules the format, TV standard, audio and native-capture choices apply to
// them, the size and bit-rate boxes, and OK, Cancel and Commit between the controls and the
// stored fields.
#pragma once

#include <cstdint>
#include <string>

#include "cvtprogram/options.h"

namespace cvtprogram {

// The controls as shown: group and combo indices, the bit-rate text, and which are enabled.
struct OptionControls {
  bool native = false;
  int32_t format = 0, quality = 0, encodeMode = 1, audioFormat = 1, tvOut = 0, terminate = 0;
  int32_t aspect = 1, size = 1, mp2 = 0;
  std::string bitRate = "2.0";
  bool formatEnabled = true, qualityEnabled = true, encodeModeEnabled = true, tvOutEnabled = true,
       audioEnabled = true, sizeEnabled = true, aspectEnabled = true, mp2Enabled = true, bitRateEnabled = true;
  bool operator==(const OptionControls&) const = default;
};

class OptionFormLogic {
 public:
  // The stored fields, put into the controls as the window's creation does (a group or the
  // check box whose value changes runs its rule as if clicked).
  explicit OptionFormLogic(const OptionFields& fields, char decimalSeparator = '.');

  const OptionFields& Fields() const { return fields_; }
  const OptionControls& Controls() const { return c_; }
  // A choice the rules do not touch (quality, encode mode, aspect, MP2 bit rate).
  OptionControls& Edit() { return c_; }

  void FormatClick(int32_t index);
  void TvOutClick(int32_t index);
  void AudioFormatClick(int32_t index);
  void NativeClick(bool on);
  void SizeChange(int32_t index);
  void BitRateArrow(bool up);
  // Taken into the fields at once: a later Cancel keeps it.
  void TerminateClick(int32_t index);
  // Before each showing: the bit-rate text from the field and the format's enabled states.
  void FormShow();

  // OK and Commit take the controls into the fields (then pushed and stored by the window);
  // Cancel shows the fields again.
  const OptionFields& Ok() { return ReadControls(); }
  const OptionFields& Commit() { return ReadControls(); }
  void Cancel() { WriteControls(); }

 private:
  const OptionFields& ReadControls();
  void WriteControls();
  void ApplyFormatRules();
  void ApplyAudioRules() { c_.mp2Enabled = c_.audioFormat == 1 && !c_.native; }
  void ApplyTvOutRules();
  void SetAllEnabled(bool on);

  OptionFields fields_;
  OptionControls c_;
  char separator_;
};

}  // namespace cvtprogram
