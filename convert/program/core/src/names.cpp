/*
 * Turns paths, numbers and result codes into the names, texts and message ids that the converter
 * window shows. The functions keep no state and do not touch the disk themselves; MakeOutputName
 * learns whether a file exists through the callback it is given.
 */
#include "cvtprogram/names.h"

#include <strings.h>

#include <cstdio>
#include <filesystem>

namespace cvtprogram {

namespace fs = std::filesystem;

int32_t ConversionTypeOfFormat(int index) {
  // Formats 0 and 3 map to types 4 and 2, the two that FormatExtension gives ".avi".
  static constexpr int32_t kTypes[] = {4, 0, 1, 2, 3, 5};
  return index >= 0 && index < 6 ? kTypes[index] : -1;
}

std::string FormatExtension(int32_t conversionType, bool nativeCapture) {
  return (conversionType == 2 || conversionType == 4) && !nativeCapture ? ".avi" : ".mpg";
}

std::string ShortenPath(const std::string& path) {
  if (path.size() <= 40) return path;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  // The first component: "/media" of "/media/rec/...", "rec" of a relative "rec/...".
  const size_t first = path.find('/', path[0] == '/' ? 1 : 0);
  // With nothing between the first component and the file name there is nothing to cut, so the
  // path stays whole even above 40 characters.
  if (first == std::string::npos || first >= slash) return path;
  return path.substr(0, first) + "/.../" + path.substr(slash + 1);
}

std::string MakeOutputName(const std::string& input, const std::string& extension,
                           const std::function<bool(const std::string&)>& exists) {
  if (input.empty()) return {};
  fs::path candidate(input);
  candidate.replace_extension(extension);
  if (!exists(candidate.string())) return candidate.string();
  // Only the last extension is dropped: "a.b.tp" tries "a.b.mpg", then "a.b0.mpg", "a.b1.mpg" and
  // so on.
  const std::string base = candidate.stem().string();
  const fs::path folder = candidate.parent_path();
  for (int n = 0; n < 100; ++n) {
    const std::string name = (folder / (base + std::to_string(n) + extension)).string();
    if (!exists(name)) return name;
  }
  return {};
}

std::string ChosenOutputName(const std::string& chosen, const std::string& extension) {
  fs::path p(chosen);
  const std::string ext = p.extension().string();
  // A name ending in a bare dot has the extension ".", so it is not caught here and "movie."
  // becomes "movie.mpg" below.
  if (ext.empty()) return chosen + extension;
  if (strcasecmp(ext.c_str(), ".mpg") == 0 || strcasecmp(ext.c_str(), ".avi") == 0) return chosen;
  p.replace_extension(extension);
  return p.string();
}

std::string PercentText(int32_t percent) { return "(" + std::to_string(percent) + "%)"; }

std::string SpeedText(int32_t s) {
  char b[32];
  // Hundredths are truncated, not rounded: 1256 gives "(1.25x)".
  std::snprintf(b, sizeof b, "(%d.%2.2dx)", s / 1000, (s % 1000) / 10);
  return b;
}

std::string RemainingText(int32_t t) {
  char b[32];
  // Minutes are not carried into hours: 3725 seconds give "(62m05s)".
  std::snprintf(b, sizeof b, "(%2.2dm%2.2ds)", t / 60, t % 60);
  return b;
}

int StartResultMessage(int64_t result) {
  // The 0xC001 and 0xC002 labels are positive 64-bit values, so a code must arrive zero-extended;
  // a sign-extended one ends at 718.
  switch (result) {
    case 8: return 700;
    case 9: return 701;
    case 0xC0010001: return 702;
    case 0xC0010002: return 703;
    case 0xC0010003: return 704;
    case 0xC0010004: return 705;
    case 0xC0010005: return 706;
    case 0xC0010006: return 707;
    case 0xC0010007: return 708;
    case 0xC0010008: return 709;
    case 0xC0010009: return 710;
    case 0xC0020001: return 712;
    case 0xC0020002: return 713;
    default: return 718;
  }
}

int FailedConversionMessage(int32_t error) { return error == 8 ? 700 : error == 9 ? 701 : 718; }

}  // namespace cvtprogram
