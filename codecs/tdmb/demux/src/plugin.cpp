// The tdmb_demux plug-in: the T-DMB system parser filter, created by class identifier.
#include "com/factory.h"
#include "dshow/setup.h"
#include "tdmb/tdmb_demux_filter.h"

namespace {

const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_TRANSPORT}};
const AMOVIESETUP_PIN kPins[] = {dshow::InputPin(u"Input", kIn, nullptr, u"Output")};
const AMOVIESETUP_FILTER kSetup =
    dshow::FilterSetup(&CLSID_OskaDmbSystemParser, u"Oska DMB System Parser", 0x200000, kPins);

}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Oska DMB System Parser", &CLSID_OskaDmbSystemParser, tdmb::CDmbDemuxFilter::Create, nullptr, &kSetup},
};
const int g_cTemplates = int(std::size(g_Templates));
