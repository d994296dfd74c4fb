// The push source's IPump, borrowed from the filter reference that keeps it alive.
#pragma once

#include "dshow/interfaces.h"
#include "pump/ipump.h"

namespace convert {

// Null without a filter or when it does not answer IPump. The pointer is not counted: it lives
// as long as the caller holds the filter.
inline IPump* PumpOf(IBaseFilter* filter) {
  if (!filter) return nullptr;
  IPump* p = nullptr;
  if (FAILED(filter->QueryInterface(iid_of<IPump>, reinterpret_cast<void**>(&p))) || !p) return nullptr;
  p->Release();
  return p;
}

}  // namespace convert
