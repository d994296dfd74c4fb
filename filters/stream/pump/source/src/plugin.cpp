// OskaPump: the push source's class factory and registration.
#include "com/factory.h"
#include "dshow/setup.h"
#include "pump/ipump.h"
#include "pump/pump_filter.h"

namespace {
const AMOVIESETUP_MEDIATYPE kTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_TRANSPORT}};
const AMOVIESETUP_PIN kPins[] = {
    {u"Output", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, u"Input", 1, kTypes},
};
const AMOVIESETUP_FILTER kSetup = {&CLSID_OskaPump, u"Velmo OskaPump", 0x200000, 1, kPins};
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo OskaPump", &CLSID_OskaPump, pump::CreateOskaPump, nullptr, &kSetup},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
