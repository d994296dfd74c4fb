// Automation strings and variants: BSTR (UTF-16 text with its length kept before it) and
// VARIANT with the types the suite passes (empty, BSTR, 32-bit signed and unsigned, BOOL,
// 64-bit), plus the UTF-8 <-> UTF-16 conversions at their edges.
#pragma once

#include <string>
#include <string_view>

#include "com/com.h"

using BSTR = WCHAR*;
using OLECHAR = WCHAR;

// A BSTR is allocated with its length in bytes (4 bytes) just before the text, and a NUL
// after it. All take and return null for an empty string as the original does.
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT chars);  // text may be null: zero-filled
BOOL SysReAllocString(BSTR* bstr, const OLECHAR* text);
void SysFreeString(BSTR bstr);
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);

using VARTYPE = USHORT;
using VARIANT_BOOL = SHORT;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_BOOL = 11,
  VT_UI4 = 19,
  VT_I8 = 20,
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1, wReserved2, wReserved3;
  union {
    LONG lVal;
    ULONG ulVal;
    LONGLONG llVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
    BYTE reserved_[16];  // the size of the original's largest member
  };
};
static_assert(sizeof(VARIANT) == 24);

void VariantInit(VARIANT* v);
// Frees what the variant owns (its BSTR) and makes it VT_EMPTY.
HRESULT VariantClear(VARIANT* v);
// Deep copy (a new BSTR); DISP_E_BADVARTYPE for a type this layer does not know.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
constexpr HRESULT DISP_E_BADVARTYPE = hr_from_u32(0x80020008);
constexpr HRESULT DISP_E_TYPEMISMATCH = hr_from_u32(0x80020005);

namespace com {

// UTF-8 <-> UTF-16. Malformed input becomes U+FFFD (never a failure, never a read past the end).
std::u16string to_utf16(std::string_view utf8);
std::string to_utf8(std::u16string_view utf16);
// Text up to the NUL of a null-terminated UTF-16 string (null: "").
std::u16string_view wide_view(const WCHAR* text);

BSTR bstr_from_utf8(std::string_view utf8);
std::string bstr_to_utf8(BSTR bstr);

// Owns one variant and clears it when done.
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  explicit Variant(LONG x) : Variant() { v_.vt = VT_I4, v_.lVal = x; }
  explicit Variant(std::string_view utf8) : Variant() { v_.vt = VT_BSTR, v_.bstrVal = bstr_from_utf8(utf8); }
  ~Variant() { VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT* get() { return &v_; }
  const VARIANT& operator*() const { return v_; }
  const VARIANT* operator->() const { return &v_; }

 private:
  VARIANT v_;
};

}  // namespace com
