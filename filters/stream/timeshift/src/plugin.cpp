// TessmarkPVR: the time-shift filter's class factory and registration.
#include "com/factory.h"
#include "dshow/setup.h"
#include "timeshift/itimeshift.h"
#include "timeshift/timeshift_filter.h"

namespace {
// One pair of null major type and null subtype serves both pins, so the registration names no
// format, just as the filter's CheckInputType accepts every type.
const AMOVIESETUP_MEDIATYPE kTypes[] = {{&MEDIATYPE_NULL, &GUID_NULL}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"Input", kTypes, &GUID_NULL, u""),
    dshow::OutputPin(u"Output", kTypes, &GUID_NULL, u""),
};
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_OskaTimeShift, u"Oska TimeShift Filter", 0x200000, kPins);
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Oska TimeShift Filter", &CLSID_OskaTimeShift, timeshift::CreateTimeShiftFilter, nullptr, &kSetup},
};
// Counted from the array, so a new entry needs no second edit.
const int g_cTemplates = int(std::size(g_Templates));
