// The OskaDump plug-in: one class, the TS recorder.
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "tsdump/dumpfilter.h"
#include "tsdump/oskadump.h"

namespace {
// The null type and subtype register the pin for any media type.
const AMOVIESETUP_MEDIATYPE kAnyType[] = {{&MEDIATYPE_NULL, &MEDIASUBTYPE_NULL}};
const AMOVIESETUP_PIN kPins[] = {dshow::InputPin(u"Input", kAnyType, &GUID_NULL, u"Output")};
// MERIT_DO_NOT_USE keeps automatic graph building from choosing the recorder; an application has
// to add it itself.
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_OskaDump, u"Velmo TS Recorder (OskaDump)",
                                                     MERIT_DO_NOT_USE, kPins);
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"OskaDump", &CLSID_OskaDump, tsdump::CreateDumpFilter, nullptr, &kSetup},
};
// Taken from the array, so a new template needs no second edit.
const int g_cTemplates = int(std::size(g_Templates));
