// Libraries found only in the project's folders, decorated export names, and resource packs
// built by vantra_add_pack (strings per language, named resources, the version record).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "vantra/testing.h"
#include "win/module.h"
#include "win/pack.h"

namespace {

namespace fs = std::filesystem;

// Points the library search at two folders, the program's own and the test plug-ins. The seam is a
// member, so the override is set up anew for each test and undone when its fixture is destroyed.
class Modules : public ::testing::Test {
 protected:
  Modules()
      : folders_(win::seams::module_folders(), [] { return std::vector<fs::path>{win::program_folder(), MODULE_TEST_PLUGINS}; }) {}
  win::Seam<std::vector<fs::path>()>::Scoped folders_;
};

TEST_F(Modules, LibraryNamesMatchWithoutCaseOrExtensionAndDecoratedExportsResolve) {
  HMODULE m = LoadLibrary("oskaHDTV2.Dll");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(LoadLibrary("OskaHdtv2"), m);  // one module, two references
  using Handler = int (*)(int, int, int);
  // Decorated stdcall form: a leading underscore, then "@" and the size of the arguments in bytes,
  // three 4-byte ints making 12. It must resolve to the same address as the plain name.
  auto f = reinterpret_cast<Handler>(GetProcAddress(m, "_IPvrHandler2@12"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f(1, 2, 3), 6);
  EXPECT_EQ(reinterpret_cast<Handler>(GetProcAddress(m, "IPvrHandler2")), f);
  EXPECT_EQ(GetProcAddress(m, "_Missing@4"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  char path[4096];
  ASSERT_GT(GetModuleFileName(m, path, sizeof path), 0u);
  EXPECT_EQ(fs::path(path), fs::path(MODULE_TEST_PLUGINS) / "OskaHdtv2.so");
  char small[8];
  // The path is cut to 7 characters, which leaves the eighth byte for the terminator.
  EXPECT_EQ(GetModuleFileName(m, small, sizeof small), 7u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(GetModuleHandle("OSKAHDTV2.DLL"), m);
  ASSERT_GT(GetModuleFileName(nullptr, path, sizeof path), 0u);
  EXPECT_EQ(fs::path(path).parent_path(), win::program_folder());
  // Two loads need two frees, and the third fails. GetModuleHandle above took no reference, or the
  // third would have succeeded.
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_FALSE(FreeLibrary(m));
  EXPECT_EQ(GetModuleHandle("OskaHdtv2.dll"), nullptr);
}

// Plants a real, loadable library in the current folder and checks that no spelling of its name or
// path gets it loaded. The old folder is restored before the temporary one goes away.
TEST_F(Modules, NeverFromTheCurrentFolderOrAPathOutsideTheProject) {
  vantra::testing::TempDir dir;
  fs::copy_file(fs::path(MODULE_TEST_PLUGINS) / "OskaHdtv2.so", dir / "Planted.so");
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(LoadLibrary("Planted.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibrary((dir / "Planted.so").c_str()), nullptr);  // only the name counts
  EXPECT_EQ(LoadLibrary("./Planted.so"), nullptr);
  EXPECT_EQ(LoadLibrary(".."), nullptr);
  EXPECT_EQ(LoadLibrary(nullptr), nullptr);
  fs::current_path(old);
}

TEST_F(Modules, PackStringsFollowTheLanguageWithEnglishFallbackAndCutAtCharacters) {
  HMODULE skin = LoadLibrary("TestSkin.dll");
  ASSERT_NE(skin, nullptr);
  EXPECT_EQ(GetProcAddress(skin, "IPvrHandler2"), nullptr);  // resources only
  // One lookup: size is the buffer size handed to LoadString and includes the terminator. Size 4
  // therefore leaves room for "123", or for one 3-byte character, and size 3 leaves that character
  // out entirely rather than splitting it. An unknown id gives an empty string and length 0.
  struct Case {
    WORD language;
    UINT id;
    int size;
    const char* want;
  } cases[] = {
      {0x0409, 50100, 64, "Recording"},     {0x0407, 50100, 64, "Aufnahme"},
      {0x0807, 50100, 64, "Aufnahme"},      // Swiss German: the same primary language
      {0x0407, 50101, 64, "Only in English"}, {0x0411, 50100, 64, "Recording"},  // none in Japanese
      {0x0409, 60137, 4, "123"},            {0x0409, 50102, 64, "Two\nlines"},
      {0x0412, 50100, 4, "\xEB\x85\xB9"},   // a 3-byte character fits, the next does not
      {0x0412, 50100, 3, ""},               {0x0409, 59999, 64, ""},
  };
  for (const Case& c : cases) {
    // The low 10 bits of a language id are the primary language: 0x0807 and 0x0407 both give 0x07,
    // so the Swiss id finds the German text.
    win::Seam<WORD()>::Scoped lang(win::seams::ui_language(), [&] { return c.language; });
    char buf[64];
    EXPECT_EQ(LoadString(skin, c.id, buf, c.size), static_cast<int>(std::strlen(c.want))) << c.id;
    EXPECT_STREQ(buf, c.want) << c.id << " " << c.language;
  }

  HRSRC layout = FindResource(skin, "LAYOUT", RT_RCDATA);
  ASSERT_NE(layout, nullptr);
  // A resource is plain bytes with no promised terminator, so the length has to come from
  // SizeofResource.
  const std::string text(static_cast<const char*>(LockResource(LoadResource(skin, layout))), SizeofResource(skin, layout));
  EXPECT_EQ(text, "40000,1,2,3\n");
  HRSRC logo = FindResource(skin, "logo", RT_JPEG);
  ASSERT_NE(logo, nullptr);
  // "#24" is the text form of a numeric type id and must find the same entry as RT_JPEG; the names
  // match without regard to case.
  HRSRC by_text_type = FindResource(skin, "LOGO", "#24");
  ASSERT_NE(by_text_type, nullptr);
  EXPECT_EQ(SizeofResource(skin, by_text_type), SizeofResource(skin, logo));
  const auto* jpeg = static_cast<const uint8_t*>(LockResource(LoadResource(skin, logo)));
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_NE(FindResource(skin, "back", RT_BITMAP), nullptr);
  // Type and name must both match: "back" exists, but as a bitmap.
  EXPECT_EQ(FindResource(skin, "back", RT_RCDATA), nullptr);
  EXPECT_EQ(FindResource(skin, "nothing", RT_RCDATA), nullptr);
  EXPECT_TRUE(FreeLibrary(skin));
}

TEST_F(Modules, VersionRecordReadsAsTheAboutBoxShowsIt) {
  char path[4096];
  HMODULE skin = LoadLibrary("testskin");
  ASSERT_NE(skin, nullptr);
  ASSERT_GT(GetModuleFileName(skin, path, sizeof path), 0u);
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSize(path, &handle);
  ASSERT_GE(size, sizeof(VS_FIXEDFILEINFO));
  std::vector<uint8_t> block(size);
  ASSERT_TRUE(GetFileVersionInfo(path, handle, size, block.data()));
  void* p = nullptr;
  UINT len = 0;
  // A lone backslash asks for the fixed root record. p points into block, so block must stay alive
  // until the copy below is made.
  ASSERT_TRUE(VerQueryValue(block.data(), "\\", &p, &len));
  VS_FIXEDFILEINFO info;
  std::memcpy(&info, p, sizeof info);
  char text[32];
  // Each 32-bit half packs two 16-bit numbers. The high and low words of MS are 2 and 1, and the
  // high word of LS is 5, which prints as 2.01.05; the low word of LS is not shown.
  std::snprintf(text, sizeof text, "Ver. %.1d.%.2d.%.2d", static_cast<int>(info.dwFileVersionMS >> 16),
                static_cast<int>(info.dwFileVersionMS & 0xFFFF), static_cast<int>(info.dwFileVersionLS >> 16));
  EXPECT_STREQ(text, "Ver. 2.01.05");
  EXPECT_EQ(GetFileVersionInfoSize("NoSuchLibrary.dll", &handle), 0u);
  FreeLibrary(skin);
}

TEST(Packs, MalformedPacksAreRefusedWithAReason) {
  const auto good = win::pack::write({{win::pack::kRcData, 0, 0, "A", {1, 2, 3}}});
  ASSERT_TRUE(win::pack::Pack::parse(good).has_value());
  // Tries each proper prefix, from no bytes at all to one byte short. The reason string is new in
  // each pass, so text from an earlier cut cannot satisfy the check.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    std::string why;
    EXPECT_FALSE(win::pack::Pack::parse({good.begin(), good.begin() + static_cast<ptrdiff_t>(cut)}, &why)) << cut;
    EXPECT_FALSE(why.empty());
  }
  auto bad = good;
  bad[8] = 0xFF;  // an entry count no file can hold
  EXPECT_FALSE(win::pack::Pack::parse(bad));
}

}  // namespace
