// The VelmoTs2Ps plug-in: one class, the TS-to-PS remultiplexer.
#include "com/factory.h"
#include "ts2ps/ts2psfilter.h"
#include "ts2ps/velmots2ps.h"

const CFactoryTemplate g_Templates[] = {
    {u"Velmo TS2PS Filter", &CLSID_VelmoTs2Ps, ts2ps::CreateTs2PsFilter, nullptr, nullptr},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
