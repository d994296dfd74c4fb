// The PSI parser filter's maker (the plug-in's factory and tests call it).
#pragma once

#include "com/unknown.h"

namespace psiparser {
CUnknown* CreatePsiParserFilter(IUnknown* outer, HRESULT* phr);
}  // namespace psiparser
