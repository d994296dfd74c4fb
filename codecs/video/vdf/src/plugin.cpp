// The VDF modules with their setup data and "Decode Option" page: oska_h264dxva1, "Oska H264
// Dxva1 Decoder", and with the VANTRA_VDFPROBE option vdfprobe, "Oska MPEG2 DXVA2(EVR) Decoder".
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "dshow/video_accelerator.h"
#include "page.h"
#include "vdf/vdf.h"

namespace {

#if !VANTRA_VDFPROBE

const GUID kH264Demux = guid("8D2D71CB-243F-45E3-B2D8-5FD7967EC09B");
const GUID kH264 = fourcc_guid(make_fourcc('H', '2', '6', '4')), kX264 = fourcc_guid(make_fourcc('X', '2', '6', '4')),
           kh264 = fourcc_guid(make_fourcc('h', '2', '6', '4')), kx264 = fourcc_guid(make_fourcc('x', '2', '6', '4')),
           kAVC1 = fourcc_guid(make_fourcc('A', 'V', 'C', '1')), kavc1 = fourcc_guid(make_fourcc('a', 'v', 'c', '1'));
const AMOVIESETUP_MEDIATYPE kInputTypes[] = {{&MEDIATYPE_Video, &kH264Demux}, {&MEDIATYPE_Video, &kH264},
                                             {&MEDIATYPE_Video, &kX264},      {&MEDIATYPE_Video, &kh264},
                                             {&MEDIATYPE_Video, &kx264},      {&MEDIATYPE_Video, &kAVC1},
                                             {&MEDIATYPE_Video, &kavc1}};
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {
    {&MEDIATYPE_Video, &DXVA_ModeH264_E}, {&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2}, {&MEDIATYPE_Video, &MEDIASUBTYPE_NV12}};
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, u"Output", 7, kInputTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, u"Input", 3, kOutputTypes},
};
const AMOVIESETUP_FILTER kFilterSetup{&CLSID_OskaH264Dxva1, u"Oska H264 Dxva1 Decoder", 0x200000, 2, kPins};

}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Oska H264 Dxva1 Decoder", &CLSID_OskaH264Dxva1, vantra::vdf::NewVdf, nullptr, &kFilterSetup},
    {u"Oska H264 Dxva1 Decoder PropertyPage", &CLSID_OskaH264Dxva1Page, vantra::vdf::CVdfProperties::CreateInstance,
     nullptr, nullptr},
};
#else
const AMOVIESETUP_MEDIATYPE kAnyVideo[] = {{&MEDIATYPE_Video, &GUID_NULL}};
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, u"Output", 1, kAnyVideo},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, u"Input", 1, kAnyVideo},
};
const AMOVIESETUP_FILTER kFilterSetup{&CLSID_VdfProbe, u"Oska MPEG2 DXVA2(EVR) Decoder", 0x200000, 2, kPins};

}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Oska MPEG2 DXVA2(EVR) Decoder", &CLSID_VdfProbe, vantra::vdf::NewVdf, nullptr, &kFilterSetup},
    {u"Oska MPEG2 DXVA2(EVR) Decoder PropertyPage", &CLSID_VdfProbePage, vantra::vdf::CVdfProperties::CreateInstance,
     nullptr, nullptr},
};
#endif
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
