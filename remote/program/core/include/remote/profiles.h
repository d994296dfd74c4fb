// The remote program's settings and key profiles in the registry (HKCU
// "Software\Velmo\VantraRemote"): the General values with their defaults, the fifteen profile
// slots (four built-in profiles for the suite's programs, ten user profiles, slot 14 for none)
// with their 276-byte records and key tables in four 1824-byte chunks under KeyMap, the current
// profile (KeyID), its selection by title, by the Profile key and by the application keys,
// and partner mode (WindowName, ClassName and AppName all stored).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "remote/keys.h"

namespace vantra::remote {

inline constexpr const char* kRemoteKey = "Software\\Velmo\\VantraRemote";
inline constexpr const char* kGeneralKey = "Software\\Velmo\\VantraRemote\\General";
inline constexpr const char* kKeyMapKey = "Software\\Velmo\\VantraRemote\\KeyMap";
inline constexpr const char* kViewerDataKey = "Software\\Velmo\\OskaHDTV\\data";

struct GeneralSettings {
  bool activate = true;
  int32_t port = 4;  // receiver type = port + 1
  int32_t pcOffBtn = 0;
  int32_t selectRemote = 3;
  int32_t osdPosition = 0, osdSize = 1, osdTime = 2;
  uint32_t osdColor = 0xFFFF;
  int32_t userMp3 = -1, userDvd = -1;
};

struct PartnerTarget {
  std::string windowName, className, appName;
};

class ProfileStore {
 public:
  ProfileStore();

  // Start-up: the General values (writing Activate when missing), the current profile (from
  // KeyID, else the last installed built-in program, else none) and the profiles.
  void LoadSettings();
  void LoadProfiles();

  const GeneralSettings& general() const { return general_; }
  void WriteGeneral(const char* name, int32_t value);

  int currentSlot() const { return current_; }
  const StoredProfile& profile(int slot) const { return profiles_[size_t(slot)]; }
  StoredProfile& profile(int slot) { return profiles_[size_t(slot)]; }
  const KeyTable& active() const { return active_; }
  KeyTable& active() { return active_; }
  std::string currentTitle() const { return current_ == kNoProfileSlot ? std::string() : profiles_[size_t(current_)].Title(); }
  bool builtInCurrent() const { return current_ < kFirstUserSlot; }

  // The lists of the Profile tab: enabled titles (the selection list) and the others, each
  // sorted ignoring letter case; the selection's text is the current profile's title.
  const std::vector<std::string>& programList() const { return programs_; }
  const std::vector<std::string>& keyMapList() const { return keyMaps_; }
  const std::string& comboText() const { return comboText_; }

  void SaveProfile(int slot);
  void DeleteProfileValues(int slot);
  // Mode 0: default keys for the slot; mode 1: a built-in profile whose program is installed.
  bool CreateProfile(int slot, int mode);
  struct Found {
    uint32_t id;
    int slot;
  };
  std::optional<Found> FindProfileByTitle(const std::string& title);
  // Makes `slot` current and loads its record and keys.
  void Select(int slot);
  bool NextProfile();
  // n = 0 MCE Start, 1 MP3, 2 DVD, 3 DTV.
  bool SelectProfileByName(int n);
  // Enables or disables a listed profile, as the Profile tab's add and remove buttons do.
  bool Enable(const std::string& title);
  bool Disable(const std::string& title);

  // The profile dialog: a new user profile in the first free slot (4-13), or the one titled
  // `editing` changed. New profiles start disabled, with the default keys.
  enum class SaveResult { kOk, kNoFreeSlot, kNotFound, kSameName, kTooLong };
  SaveResult SaveUserProfile(const std::optional<std::string>& editing, const std::string& title,
                             const std::string& path);
  int FirstFreeUserSlot() const;  // -1 when all ten are taken
  // Deletes a user profile; false for a built-in one or an unknown title.
  bool DeleteUserProfile(const std::string& title);

  std::string BuiltInProgramPath(uint32_t id) const;
  static std::optional<PartnerTarget> ReadPartnerTarget();
  // The partner target as read by LoadSettings.
  const std::optional<PartnerTarget>& partner() const { return partner_; }
  // The viewer's program: its SetupDir with "/VantraHDTV" (the suite's program file name here).
  static std::string ViewerProgramPath();

 private:
  bool RecordExists(int slot) const;
  bool ReadRecord(int slot);
  void WriteRecord(int slot);
  void LoadProfile(int slot);
  void Place(int slot);
  void Sort();

  GeneralSettings general_;
  std::array<StoredProfile, kSlots> profiles_{};
  KeyTable active_{};
  int current_ = kNoProfileSlot;
  std::vector<std::string> programs_, keyMaps_;
  std::string comboText_;
  std::optional<PartnerTarget> partner_;
};

}  // namespace vantra::remote
