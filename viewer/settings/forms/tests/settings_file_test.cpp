// SAVE and LOAD: the Data branch to a REGEDIT4 file and back; a file naming other keys, or
// malformed, changes nothing.
#include <gtest/gtest.h>

#include <fstream>

#include "optionform/settings_file.h"
#include "settings/pvr_registry.h"
#include "vantra/testing.h"
#include "win/files.h"

using namespace vantra::optionform;
using vantra::settings::kDataKey;
using vantra::settings::TPvrRegistry;

namespace {

void Write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

}  // namespace

TEST(SettingsFile, SaveThenLoadRestoresEveryValueOfTheBranch) {
  vantra::testing::TempHome home;
  {
    TPvrRegistry data(HKEY_CURRENT_USER, kDataKey);
    data.WriteInteger("AirSignal", 1);
    data.WriteString("RecordPath", "C:\\Rec \"new\"");
    TPvrRegistry device(HKEY_CURRENT_USER, std::string(kDataKey) + "\\Device0");
    device.WriteInteger("AudioMixerIndex", -1);
  }
  const auto file = home.path() / "config.reg";
  std::string why;
  ASSERT_TRUE(ExportSettings(file, &why)) << why;
  {
    TPvrRegistry data(HKEY_CURRENT_USER, kDataKey);
    data.WriteInteger("AirSignal", 0);
    data.WriteString("RecordPath", "elsewhere");
    TPvrRegistry(HKEY_CURRENT_USER, std::string(kDataKey) + "\\Device0").WriteInteger("AudioMixerIndex", 3);
  }
  ASSERT_TRUE(ImportSettings(file, &why)) << why;
  TPvrRegistry data(HKEY_CURRENT_USER, kDataKey);
  EXPECT_EQ(data.ReadInteger("AirSignal", -5), 1);
  EXPECT_EQ(data.ReadString("RecordPath", ""), "C:\\Rec \"new\"");
  EXPECT_EQ(TPvrRegistry(HKEY_CURRENT_USER, std::string(kDataKey) + "\\Device0").ReadInteger("AudioMixerIndex", 0), -1);
}

TEST(SettingsFile, LoadRefusesOtherKeysMalformedAndMissingFilesWritingNothing) {
  vantra::testing::TempHome home;
  TPvrRegistry(HKEY_CURRENT_USER, kDataKey).WriteInteger("AirSignal", 1);
  const std::string data = "[HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data]\r\n\"AirSignal\"=dword:00000000\r\n";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"a key outside the branch",
       "REGEDIT4\r\n\r\n" + data + "\r\n[HKEY_CURRENT_USER\\Software\\Other]\r\n\"X\"=dword:00000001\r\n"},
      {"a sibling named like the branch", "REGEDIT4\r\n\r\n" + data +
                                              "\r\n[HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data2]\r\n\"X\"=\"y\"\r\n"},
      {"malformed data", "REGEDIT4\r\n\r\n" + data + "\"Broken\"=dword:zz\r\n"},
      {"not a registry file", "hello\r\n"},
  };
  for (const auto& c : cases) {
    const auto file = home.path() / "bad.reg";
    Write(file, c.text);
    std::string why;
    EXPECT_FALSE(ImportSettings(file, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
    EXPECT_EQ(TPvrRegistry(HKEY_CURRENT_USER, kDataKey).ReadInteger("AirSignal", -5), 1) << c.what;
  }
  std::string why;
  EXPECT_FALSE(ImportSettings(home.path() / "missing.reg", &why));
  EXPECT_NE(why.find("does not exist"), std::string::npos);
}

TEST(SettingsFile, ConfigFolderFromTheSettingsNeverTheRoot) {
  vantra::testing::TempHome home;
  vantra::settings::Settings s;
  s.strings["SetupDir"] = "";
  EXPECT_EQ(ConfigFilePath(s), win::vantra_home() / "config.reg");
  s.strings["SetupDir"] = "/";
  EXPECT_EQ(ConfigFilePath(s), win::vantra_home() / "config.reg");
  s.strings["SetupDir"] = "/opt/setup";
  EXPECT_EQ(ConfigFilePath(s), std::filesystem::path("/opt/setup/config.reg"));
  s.VistaConfig = "/home/u/cfg";
  EXPECT_EQ(ConfigFilePath(s), std::filesystem::path("/home/u/cfg/config.reg"));
}
