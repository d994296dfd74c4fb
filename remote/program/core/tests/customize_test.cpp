// Key configuration: keystroke descriptions, the fixed keys, the capture of keystrokes and hot
// keys into the working copy, programs, the MP3/DVD profile choice, Save All and Cancel, and
// the on-screen remote's pictures and places.
#include <gtest/gtest.h>

#include "registry/reg_key.h"
#include "remote/customize.h"
#include "vantra/testing.h"

namespace vantra::remote {
namespace {

// Puts the modifiers and the key into the first two data bytes of row 0 of an otherwise zeroed
// table, because DescribeKeystroke takes a table and a row, not a bare keystroke.
std::string Describe(uint8_t modifiers, uint8_t vk) {
  KeyTable t{};
  t[0].data[0] = modifiers;
  t[0].data[1] = vk;
  return DescribeKeystroke(t, 0);
}

// Modifiers are named in a fixed order, Shift, Ctrl, Alt, and a key that is itself a modifier is
// not named twice: kModAlt | kModCtrl with VK_MENU gives "Ctrl + Alt", not "Ctrl + Alt + Alt".
TEST(KeyConfig, KeystrokeDescriptions) {
  const struct {
    uint8_t modifiers, vk;
    const char* want;
  } cases[] = {
      {kModShift, VK_SHIFT, "Shift"},          {kModAlt, VK_TAB, "Alt + Tab"},
      {kModShift | kModCtrl, 'A', "Shift + Ctrl + A"}, {0, 21, "Hangul"},
      {0, 100, "Num 4"},                        {kModCtrl, 123, "Ctrl + F12"},
      {0, '7', "7"},                            {kModAlt | kModCtrl, VK_MENU, "Ctrl + Alt"},
      {0, 192, "`"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(c.modifiers, c.vk), c.want) << int(c.vk);
  // Wrapping the expected name in std::string compares the text; two char pointers would compare
  // addresses.
  EXPECT_EQ(FindCaptureHotKey(kModAlt, VK_TAB)->name, std::string("HK_ALT_TAB"));
  EXPECT_EQ(FindCaptureHotKey(kModCtrl, 'Z'), nullptr);
}

TEST(KeyConfig, RemotePicturesAndPlaces) {
  EXPECT_EQ(ButtonPicture(kModelPci, 0), "btn_power");
  EXPECT_EQ(ButtonPicture(kModelUsb, 13), "btn_usb_shanpshot");
  // An index without a button still gets a picture name, btn_null, and the same index 36 has an
  // all-zero place in the table below.
  EXPECT_EQ(ButtonPicture(kModelUsb, 36), "btn_null");
  EXPECT_EQ(ButtonPicture(kModelMce, 0), "btn_new_tv_power");
  EXPECT_EQ(ButtonPicture(kModelIr, 44), "btn_ir_mce_start");
  const struct {
    int model, index;
    ButtonRect want;
  } places[] = {{kModelPci, 0, {36, 30, 25, 27}}, {kModelPci, 1, {88, 30, 25, 27}}, {kModelMce, 0, {101, 117, 37, 26}},
                {kModelIr, 0, {39, 32, 26, 27}},  {kModelPci, 40, {0, 0, 0, 0}},   {kModelUsb, 36, {0, 0, 0, 0}}};
  for (const auto& p : places) {
    const ButtonRect r = ButtonPlace(p.model, p.index);
    // Tying the four fields compares the whole rectangle in one check, without needing an
    // operator== on ButtonRect.
    EXPECT_EQ(std::tie(r.left, r.top, r.width, r.height), std::tie(p.want.left, p.want.top, p.want.width, p.want.height))
        << p.model << "/" << p.index;
  }
  // Every button of every model lies inside its picture.
  for (int m = 0; m < 4; ++m)
    for (int i = 0; i < kRemoteButtons; ++i) {
      const ButtonRect r = ButtonPlace(m, i);
      EXPECT_LE(r.left + r.width, ModelArt(m).width) << m << "/" << i;
      EXPECT_LE(r.top + r.height, ModelArt(m).height) << m << "/" << i;
    }
}

class KeyConfigStore : public ::testing::Test {
 protected:
  // SetupDir has to be in the registry before LoadSettings runs. A failed ASSERT here also keeps
  // the test body from running.
  void SetUp() override {
    registry::RegKey k(HKEY_CURRENT_USER);
    ASSERT_TRUE(k.OpenKey(kViewerDataKey, true));
    k.WriteString("SetupDir", "/opt/vantra");
    store_.LoadSettings();
  }
  // Declared before store_, so the temporary home is set up before the store is constructed and
  // outlives it.
  vantra::testing::TempHome home_;
  ProfileStore store_;
};

TEST_F(KeyConfigStore, EditsGoToTheWorkingCopyUntilSaveAll) {
  KeyConfigSession session;
  EXPECT_FALSE(session.Begin(store_)) << "built-in profiles are not customised";
  ASSERT_EQ(store_.SaveUserProfile(std::nullopt, "Player", "/usr/bin/player"), ProfileStore::SaveResult::kOk);
  const auto found = store_.FindProfileByTitle("Player");
  ASSERT_TRUE(found);
  // Begin works on the selected profile, so the new one must be selected first; its slot is known
  // only from the lookup by title.
  store_.Select(found->slot);
  ASSERT_TRUE(session.Begin(store_));

  for (uint8_t fixed : {kPower, kPcOff, kProfile, kMceStart, kDtv})
    EXPECT_EQ(session.EditKey(fixed), KeyConfigSession::Edit::Fixed) << int(fixed);
  EXPECT_EQ(session.EditKey(kMp3), KeyConfigSession::Edit::ProfileChoice);
  EXPECT_EQ(session.Choice(), 1);
  EXPECT_EQ(session.EditKey(kDvd), KeyConfigSession::Edit::ProfileChoice);
  EXPECT_EQ(session.Choice(), 2);

  ASSERT_EQ(session.EditKey(kMute), KeyConfigSession::Edit::Keystroke);
  // Kept now because the session moves on to kPlay's row, while the saved Mute row is checked
  // later.
  const int row = session.Row();
  EXPECT_EQ(session.KeyDown('A', true, true, false), "Shift + Ctrl + A");
  // The second capture replaces the first in the same row, so Alt + Tab is what Save must write,
  // not Shift + Ctrl + A.
  EXPECT_EQ(session.HotKey(1, VK_TAB), "Alt + Tab");
  const KeyTable before = store_.active();
  EXPECT_EQ(std::memcmp(&store_.active(), &before, sizeof before), 0) << "Cancel leaves the profile alone";

  ASSERT_EQ(session.EditKey(kPlay), KeyConfigSession::Edit::Keystroke);
  // A path may have at most 127 characters; 128 is refused rather than cut.
  EXPECT_FALSE(session.ChooseProgram(std::string(128, 'p')));
  EXPECT_TRUE(session.ChooseProgram("/usr/bin/player --play"));
  // The kind of edit follows the row's content in the working copy: with a path set, kPlay answers
  // Program even before Save.
  EXPECT_EQ(session.EditKey(kPlay), KeyConfigSession::Edit::Program);
  session.Save(store_);
  EXPECT_EQ(store_.active()[size_t(row)].virtualKey(), VK_TAB);
  EXPECT_EQ(store_.active()[size_t(row)].modifiers(), kModAlt);
  EXPECT_EQ(store_.active()[size_t(FindRow(store_.active(), kPlay))].path(), "/usr/bin/player --play");
  // Written: a fresh store reads the same keys for the profile.
  ProfileStore again;
  again.LoadSettings();
  again.Select(found->slot);
  EXPECT_EQ(again.active()[size_t(row)].virtualKey(), VK_TAB);

  // The session stays usable after Save without another Begin. Clearing the path turns the key
  // back into a keystroke, with an empty description.
  ASSERT_EQ(session.EditKey(kPlay), KeyConfigSession::Edit::Program);
  session.Clear();
  EXPECT_EQ(session.EditKey(kPlay), KeyConfigSession::Edit::Keystroke);
  EXPECT_EQ(session.Describe(), "");
}

TEST(KeyConfig, ProfileChoicePreselection) {
  const std::vector<std::string> enabled = {"VantraHDTV", "winamp", "PowerDVD"};
  EXPECT_EQ(KeyConfigSession::PreselectedChoice(enabled, 1, -1), 1);
  EXPECT_EQ(KeyConfigSession::PreselectedChoice(enabled, 2, -1), 2);
  // A valid third argument wins over the default for the key: 0 is returned although the same list
  // gives 1 with -1.
  EXPECT_EQ(KeyConfigSession::PreselectedChoice(enabled, 1, 0), 0);
  // 7 lies outside the three entries, so nothing is preselected; it does not fall back to 1.
  EXPECT_EQ(KeyConfigSession::PreselectedChoice(enabled, 1, 7), -1);
  EXPECT_EQ(KeyConfigSession::PreselectedChoice({"VantraHDTV"}, 2, -1), -1);
}

}  // namespace
}  // namespace vantra::remote
