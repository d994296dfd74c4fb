// What the converter's own filters share: a debug line under the filter's name, the end of a
// run whose own work failed, and a transform filter's two pins made under the names the
// converter connects by.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>

#include "dshow/transform.h"
#include "win/debug.h"

namespace convert {

inline void FilterLogV(const char* filter, const char* format, va_list args) {
  char text[256];
  std::vsnprintf(text, sizeof text, format, args);
  OutputDebugStringA((std::string(filter) + ": " + text + "\n").c_str());
}

[[gnu::format(printf, 2, 3)]] inline void FilterLog(const char* filter, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FilterLogV(filter, format, args);
  va_end(args);
}

// The failure of a filter's own work part-way through a stream (its encoder or its picture
// conversion): the message goes out under the filter's name and the graph hears
// EC_ERRORABORT once a run, so the conversion ends failed rather than done with pictures
// missing. A refusal from the filters below (a stop travelling down, a writer that reports
// its own failures) is passed up as it is and never raised here: the filter that met the
// fault speaks for it.
class StreamFailure {
 public:
  // A new run: nothing has failed.
  void Reset() { failed_ = false; }
  bool Failed() const { return failed_; }
  [[gnu::format(printf, 5, 6)]] HRESULT Raise(CBaseFilter* filter, const char* name, HRESULT hr, const char* format, ...) {
    va_list args;
    va_start(args, format);
    FilterLogV(name, format, args);
    va_end(args);
    if (!failed_.exchange(true)) filter->NotifyEvent(EC_ERRORABORT, hr, 0);
    return hr;
  }

 private:
  std::atomic<bool> failed_{false};
};

// A fault tests arm to make a filter's next picture fail as its encoder's refusal would; it
// fires once.
class FaultSeam {
 public:
  void Arm(bool armed) { armed_ = armed; }
  bool Fire() { return armed_.exchange(false); }

 private:
  std::atomic<bool> armed_{false};
};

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
