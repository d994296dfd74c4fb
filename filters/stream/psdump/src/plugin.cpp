// The OskaPsDump plug-in: one class, the PS recorder.
#include "com/factory.h"
#include "psdump/oskapsdump.h"
#include "psdump/psdumpfilter.h"

const CFactoryTemplate g_Templates[] = {
    {u"Velmo PS Dump", &CLSID_OskaPsDump, psdump::CreatePsDumpFilter, nullptr, nullptr},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
