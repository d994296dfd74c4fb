// VantraFilterPages: the property pages that the stream and audio decoder filters name in
// GetPages, created by those class identifiers.
#include "ac3dec2/velmo_ac3dec2.h"
#include "com/factory.h"
#include "filter_pages.h"
#include "pump/ipump.h"
#include "timeshift/itimeshift.h"
#include "viva/velmo_hdtv_audio.h"

const CFactoryTemplate g_Templates[] = {
    {u"TimeShift Control Property Page", &CLSID_TimeShiftPropertyPage, qtpages::CreateTimeShiftPage, nullptr, nullptr},
    {u"Velmo OskaPump Property", &CLSID_OskaPumpPropertyPage, qtpages::CreatePumpPage, nullptr, nullptr},
    {u"Velmo VIVA Audio Decoder(BDA) PropertyPage", &CLSID_VivaAudioPropertyPage, qtpages::CreateVivaAudioPage, nullptr,
     nullptr},
    {u"Velmo AC3 Decoder PropertyPage", &CLSID_VelmoAc3Decoder2PropertyPage, qtpages::CreateAc3DecoderPage, nullptr,
     nullptr},
};
const int g_cTemplates = int(std::size(g_Templates));
