// The VelmoDescramble plug-in: one class, the descramble filter.
#include "com/factory.h"
#include "descramble/descramble.h"
#include "dshow/guids.h"
#include "dshow/setup.h"

namespace {
// The registration names the transport stream only, which is narrower than the filter's own check
// of the major type.
const AMOVIESETUP_MEDIATYPE kTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_TRANSPORT}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"Input", kTypes),
    dshow::OutputPin(u"Output", kTypes),
};
// With this merit automatic graph building passes the filter over, so a client has to add it
// itself.
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_VelmoDescramble, u"Velmo Descramble Filter",
                                                     MERIT_DO_NOT_USE, kPins);
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo Descramble Filter", &CLSID_VelmoDescramble, descramble::CreateDescrambleFilter, nullptr, &kSetup},
};
// The count follows the table's size, so the two cannot drift apart.
const int g_cTemplates = int(std::size(g_Templates));
