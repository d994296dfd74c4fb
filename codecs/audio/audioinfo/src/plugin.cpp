// The velmo_audio_info plug-in: the audio information filter, created by class identifier.
#include "audioinfo/audio_info_filter.h"
#include "com/factory.h"
#include "dshow/setup.h"

namespace {

// These registered types list AC-3 only, yet the filter's own type check decides a connection: its
// test connects MPEG-1 audio too.
const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_DOLBY_AC3},
                                     {&MEDIATYPE_MPEG2_PES, &MEDIASUBTYPE_DOLBY_AC3},
                                     {&MEDIATYPE_DVD_ENCRYPTED_PACK, &MEDIASUBTYPE_DOLBY_AC3}};
const AMOVIESETUP_MEDIATYPE kOut[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_DOLBY_AC3}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"Input", kIn, nullptr, u"Output"),
    dshow::OutputPin(u"Output", kOut, nullptr, u"Input"),
};
// MERIT_DO_NOT_USE keeps automatic graph building from picking the filter, so an application has
// to add it explicitly.
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_VelmoAudioInfo, u"Velmo Audio Infomation",
                                                     MERIT_DO_NOT_USE, kPins);

}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo Audio Infomation", &CLSID_VelmoAudioInfo, audioinfo::AudioInfoFilter::Create, nullptr, &kSetup},
};
// Taken from the array, so a new template entry is counted without another edit.
const int g_cTemplates = int(std::size(g_Templates));
