// The T-DMB system parser filter (tdmb_demux, "Oska DMB System Parser"): its class identifier
// and IDMBSystem. Users include this header and create the filter by class identifier.
#pragma once

#include <cstdint>

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_OskaDmbSystemParser = guid("F18B695F-3DC7-46FD-9CDB-E488572F7FCD");

// SetInfo(code, value) and GetInfo(code, result): the codes of tdmb/dmb_system.h.
struct IDMBSystem : IUnknown {
  virtual HRESULT SetInfo(uint32_t code, void* value) = 0;
  virtual HRESULT GetInfo(uint32_t code, void* result) = 0;
};
VANTRA_DEFINE_IID(IDMBSystem, "1A45DE12-44CC-40CC-896B-AC206AE35A0B");
