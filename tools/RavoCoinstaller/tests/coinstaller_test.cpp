// The co-installer's entry: the accelerator check and the sibling interface's installation.
#include <gtest/gtest.h>

#include "coinstaller/coinstaller.h"

using namespace coinstaller;

namespace {

TEST(RavoCoinstaller, AcceleratorCheckAndSiblingInstall) {
  std::vector<std::pair<std::string, std::string>> updates;
  win::Seam<bool(const std::string&, const std::string&, DWORD)>::Scoped record(
      update_driver(), [&](const std::string& id, const std::string& inf, DWORD flags) {
        EXPECT_EQ(flags, INSTALLFLAG_FORCE);
        updates.emplace_back(id, inf);
        return true;
      });
  EXPECT_EQ(CoInstallerEntry(DIF_INSTALLDEVICE, nullptr, nullptr, nullptr), 0u);  // the real accelerator comes up
  {
    win::Seam<bool()>::Scoped missing(accelerator_available(), [] { return false; });
    EXPECT_EQ(CoInstallerEntry(DIF_INSTALLDEVICE, nullptr, nullptr, nullptr), 10u);
    EXPECT_EQ(CoInstallerEntry(5, nullptr, nullptr, nullptr), 0u);
  }

  const char* stick = "USB\\VID_1164&PID_1F08&MI_03";
  const struct {
    std::vector<std::string> ids;
    std::string inf;
    std::string installed;  // empty: no second installation
  } cases[] = {
      {{stick, "USB\\VID_1164&PID_1F08"}, "oem7.inf", "USB\\VID_1164&PID_1F08&MI_01"},
      {{std::string(stick) + "&REV_0100"}, "oem7.inf", "USB\\VID_1164&PID_1F08&MI_01"},  // cut after MI_01
      {{"USB\\VID_1164&PID_1F08&MI_01", stick}, "oem7.inf", ""},  // MI_03 only in a later id
      {{"USB\\VID_1164&PID_1F08&MI_02"}, "oem7.inf", ""},         // the stick's own interfaces
      {{stick}, "", ""},                                          // no driver selected
      {{}, "oem7.inf", ""},
  };
  for (const auto& c : cases) {
    updates.clear();
    DeviceElement e{c.ids, c.inf, {}};
    EXPECT_EQ(CoInstallerEntry(DIF_NEWDEVICEWIZARD_FINISHINSTALL, nullptr, &e, nullptr), 0u);
    if (c.installed.empty()) {
      EXPECT_TRUE(updates.empty());
    } else {
      ASSERT_EQ(updates.size(), 1u);
      EXPECT_EQ(updates[0], std::make_pair(c.installed, c.inf));
    }
  }
  EXPECT_EQ(CoInstallerEntry(DIF_NEWDEVICEWIZARD_FINISHINSTALL, nullptr, nullptr, nullptr), 0u);

  // A device installer that brings its own driver update gets the call instead.
  updates.clear();
  std::vector<std::string> own;
  DeviceElement e{{stick}, "oem7.inf", [&](const std::string& id, const std::string& inf) {
                    own.push_back(id + " " + inf);
                    return false;  // a failure changes nothing
                  }};
  EXPECT_EQ(CoInstallerEntry(DIF_NEWDEVICEWIZARD_FINISHINSTALL, nullptr, &e, nullptr), 0u);
  EXPECT_EQ(own, std::vector<std::string>{"USB\\VID_1164&PID_1F08&MI_01 oem7.inf"});
  EXPECT_TRUE(updates.empty());
}

}  // namespace
