// The velmo_mp2dec plug-in: the MP2 audio decoder filter, created by class identifier.
#include "com/factory.h"
#include "dshow/setup.h"
#include "mp2dec/mp2_filter.h"

namespace {

// Registration data only: Mp2Filter::CheckInputType decides what connects, and it takes nothing
// but MEDIASUBTYPE_MPEG2_AUDIO with a WAVE_FORMAT_MPEG tag.
const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_NULL},
                                     {&MEDIATYPE_DVD_ENCRYPTED_PACK, &MEDIASUBTYPE_DOLBY_AC3}};
const AMOVIESETUP_MEDIATYPE kOut[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"Input", kIn, nullptr, u"Output"),
    dshow::OutputPin(u"Output", kOut, nullptr, u"Input"),
};
// With this merit the graph builder does not pick the filter by itself; an application has to
// create it by its class identifier.
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_VelmoMp2Decoder, u"Velmo MP2 Audio Decoder",
                                                     MERIT_DO_NOT_USE, kPins);

}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo MP2 Audio Decoder", &CLSID_VelmoMp2Decoder, mp2dec::Mp2Filter::Create, nullptr, &kSetup},
};
const int g_cTemplates = int(std::size(g_Templates));
