// The front end's menu: pictures by language, the highlight that follows the mouse, click
// sounds and entries, and the third uninstall choice's report of the driver installer's
// outcome.
#include <gtest/gtest.h>

#include <fstream>

#include "drivinst/drivinst.h"
#include "install/menu.h"
#include "registry/reg_key.h"
#include "vantra/testing.h"

using namespace install;
using vantra::registry::RegKey;

namespace {

TEST(InstallMenu, PicturesHighlightAndClicks) {
  EXPECT_EQ(PicturesFor(2066).background, "Autorun/Korean/VlBack_Kor.bmp");
  EXPECT_EQ(PicturesFor(1042).highlight, "Autorun/Korean/VlFore_Kor.bmp");
  EXPECT_EQ(PicturesFor(1033).background, "Autorun/English/VlBack_Eng.bmp");

  Menu m;
  const Rect setup = HotRect(Entry::Setup), uninstall = HotRect(Entry::Uninstall);
  const struct {
    int x, y;
    std::vector<Menu::Paint> paints;
  } moves[] = {
      {5, 5, {}},
      {30, 60, {{setup, true}}},
      {200, 70, {}},  // still inside: nothing redrawn
      {30, 100, {{setup, false}, {uninstall, true}}},  // the setup stretch restored first
      {300, 300, {{uninstall, false}}},
  };
  for (const auto& mv : moves) EXPECT_EQ(m.MouseMove(mv.x, mv.y), mv.paints) << mv.x << "," << mv.y;

  const struct {
    int x, y;
    const char* sound;
    Entry entry;
  } clicks[] = {
      {19, 60, kMissSound, Entry::None},  // left of every entry
      {20, 60, kClickSound, Entry::Setup},
      {145, 130, kClickSound, Entry::Explore},
      {146, 130, kMissSound, Entry::None},
      {100, 170, kClickSound, Entry::Exit},
  };
  for (const auto& c : clicks) {
    m.MouseMove(c.x, c.y);
    const auto click = m.MouseDown(c.x, c.y);
    EXPECT_EQ(click.sound, c.sound) << c.x << "," << c.y;
    EXPECT_EQ(click.entry, c.entry) << c.x << "," << c.y;
  }
}

TEST(InstallMenu, ThirdUninstallChoiceReportsTheRemoval) {
  vantra::testing::TempHome home;
  vantra::testing::TempDir dir;
  std::ofstream(dir / drivinst::kListFileName) << "[DEVICE]\nNUMBER=1\nNUMBER0=VantraHDTV\n";
  RegKey(HKEY_CURRENT_USER, std::string(drivinst::kSetupKey) + "\\Old", true).WriteDword("Welcome", 1);
  const struct {
    bool ran;
    std::optional<DWORD> welcome;
    bool as_string;
    const char* message;
  } cases[] = {
      {true, 1, false, "The driver was uninstalled."},
      {true, 2, false, "Uninstall of driver is failed"},
      {true, std::nullopt, false, "Uninstall of driver is failed"},  // no value written
      {true, 1, true, "Uninstall of driver is failed"},              // not a DWORD
      {false, 1, false, "Uninstall of driver is failed"},            // did not run or end in time
  };
  for (const auto& c : cases) {
    bool old_gone = false;
    const auto out = UninstallDrivers(dir.path(), [&] {
      old_gone = !RegKey(HKEY_CURRENT_USER).KeyExists(std::string(drivinst::kSetupKey) + "\\Old");
      if (c.welcome) {
        RegKey k(HKEY_CURRENT_USER, std::string(drivinst::kSetupKey) + "\\VantraHDTV", true);
        if (c.as_string) {
          k.WriteString("Welcome", "1");
        } else {
          k.WriteDword("Welcome", *c.welcome);
        }
      }
      return c.ran;
    });
    EXPECT_TRUE(old_gone);  // the status key is cleared before the removal runs
    EXPECT_EQ(out.message, c.message);
  }
}

}  // namespace
