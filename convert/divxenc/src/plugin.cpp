// The velmo_divxenc plug-in: "Velmo DivX Video Encoder", never chosen by intelligent connect;
// the converter makes it by class identifier.
#include "com/factory.h"
#include "divxenc/divxenc_filter.h"
#include "dshow/guids.h"
#include "dshow/setup.h"

namespace {
// The setup tables below hold the addresses of their GUIDs and of each other, down from
// g_Templates through kSetup and kPins to kIn and kOut. All of them therefore need static storage;
// a local in their place would leave a dangling pointer in the registration data.
constexpr GUID kDivx = fourcc_guid(make_fourcc('D', 'I', 'V', 'X'));
const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_I420}, {&MEDIATYPE_Video, &MEDIASUBTYPE_YV12},
                                     {&MEDIATYPE_Video, &MEDIASUBTYPE_NV12}, {&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2},
                                     {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24}};
const AMOVIESETUP_MEDIATYPE kOut[] = {{&MEDIATYPE_Video, &kDivx}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"XForm In", kIn, nullptr, u"XForm Out"),
    dshow::OutputPin(u"XForm Out", kOut, nullptr, u"XForm In"),
};
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_VelmoDivxEncoder, u"Velmo DivX Video Encoder", 0x200000, kPins);
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo DivX Video Encoder", &CLSID_VelmoDivxEncoder, CreateDivxVideoEncoder, nullptr, &kSetup},
};
// Taken from the array itself, so an entry added to g_Templates is counted without a second edit.
const int g_cTemplates = int(std::size(g_Templates));
