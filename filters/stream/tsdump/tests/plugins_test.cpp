// The four recording plug-ins registered by vantra-register and created by class identifier:
// each answers its control interface, reports its class and has the pins callers connect by.
#include <gtest/gtest.h>

#include "analyzer/oskastreamanalyzer.h"
#include "com/com.h"
#include "com/persist.h"
#include "dshow/graph.h"
#include "dshow/guids.h"
#include "registry/reg_key.h"
#include "psdump/oskapsdump.h"
#include "support/graph_helpers.h"
#include "ts2ps/velmots2ps.h"
#include "tsdump/oskadump.h"
#include "vantra/testing.h"

namespace vt = vantra::testing;

namespace {

std::u16string PinName(IBaseFilter* f, const char16_t* id) {
  auto pin = tsrec_test::Pin(f, id);
  // A marker in place of a name turns a missing pin into a readable mismatch instead of a null
  // call.
  if (!pin) return u"(none)";
  PIN_INFO info{};
  pin->QueryPinInfo(&info);
  // QueryPinInfo returns the filter with a reference added, which would keep the plug-in alive if
  // it were not released.
  if (info.pFilter) info.pFilter->Release();
  return info.achName;
}

}  // namespace

TEST(RecordingPlugins, CreatedByClassIdentifierAfterRegistration) {
  vt::TempHome home;
  for (const char* plugin : {VANTRA_PLUGIN_OSKADUMP, VANTRA_PLUGIN_OSKAPSDUMP, VANTRA_PLUGIN_VELMOTS2PS,
                             VANTRA_PLUGIN_ANALYZER})
    ASSERT_EQ(vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " " + vt::shell_quote(plugin) + " 2>&1"), 0) << plugin;

  // Pin identifier and pin name are listed separately because they can differ: the remultiplexer's
  // input is found as "In" but shows "XForm In".
  struct Case {
    CLSID clsid;
    const char* name;  // registered filter name
    IID iid;
    std::vector<std::pair<const char16_t*, const char16_t*>> pins;  // id, name
  } cases[] = {
      {CLSID_OskaDump, "Velmo TS Recorder (OskaDump)", IID_IDump, {{u"Input", u"Input"}}},
      {CLSID_OskaPsDump, "Velmo PS Dump", IID_IPsDump, {{u"Input", u"Input"}}},
      {CLSID_VelmoTs2Ps, "Velmo TS2PS Filter", IID_ITs2Ps, {{u"In", u"XForm In"}, {u"Out", u"XForm Out"}}},
      {CLSID_OskaStreamAnalyzer, "Oska Stream Analyzer", IID_IStreamAnalyzer, {{u"In", u"Input"}, {u"Out", u"Output"}}},
  };
  for (const Case& c : cases) {
    // Adds the class identifier to failure messages, since the same checks run for each plug-in.
    SCOPED_TRACE(guid_to_string(c.clsid));
    // Filter name and merit (0x200000: never picked by intelligent connect) in the registry.
    vantra::registry::RegKey key(HKEY_CLASSES_ROOT,
                                 "CLSID\\" + guid_to_string(CLSID_LegacyAmFilterCategory) + "\\Instance\\" +
                                     guid_to_string(c.clsid),
                                 false);
    // Stops here if registration left no entry, as the reads below would then return their
    // defaults and hide the cause.
    ASSERT_TRUE(key.IsOpen());
    EXPECT_EQ(key.ReadString("FriendlyName", ""), c.name);
    EXPECT_EQ(key.ReadDword("Merit", 0), 0x200000u);
    ComPtr<IBaseFilter> f;
    // Creation goes through the class identifier, as it would in a calling program, so it also
    // proves that the registered module can be loaded.
    ASSERT_EQ(CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, f), S_OK);
    void* control = nullptr;
    ASSERT_EQ(f->QueryInterface(c.iid, &control), S_OK);
    // The query added a reference to the control interface. It can be dropped at once, because f
    // still holds the filter.
    static_cast<IUnknown*>(control)->Release();
    CLSID id{};
    ASSERT_EQ(f->GetClassID(&id), S_OK);
    EXPECT_EQ(id, c.clsid);
    // The remultiplexer also reports its class through IPersistStream.
    if (c.clsid == CLSID_VelmoTs2Ps) {
      // IBaseFilter and IPersistStream both derive from IPersist, so GetClassID can be reached by
      // two routes, and both have to give the same class.
      auto persist = f.as<IPersistStream>();
      ASSERT_TRUE(persist);
      CLSID viaStream{};
      persist->GetClassID(&viaStream);
      EXPECT_EQ(viaStream, CLSID_VelmoTs2Ps);
    }
    // The pins are looked up by identifier, the way callers find them, and then compared by
    // display name.
    for (auto [pinId, name] : c.pins) EXPECT_EQ(PinName(f.get(), pinId), std::u16string(name));
  }
}
