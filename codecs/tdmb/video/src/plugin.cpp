// The tdmb_vdec plug-in: the DMB video decoder filter, created by class identifier.
#include "com/factory.h"
#include "dshow/setup.h"
#include "tdmb/tdmb_vdec_filter.h"

namespace {

// Upper and lower case give different GUIDs, so both spellings are listed. These are the same six
// codes that the filter's CheckInputType accepts; keep the two lists in step, since this one only
// describes the pin for registration. The constants stay at namespace scope because kIn stores
// their addresses.
constexpr GUID kH264 = fourcc_guid(make_fourcc('H', '2', '6', '4'));
constexpr GUID kX264 = fourcc_guid(make_fourcc('X', '2', '6', '4'));
constexpr GUID kh264 = fourcc_guid(make_fourcc('h', '2', '6', '4'));
constexpr GUID kx264 = fourcc_guid(make_fourcc('x', '2', '6', '4'));
constexpr GUID kVSSH = fourcc_guid(make_fourcc('V', 'S', 'S', 'H'));
constexpr GUID kvssh = fourcc_guid(make_fourcc('v', 's', 's', 'h'));
const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Video, &kH264}, {&MEDIATYPE_Video, &kX264},
                                     {&MEDIATYPE_Video, &kh264}, {&MEDIATYPE_Video, &kx264},
                                     {&MEDIATYPE_Video, &kVSSH}, {&MEDIATYPE_Video, &kvssh}};
const AMOVIESETUP_MEDIATYPE kOut[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"Input", kIn, nullptr, u"Output"),
    dshow::OutputPin(u"Output", kOut, nullptr, u"Input"),
};
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_VelmoDmbVideo, u"Velmo DMB Video", 0x200000, kPins);

}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo DMB Video", &CLSID_VelmoDmbVideo, tdmb::CDMBVideoFilter::Create, nullptr, &kSetup},
};
// The count comes from the array itself, so another template entry needs no second edit.
const int g_cTemplates = int(std::size(g_Templates));
