// Keycatch registered like every plug-in the build makes, then created by class identifier.
#include <gtest/gtest.h>

#include "com/com.h"
#include "dshow/guids.h"
#include "dshow/interfaces.h"
#include "keycatch/keycatch.h"
#include "registry/reg_key.h"
#include "vantra/testing.h"

namespace vt = vantra::testing;

TEST(KeycatchPlugin, CreatedByClassIdentifierAfterRegistration) {
  vt::TempHome home;
  // Registration runs as a separate program, so what follows depends on what it left in the
  // registry, not on state in this process. Exit code 0 means success.
  ASSERT_EQ(vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " " + vt::shell_quote(VANTRA_PLUGIN_KEYCATCH) + " 2>&1"),
            0);
  vantra::registry::RegKey key(HKEY_CLASSES_ROOT,
                               "CLSID\\" + guid_to_string(CLSID_LegacyAmFilterCategory) + "\\Instance\\" +
                                   guid_to_string(CLSID_VelmoRemokeyCapture),
                               false);
  ASSERT_TRUE(key.IsOpen());
  // The defaults, an empty string here and 0 below, differ from the expected values, so a missing
  // entry fails the test.
  EXPECT_EQ(key.ReadString("FriendlyName", ""), "Velmo Remokey Capture");
  EXPECT_EQ(key.ReadDword("Merit", 0), 0x200000u);
  ComPtr<IBaseFilter> f;
  // Nothing of the filter is called directly; the class identifier alone must lead to the plug-in.
  ASSERT_EQ(CoCreateInstance(CLSID_VelmoRemokeyCapture, nullptr, CLSCTX_INPROC_SERVER, f), S_OK);
  ComPtr<IRemoteCapture> capture;
  EXPECT_EQ(f->QueryInterface(iid_of<IRemoteCapture>, capture.put_void()), S_OK);
  ComPtr<IPin> in;
  EXPECT_EQ(f->FindPin(u"Input", in.put()), S_OK);
}
