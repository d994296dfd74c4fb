// The velmo_mpeg2enc plug-in: "Velmo MPEG-2 Video Encoder", never chosen by intelligent
// connect; the converter makes it by class identifier.
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "mpeg2enc/mpeg2enc_filter.h"

namespace {
const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_YV12}, {&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2}};
const AMOVIESETUP_MEDIATYPE kOut[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"Input", kIn, nullptr, u"Output"),
    dshow::OutputPin(u"Output", kOut, nullptr, u"Input"),
};
const AMOVIESETUP_FILTER kSetup =
    dshow::FilterSetup(&CLSID_VelmoMpeg2Encoder, u"Velmo MPEG-2 Video Encoder", 0x200000, kPins);
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo MPEG-2 Video Encoder", &CLSID_VelmoMpeg2Encoder, CreateMpeg2VideoEncoder, nullptr, &kSetup},
};
const int g_cTemplates = int(std::size(g_Templates));
