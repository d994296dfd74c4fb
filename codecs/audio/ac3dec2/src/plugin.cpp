// The velmo_ac3dec2 plug-in: the older AC-3 decoder filter, created by class identifier only.
#include "ac3dec2/velmo_ac3dec2.h"
#include "com/factory.h"
#include "dshow/setup.h"
#include "viva/viva_filter.h"

namespace {

const AMOVIESETUP_MEDIATYPE kIn[] = {
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_DOLBY_AC3},       {&MEDIATYPE_MPEG2_PES, &MEDIASUBTYPE_DOLBY_AC3},
    {&MEDIATYPE_DVD_ENCRYPTED_PACK, &MEDIASUBTYPE_DOLBY_AC3}, {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Payload},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Audio},      {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG2_AUDIO},
    {&MEDIATYPE_MPEG2_PES, &MEDIASUBTYPE_MPEG2_AUDIO}, {&MEDIATYPE_DVD_ENCRYPTED_PACK, &MEDIASUBTYPE_MPEG2_AUDIO}};
const AMOVIESETUP_MEDIATYPE kOut[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, nullptr, u"Output", 8, kIn},
    {u"Output", FALSE, TRUE, FALSE, FALSE, nullptr, u"Input", 1, kOut},
};
const AMOVIESETUP_FILTER kSetup{&CLSID_VelmoAc3Decoder2, u"Velmo AC3 Decoder2", MERIT_DO_NOT_USE, 2, kPins};

}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo AC3 Decoder2", &CLSID_VelmoAc3Decoder2, viva::VivaFilter::CreateOlder, nullptr, &kSetup},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
