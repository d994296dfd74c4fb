// The on-screen remote and the key configuration window offscreen with the project's remote
// pictures: a received key flashes its button for 100 ms in test mode; in customise mode it
// opens the key's configuration, where Alt+Tab and Ctrl+Shift+A are captured, fixed keys
// answer with a box, and Save All writes the profile. On a real X server, xdotool's Alt+Tab
// reaches the capture field as "Alt + Tab", and the on-screen display shows only its outlined
// text at each of its five places, as ImageMagick's import of the screen finds it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "customize_forms.h"
#include "osd_form.h"
#include "remote/osd.h"
#include "gui/application.h"
#include "registry/reg_key.h"
#include "input/hotkeys.h"
#include "vantra/testing.h"
#include "win/debug.h"
#include "win/module.h"
#include "win/seams.h"
#include "x_keys.h"

using namespace vantra::remote;
namespace fs = std::filesystem;

namespace {
int g_argc = 1;
char g_name[] = "remote_forms_test";
char* g_argv[] = {g_name, nullptr};

// A home of the test's own, the remote pictures from the build's pack, and the viewer's setup
// folder, which makes the viewer's profile current.
struct Setting {
  Setting() {
    vantra::registry::RegKey k(HKEY_CURRENT_USER);
    EXPECT_TRUE(k.OpenKey(kViewerDataKey, true));
    k.WriteString("SetupDir", "/opt/vantra");
  }
  vantra::testing::TempHome home;
  win::Seam<std::vector<fs::path>()>::Scoped folders{win::seams::module_folders(),
                                                       [] { return std::vector<fs::path>{IMAGE_PACK_DIR}; }};
};
}  // namespace

TEST(RemoteForms, TestFlashAndCustomiseCaptureAndSave) {
  Setting setting;
  gui::Application app{g_argc, g_argv, gui::Platform::Offscreen};
  ProfileStore store;
  store.LoadSettings();
  KeyConfigSession session;
  KeyMapForm keyMap(store, session);
  VirtualRemokeyForm remote(store, session, keyMap);
  bool open = false;
  remote.OnOpenChanged = [&](bool o) { open = o; };
  remote.LoadRemoteSkin(kModelPci);
  EXPECT_EQ(remote.size(), QSize(150, 549));
  EXPECT_FALSE(remote.Button(0)->icon().isNull()) << "the pack's glyph";
  EXPECT_FALSE(remote.Button(40)->isVisible());

  // Test mode: the key's button goes down, and comes up when the delay fires.
  ASSERT_TRUE(remote.Open(VirtualRemokeyForm::kTest, nullptr));
  EXPECT_TRUE(open);
  remote.FlashKeyButton(kMute);
  ASSERT_TRUE(remote.PushedButton());
  EXPECT_EQ(remote.PushedButton()->objectName(), "SpeedButton27");
  EXPECT_FALSE(keyMap.isVisible());
  QMetaObject::invokeMethod(&remote.ButtonDelay(), "timeout");
  EXPECT_EQ(remote.PushedButton(), nullptr);
  remote.close();
  EXPECT_FALSE(open);
  EXPECT_EQ(remote.CurrentMode(), VirtualRemokeyForm::kClosed);

  // Customise: refused for the built-in profile in use, then on a user profile.
  EXPECT_FALSE(remote.Open(VirtualRemokeyForm::kCustomise, nullptr));
  ASSERT_EQ(store.SaveUserProfile(std::nullopt, "Player", "/usr/bin/player"), ProfileStore::SaveResult::kOk);
  store.Select(store.FindProfileByTitle("Player")->slot);
  ASSERT_TRUE(remote.Open(VirtualRemokeyForm::kCustomise, nullptr));
  // Boxes are recorded and answered, not shown.
  const auto previous = win::set_message_box_handler(nullptr);
  win::clear_recorded_message_boxes();
  remote.FlashKeyButton(kPower);
  win::set_message_box_handler(previous);
  ASSERT_EQ(win::recorded_message_boxes().size(), 1u);
  EXPECT_EQ(win::recorded_message_boxes()[0].text, "Can't change this key.");
  EXPECT_FALSE(keyMap.isVisible());

  remote.Button(26)->click();  // the mute key's picture
  ASSERT_TRUE(keyMap.isVisible());
  EXPECT_EQ(keyMap.windowTitle(), "Key Configuration [Player]");
  QTest::keyClick(keyMap.HotkeyField(), Qt::Key_Tab, Qt::AltModifier);
  EXPECT_EQ(keyMap.HotkeyField()->text(), "Alt + Tab");
  QTest::keyClick(keyMap.HotkeyField(), Qt::Key_A, Qt::ShiftModifier | Qt::ControlModifier);
  EXPECT_EQ(keyMap.HotkeyField()->text(), "Shift + Ctrl + A");
  const int row = FindRow(store.active(), kMute);
  EXPECT_NE(store.active()[size_t(row)].virtualKey(), 'A') << "nothing before Save All";
  keyMap.SaveButton()->click();
  EXPECT_FALSE(keyMap.isVisible());
  EXPECT_FALSE(remote.isVisible()) << "closing the configuration closes the remote";
  EXPECT_EQ(store.active()[size_t(row)].virtualKey(), 'A');
  EXPECT_EQ(store.active()[size_t(row)].modifiers(), kModShift | kModCtrl);

  // The MP3 key chooses a profile: the stored choice, else the first "WinAMP".
  ASSERT_TRUE(remote.Open(VirtualRemokeyForm::kCustomise, nullptr));
  remote.FlashKeyButton(kMp3);
  ASSERT_TRUE(keyMap.isVisible());
  EXPECT_TRUE(keyMap.ProfileCombo()->isVisible());
  EXPECT_FALSE(keyMap.KeyboardChoice()->isEnabled());
  keyMap.CancelButton()->click();
}

