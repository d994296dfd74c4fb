// Profiles in the registry: the first start with only the viewer installed, the stored
// records and chunks byte for byte, no program installed, cycling, selection by name and the
// Profile tab's enable and disable.
#include <gtest/gtest.h>

#include <cstring>

#include "registry/reg_key.h"
#include "remote/profiles.h"
#include "vantra/testing.h"

namespace vantra::remote {
namespace {

using registry::RegKey;

class Profiles : public ::testing::Test {
 protected:
  // The viewer counts as installed once its key holds SetupDir. The folder given here comes back
  // as the start of the program path in the profile's stored record.
  void InstallViewer() {
    RegKey k(HKEY_CURRENT_USER);
    ASSERT_TRUE(k.OpenKey(kViewerDataKey, true));
    k.WriteString("SetupDir", "/opt/vantra");
  }
  // A user profile stored as the dialog stores it.
  void AddUserProfile(int slot, const std::string& title, bool enabled) {
    // This store is separate from the one a test examines and hands its profile over through the
    // registry, so call the helper before the test's own LoadSettings.
    ProfileStore s;
    s.profile(slot).enabled = enabled;
    s.profile(slot).SetTitle(title);
    s.profile(slot).SetPath("/usr/bin/" + title);
    ASSERT_TRUE(s.CreateProfile(slot, 0));
  }
  // Gives nullopt when the key map key is missing as well as when the value is, so a test can
  // check for absence before anything was stored.
  std::optional<std::vector<uint8_t>> Stored(const std::string& name) {
    RegKey k(HKEY_CURRENT_USER);
    if (!k.OpenKeyReadOnly(kKeyMapKey)) return std::nullopt;
    return k.ReadBinary(name);
  }
  vantra::testing::TempHome home_;
};

TEST_F(Profiles, FirstStartWithTheViewerMakesItsProfileCurrent) {
  InstallViewer();
  ProfileStore s;
  s.LoadSettings();
  EXPECT_EQ(s.currentSlot(), 3);
  RegKey g(HKEY_CURRENT_USER);
  ASSERT_TRUE(g.OpenKeyReadOnly(kGeneralKey));
  // 251658243 is 0x0F000003: the base 0x0F000000 (251658240) plus slot 3. The same number names
  // the profile's record and, with a suffix, its table chunks.
  EXPECT_EQ(g.ReadDword("KeyID"), 251658243u);
  EXPECT_EQ(g.ReadDword("Activate"), 1u);
  EXPECT_EQ(s.programList(), std::vector<std::string>{"VantraHDTV"});
  EXPECT_EQ(s.comboText(), "VantraHDTV");
  EXPECT_FALSE(Stored("251658240")) << "programs not installed get no profile";

  const auto record = Stored("251658243");
  ASSERT_TRUE(record);
  // The layout is one enabled byte, 20 bytes of title from offset 1 and 255 bytes of path from
  // offset 21: 1 + 20 + 255 = 276.
  ASSERT_EQ(record->size(), 276u);
  EXPECT_EQ((*record)[0], 1) << "enabled";
  EXPECT_STREQ(reinterpret_cast<const char*>(record->data() + 1), "VantraHDTV");
  EXPECT_STREQ(reinterpret_cast<const char*>(record->data() + 21), "/opt/vantra/VantraHDTV.exe");
  for (int c = 0; c < 4; ++c) {
    // Chunk names count from 1 while TableChunk counts from 0, so chunk 0 is stored under the
    // suffix _1.
    const auto chunk = Stored("251658243_" + std::to_string(c + 1));
    ASSERT_TRUE(chunk);
    // The size is asserted before the memcmp below, which would otherwise read past the end of a
    // short chunk.
    ASSERT_EQ(chunk->size(), 1824u);
    const auto want = TableChunk(DefaultKeyTable(), c);
    EXPECT_EQ(std::memcmp(chunk->data(), want.data(), want.size()), 0) << c;
  }
  EXPECT_EQ(std::memcmp(&s.active(), &DefaultKeyTable(), sizeof(KeyTable)), 0);
}

// InstallViewer is not called, so the store finds no program; it must still load with usable
// general settings and an empty key table.
TEST_F(Profiles, NoProgramInstalledSelectsNothing) {
  ProfileStore s;
  s.LoadSettings();
  // Defaults as written at first start, and written settings in use at once (bounded).
  EXPECT_EQ(s.general().port, 4);
  EXPECT_EQ(s.general().osdColor, 0xFFFFu);
  s.WriteGeneral("OSDTime", 9);
  s.WriteGeneral("OSDPosition", 3);
  // The 9 written above is out of range and reads back as 5, while the position 3 is within its
  // bounds and stays.
  EXPECT_EQ(s.general().osdTime, 5);
  EXPECT_EQ(s.general().osdPosition, 3);
  EXPECT_EQ(s.currentSlot(), kNoProfileSlot);
  EXPECT_TRUE(s.programList().empty());
  EXPECT_FALSE(s.NextProfile());
  // The all-zero table knows only key code 0.
  EXPECT_EQ(FindRow(s.active(), 0), 0);
  EXPECT_EQ(FindRow(s.active(), kPower), -1);
}

TEST_F(Profiles, ProfileKeyCyclesEnabledProfilesAndNamesSelect) {
  InstallViewer();
  AddUserProfile(4, "WinAMP", true);
  AddUserProfile(5, "zoom", true);
  AddUserProfile(6, "hidden", false);
  ProfileStore s;
  s.LoadSettings();
  EXPECT_EQ(s.programList(), (std::vector<std::string>{"VantraHDTV", "WinAMP", "zoom"}));
  EXPECT_EQ(s.keyMapList(), std::vector<std::string>{"hidden"});
  // Three steps pass both user profiles and wrap round to the start. The disabled "hidden" is
  // skipped, and the stored KeyID follows the selection back to slot 3.
  ASSERT_TRUE(s.NextProfile());
  EXPECT_EQ(s.currentTitle(), "WinAMP");
  ASSERT_TRUE(s.NextProfile());
  EXPECT_EQ(s.currentTitle(), "zoom");
  ASSERT_TRUE(s.NextProfile());
  EXPECT_EQ(s.currentTitle(), "VantraHDTV");
  RegKey g(HKEY_CURRENT_USER);
  ASSERT_TRUE(g.OpenKeyReadOnly(kGeneralKey));
  EXPECT_EQ(g.ReadDword("KeyID"), 251658243u);

  EXPECT_TRUE(s.SelectProfileByName(1)) << "MP3: WinAMP, found ignoring case";
  EXPECT_EQ(s.currentTitle(), "WinAMP");
  EXPECT_FALSE(s.SelectProfileByName(2)) << "no PowerDVD profile";
  EXPECT_FALSE(s.SelectProfileByName(0));

  // Disabling the current profile moves to the next one; the last enabled one stays.
  EXPECT_TRUE(s.Disable("WinAMP"));
  EXPECT_EQ(s.currentTitle(), "zoom");
  EXPECT_TRUE(s.Disable("zoom"));
  EXPECT_FALSE(s.Disable("VantraHDTV"));
  EXPECT_EQ(s.programList(), std::vector<std::string>{"VantraHDTV"});
  EXPECT_TRUE(s.Enable("hidden"));
  // The list is sorted by title ignoring case, not by slot: "hidden" is in slot 6 and would come
  // after "VantraHDTV" in plain byte order too.
  EXPECT_EQ(s.programList(), (std::vector<std::string>{"hidden", "VantraHDTV"}));
}

TEST_F(Profiles, TheDialogAddsEditsAndDeletesUserProfiles) {
  InstallViewer();
  ProfileStore s;
  s.LoadSettings();
  using R = ProfileStore::SaveResult;
  EXPECT_EQ(s.SaveUserProfile(std::nullopt, "Player", "/usr/bin/player"), R::kOk);
  EXPECT_EQ(s.SaveUserProfile(std::nullopt, "player", "/usr/bin/other"), R::kOk) << "titles differ in case";
  EXPECT_EQ(s.SaveUserProfile(std::nullopt, "Player", "/x"), R::kSameName);
  // The titles of built-in profiles count as taken, just like those of user profiles.
  EXPECT_EQ(s.SaveUserProfile(std::nullopt, "VantraHDTV", "/x"), R::kSameName);
  // The title field has 20 bytes including the closing zero, so 19 characters are the most that
  // fit.
  EXPECT_EQ(s.SaveUserProfile(std::nullopt, std::string(20, 't'), "/x"), R::kTooLong);
  EXPECT_EQ(s.keyMapList(), (std::vector<std::string>{"Player", "player"}));
  // The first argument names the profile to edit. It is changed in place and keeps its slot, which
  // the deletion below relies on.
  EXPECT_EQ(s.SaveUserProfile(std::string("player"), "Radio", "/usr/bin/radio"), R::kOk);
  EXPECT_EQ(s.keyMapList(), (std::vector<std::string>{"Player", "Radio"}));
  EXPECT_EQ(s.SaveUserProfile(std::string("gone"), "X", "/x"), R::kNotFound);
  // With "Player" and "Radio" stored, these eight fill the ten user slots, so the next new profile
  // finds none free.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(s.SaveUserProfile(std::nullopt, "p" + std::to_string(i), "/x"), R::kOk) << i;
  EXPECT_EQ(s.SaveUserProfile(std::nullopt, "eleventh", "/x"), R::kNoFreeSlot);
  EXPECT_FALSE(s.DeleteUserProfile("VantraHDTV"));
  EXPECT_TRUE(s.DeleteUserProfile("Radio"));
  // User slots are numbered from 983040 (0x0F0000), and "Radio" took over the second one, 983041,
  // from "player". Deleting it must remove the record and its chunks.
  EXPECT_FALSE(Stored("983041"));
  EXPECT_FALSE(Stored("983041_4"));
  EXPECT_EQ(s.SaveUserProfile(std::nullopt, "eleventh", "/x"), R::kOk) << "the freed slot";
}

TEST_F(Profiles, RecordsOfAnotherSizeAreNotRead) {
  InstallViewer();
  {
    RegKey k(HKEY_CURRENT_USER);
    ASSERT_TRUE(k.OpenKey(kKeyMapKey, true));
    // A record has 276 bytes, so this one of 300 must be ignored. If it were read, its first byte
    // 'x' would count as enabled and a title of x's would show up in a list.
    const std::vector<uint8_t> wrong(300, 'x');
    k.WriteBinary("983040", wrong);  // a user slot with a record no dialog wrote
  }
  ProfileStore s;
  s.LoadSettings();
  EXPECT_EQ(s.programList(), std::vector<std::string>{"VantraHDTV"});
  EXPECT_TRUE(s.keyMapList().empty());
}

}  // namespace
}  // namespace vantra::remote
