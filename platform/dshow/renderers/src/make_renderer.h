// Making a renderer object with the caller's typed access to it (tests and snapshot code read
// frames and counters through it while the filter lives).
#pragma once

#include "com/unknown.h"

namespace dshow {

template <class Filter, class Access>
HRESULT MakeWithAccess(Filter* f, REFIID riid, void** ppv, Access** self) {
  if (!f) return E_OUTOFMEMORY;
  f->NonDelegatingAddRef();
  HRESULT hr = f->NonDelegatingQueryInterface(riid, ppv);
  if (SUCCEEDED(hr) && self) *self = f;
  f->NonDelegatingRelease();
  return hr;
}

}  // namespace dshow
