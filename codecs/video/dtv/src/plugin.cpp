// The oska_dtv_vdec module: "Oska DTV Video Decoder" with its setup data, and its "Decode
// Option" page.
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "dtv/filter.h"
#include "properties_page.h"

namespace {

const AMOVIESETUP_MEDIATYPE kVideoAny[] = {{&MEDIATYPE_Video, &GUID_NULL}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"Input", kVideoAny, &GUID_NULL),
    dshow::OutputPin(u"Output", kVideoAny, &GUID_NULL),
};
const AMOVIESETUP_FILTER kFilterSetup =
    dshow::FilterSetup(&CLSID_DtvVideoDecoder, u"Oska DTV Video Decoder", MERIT_DO_NOT_USE, kPins);

}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Oska DTV Video Decoder", &CLSID_DtvVideoDecoder, dtv::NewDtvDecoder, nullptr, &kFilterSetup},
    {u"Oska DTV Video Decoder PropertyPage", &CLSID_DtvVideoDecoderPage, dtv::CDtvProperties::CreateInstance, nullptr,
     nullptr},
};
const int g_cTemplates = int(std::size(g_Templates));
