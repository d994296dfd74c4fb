// The Uyvyconv plug-in: the UYVY to YUY2 converter with its registration.
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "uyvyconv/uyvyconv.h"

namespace {
const AMOVIESETUP_MEDIATYPE kOutTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2}};
const AMOVIESETUP_MEDIATYPE kInTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_UYVY}};
// The four flags are rendered, output, zero and many, so the first entry is the YUY2 output and
// the second the rendered UYVY input.
const AMOVIESETUP_PIN kPins[] = {
    {u"", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, kOutTypes},
    {u"", TRUE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, kInTypes},
};
// The plug-in's test searches the mapper with 0x800000 as the lowest merit, so a smaller value
// here would hide the filter from it.
const AMOVIESETUP_FILTER kSetup =
    dshow::FilterSetup(&CLSID_UyvyConverter, u"Velmo UYVY Color Format Converter", 0x800000, kPins);
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo UYVY Color Format Converter", &CLSID_UyvyConverter, CreateYuyvFilter, nullptr, &kSetup},
};
const int g_cTemplates = int(std::size(g_Templates));
