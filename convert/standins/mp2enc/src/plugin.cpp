// The encoder plug-ins, made by class identifier: dm_mp2enc (the re-encodes' MP2 encoder) and,
// built with VANTRA_MP3_ENCODER, velmo_mp3enc (the MP3 conversions' encoder).
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "mp2enc/mp2enc.h"

namespace {
// Holds what differs between the two builds, so the setup tables below are written once and filled
// from kEncoder.
struct Encoder {
  const char16_t* name;
  const CLSID* clsid;
  const char16_t *in, *out;
  const GUID* outSubtype;
  CUnknown* (*create)(IUnknown*, HRESULT*);
};
#ifdef VANTRA_MP3_ENCODER
// The names, identifier and subtype repeat those of kLayerThree, and the other branch those of
// kLayerTwo; a change to either Kind has to be made here as well.
constexpr Encoder kEncoder{u"Velmo MP3 Encoder", &CLSID_VelmoMp3Encoder, u"XForm In", u"XForm Out", &MEDIASUBTYPE_MP3,
                           CreateVelmoMp3Encoder};
#else
constexpr Encoder kEncoder{u"D&M MP2 Encoder(48KHz)", &CLSID_DmMp2Encoder, u"Wave In", u"MP2 Out",
                           &MEDIASUBTYPE_MPEG1AudioPayload, CreateDmMp2Encoder};
#endif
const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
// The output subtype follows the chosen encoder, while the PCM input above is common to both.
const AMOVIESETUP_MEDIATYPE kOut[] = {{&MEDIATYPE_Audio, kEncoder.outSubtype}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(kEncoder.in, kIn, nullptr, kEncoder.out),
    dshow::OutputPin(kEncoder.out, kOut, nullptr, kEncoder.in),
};
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(kEncoder.clsid, kEncoder.name, 0x200000, kPins);
}  // namespace

// One entry per build, since the preprocessor leaves a single kEncoder.
const CFactoryTemplate g_Templates[] = {
    {kEncoder.name, kEncoder.clsid, kEncoder.create, nullptr, &kSetup},
};
const int g_cTemplates = int(std::size(g_Templates));
