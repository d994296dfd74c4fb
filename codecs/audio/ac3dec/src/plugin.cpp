// The Oska_ac3dec plug-in: the newer audio decoder filter under its own class entry and under
// the engine's MPEG-2 audio decoder entry; both are created by class identifier only.
#include "ac3dec/ac3dec_filter.h"
#include "com/factory.h"
#include "ac3dec/decoder_pins.h"

namespace {

using ac3dec::kDecoderPins;

const AMOVIESETUP_FILTER kSetup{&CLSID_VelmoAc3Decoder, u"Velmo AC3 Decoder", MERIT_DO_NOT_USE, 2, kDecoderPins};
const AMOVIESETUP_FILTER kMpeg2Setup{&CLSID_Mpeg2AudioDecoder, u"Oska VIVA Audio Decoder", MERIT_DO_NOT_USE, 2, kDecoderPins};

}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo AC3 Decoder", &CLSID_VelmoAc3Decoder, ac3dec::Ac3DecoderFilter::Create, nullptr, &kSetup},
    {u"Oska VIVA Audio Decoder", &CLSID_Mpeg2AudioDecoder, ac3dec::Ac3DecoderFilter::CreateMpeg2Audio, nullptr,
     &kMpeg2Setup},
    // Registered with the filter; it has no creation function.
    {u"Velmo AC3 Decoder PropertyPage", &CLSID_VelmoAc3DecoderPropertyPage, nullptr, nullptr, nullptr},
};
const int g_cTemplates = int(std::size(g_Templates));
