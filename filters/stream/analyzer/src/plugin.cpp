// The OskaStreamAnalyzer plug-in: one class, the byte-counting pass-through.
#include "analyzer/oskastreamanalyzer.h"
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"

namespace {
const AMOVIESETUP_MEDIATYPE kAnyType[] = {{&MEDIATYPE_NULL, &MEDIASUBTYPE_NULL}};
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, kAnyType},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, kAnyType},
};
const AMOVIESETUP_FILTER kSetup{&CLSID_OskaStreamAnalyzer, u"Oska Stream Analyzer", MERIT_DO_NOT_USE, 2, kPins};
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Oska Stream Analyzer", &CLSID_OskaStreamAnalyzer, CreateStreamAnalyzer, nullptr, &kSetup},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
