// OskaPump: the push source's class factory and registration.
#include "com/factory.h"
#include "dshow/setup.h"
#include "pump/ipump.h"
#include "pump/pump_filter.h"

namespace {
const AMOVIESETUP_MEDIATYPE kTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_TRANSPORT}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::OutputPin(u"Output", kTypes, &GUID_NULL, u"Input"),
};
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_OskaPump, u"Velmo OskaPump", 0x200000, kPins);
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo OskaPump", &CLSID_OskaPump, pump::CreateOskaPump, nullptr, &kSetup},
};
const int g_cTemplates = int(std::size(g_Templates));
