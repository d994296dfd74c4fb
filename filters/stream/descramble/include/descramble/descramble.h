// "Velmo Descramble Filter": the in-place filter between a satellite source and the tee. The
// player tells it the programme it plays; the stream passes unchanged (no conditional access
// is built into this system).
#pragma once

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_VelmoDescramble = guid("8BFBFFE9-F5C6-4746-8228-333AD74494CF");

// Set codes 0 programme number, 1 PMT PID, 2 video PID, 3 audio PID, each a 32-bit value
// passed by address; get answers the same codes.
struct IDescrambleControl : IUnknown {
  virtual HRESULT SetInfo(DWORD code, void* value) = 0;
  virtual HRESULT GetInfo(DWORD code, void* value) = 0;
};
VANTRA_DEFINE_IID(IDescrambleControl, "9C51EDE6-C7BD-44C9-B5E5-7B23B40B3681");

namespace descramble {
CUnknown* CreateDescrambleFilter(IUnknown* outer, HRESULT* phr);
}  // namespace descramble