TEST(RemoteFormsUnderX, XdotoolAltTabIsCapturedAsAltPlusTab) {
  if (!xkeys::InsideX())
    return xkeys::RunUnderX(REMOTE_FORMS_TEST_PROGRAM, "RemoteFormsUnderX.Xdotool*", {"xdotool"}, "QT_QPA_PLATFORM=xcb");
  Setting setting;
  gui::Application app{g_argc, g_argv, gui::Platform::Display};
  ProfileStore store;
  store.LoadSettings();
  ASSERT_EQ(store.SaveUserProfile(std::nullopt, "Player", "/usr/bin/player"), ProfileStore::SaveResult::kOk);
  store.Select(store.FindProfileByTitle("Player")->slot);
  KeyConfigSession session;
  KeyMapForm keyMap(store, session);
  VirtualRemokeyForm remote(store, session, keyMap);
  remote.LoadRemoteSkin(kModelPci);
  ASSERT_TRUE(remote.Open(VirtualRemokeyForm::kCustomise, nullptr));
  remote.Button(26)->click();  // the mute key's picture
  ASSERT_TRUE(keyMap.isVisible());
  keyMap.activateWindow();
  keyMap.HotkeyField()->setFocus();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&keyMap));
  // Activated, the window holds the capture hot keys (the server's keymap may lack Hangul and
  // Hanja): Alt+Tab comes as WM_HOTKEY, not through the focused field.
  ASSERT_TRUE(keyMap.HotKeysRegistered());
  EXPECT_GE(keyMap.HotKeysHeld(), 16);
  ASSERT_EQ(vantra::testing::run("xdotool key alt+Tab"), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return keyMap.HotkeyField()->text() == "Alt + Tab"; }, 10000))
      << keyMap.HotkeyField()->text().toStdString();
  keyMap.CancelButton()->click();
  remote.close();
  // Closed, it lets them go: another window can have Alt+Tab now.
  EXPECT_FALSE(keyMap.HotKeysRegistered());
  gui::Form other("TOther", "other");
  EXPECT_TRUE(input::RegisterHotKey(other.Handle(), 1, input::kHotKeyAlt, 9));
  EXPECT_TRUE(input::UnregisterHotKey(other.Handle(), 1));
}

