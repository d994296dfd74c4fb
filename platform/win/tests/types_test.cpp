/*
 * Checks GUID parsing, formatting and hashing, the packing of Win32 errors into HRESULT values,
 * and seams, which are replaceable functions that answer questions about the system. A scoped
 * override holds until its block ends.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "win/seams.h"
#include "win/types.h"

TEST(Guid, ParsesFormatsAndHashes) {
  constexpr GUID g = guid("1AEB4FC5-6B60-4A33-944B-51ECF1CEB199");
  static_assert(g.Data1 == 0x1AEB4FC5 && g.Data2 == 0x6B60 && g.Data4[7] == 0x99);
  EXPECT_EQ(guid_to_string(g), "{1AEB4FC5-6B60-4A33-944B-51ECF1CEB199}");
  EXPECT_EQ(guid_from_string("{1aeb4fc5-6b60-4a33-944b-51ecf1ceb199}"), g);
  // In turn: empty, one digit short, a non-hex G, a plus where a dash belongs, and an opening
  // brace without its partner.
  for (const char* bad : {"", "{1AEB4FC5-6B60-4A33-944B-51ECF1CEB19}", "1AEB4FC5-6B60-4A33-944B-51ECF1CEB19G",
                          "1AEB4FC5+6B60-4A33-944B-51ECF1CEB199", "{1AEB4FC5-6B60-4A33-944B-51ECF1CEB199"})
    EXPECT_FALSE(guid_from_string(bad)) << bad;
  std::unordered_set<GUID> set{g, guid("F59B573C-867E-4EC5-B3E2-73AC0C7F6244"), GUID_NULL};
  EXPECT_EQ(set.size(), 3u);
}

TEST(Guid, HresultFromWin32) {
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
  // 1170 is 0x492, which goes in the low 16 bits beneath the failure bit and facility 7:
  // 0x80070492.
  EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(1170)), 0x80070492u);  // E_PROP_SET_UNSUPPORTED
  EXPECT_TRUE(FAILED(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
}

TEST(Seams, DefaultsAndScopedOverride) {
  EXPECT_EQ(win::seams::os_version()(), 0x200600u);
  {
    win::Seam<DWORD()>::Scoped xp(win::seams::os_version(), [] { return DWORD{0x50100}; });
    EXPECT_EQ(win::seams::os_version()(), 0x50100u);
    win::Seam<RECT()>::Scoped screen(win::seams::screen(), [] { return RECT{0, 0, 1280, 720}; });
    EXPECT_EQ(win::seams::screen()().width(), 1280);
    win::Seam<bool()>::Scoped sound(win::seams::sound_device(), [] { return false; });
    EXPECT_FALSE(win::seams::sound_device()());
  }
  // Leaving the block destroyed the overrides, so the defaults answer again.
  EXPECT_EQ(win::seams::os_version()(), 0x200600u);
  EXPECT_EQ(win::seams::screen()().width(), 1920);
}
