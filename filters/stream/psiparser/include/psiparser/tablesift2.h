// The PSI parser filter (Tablesift2, "Velmo PSI Parser2"): its class identifier and the
// IPsiParser2 interface through which the engine reads what it parsed. Users include this
// header and create the filter by class identifier; nothing is linked.
#pragma once

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_VelmoPsiParser2 = guid("7DB673A3-C1B9-4BBD-960B-F2E74525C20A");

// GetInfo (code, pointer): the first 32-bit word at the pointer is cleared, then the block or
// value of the code is copied out. SetInfo (code, pointer to value). Both answer 0 always;
// unknown codes do nothing. The codes are those of vantra::psi::InfoCode.
struct IPsiParser2 : IUnknown {
  virtual HRESULT GetInfo(DWORD code, void* pointer) = 0;
  virtual HRESULT SetInfo(DWORD code, void* pointer) = 0;
};
VANTRA_DEFINE_IID(IPsiParser2, "B12B0308-0F82-41F9-8D57-83CC47B27DF2");
