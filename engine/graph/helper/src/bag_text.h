// Texts of the graph utilities' device and filter lists: cutting UTF-8 to a fixed field and
// reading a text value from a moniker's property bag.
#pragma once

#include <algorithm>
#include <string>

#include "com/oleauto.h"
#include "com/persist.h"
#include "win/text.h"

namespace graph {

// Cuts UTF-8 text to what a buffer of `units` characters keeps (terminator included).
inline std::string CutTo(const std::string& text, size_t units) {
  char buffer[1024];
  win::copy_field(buffer, std::min(units, sizeof(buffer)), text);
  return buffer;
}

// A text value of a property bag, cut to `units`; false when it cannot be read as text.
inline bool ReadBagText(IPropertyBag* bag, const char16_t* name, size_t units, std::string* out) {
  com::Variant v;
  if (FAILED(bag->Read(name, v.get(), nullptr)) || v->vt != VT_BSTR) return false;
  *out = CutTo(com::bstr_to_utf8(v->bstrVal), units);
  return true;
}

}  // namespace graph
