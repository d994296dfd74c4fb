/*
 * Maps POSIX locale names to Windows language ids and takes the user's language from the
 * environment, with 1033 as the fallback.
 */
#include "win/language.h"

#include <cstdlib>

namespace win {

WORD LanguageIdOfLocale(std::string_view locale) {
  const std::string_view name = locale.substr(0, locale.find_first_of(".@"));
  static constexpr struct {
    std::string_view prefix;
    WORD id;
  } kIds[] = {
      {"zh_TW", 1028}, {"zh_CN", 2052}, {"de_CH", 2055}, {"de", 1031},    {"en_US", 1033}, {"en_GB", 2057},
      {"en_AU", 3081}, {"cy", 1106},    {"es_ES", 3082}, {"es", 1034},    {"fi", 1035},    {"fr", 1036},
      {"it", 1040},    {"ko", 1042},    {"nl", 1043},    {"sv", 1053},    {"en", 1033},
  };
  // The first matching prefix wins, so "de_CH" must stand before "de". "en_NZ.UTF-8" loses its
  // suffix, matches no regional entry and ends at "en", 1033.
  for (const auto& e : kIds)
    if (name.substr(0, e.prefix.size()) == e.prefix) return e.id;
  return 1033;
}

namespace seams {
Seam<WORD()>& user_language() {
  static Seam<WORD()> seam([]() -> WORD {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
      if (const char* v = std::getenv(var); v && *v) return LanguageIdOfLocale(v);
    return 1033;
  });
  return seam;
}
}  // namespace seams

}  // namespace win
