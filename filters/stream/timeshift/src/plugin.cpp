// TessmarkPVR: the time-shift filter's class factory and registration.
#include "com/factory.h"
#include "dshow/setup.h"
#include "timeshift/itimeshift.h"
#include "timeshift/timeshift_filter.h"

namespace {
const AMOVIESETUP_MEDIATYPE kTypes[] = {{&MEDIATYPE_NULL, &GUID_NULL}};
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, u"", 1, kTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, u"", 1, kTypes},
};
const AMOVIESETUP_FILTER kSetup = {&CLSID_OskaTimeShift, u"Oska TimeShift Filter", 0x200000, 2, kPins};
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Oska TimeShift Filter", &CLSID_OskaTimeShift, timeshift::CreateTimeShiftFilter, nullptr, &kSetup},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
