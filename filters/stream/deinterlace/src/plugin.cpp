// The VelmoDeinterlace plug-in: the NTSC deinterlacer with its registration.
#include "com/factory.h"
#include "deinterlace/deinterlace.h"
#include "dshow/guids.h"
#include "dshow/setup.h"

namespace {
// YUY2 is also the one subtype the filter's own type check lets through, so the two have to change
// together.
const AMOVIESETUP_MEDIATYPE kTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2}};
// The names match those the filter's constructor gives its pins.
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"Video In", kTypes),
    dshow::OutputPin(u"Video Out", kTypes),
};
// Kept out of automatic graph building by its merit; a player adds it by class identifier.
const AMOVIESETUP_FILTER kSetup =
    dshow::FilterSetup(&CLSID_VelmoDeinterlacer, u"Velmo NTSC Deinterlacer", MERIT_DO_NOT_USE, kPins);
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo NTSC Deinterlacer", &CLSID_VelmoDeinterlacer, CreateDeinterlacer, nullptr, &kSetup},
};
const int g_cTemplates = int(std::size(g_Templates));
