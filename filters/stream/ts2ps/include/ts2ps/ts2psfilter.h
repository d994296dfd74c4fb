// The TS-to-PS filter object (what the VelmoTs2Ps plug-in serves), for the plug-in's class
// table and for tests that build graphs with it in-process.
#pragma once

#include "com/unknown.h"

namespace ts2ps {
CUnknown* CreateTs2PsFilter(IUnknown* outer, HRESULT* phr);
}  // namespace ts2ps
