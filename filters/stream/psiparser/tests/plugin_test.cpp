// Tablesift2 registered like every plug-in the build makes, then created by class identifier:
// its registry entry, its interface and its class.
#include <gtest/gtest.h>

#include "com/com.h"
#include "dshow/guids.h"
#include "dshow/interfaces.h"
#include "psiparser/tablesift2.h"
#include "registry/reg_key.h"
#include "vantra/testing.h"

namespace vt = vantra::testing;

TEST(PsiParserPlugin, CreatedByClassIdentifierAfterRegistration) {
  vt::TempHome home;
  // Registration runs in a separate program, so what this test sees afterwards has to come from
  // the registry and not from its own process.
  ASSERT_EQ(vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " " + vt::shell_quote(VANTRA_PLUGIN_TABLESIFT2) +
                    " 2>&1"),
            0);
  // Filters are listed as instances below their category's key, which is where the name and merit
  // are kept.
  vantra::registry::RegKey key(HKEY_CLASSES_ROOT,
                               "CLSID\\" + guid_to_string(CLSID_LegacyAmFilterCategory) + "\\Instance\\" +
                                   guid_to_string(CLSID_VelmoPsiParser2),
                               false);
  ASSERT_TRUE(key.IsOpen());
  EXPECT_EQ(key.ReadString("FriendlyName", ""), "Velmo PSI Parser2");
  // 0x200000 is MERIT_DO_NOT_USE, the value in the plug-in's setup table.
  EXPECT_EQ(key.ReadDword("Merit", 0), 0x200000u);
  ComPtr<IBaseFilter> f;
  // Creation needs only the class identifier, so this goes through the registered module and its
  // factory table.
  ASSERT_EQ(CoCreateInstance(CLSID_VelmoPsiParser2, nullptr, CLSCTX_INPROC_SERVER, f), S_OK);
  ComPtr<IPsiParser2> parser;
  ASSERT_EQ(f->QueryInterface(iid_of<IPsiParser2>, parser.put_void()), S_OK);
  CLSID id{};
  ASSERT_EQ(f->GetClassID(&id), S_OK);
  EXPECT_EQ(id, CLSID_VelmoPsiParser2);
  ComPtr<IPin> in;
  EXPECT_EQ(f->FindPin(u"Input", in.put()), S_OK);
}
