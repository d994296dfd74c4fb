// The converter window's rules for names and texts: shortened paths, output names and their
// extensions, the format table, and the progress texts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace cvtprogram {

// Conversion type of the option window's video format index (0..5); -1 outside.
int32_t ConversionTypeOfFormat(int index);
// ".avi" for conversion types 2 and 4 unless native capture is on, else ".mpg".
std::string FormatExtension(int32_t conversionType, bool nativeCapture);

// A path of more than 40 characters keeps its first component, "/.../" and the file name.
std::string ShortenPath(const std::string& path);

// The input name with the format extension; when that exists, base + n + extension for the
// first n of 0..99 that does not. Empty for an empty input, and when all hundred exist (an
// existing file is never offered for overwriting).
std::string MakeOutputName(const std::string& input, const std::string& extension,
                           const std::function<bool(const std::string&)>& exists);

// The save dialog's choice: no extension gets the format extension, ".mpg" and ".avi" stay,
// any other extension is replaced.
std::string ChosenOutputName(const std::string& chosen, const std::string& extension);

// "(%d%)", "(%d.%2.2dx)" and "(%2.2dm%2.2ds)" of the progress line.
std::string PercentText(int32_t percent);
std::string SpeedText(int32_t thousandths);
std::string RemainingText(int32_t seconds);

// The message id (700..718) for a start result or a failed conversion's error code.
int StartResultMessage(int64_t result);
int FailedConversionMessage(int32_t error);

}  // namespace cvtprogram
