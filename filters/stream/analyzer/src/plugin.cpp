// The OskaStreamAnalyzer plug-in: one class, the byte-counting pass-through.
#include "analyzer/oskastreamanalyzer.h"
#include "com/factory.h"

const CFactoryTemplate g_Templates[] = {
    {u"Oska Stream Analyzer", &CLSID_OskaStreamAnalyzer, CreateStreamAnalyzer, nullptr, nullptr},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
