// The OskaPsDump plug-in: one class, the PS recorder.
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "psdump/oskapsdump.h"
#include "psdump/psdumpfilter.h"

namespace {
const AMOVIESETUP_MEDIATYPE kAnyType[] = {{&MEDIATYPE_NULL, &MEDIASUBTYPE_NULL}};
const AMOVIESETUP_PIN kPins[] = {dshow::InputPin(u"Input", kAnyType, &GUID_NULL, u"Output")};
// MERIT_DO_NOT_USE keeps the graph builder from trying this filter when it connects pins on its
// own; with an input open to any type, it could otherwise be picked for any stream.
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_OskaPsDump, u"Velmo PS Dump", MERIT_DO_NOT_USE, kPins);
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo PS Dump", &CLSID_OskaPsDump, psdump::CreatePsDumpFilter, nullptr, &kSetup},
};
const int g_cTemplates = int(std::size(g_Templates));
