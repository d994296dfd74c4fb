// The velmo_mp2dec plug-in: the MP2 audio decoder filter, created by class identifier.
#include "com/factory.h"
#include "dshow/setup.h"
#include "mp2dec/mp2_filter.h"

namespace {

const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_NULL},
                                     {&MEDIATYPE_DVD_ENCRYPTED_PACK, &MEDIASUBTYPE_DOLBY_AC3}};
const AMOVIESETUP_MEDIATYPE kOut[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, nullptr, u"Output", 2, kIn},
    {u"Output", FALSE, TRUE, FALSE, FALSE, nullptr, u"Input", 1, kOut},
};
const AMOVIESETUP_FILTER kSetup{&CLSID_VelmoMp2Decoder, u"Velmo MP2 Audio Decoder", MERIT_DO_NOT_USE, 2, kPins};

}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo MP2 Audio Decoder", &CLSID_VelmoMp2Decoder, mp2dec::Mp2Filter::Create, nullptr, &kSetup},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