TEST(RemoteFormsUnderX, ImportShowsOnlyTheOutlinedOsdTextAtEachPlace) {
  if (!xkeys::InsideX())
    return xkeys::RunUnderX(REMOTE_FORMS_TEST_PROGRAM, "RemoteFormsUnderX.ImportShows*", {"import"},
                            "QT_QPA_PLATFORM=xcb", "1280x720x24");
  Setting setting;
  gui::Application app{g_argc, g_argv, gui::Platform::Display};
  const RECT desktop{0, 0, 1280, 720};
  win::Seam<RECT()>::Scoped screen{win::seams::screen(), [desktop] { return desktop; }};
  ProfileStore store;
  store.LoadSettings();
  store.WriteGeneral("OSDColor", 0x00FFFF);  // yellow (blue, green, red from the top)
  OsdForm osd(store);
  osd.SetInterval(60000);  // shown until hidden here
  vantra::testing::TempDir dir;
  const std::string shot = (dir.path() / "screen.png").string();
  auto grab = [&] {
    QCoreApplication::processEvents();
    if (vantra::testing::run("import -window root " + vantra::testing::shell_quote(shot)) != 0) return QImage();
    return QImage(QString::fromStdString(shot)).convertToFormat(QImage::Format_RGB32);
  };
  // A grey desktop below, so that the black outline shows against it.
  QWidget back(nullptr, Qt::FramelessWindowHint);
  back.setAutoFillBackground(true);
  QPalette grey = back.palette();
  grey.setColor(QPalette::Window, QColor(0x80, 0x80, 0x80));
  back.setPalette(grey);
  back.setGeometry(0, 0, 1280, 720);
  back.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&back));
  QImage before;
  for (int tries = 0; tries < 50 && (before.isNull() || before.pixel(640, 360) != 0xFF808080); ++tries) before = grab();
  ASSERT_EQ(before.size(), QSize(1280, 720));
  ASSERT_EQ(before.pixel(640, 360), 0xFF808080u);
  for (int place = 0; place < 5; ++place) {
    store.WriteGeneral("OSDPosition", place);
    osd.Show("Ch 12", 0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&osd));
    const OsdCorner corner = OsdWindowCorner(desktop, osd.width(), place);
    const QRect window(corner.x + 1, corner.y + 1, osd.width(), kOsdHeight);
    QImage now;
    QRect changed;
    bool yellow = false, black = false, key = false;
    // Until the server shows the text (it draws after the window maps).
    for (int tries = 0; tries < 50 && !(yellow && black); ++tries) {
      now = grab();
      ASSERT_EQ(now.size(), before.size());
      changed = QRect();
      yellow = black = key = false;
      for (int y = 0; y < now.height(); ++y)
        for (int x = 0; x < now.width(); ++x) {
          const QRgb c = now.pixel(x, y) & 0xFFFFFF;
          if (c == (before.pixel(x, y) & 0xFFFFFF)) continue;
          changed |= QRect(x, y, 1, 1);
          yellow = yellow || c == 0xFFFF00;
          black = black || c == 0x000000;
          key = key || c == 0x212121;
        }
    }
    EXPECT_TRUE(yellow && black) << "place " << place << ": the text and its outline";
    EXPECT_FALSE(key) << "place " << place << ": the key colour lets the desktop through";
    EXPECT_TRUE(window.contains(changed)) << "place " << place << ": shown at " << changed.x() << "," << changed.y()
                                          << " " << changed.width() << "x" << changed.height();
    // The text 15 pixels in from the window's left or right side (its outline 2 pixels further
    // right), or in its middle.
    const int fromLeft = changed.left() - window.left(), fromRight = window.right() - changed.right();
    const bool left = place == 0 || place == 3, right = place == 1 || place == 4;
    EXPECT_TRUE(!left || (fromLeft >= 15 && fromLeft <= 20)) << "place " << place << ": " << fromLeft;
    EXPECT_TRUE(!right || (fromRight >= 13 && fromRight <= 20)) << "place " << place << ": " << fromRight;
    EXPECT_TRUE(place != 2 || std::abs(fromLeft - fromRight) <= 6) << "place 2: " << fromLeft << " " << fromRight;
    EXPECT_GE(changed.top(), window.top() + 15) << "place " << place;
    osd.hide();
  }
}
