/*
 * Turns the text entries of a skin library into layout numbers and rectangles, and supplies the
 * names and window shape that go with a skin. A rectangle is four consecutive string resources,
 * each loaded into a small buffer and parsed to an integer. An absent or malformed entry becomes 0
 * instead of an error, so a caller can't tell it from a real zero.
 */
#include "shell/skin.h"

#include <cctype>

namespace vantra::shell::skin {

const char* LibraryName(int index) {
  static constexpr const char* kNames[] = {"DefaultSkin.dll", "SpringSkin.dll", "SummerSkin.dll", "AutumnSkin.dll"};
  // The bound 4 must match the number of names in the array; any other index gives null, which
  // callers must handle.
  return index >= 0 && index < 4 ? kNames[index] : nullptr;
}

int ParseLayoutNumber(const char* text) {
  if (!text) return 0;
  // The controller reads each entry through a four-byte buffer: three characters at most.
  int value = 0, n = 0;
  bool negative = false;
  const char* p = text;
  if (*p == '-') {
    negative = true;
    ++p;
    ++n;
  }
  bool digits = false;
  // The minus sign counts towards the three characters, so "-123" gives -12 while "1234" gives
  // 123. A non-digit within that range makes the whole result 0, as with "12a", and a lone "-"
  // also gives 0.
  for (; *p && n < 3; ++p, ++n) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    value = value * 10 + (*p - '0');
    digits = true;
  }
  return digits ? (negative ? -value : value) : 0;
}

int GetSkinNumber(HMODULE lib, int id) {
  if (!lib) return 0;
  char buf[4] = {};
  if (LoadString(lib, static_cast<UINT>(id), buf, sizeof buf) <= 0) return 0;
  return ParseLayoutNumber(buf);
}

Rect ReadRect(HMODULE lib, int first) {
  return {GetSkinNumber(lib, first), GetSkinNumber(lib, first + 1), GetSkinNumber(lib, first + 2),
          GetSkinNumber(lib, first + 3)};
}

const char* BackgroundName(int motion) { return motion ? "MAIN_BACKGROUND" : "MAIN_BACKGROUND_HIDE"; }

Outline ControllerOutline(int skinIndex, int width, int height) {
  Outline o;
  o.bounds = {0, 0, width, height};
  if (skinIndex != 0) return o;
  o.rounded = true;
  const int b = height;
  // Only the y values follow height: for 100 the lower left corner runs from {0, 89} to {13, 100}.
  // The x values are fixed and ignore width.
  o.polygon = {{0, 13}, {0, b - 11}, {13, b}, {560, b}, {573, b - 15}, {573, 13}, {559, 0}, {13, 0}};
  o.ellipses = {Rect{0, 0, 30, 30}, Rect{0, b - 26, 24, 26}, Rect{573 - 25, 0, 25, 24}, Rect{573 - 22, b - 22, 22, 22}};
  return o;
}

}  // namespace vantra::shell::skin
