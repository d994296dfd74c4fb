// The viewer's texts by string number. A translated string in the program's own pack
// ("VantraHDTV.pack", strings/<language>.txt) wins; otherwise the built-in English text.
#pragma once

#include <cstdint>
#include <string>

namespace vantra::shell {

namespace str {
// Numbers the windows use by name.
constexpr uint32_t kInfoCaption = 59059, kAlreadyRunning = 59077, kSignalCheckerRunning = 59104,
                   kSignalCheckerCaption = 59105, kExitQuestion = 60105, kProductName = 55531, kAboutCaption = 55534,
                   kAboutCaptionTv2 = 55560, kProductNameTv2 = 55561, kCopyright = 55533, kOk = 55080,
                   kFontName = 55096, kImageLibrary = 59999, kSuspendRefused = 59108, kEditFavourites = 58521;
}  // namespace str

// The text of string `id`; empty when there is none.
std::string Text(uint32_t id);

}  // namespace vantra::shell
