// VantraCompressors: "DV Video Encoder" and "PCM", registered in the video and audio
// compressor categories.
#include "com/factory.h"
#include "dshow/compressors.h"
#include "dshow/guids.h"
#include "dshow/setup.h"

namespace {
const AMOVIESETUP_MEDIATYPE kYuy2[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2}};
// Needs static storage because kDv below keeps its address.
const GUID kDvsd = fourcc_guid(make_fourcc('d', 'v', 's', 'd'));
const AMOVIESETUP_MEDIATYPE kDv[] = {{&MEDIATYPE_Video, &kDvsd}};
const AMOVIESETUP_MEDIATYPE kPcm[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
// One input and one output pin each; the pin count of 2 in the setup records below must match
// these arrays.
const AMOVIESETUP_PIN kDvPins[] = {dshow::InputPin(u"XForm In", kYuy2), dshow::OutputPin(u"XForm Out", kDv)};
const AMOVIESETUP_PIN kPcmPins[] = {dshow::InputPin(u"XForm In", kPcm), dshow::OutputPin(u"XForm Out", kPcm)};
// This merit keeps the filter out of automatic graph building, so it is used only when chosen
// explicitly, for example from its category.
const AMOVIESETUP_FILTER kDvSetup{&CLSID_DvVideoEncoder, u"DV Video Encoder", MERIT_DO_NOT_USE, 2, kDvPins,
                                  &CLSID_VideoCompressorCategory};
const AMOVIESETUP_FILTER kPcmSetup{&CLSID_PcmCompressor, u"PCM", MERIT_DO_NOT_USE, 2, kPcmPins,
                                   &CLSID_AudioCompressorCategory};
}  // namespace

// Ties each CLSID to its creation function and registration record. The count below follows the
// table, so a new entry needs no other change here.
const CFactoryTemplate g_Templates[] = {
    {u"DV Video Encoder", &CLSID_DvVideoEncoder, CreateDvVideoEncoder, nullptr, &kDvSetup},
    {u"PCM", &CLSID_PcmCompressor, CreatePcmCompressor, nullptr, &kPcmSetup},
};
const int g_cTemplates = int(std::size(g_Templates));
