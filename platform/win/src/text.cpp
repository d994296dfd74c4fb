/*
 * Converts text between UTF-8, UTF-16 and numbered code pages, and copies it into fixed-size
 * fields. UTF-8 is the hub: the Win32-style functions at the end go from code page to UTF-8 to
 * UTF-16 or back, using iconv for pages not treated as UTF-8. Malformed UTF-8 and lone surrogates
 * become U+FFFD rather than stopping a conversion, while iconv failures come back as an empty
 * optional. The field helpers cut at character boundaries and terminate what they write.
 */
#include "win/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "win/error.h"

namespace win {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; advances i. Bad or truncated sequences give U+FFFD and
// consume one byte.
char32_t decode_utf8(std::string_view s, size_t& i, bool* bad = nullptr) {
  // The caller must ensure i < s.size().
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  // `min` is the smallest code point that needs this length. For E2 82 AC the bits build up as
  // 0x2, 0x82, 0x20AC, which is above the 0x800 minimum for three bytes.
  char32_t cp = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  }
  // A length of 0 means a stray continuation byte or a lead byte of F8 or above. The size test
  // keeps the loop below from reading past the end.
  if (len == 0 || i + len > s.size()) {
    ++i;
    if (bad) *bad = true;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Skipping only the lead byte lets the byte that broke the sequence be decoded by itself: E2
      // 41 42 gives U+FFFD, 'A', 'B'.
      ++i;
      if (bad) *bad = true;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms such as C0 80, values beyond Unicode, and encoded surrogates. ED A0 80
  // yields three U+FFFD, since its two remaining bytes are then stray.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    if (bad) *bad = true;
    return kReplacement;
  }
  i += len;
  return cp;
}

// Expects a valid code point; surrogates are not checked here, so the caller replaces them first.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Sets *bad on malformed input but never clears it, so the caller must initialise it.
std::u16string to_utf16(std::string_view s, bool* bad) {
  std::u16string out;
  // Enough for any input: four bytes give at most two units when valid, and a bad byte gives one.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = decode_utf8(s, i, bad);
    if (cp >= 0x10000) {
      // U+1F600 minus 0x10000 is 0xF600; its top ten bits, 0x3D, give D83D and its low ten, 0x200,
      // give DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// The ANSI and OEM default pages are taken to be UTF-8, so they bypass iconv.
bool is_utf8_page(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_UTF8; }

// Gives nullopt both when iconv does not know an encoding and when the input cannot be converted;
// partial output is dropped.
std::optional<std::string> iconv_convert(const std::string& to, const std::string& from, std::string_view in) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // A private copy, because iconv takes a pointer to non-const input.
  std::string src(in);
  char* inp = src.data();
  size_t inleft = src.size();
  char buf[1024];
  bool ok = true;
  while (inleft > 0) {
    char* outp = buf;
    size_t outleft = sizeof buf;
    const size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
    out.append(buf, static_cast<size_t>(outp - buf));
    // E2BIG only means that buf is full. iconv has advanced inp and inleft, so the next round
    // carries on with an emptied buffer.
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      ok = false;  // invalid or truncated input
      break;
    }
  }
  if (ok) {  // flush shift state
    char* outp = buf;
    size_t outleft = sizeof buf;
    iconv(cd, nullptr, nullptr, &outp, &outleft);
    out.append(buf, static_cast<size_t>(outp - buf));
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

std::string iconv_name(UINT cp) { return "CP" + std::to_string(cp); }
}  // namespace

std::u16string utf8_to_utf16(std::string_view s) { return to_utf16(s, nullptr); }

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // The bounds test comes before s[i + 1] is read, so a high surrogate at the very end falls
    // through to the replacement.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    append_utf8(out, cp);
  }
  return out;
}

// `n` counts units including the terminator, so 4 leaves room for 3. Returns the length without
// the terminator; a null or zero-sized destination is left alone.
size_t copy_field(char16_t* dst, size_t n, std::u16string_view src) {
  if (!dst || n == 0) return 0;
  size_t len = std::min(src.size(), n - 1);
  // Never leave the first half of a surrogate pair without its second half.
  if (len > 0 && len < src.size() && src[len - 1] >= 0xD800 && src[len - 1] <= 0xDBFF) --len;
  std::memcpy(dst, src.data(), len * sizeof(char16_t));
  dst[len] = 0;
  return len;
}

