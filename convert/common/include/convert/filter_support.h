// What the converter's own filters share: a debug line under the filter's name, and a
// transform filter's two pins made under the names the converter connects by.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>

#include "dshow/transform.h"
#include "win/debug.h"

namespace convert {

[[gnu::format(printf, 2, 3)]] inline void FilterLog(const char* filter, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  OutputDebugStringA((std::string(filter) + ": " + text + "\n").c_str());
}

// Pin `n` of a transform filter whose pins are made on first use with these names (null when
// they cannot be made).
inline CBasePin* NamedTransformPin(CTransformFilter* filter, CTransformInputPin*& in, CTransformOutputPin*& out, int n,
                                   const char* inObject, const char16_t* inName, const char* outObject,
                                   const char16_t* outName) {
  if (!in) {
    HRESULT hr = S_OK;
    in = new (std::nothrow) CTransformInputPin(inObject, filter, &hr, inName);
    out = in ? new (std::nothrow) CTransformOutputPin(outObject, filter, &hr, outName) : nullptr;
    if (!in || !out || FAILED(hr)) {
      delete out;
      delete in;
      out = nullptr;
      in = nullptr;
      return nullptr;
    }
  }
  return n == 0 ? static_cast<CBasePin*>(in) : n == 1 ? out : nullptr;
}

}  // namespace convert
