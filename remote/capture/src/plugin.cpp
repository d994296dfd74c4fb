// The Keycatch plug-in: one class, the remote-control capture filter.
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "keycatch/keycatch.h"
#include "keycatch/keycatch_filter.h"
#if VANTRA_KEYCATCH_PAGE
#include "keycatch/copyright_page.h"
#endif

namespace {
// CheckMediaType on the pin accepts whatever it is offered; this pair only advertises the type
// that GetMediaType prefers.
const AMOVIESETUP_MEDIATYPE kTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_OskaRemoteData}};
const AMOVIESETUP_PIN kPins[] = {{u"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, u"Output", 1, kTypes}};
// The registration test reads this name and the merit 0x200000 back from the registry.
const AMOVIESETUP_FILTER kSetup{&CLSID_VelmoRemokeyCapture, u"Velmo Remokey Capture", 0x200000, 1, kPins};
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo Remokey Capture", &CLSID_VelmoRemokeyCapture, keycatch::CreateKeycatchFilter, nullptr, &kSetup},
#if VANTRA_KEYCATCH_PAGE
    {u"Copyright Property Page", &CLSID_CopyrightPropertyPage, keycatch::CreateCopyrightPage, nullptr, nullptr},
#endif
};
// Derived from the array, so the count follows the build: 2 with VANTRA_KEYCATCH_PAGE, otherwise
// 1.
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
