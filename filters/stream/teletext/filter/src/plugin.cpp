// The OskaTeletext plug-in: one class, the teletext decoder filter.
#include "com/factory.h"
#include "dshow/setup.h"
#include "teletextfilter/teletext_filter.h"

namespace vantra::teletext {
const AMOVIESETUP_FILTER* TeletextSetup();
}

const CFactoryTemplate g_Templates[] = {
    {u"Oska TeletextDecoder", &CLSID_TeletextDecoder, vantra::teletext::CTeletextDecoder::CreateInstance, nullptr,
     vantra::teletext::TeletextSetup()},
};
const int g_cTemplates = int(std::size(g_Templates));
