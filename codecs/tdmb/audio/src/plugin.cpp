// The velmo_dmb_audio plug-in: the DMB audio filter and the stand-in of the DAB graph's audio
// filter, created by class identifier.
#include "com/factory.h"
#include "dshow/setup.h"
#include "tdmb/dmb_audio_filter.h"

namespace {

const GUID kSubtypeDmbAudio = guid("ED54F265-47CF-4E5B-BF29-A71F633A8D1A");
const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Audio, &kSubtypeDmbAudio}};
const AMOVIESETUP_MEDIATYPE kOut[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"XForm In", kIn, nullptr, u"XForm Out"),
    dshow::OutputPin(u"XForm Out", kOut, nullptr, u"XForm In"),
};
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&tdmb::CLSID_VelmoDmbAudio, u"Velmo DMB Audio", 0x200000, kPins);
const AMOVIESETUP_PIN kPostPins[] = {
    dshow::InputPin(u"Input", kOut, nullptr, u"Output"),
    dshow::OutputPin(u"Output", kOut, nullptr, u"Input"),
};
const AMOVIESETUP_FILTER kPostSetup =
    dshow::FilterSetup(&tdmb::CLSID_DmbAudioPost, u"Gretech Audio Filter", 0x200000, kPostPins);

}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo DMB Audio", &tdmb::CLSID_VelmoDmbAudio, tdmb::CDmbAudioFilter::Create, nullptr, &kSetup},
    {u"Gretech Audio Filter", &tdmb::CLSID_DmbAudioPost, tdmb::CreateDmbAudioPost, nullptr, &kPostSetup},
};
const int g_cTemplates = int(std::size(g_Templates));
