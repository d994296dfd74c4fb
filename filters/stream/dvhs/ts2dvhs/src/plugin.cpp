// VelmoTs2Dvhs: the TS-to-D-VHS converter's class factory and registration.
#include "com/factory.h"
#include "dshow/setup.h"
#include "dvhs/ts2dvhs.h"

namespace {
// GUID_NULL stands for any type, so the registered input is as open as the filter's
// CheckInputType.
const AMOVIESETUP_MEDIATYPE kInTypes[] = {{&GUID_NULL, &GUID_NULL}};
const AMOVIESETUP_MEDIATYPE kOutTypes[] = {{&MEDIATYPE_Stream, &GUID_NULL}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"Input", kInTypes, &GUID_NULL),
    dshow::OutputPin(u"Output", kOutTypes, &GUID_NULL),
};
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_Ts2Dvhs, u"Velmo TS2DVHS Filter", 0x40000, kPins);
}  // namespace

// The class name must match kTs2DvhsFactoryName, which the plug-in test compares with the
// registered name.
const CFactoryTemplate g_Templates[] = {
    {u"TS to DVHS Transform Filter", &CLSID_Ts2Dvhs, CreateTs2Dvhs, nullptr, &kSetup},
};
const int g_cTemplates = int(std::size(g_Templates));
