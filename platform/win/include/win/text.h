// Text at the edges of the system: UTF-8 inside, UTF-16 (char16_t) in wide record fields,
// fixed-size fields cut at a character boundary and always terminated, and legacy 8-bit code
// pages (Korean CP949 and the like) converted with iconv.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "win/types.h"

namespace win {

// Invalid input (bad UTF-8 bytes, unpaired surrogates) becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);

// Copies into a field of `n` units: at most n-1 units, never half a character, always
// terminated (nothing is written when n is 0). Returns the units copied (no terminator).
size_t copy_field(char16_t* dst, size_t n, std::u16string_view src);
size_t copy_field(char16_t* dst, size_t n, std::string_view utf8);
size_t copy_field(char* dst, size_t n, std::string_view utf8);
template <size_t N>
size_t copy_field(char16_t (&dst)[N], std::u16string_view src) {
  return copy_field(dst, N, src);
}
template <size_t N>
size_t copy_field(char16_t (&dst)[N], std::string_view utf8) {
  return copy_field(dst, N, utf8);
}
template <size_t N>
size_t copy_field(char (&dst)[N], std::string_view utf8) {
  return copy_field(dst, N, utf8);
}

// The text of a field that may lack its terminator (read from outside): up to the first 0.
std::u16string_view field_view(const char16_t* p, size_t n);
std::string_view field_view(const char* p, size_t n);

// Legacy code pages by number (949, 932, 936, 1252...); nullopt when the text does not
// convert. Code pages 0 (the "ANSI" page), 1 and 65001 are UTF-8 here.
std::optional<std::string> codepage_to_utf8(UINT codepage, std::string_view bytes);
std::optional<std::string> utf8_to_codepage(UINT codepage, std::string_view utf8);

}  // namespace win

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;

// The original's conversions, with its conventions: a length of -1 means "terminated, and
// count the terminator"; an output size of 0 asks for the size needed; too small an output
// gives 0 and ERROR_INSUFFICIENT_BUFFER.
int MultiByteToWideChar(UINT codepage, DWORD flags, const char* src, int src_len, WCHAR* dst, int dst_len);
int WideCharToMultiByte(UINT codepage, DWORD flags, const WCHAR* src, int src_len, char* dst, int dst_len,
                        const char* default_char, BOOL* used_default);
