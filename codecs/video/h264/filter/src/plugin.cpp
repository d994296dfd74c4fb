// The OskaH264Dec module: the decoder filter and its settings page, registered by the
// module's DllRegisterServer (the filter with its setup data, the page as a COM class only).
#include "com/factory.h"
#include "dshow/setup.h"
#include "h264_filter.h"
#include "properties_page.h"

namespace {

const AMOVIESETUP_MEDIATYPE kVideoAny[] = {{&MEDIATYPE_Video, &GUID_NULL}};
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, kVideoAny},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, kVideoAny},
};
const AMOVIESETUP_FILTER kFilterSetup{&CLSID_Tarn264Decoder, u"Tarn264 H.264 Decoder", MERIT_DO_NOT_USE, 2, kPins};

}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Tarn264 H.264 Decoder", &CLSID_Tarn264Decoder, tarn264::CTestTarn264DecFilter::CreateInstance, nullptr,
     &kFilterSetup},
    {u"H.264 Property", &CLSID_H264PropertyPage, tarn264::C264Properties::CreateInstance, nullptr, nullptr},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
