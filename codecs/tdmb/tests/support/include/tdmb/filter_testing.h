// Test side of the T-DMB filters: the filter interface of a freshly created filter object and
// the stream media types their inputs take. Header-only: only graph tests include it.
#pragma once

#include "com/unknown.h"
#include "dshow/interfaces.h"
#include "dshow/mediatype.h"

namespace tdmb::testing {

inline ComPtr<IBaseFilter> AsFilter(CUnknown* object) {
  ComPtr<IBaseFilter> f;
  object->NonDelegatingQueryInterface(IID_IBaseFilter, f.put_void());
  return f;
}

inline CMediaType StreamType(const GUID& sub) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Stream);
  mt.SetSubtype(&sub);
  return mt;
}

}  // namespace tdmb::testing
