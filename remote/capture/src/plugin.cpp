// The Keycatch plug-in: one class, the remote-control capture filter.
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "keycatch/keycatch.h"
#include "keycatch/keycatch_filter.h"

namespace {
const AMOVIESETUP_MEDIATYPE kTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_OskaRemoteData}};
const AMOVIESETUP_PIN kPins[] = {{u"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, u"Output", 1, kTypes}};
const AMOVIESETUP_FILTER kSetup{&CLSID_VelmoRemokeyCapture, u"Velmo Remokey Capture", 0x200000, 1, kPins};
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo Remokey Capture", &CLSID_VelmoRemokeyCapture, keycatch::CreateKeycatchFilter, nullptr, &kSetup},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
