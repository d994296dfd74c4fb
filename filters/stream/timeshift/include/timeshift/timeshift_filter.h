// The time-shift filter object (the plug-in's class factory makes it through this).
#pragma once

#include "com/unknown.h"

namespace timeshift {
CUnknown* CreateTimeShiftFilter(IUnknown* outer, HRESULT* phr);
}  // namespace timeshift
