// The dm_mp2enc plug-in: the re-encodes' MP2 encoder, made by class identifier.
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "mp2enc/mp2enc.h"

namespace {
const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
const AMOVIESETUP_MEDIATYPE kOut[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1AudioPayload}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"Wave In", kIn, nullptr, u"MP2 Out"),
    dshow::OutputPin(u"MP2 Out", kOut, nullptr, u"Wave In"),
};
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_DmMp2Encoder, u"D&M MP2 Encoder(48KHz)", 0x200000, kPins);
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"D&M MP2 Encoder(48KHz)", &CLSID_DmMp2Encoder, CreateDmMp2Encoder, nullptr, &kSetup},
};
const int g_cTemplates = int(std::size(g_Templates));
