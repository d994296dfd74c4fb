// The velmo_dxva_video module: "Oska VIVA DxVA Decoder(BDA)" with its setup data.
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "dxvafilter/dxvafilter.h"

namespace vantra::dxvafilter {
// Declared here so that the factory table can take its address.
CUnknown* NewDxvaDecoder(IUnknown* outer, HRESULT* phr);
}

namespace {

const AMOVIESETUP_MEDIATYPE kInputTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO}};
// The null subtype leaves the output open; the filter itself offers the two DXVA modes.
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {{&MEDIATYPE_Video, &GUID_NULL}};
const AMOVIESETUP_PIN kPins[] = {
    {u"video", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, u"Output", 1, kInputTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, u"Input", 1, kOutputTypes},
};
// The 2 must match the number of entries in kPins.
const AMOVIESETUP_FILTER kFilterSetup{&CLSID_VivaDxvaDecoder, u"Oska VIVA DxVA Decoder(BDA)", 0x200000, 2, kPins};

}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Oska VIVA DxVA Decoder(BDA)", &CLSID_VivaDxvaDecoder, vantra::dxvafilter::NewDxvaDecoder, nullptr, &kFilterSetup},
};
// Computed from the table, so a new entry is counted without another change.
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
