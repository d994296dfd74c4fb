// The dmbaudio plug-in: the MUSICAM decoder filter, created by class identifier.
#include "com/factory.h"
#include "dshow/setup.h"
#include "tdmb/dmbaudio_filter.h"

namespace {

const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_NULL}};
const AMOVIESETUP_MEDIATYPE kOut[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"Input", kIn, nullptr, u"Output"),
    dshow::OutputPin(u"Output", kOut, nullptr, u"Input"),
};
const AMOVIESETUP_FILTER kSetup =
    dshow::FilterSetup(&CLSID_OskaMusicamDecoder, u"Oska Musicam Decoder Filter", 0x200000, kPins);

}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Oska Musicam Decoder Filter", &CLSID_OskaMusicamDecoder, tdmb::CMusicamDecoderFilter::Create, nullptr, &kSetup},
};
const int g_cTemplates = int(std::size(g_Templates));
