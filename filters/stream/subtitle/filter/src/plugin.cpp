// The OskaSubtitle plug-in: one class, the DVB subtitle decoder filter.
#include "com/factory.h"
#include "dshow/setup.h"
#include "subtitlefilter/subtitle_filter.h"

namespace vantra::subtitle {
const AMOVIESETUP_FILTER* SubtitleSetup();
}

const CFactoryTemplate g_Templates[] = {
    {u"Oska SubtitleDecoder", &CLSID_SubtitleDecoder, vantra::subtitle::CSubtitleDecoder::CreateInstance, nullptr,
     vantra::subtitle::SubtitleSetup()},
};
const int g_cTemplates = int(std::size(g_Templates));
