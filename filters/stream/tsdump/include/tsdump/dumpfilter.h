// The TS recorder filter object (what the OskaDump plug-in serves), for the plug-in's class
// table and for tests that build graphs with it in-process.
#pragma once

#include "com/unknown.h"

namespace tsdump {
// Class-factory maker: a new "Velmo TS Recorder (OskaDump)" filter.
CUnknown* CreateDumpFilter(IUnknown* outer, HRESULT* phr);
}  // namespace tsdump
