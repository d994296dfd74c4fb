// The PS recorder filter object (what the OskaPsDump plug-in serves), for the plug-in's class
// table and for tests that build graphs with it in-process.
#pragma once

#include "com/unknown.h"

namespace psdump {
CUnknown* CreatePsDumpFilter(IUnknown* outer, HRESULT* phr);
}  // namespace psdump
