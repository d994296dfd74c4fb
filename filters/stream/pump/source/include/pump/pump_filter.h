// The push source filter object (the plug-in's class factory makes it through this).
#pragma once

#include "com/unknown.h"

namespace pump {
CUnknown* CreateOskaPump(IUnknown* outer, HRESULT* phr);
}  // namespace pump
