// Dvhsunwrap: the D-VHS-to-TS converter's class factory and registration.
#include "com/factory.h"
#include "dshow/setup.h"
#include "dvhs/dvhsunwrap.h"

namespace {
// Both pins register the same transport-stream type, though the filter's CheckInputType accepts
// other types as well.
const AMOVIESETUP_MEDIATYPE kTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_TRANSPORT}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"Input", kTypes, &GUID_NULL),
    dshow::OutputPin(u"Output", kTypes, &GUID_NULL),
};
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_DvhsUnwrap, u"Velmo DVHSUNWRAP", 0x200000, kPins);
}  // namespace

// The class name repeats kDvhsUnwrapFactoryName and must stay equal to it, or the registration
// test fails.
const CFactoryTemplate g_Templates[] = {
    {u"Velmo Progress", &CLSID_DvhsUnwrap, CreateDvhsUnwrap, nullptr, &kSetup},
};
const int g_cTemplates = int(std::size(g_Templates));
