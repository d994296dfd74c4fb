// The DMB video decoder filter (tdmb_vdec, "Velmo DMB Video"): its class identifier and
// IDMBVideoControl. Users include this header and create the filter by class identifier.
#pragma once

#include <cstdint>

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_VelmoDmbVideo = guid("A7A8E40C-F992-4935-94C9-109AF38E856E");

// SetParam code 0 keeps the value as the event handle (the filter never signals it); code 1
// asks for a re-initialisation, which needs no work. GetParam does nothing.
struct IDMBVideoControl : IUnknown {
  virtual HRESULT SetParam(int32_t code, int32_t value) = 0;
  virtual HRESULT GetParam(int32_t code, int32_t* value) = 0;
};
VANTRA_DEFINE_IID(IDMBVideoControl, "7CD84E6C-2D34-4EB6-BF03-EF02C567841B");
