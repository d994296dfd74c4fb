// The Tablesift2 plug-in: one class, the PSI parser filter.
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "psiparser/psifilter.h"
#include "psiparser/tablesift2.h"

namespace {
const AMOVIESETUP_MEDIATYPE kAnyType[] = {{&GUID_NULL, &GUID_NULL}};
const AMOVIESETUP_PIN kPins[] = {{u"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, u"Output", 1, kAnyType}};
const AMOVIESETUP_FILTER kSetup{&CLSID_VelmoPsiParser2, u"Velmo PSI Parser2", MERIT_DO_NOT_USE, 1, kPins};
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo PSI Parser2", &CLSID_VelmoPsiParser2, psiparser::CreatePsiParserFilter, nullptr, &kSetup},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