size_t copy_field(char16_t* dst, size_t n, std::string_view utf8) {
  // The temporary UTF-16 string lives until the call returns, so the view into it stays valid
  // during the copy.
  return copy_field(dst, n, std::u16string_view(utf8_to_utf16(utf8)));
}

size_t copy_field(char* dst, size_t n, std::string_view utf8) {
  if (!dst || n == 0) return 0;
  // For the bytes 61 C3 A9 and n = 3 the cut first falls at 2, on the continuation byte A9;
  // backing off to 1 leaves just 61.
  size_t len = std::min(utf8.size(), n - 1);
  // Back off to the start of the character the cut falls in.
  if (len < utf8.size())
    while (len > 0 && (static_cast<unsigned char>(utf8[len]) & 0xC0) == 0x80) --len;
  std::memcpy(dst, utf8.data(), len);
  dst[len] = 0;
  return len;
}

// Reads at most n units, so a full field without a terminator is accepted. The view borrows p's
// memory.
std::u16string_view field_view(const char16_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return {p, len};
}

std::string_view field_view(const char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return {p, len};
}

std::optional<std::string> codepage_to_utf8(UINT codepage, std::string_view bytes) {
  // Returned without validation; MultiByteToWideChar finds malformed bytes later, while decoding.
  if (is_utf8_page(codepage)) return std::string(bytes);
  return iconv_convert("UTF-8", iconv_name(codepage), bytes);
}

std::optional<std::string> utf8_to_codepage(UINT codepage, std::string_view utf8) {
  if (is_utf8_page(codepage)) return std::string(utf8);
  return iconv_convert(iconv_name(codepage), "UTF-8", utf8);
}

}  // namespace win

namespace {
// Hands `units` of output to a caller's buffer with the original's size rules.
template <class T>
int deliver(const std::basic_string<T>& out, T* dst, int dst_len) {
  const int need = static_cast<int>(out.size());
  // A zero length asks for the size needed, in units of T, and does not touch dst.
  if (dst_len == 0) return need;
  if (!dst || dst_len < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, out.data(), out.size() * sizeof(T));
  return need;
}
}  // namespace

int MultiByteToWideChar(UINT codepage, DWORD flags, const char* src, int src_len, WCHAR* dst, int dst_len) {
  if (!src || src_len == 0 || src_len < -1 || dst_len < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is part of the input, so "hi" yields 3 units. With an explicit length
  // no terminator is added.
  std::string_view in = src_len == -1 ? std::string_view(src, std::strlen(src) + 1)
                                      : std::string_view(src, static_cast<size_t>(src_len));
  std::optional<std::string> utf8 = win::codepage_to_utf8(codepage, in);
  if (!utf8) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  bool bad = false;
  std::u16string out = win::to_utf16(*utf8, &bad);
  // Without the flag, malformed UTF-8 goes through as U+FFFD.
  if (bad && (flags & MB_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return deliver(out, dst, dst_len);
}

int WideCharToMultiByte(UINT codepage, DWORD, const WCHAR* src, int src_len, char* dst, int dst_len,
                        const char* default_char, BOOL* used_default) {
  if (!src || src_len == 0 || src_len < -1 || dst_len < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = 0;
  if (src_len == -1) {
    while (src[n]) ++n;
    ++n;
  } else {
    n = static_cast<size_t>(src_len);
  }
  const std::string utf8 = win::utf16_to_utf8(std::u16string_view(src, n));
  if (used_default) *used_default = FALSE;
  std::optional<std::string> out = win::utf8_to_codepage(codepage, utf8);
  if (!out) {
    // Characters the page lacks become the default character, one at a time.
    std::string res;
    const std::string def = default_char ? default_char : "?";
    for (size_t i = 0; i < utf8.size();) {
      const size_t start = i;
      win::decode_utf8(utf8, i);
      // Each character's own bytes are retried alone, so only the failing ones are replaced: "a€"
      // to page 437 becomes "a?" with *used_default set.
      auto one = win::utf8_to_codepage(codepage, std::string_view(utf8).substr(start, i - start));
      if (one) {
        res += *one;
      } else {
        res += def;
        if (used_default) *used_default = TRUE;
      }
    }
    out = std::move(res);
  }
  return deliver(*out, dst, dst_len);
}
