// The velmo_hdtv_audio plug-in: the VIVA audio decoder filter, picked by the graph by merit.
#include "com/factory.h"
#include "dshow/setup.h"
#include "viva/viva_filter.h"

namespace {

// The same four subtypes that CheckInputType accepts for VivaBuild::kViva under MEDIATYPE_Audio.
// Keep the two in step, or the graph will try the filter for types it refuses or pass it over for
// types it takes.
const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_DOLBY_AC3},
                                     {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Payload},
                                     {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Audio},
                                     {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG2_AUDIO}};
const AMOVIESETUP_MEDIATYPE kOut[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"Input", kIn, nullptr, u"Output"),
    dshow::OutputPin(u"Output", kOut, nullptr, u"Input"),
};
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_OskaVivaAudioDecoder, u"Oska VIVA Audio Decoder(BDA)",
                                                     MERIT_NORMAL, kPins);

}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Oska VIVA Audio Decoder(BDA)", &CLSID_OskaVivaAudioDecoder, viva::VivaFilter::CreateViva, nullptr, &kSetup},
};
// Counted from the array, so an added template needs no second edit.
const int g_cTemplates = int(std::size(g_Templates));
