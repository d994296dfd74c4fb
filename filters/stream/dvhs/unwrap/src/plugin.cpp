// Dvhsunwrap: the D-VHS-to-TS converter's class factory and registration.
#include "com/factory.h"
#include "dshow/setup.h"
#include "dvhs/dvhsunwrap.h"

namespace {
const AMOVIESETUP_MEDIATYPE kTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_TRANSPORT}};
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, kTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, kTypes},
};
const AMOVIESETUP_FILTER kSetup = {&CLSID_DvhsUnwrap, u"Velmo DVHSUNWRAP", 0x200000, 2, kPins};
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo Progress", &CLSID_DvhsUnwrap, CreateDvhsUnwrap, nullptr, &kSetup},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
