// The Keycatch filter's maker (the plug-in's factory and tests call it).
#pragma once

#include "com/unknown.h"

namespace keycatch {
CUnknown* CreateKeycatchFilter(IUnknown* outer, HRESULT* phr);
}  // namespace keycatch
