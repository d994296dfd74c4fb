/*
 * Converts text between UTF-8 and UTF-16 and manages the memory of BSTRs and variants. Both
 * conversions go through single code points, with U+FFFD standing in for what cannot be decoded.
 * Every BSTR made here comes from SysAllocStringLen, whose block layout the length and free
 * functions rely on. Variants build on that by freeing or duplicating the BSTR they hold.
 */
#include "com/oleauto.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[i]; advances i past it (one byte when malformed).
char32_t decode_utf8(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  // Counts the continuation bytes from the lead byte. Stray continuation bytes and C0 or C1, which
  // could only start overlong forms, give -1; F5 and above match the E0 test and are corrected on
  // the next line.
  int extra = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : -1;
  if (b >= 0xF5) extra = -1;
  if (extra < 0 || i + static_cast<size_t>(extra) > s.size()) return kReplacement;
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for 1, 2 or 3 extra bytes. E2
  // 82 AC starts with 2, then becomes 0x82 and finally 0x20AC.
  char32_t c = b & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    auto n = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((n & 0xC0) != 0x80) return kReplacement;
    c = (c << 6) | (n & 0x3F);
  }
  i += static_cast<size_t>(extra);
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // Overlong forms, surrogates and values above 10FFFF are rejected after i has passed the whole
  // sequence, so ED A0 80 (D800) gives one U+FFFD, not three.
  if (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
  return c;
}

void encode_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The length prefix of a BSTR, in bytes, sits in the 4 bytes before its text.
uint32_t* bstr_header(BSTR b) { return reinterpret_cast<uint32_t*>(b) - 1; }

}  // namespace

namespace com {

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  // Each input byte yields at most one UTF-16 unit, so this is enough for the whole result.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t c = decode_utf8(utf8, i);
    if (c >= 0x10000) {
      // Splits the 20 bits left after the subtraction: U+1F600 becomes 0xF600, giving D83D and
      // DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    // Only a high surrogate directly followed by a low one forms a pair; one left alone becomes
    // U+FFFD below.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    encode_utf8(c, out);
  }
  return out;
}

std::u16string_view wide_view(const WCHAR* text) { return text ? std::u16string_view(text) : std::u16string_view(); }

BSTR bstr_from_utf8(std::string_view utf8) {
  std::u16string w = to_utf16(utf8);
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

// The length comes from the prefix, so NULs inside the text are kept.
std::string bstr_to_utf8(BSTR bstr) { return to_utf8(std::u16string_view(bstr ? bstr : u"", SysStringLen(bstr))); }

}  // namespace com

BSTR SysAllocStringLen(const OLECHAR* text, UINT chars) {
  // Keeps the byte count within the 32-bit prefix: at most 0x7FFFFFE0 bytes.
  if (chars > 0x3FFFFFF0u) return nullptr;
  size_t bytes = size_t{chars} * sizeof(OLECHAR);
  // Prefix, text and final NUL: 3 characters take 4 + 6 + 2 = 12 bytes, and the prefix holds 6.
  auto* block = static_cast<uint8_t*>(std::malloc(4 + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  const uint32_t len = static_cast<uint32_t>(bytes);
  std::memcpy(block, &len, 4);
  BSTR s = reinterpret_cast<BSTR>(block + 4);
  if (text)
    std::memcpy(s, text, bytes);
  else
    std::memset(s, 0, bytes);
  s[chars] = 0;
  return s;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(std::char_traits<char16_t>::length(text)));
}

BOOL SysReAllocString(BSTR* bstr, const OLECHAR* text) {
  if (!bstr) return FALSE;
  // Allocates before freeing, so text may point into the old string, and a failed allocation
  // leaves that string in place. Null text frees it and stores null.
  BSTR fresh = SysAllocString(text);
  if (text && !fresh) return FALSE;
  SysFreeString(*bstr);
  *bstr = fresh;
  return TRUE;
}

void SysFreeString(BSTR bstr) {
  // The allocation starts at the prefix, so that address must be freed, not the text pointer.
  if (bstr) std::free(bstr_header(bstr));
}

UINT SysStringByteLen(BSTR bstr) { return bstr ? *bstr_header(bstr) : 0; }
UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

void VariantInit(VARIANT* v) {
  // All zero bytes also means VT_EMPTY, which is 0.
  if (v) std::memset(v, 0, sizeof *v);
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  VariantInit(v);
  return S_OK;
}

// dest must already be initialised, because its old value is cleared. That happens only once the
// copy is complete, so on failure dest is unchanged.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  switch (src->vt) {
    case VT_EMPTY:
    case VT_I4:
    case VT_UI4:
    case VT_BOOL:
    case VT_I8:
    case VT_BSTR:
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  VARIANT copy = *src;
  if (src->vt == VT_BSTR && src->bstrVal) {
    copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
    if (!copy.bstrVal) return E_OUTOFMEMORY;
  }
  VariantClear(dest);
  *dest = copy;
  return S_OK;
}

int StringFromGUID2(REFGUID g, LPOLESTR out, int max) {
  std::string text = guid_to_string(g);
  // The result counts the NUL, so 0 can only mean a null or too small buffer.
  if (!out || max < static_cast<int>(text.size()) + 1) return 0;
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<WCHAR>(text[i]);
  out[text.size()] = 0;
  return static_cast<int>(text.size()) + 1;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* out) {
  if (!text || !out) return E_INVALIDARG;
  std::u16string_view w(text);
  // 32 hex digits, 4 hyphens and 2 braces make 38 characters.
  if (w.size() != 38 || w.front() != u'{' || w.back() != u'}') return CO_E_CLASSSTRING;
  std::string narrow;
  for (char16_t c : w) {
    // Checked before narrowing, since the cast would drop the high byte and turn U+0141 into 'A'.
    if (c > 0x7F) return CO_E_CLASSSTRING;
    narrow += static_cast<char>(c);
  }
  auto g = guid_from_string(narrow);
  if (!g) return CO_E_CLASSSTRING;
  *out = *g;
  return S_OK;
}
