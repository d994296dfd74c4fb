// The OskaStreamAnalyzer plug-in: one class, the byte-counting pass-through.
#include "analyzer/oskastreamanalyzer.h"
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"

namespace {
// Null major type and subtype act as wildcards in the registration, in line with a filter that
// takes any type while unconnected.
const AMOVIESETUP_MEDIATYPE kAnyType[] = {{&MEDIATYPE_NULL, &MEDIASUBTYPE_NULL}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"Input", kAnyType, &GUID_NULL),
    dshow::OutputPin(u"Output", kAnyType, &GUID_NULL),
};
// This merit keeps automatic graph building from choosing the filter, so it has to be added
// explicitly.
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_OskaStreamAnalyzer, u"Oska Stream Analyzer",
                                                     MERIT_DO_NOT_USE, kPins);
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Oska Stream Analyzer", &CLSID_OskaStreamAnalyzer, CreateStreamAnalyzer, nullptr, &kSetup},
};
// Taken from the array, so a new entry in the table is counted without a change here.
const int g_cTemplates = int(std::size(g_Templates));
