// The VelmoTs2Ps plug-in: one class, the TS-to-PS remultiplexer.
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "ts2ps/ts2psfilter.h"
#include "ts2ps/velmots2ps.h"

namespace {
// Static tables linked by pointer, media types to pins to filter to class table, so each must be
// defined before its user.
const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_NULL}};
const AMOVIESETUP_MEDIATYPE kOut[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"Input", kIn),
    dshow::OutputPin(u"Output", kOut),
};
// This merit keeps automatic graph building from choosing the filter; users create it by class
// identifier.
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_VelmoTs2Ps, u"Velmo TS2PS Filter", MERIT_DO_NOT_USE, kPins);
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo TS2PS Filter", &CLSID_VelmoTs2Ps, ts2ps::CreateTs2PsFilter, nullptr, &kSetup},
};
// Taken from the array, so a new entry is counted automatically.
const int g_cTemplates = int(std::size(g_Templates));
