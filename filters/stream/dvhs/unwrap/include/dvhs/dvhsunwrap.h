// Public face of the D-VHS-to-TS converter (Dvhsunwrap): class identifier and names, for the
// D-VHS player that creates it by class identifier.
#pragma once

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_DvhsUnwrap = guid("9EE7AAB3-9416-401B-BC11-9117649712E0");
inline constexpr const char* kDvhsUnwrapFactoryName = "Velmo Progress";
inline constexpr const char* kDvhsUnwrapFilterName = "Velmo DVHSUNWRAP";

// Makes the filter (the plug-in's class factory calls this).
CUnknown* CreateDvhsUnwrap(IUnknown* outer, HRESULT* phr);
