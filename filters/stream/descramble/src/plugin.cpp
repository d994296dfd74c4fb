// The VelmoDescramble plug-in: one class, the descramble filter.
#include "com/factory.h"
#include "descramble/descramble.h"
#include "dshow/guids.h"
#include "dshow/setup.h"

namespace {
const AMOVIESETUP_MEDIATYPE kTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_TRANSPORT}};
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 1, kTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, kTypes},
};
const AMOVIESETUP_FILTER kSetup{&CLSID_VelmoDescramble, u"Velmo Descramble Filter", MERIT_DO_NOT_USE, 2, kPins};
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo Descramble Filter", &CLSID_VelmoDescramble, descramble::CreateDescrambleFilter, nullptr, &kSetup},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
