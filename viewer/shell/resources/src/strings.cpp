/*
 * Resolves a string number in two steps: the loaded string resources first, then a sorted built-in
 * table searched by halves. A number found in neither gives an empty string.
 */
#include "shell/strings.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "win/module.h"

namespace vantra::shell {

namespace {
// The English string table (made from lang/en.txt at build time).
constexpr std::pair<uint32_t, const char*> kEnglish[] = {
#include "english_table.inc"
};
static_assert(std::is_sorted(std::begin(kEnglish), std::end(kEnglish),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
}  // namespace

std::string Text(uint32_t id) {
  std::array<char, 1024> buf{};
  // A result of zero or less falls through to the built-in table, so an empty translation cannot
  // hide the English text.
  if (const int n = LoadString(nullptr, id, buf.data(), static_cast<int>(buf.size())); n > 0) return {buf.data(), size_t(n)};
  const auto it = std::lower_bound(std::begin(kEnglish), std::end(kEnglish), id,
                                   [](const auto& e, uint32_t v) { return e.first < v; });
  return it != std::end(kEnglish) && it->first == id ? it->second : std::string();
}

}  // namespace vantra::shell
