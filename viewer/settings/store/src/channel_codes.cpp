/*
 * Classifies channel codes, converts them between their analog, digital, air and cable forms, and
 * turns them into labels and back. The functions share no state. The converters change the code in
 * place and return a fact about the code as it was passed in, so callers must not read the result
 * as success or failure. Display names first strip a code to its RF number and then, for analog
 * channels, apply the country's label plan.
 */
#include "settings/channel_codes.h"

#include <charconv>

namespace vantra::settings {

bool IsNoChannel(int32_t code) { return code == 0 || code == 9999; }
// 5000 itself is not digital. 9999 has to be excluded by name because it lies above the limit.
bool IsDigitalChannel(int32_t code) { return code >= 5001 && !IsNoChannel(code); }
// Simply the opposite of digital, so 0 and 9999 count as analog too. Test IsNoChannel first where
// that matters.
bool IsAnalogChannel(int32_t code) { return !IsDigitalChannel(code); }

// Digital offsets are peeled off before the cable test: 12011 becomes 7011, then 2011, which is
// cable, while 5011 ends at 11 and is not.
bool IsCatvChannel(int32_t code) {
  if (IsNoChannel(code)) return false;
  if (IsDigitalChannel(code))
    while (code > 5000) code -= 5000;
  return code > 2000 && !IsNoChannel(code);
}
bool IsAirChannel(int32_t code) { return !IsCatvChannel(code) && !IsNoChannel(code); }

// 7011 becomes 2011, then 11, and returns true. 5011 also becomes 11 but returns false.
bool ChannelToRf(int32_t& code) {
  while (code > 5000) code -= 5000;
  if (code > 2000 && !IsNoChannel(code)) {
    code -= 2000;
    return true;
  }
  return false;
}
bool ChannelToRfUnsigned(uint32_t& code) {
  while (code > 5000u) code -= 5000u;
  if (code > 2000u && code != 9999u) {
    code -= 2000u;
    return true;
  }
  return false;
}

bool ToCatvChannel(int32_t& code) {
  bool was = IsCatvChannel(code);
  if (!was) code += 2000;
  return was;
}
bool ToDigitalChannel(int32_t& code) {
  bool was = IsDigitalChannel(code);
  if (!was) code += 5000;
  return was;
}
bool ToDigitalCatvChannel(int32_t& code) {
  if (IsCatvChannel(code)) return true;
  bool was = IsDigitalChannel(code);
  if (!was) code += 5000;
  code += 2000;
  return was;
}
bool ToAnalogCatvChannel(int32_t& code) {
  if (IsCatvChannel(code)) return true;
  bool was = IsDigitalChannel(code);
  if (was) code -= 5000;
  code += 2000;
  return was;
}
// Returns whether the cable code was digital: true for 7011, false for 2011, both leaving 11.
// False also comes back for a code that is not cable, which stays unchanged.
bool CatvToRfChannel(int32_t& code) {
  if (!IsCatvChannel(code)) return false;
  bool digital = IsDigitalChannel(code);
  if (digital) code -= 5000;
  while (code > 2000) code -= 2000;
  return digital;
}
bool CatvToRfChannelUnsigned(uint32_t& code) {
  int32_t c = static_cast<int32_t>(code);
  // Values beyond the signed range are refused before the converted copy is looked at.
  if (code > 0x7FFFFFFFu || !IsCatvChannel(c)) return false;
  bool digital = code >= 5001u;
  if (digital) code -= 5000u;
  while (code > 2000u) code -= 2000u;
  return digital;
}
// False has two meanings: an analog code left alone, or a digital air code that was just moved to
// cable, such as 5011 to 7011.
bool DigitalToCatvChannel(int32_t& code) {
  if (IsAnalogChannel(code)) return false;
  bool cable = IsCatvChannel(code);
  if (!cable) code += 2000;
  return cable;
}

int SafeStrToInt(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // from_chars accepts a minus sign but no plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "12a" and a value too large for int both give 0, the same as
  // a real "0".
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

// In the Australian plan 5A and 9A sit between the numbered channels, so labels lag behind the RF
// number by 1, 2, then 3: RF 6 is "5", RF 8 is "6", RF 13 is "10".
std::string RfChannelToLabel(int n, int country) {
  if (country != 61) return std::to_string(n);
  if (n == 7) return "5A";
  if (n == 12) return "9A";
  if (n >= 1 && n <= 6) return std::to_string(n - 1);
  if (n >= 8 && n <= 11) return std::to_string(n - 2);
  if (n >= 13 && n <= 16) return std::to_string(n - 3);
  return std::to_string(n);
}

int LabelToRfChannel(std::string_view text, int country) {
  if (country == 61) {
    // Checked before parsing, since "9A" is no number and would read as 0, which the plan maps to
    // RF 1.
    if (text == "9A") return 12;
    if (text == "5A") return 7;
  }
  int v = SafeStrToInt(text);
  if (country != 61) return v;
  if (v >= 0 && v <= 5) return v + 1;
  if (v >= 6 && v <= 9) return v + 2;
  if (v >= 10 && v <= 13) return v + 3;
  return v;
}

// The analog plan has its own numbering: 14 is "12", 15 jumps to "28" and 23 to "39", up to 53 as
// "69".
std::string AnalogChannelToLabel(int n, int country) {
  if (country != 61) return std::to_string(n);
  if (n == 7) return "5A";
  if (n >= 1 && n <= 6) return std::to_string(n - 1);
  if (n >= 8 && n <= 14) return std::to_string(n - 2);
  if (n >= 15 && n <= 22) return std::to_string(n + 13);
  if (n >= 23 && n <= 53) return std::to_string(n + 16);
  return std::to_string(n);
}

int LabelToAnalogChannel(std::string_view text, int country) {
  if (country == 61 && text == "5A") return 7;
  int v = SafeStrToInt(text);
  if (country != 61) return v;
  if (v >= 0 && v <= 5) return v + 1;
  if (v >= 6 && v <= 27) return v + 2;
  if (v >= 28 && v <= 38) return v - 13;
  if (v >= 39 && v <= 69) return v - 16;
  return v;
}

// 0 and 9999 are neither digital nor cable, so they come out as "ATV".
std::string GetChannelKindName(int32_t code) {
  bool digital = IsDigitalChannel(code), cable = IsCatvChannel(code);
  if (digital) return cable ? "CADTV" : "DTV";
  return cable ? "CATV" : "ATV";
}

std::string GetChannelDisplayName(int32_t code, int minor, int country) {
  int32_t rf = code;
  bool digital = IsDigitalChannel(code);
  ChannelToRf(rf);
  // Digital channels show the bare RF number whatever the country: 7011 with minor 2 is "11-2".
  // Analog ones use the country's label and ignore the minor number.
  if (digital) return minor > 0 ? std::to_string(rf) + "-" + std::to_string(minor) : std::to_string(rf);
  return AnalogChannelToLabel(rf, country);
}

std::string GetChannelShortName(int32_t code, bool pad, int country) {
  int32_t rf = code;
  bool digital = IsDigitalChannel(code);
  ChannelToRf(rf);
  std::string s = digital ? std::to_string(rf) : AnalogChannelToLabel(rf, country);
  // Padding comes before the "D", so 5007 gives "D07". A label such as "5A" already has two
  // characters and stays as it is.
  if (pad && s.size() == 1) s = "0" + s;
  if (digital) s = "D" + s;
  return s;
}

}  // namespace vantra::settings
