// The VelmoFastMode plug-in: one class, the fast-mode decoder.
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "fastmode/fastmode.h"

namespace {
const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_TRANSPORT}};
const AMOVIESETUP_MEDIATYPE kOut[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_I420}};
const AMOVIESETUP_PIN kPins[] = {
    {u"XForm In", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 1, kIn},
    {u"XForm Out", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, kOut},
};
const AMOVIESETUP_FILTER kSetup{&CLSID_VelmoFastModeDecoder, u"Velmo FastMode HD Decoder", MERIT_DO_NOT_USE, 2, kPins};
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo FastMode HD Decoder", &CLSID_VelmoFastModeDecoder, fastmode::CreateFastModeDecoder, nullptr, &kSetup},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
