// The registry tool that scripts use to seed settings: an import lands below the branch it
// names and reads back, an export gives the same file, and a damaged file or one that
// reaches outside the branch writes nothing and says why.
#include <gtest/gtest.h>

#include <string>

#include "registry/reg_key.h"
#include "registry/registry.h"
#include "vantra/testing.h"

namespace {

namespace vt = vantra::testing;

std::string Tool() { return vt::shell_quote(VANTRA_REGEDIT); }

TEST(RegeditTool, ImportExportAndRefusals) {
  vt::TempHome home;
  const auto seed = home.path() / "seed.reg";
  vt::write_file(seed, [] {
    std::string t =
        "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data]\r\n\"Country\"=\"Australia\"\r\n"
        "\"Volume\"=dword:00000040\r\n";
    return std::vector<uint8_t>(t.begin(), t.end());
  }());
  ASSERT_EQ(vt::run(Tool() + " --import " + vt::shell_quote(seed.string()) + " 'HKCU\\Software\\Velmo'"), 0);
  vantra::registry::RegKey k(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", false, KEY_READ);
  ASSERT_TRUE(k.IsOpen());
  EXPECT_EQ(k.ReadString("Country").value_or(""), "Australia");
  EXPECT_EQ(k.ReadDword("Volume", 0), 0x40u);

  const auto out = home.path() / "out.reg";
  ASSERT_EQ(vt::run(Tool() + " --export 'HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data' " +
                    vt::shell_quote(out.string())),
            0);
  EXPECT_EQ(vt::read_file(out), vt::read_file(seed));

  // Outside the named branch, or damaged: nothing written, a reason given.
  const auto outside = home.path() / "outside.reg";
  vt::write_file(outside, [] {
    std::string t = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"X\"=dword:00000001\r\n";
    return std::vector<uint8_t>(t.begin(), t.end());
  }());
  std::string msg;
  EXPECT_EQ(vt::run(Tool() + " --import " + vt::shell_quote(outside.string()) + " 'HKLM\\Software\\Velmo' 2>&1", &msg),
            1);
  EXPECT_NE(msg.find("outside.reg"), std::string::npos) << msg;
  EXPECT_FALSE(vantra::registry::RegKey(HKEY_LOCAL_MACHINE, "Software\\Other", false, KEY_READ).IsOpen());
  EXPECT_EQ(vt::run(Tool() + " --import " + vt::shell_quote(seed.string()) + " 'HKXX\\Software' 2>/dev/null"), 2);
}

}  // namespace
