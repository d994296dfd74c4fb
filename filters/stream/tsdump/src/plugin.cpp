// The OskaDump plug-in: one class, the TS recorder.
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "tsdump/dumpfilter.h"
#include "tsdump/oskadump.h"

namespace {
const AMOVIESETUP_MEDIATYPE kAnyType[] = {{&MEDIATYPE_NULL, &MEDIASUBTYPE_NULL}};
const AMOVIESETUP_PIN kPins[] = {{u"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, u"Output", 1, kAnyType}};
const AMOVIESETUP_FILTER kSetup{&CLSID_OskaDump, u"Velmo TS Recorder (OskaDump)", MERIT_DO_NOT_USE, 1, kPins};
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"OskaDump", &CLSID_OskaDump, tsdump::CreateDumpFilter, nullptr, &kSetup},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
