// The OskaDump plug-in: one class, the TS recorder.
#include "com/factory.h"
#include "tsdump/dumpfilter.h"
#include "tsdump/oskadump.h"

const CFactoryTemplate g_Templates[] = {
    {u"OskaDump", &CLSID_OskaDump, tsdump::CreateDumpFilter, nullptr, nullptr},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
