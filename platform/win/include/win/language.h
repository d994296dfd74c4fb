// The user's default language as a Windows language id (1042 Korean, 1033 English US...),
// from the process's POSIX locale; a seam so that tests and programs can set it.
#pragma once

#include <string_view>

#include "win/seams.h"
#include "win/types.h"

namespace win {

// The language id of a POSIX locale name ("ko_KR.UTF-8" -> 1042, "en_AU" -> 3081); 1033 for
// "C", "POSIX" and names this table does not know.
WORD LanguageIdOfLocale(std::string_view locale);

namespace seams {
// The user's default language id; by default from LC_ALL, LC_MESSAGES or LANG.
Seam<WORD()>& user_language();
}  // namespace seams

}  // namespace win
