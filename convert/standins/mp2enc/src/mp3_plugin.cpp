// The velmo_mp3enc plug-in: the MP3 conversions' encoder, made by class identifier.
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "mp2enc/mp2enc.h"

namespace {
const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
const AMOVIESETUP_MEDIATYPE kOut[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_MP3}};
// Each pin also names its opposite, so a renamed pin must change in both entries and in
// kLayerThree, which names the pins of the running filter.
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"XForm In", kIn, nullptr, u"XForm Out"),
    dshow::OutputPin(u"XForm Out", kOut, nullptr, u"XForm In"),
};
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_VelmoMp3Encoder, u"Velmo MP3 Encoder", 0x200000, kPins);
}  // namespace

// The class identifier here must match the one in kSetup, as both describe the same filter.
const CFactoryTemplate g_Templates[] = {
    {u"Velmo MP3 Encoder", &CLSID_VelmoMp3Encoder, CreateVelmoMp3Encoder, nullptr, &kSetup},
};
const int g_cTemplates = int(std::size(g_Templates));
