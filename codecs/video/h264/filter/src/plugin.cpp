// The OskaH264Dec module: the decoder filter and its settings page, registered by the
// module's DllRegisterServer (the filter with its setup data, the page as a COM class only).
#include "com/factory.h"
#include "dshow/setup.h"
#include "h264_filter.h"
#include "properties_page.h"

namespace {

const AMOVIESETUP_MEDIATYPE kVideoAny[] = {{&MEDIATYPE_Video, &GUID_NULL}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"Input", kVideoAny, &GUID_NULL),
    dshow::OutputPin(u"Output", kVideoAny, &GUID_NULL),
};
const AMOVIESETUP_FILTER kFilterSetup = dshow::FilterSetup(&CLSID_Tarn264Decoder, u"Tarn264 H.264 Decoder",
                                                           MERIT_DO_NOT_USE, kPins);

}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Tarn264 H.264 Decoder", &CLSID_Tarn264Decoder, tarn264::CTestTarn264DecFilter::CreateInstance, nullptr,
     &kFilterSetup},
    {u"H.264 Property", &CLSID_H264PropertyPage, tarn264::C264Properties::CreateInstance, nullptr, nullptr},
};
const int g_cTemplates = int(std::size(g_Templates));
