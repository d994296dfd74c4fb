// The OskaPsDump plug-in: one class, the PS recorder.
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "psdump/oskapsdump.h"
#include "psdump/psdumpfilter.h"

namespace {
const AMOVIESETUP_MEDIATYPE kAnyType[] = {{&MEDIATYPE_NULL, &MEDIASUBTYPE_NULL}};
const AMOVIESETUP_PIN kPins[] = {{u"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, u"Output", 1, kAnyType}};
const AMOVIESETUP_FILTER kSetup{&CLSID_OskaPsDump, u"Velmo PS Dump", MERIT_DO_NOT_USE, 1, kPins};
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo PS Dump", &CLSID_OskaPsDump, psdump::CreatePsDumpFilter, nullptr, &kSetup},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
