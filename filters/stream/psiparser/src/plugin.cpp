// The Tablesift2 plug-in: one class, the PSI parser filter.
#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "psiparser/psifilter.h"
#include "psiparser/tablesift2.h"

namespace {
// GUID_NULL stands for any type in the registration only; the pin's own CheckMediaType still
// accepts nothing but MPEG-2 sections.
const AMOVIESETUP_MEDIATYPE kAnyType[] = {{&GUID_NULL, &GUID_NULL}};
const AMOVIESETUP_PIN kPins[] = {dshow::InputPin(u"Input", kAnyType, &GUID_NULL, u"Output")};
// This merit keeps automatic graph building from picking the filter, so a graph has to add it
// explicitly.
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_VelmoPsiParser2, u"Velmo PSI Parser2",
                                                     MERIT_DO_NOT_USE, kPins);
}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Velmo PSI Parser2", &CLSID_VelmoPsiParser2, psiparser::CreatePsiParserFilter, nullptr, &kSetup},
};
const int g_cTemplates = int(std::size(g_Templates));
