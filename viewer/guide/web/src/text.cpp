/*
 * Finds the character set of an answer and converts its bytes to UTF-8. CharsetOf takes the name
 * from the Content-Type value; DecodeBody then converts by that name, or chooses between UTF-8 and
 * CP949 when there is none. A conversion either covers the whole input or yields nothing.
 */
#include "web/text.h"

#include <iconv.h>

#include <cctype>
#include <cstdint>

namespace vantra::guide::web {

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 6) {
      n = 1, cp = c & 0x1F;
    } else if ((c >> 4) == 14) {
      n = 2, cp = c & 0x0F;
    } else if ((c >> 3) == 30) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above 0x10FFFF: C0 80 decodes to 0, which
    // needs one byte, not two.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::optional<std::string> ConvertToUtf8(std::string_view bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // Sized so that one iconv call is enough; running out of room would count as failure.
  out.resize(bytes.size() * 4 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* o = out.data();
  size_t o_left = out.size();
  const size_t r = iconv(cd, &in, &in_left, &o, &o_left);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - o_left);
  return out;
}

std::optional<std::string> DecodeBody(std::string_view bytes, const std::string& charset) {
  // A named set is final: if its conversion fails, no other is tried.
  if (!charset.empty()) return ConvertToUtf8(bytes, charset);
  if (IsValidUtf8(bytes)) return std::string(bytes);
  return ConvertToUtf8(bytes, "CP949");
}

std::string CharsetOf(std::string_view content_type) {
  std::string lower;
  for (char c : content_type) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find("charset=");
  if (at == std::string::npos) return "";
  // Cut from the original text, whose offsets match the lower-cased copy; 8 is the length of
  // "charset=".
  std::string v(content_type.substr(at + 8));
  const size_t end = v.find(';');
  if (end != std::string::npos) v.resize(end);
  while (!v.empty() && (v.back() == ' ' || v.back() == '"')) v.pop_back();
  while (!v.empty() && (v.front() == ' ' || v.front() == '"')) v.erase(v.begin());
  return v;
}

}  // namespace vantra::guide::web
