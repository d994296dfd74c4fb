// The velmo_ac3dec2 plug-in: the older AC-3 decoder filter, created by class identifier only.
#include "ac3dec2/velmo_ac3dec2.h"
#include "com/factory.h"
#include "ac3dec/decoder_pins.h"
#include "viva/viva_filter.h"

namespace {

using ac3dec::kDecoderPins;

const AMOVIESETUP_FILTER kSetup{&CLSID_VelmoAc3Decoder2, u"Velmo AC3 Decoder2", MERIT_DO_NOT_USE, 2, kDecoderPins};

}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo AC3 Decoder2", &CLSID_VelmoAc3Decoder2, viva::VivaFilter::CreateOlder, nullptr, &kSetup},
};
const int g_cTemplates = int(std::size(g_Templates));
