// Makers of this layer's objects, for the class table and the Create* functions.
#pragma once

#include "com/factory.h"

namespace dshow {

CUnknown* NewFilterGraph(LPUNKNOWN outer, HRESULT* phr);
CUnknown* NewSystemClock(LPUNKNOWN outer, HRESULT* phr);
CUnknown* NewInfTee(LPUNKNOWN outer, HRESULT* phr);
CUnknown* NewVelmoInfTee(LPUNKNOWN outer, HRESULT* phr);
CUnknown* NewFileWriter(LPUNKNOWN outer, HRESULT* phr);
CUnknown* NewAsyncSource(LPUNKNOWN outer, HRESULT* phr);
CUnknown* NewNullRenderer(LPUNKNOWN outer, HRESULT* phr);
CUnknown* NewCaptureGraphBuilder(LPUNKNOWN outer, HRESULT* phr);
CUnknown* NewSystemDeviceEnum(LPUNKNOWN outer, HRESULT* phr);
CUnknown* NewFilterMapper(LPUNKNOWN outer, HRESULT* phr);

// Creates through a maker the way a class factory does (aggregation rules, QueryInterface).
inline HRESULT CreateVia(LPFNNewCOMObject make, IUnknown* outer, REFIID riid, void** ppv) {
  const CFactoryTemplate t{u"", &GUID_NULL, make, nullptr, nullptr};
  return t.CreateInstance(outer, riid, ppv);
}

}  // namespace dshow
