// The VelmoFastMode plug-in: one class, the fast-mode decoder.
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "fastmode/fastmode.h"

namespace {
// Registration data built bottom up: the media types go into the pins, the pins into kSetup, and
// g_Templates ties kSetup to the CLSID and creation function.
const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_TRANSPORT}};
const AMOVIESETUP_MEDIATYPE kOut[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_I420}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"XForm In", kIn),
    dshow::OutputPin(u"XForm Out", kOut),
};
// MERIT_DO_NOT_USE keeps automatic graph building from picking this filter; an application must
// add it itself.
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_VelmoFastModeDecoder, u"Velmo FastMode HD Decoder",
                                                     MERIT_DO_NOT_USE, kPins);
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo FastMode HD Decoder", &CLSID_VelmoFastModeDecoder, fastmode::CreateFastModeDecoder, nullptr, &kSetup},
};
// Derived from the array, so an added template is counted too.
const int g_cTemplates = int(std::size(g_Templates));
