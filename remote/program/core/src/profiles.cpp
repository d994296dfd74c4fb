/*
 * Keeps the key profiles in the current user's registry and tracks which one is in use.
 * LoadSettings reads the general settings, settles the current slot and then has LoadProfiles sort
 * the titles into programs_ (enabled) and keyMaps_ (disabled). profiles_ is a copy that ReadRecord
 * refreshes from the registry, while active_ holds a single key table, that of the current
 * profile. The lists carry titles, not slots, so actions on a title first go through
 * FindProfileByTitle.
 */
#include "remote/profiles.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <strings.h>

#include "registry/reg_key.h"

namespace vantra::remote {
namespace {

using registry::RegKey;

std::string IdName(uint32_t id) { return std::to_string(id); }

// Sorted as the list controls sort: ignoring letter case.
bool LessNoCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; }

// Removes the first exact match only, and does nothing when the title is not listed.
void Erase(std::vector<std::string>& list, const std::string& title) {
  auto it = std::find(list.begin(), list.end(), title);
  if (it != list.end()) list.erase(it);
}

// SetupDir of `key` under `root` joined with `file`; empty when the key or value is missing.
std::string SetupPath(HKEY root, const char* key, const char* file) {
  RegKey k(root);
  if (!k.OpenKeyReadOnly(key)) return {};
  const std::string dir = k.ReadString("SetupDir", "");
  if (dir.empty()) return {};
  return (std::filesystem::path(dir) / file).string();
}

}  // namespace

ProfileStore::ProfileStore() {
  for (auto& p : profiles_) p = StoredProfile{};
}

// The registry gets the value as passed, while general_ gets the limited one: an OSDTime of 9 is
// stored as 9 and used as 5. LoadSettings applies the same limits when it reads the value back.
// general_ changes even if the key cannot be opened.
void ProfileStore::WriteGeneral(const char* name, int32_t value) {
  RegKey k(HKEY_CURRENT_USER);
  if (k.OpenKey(kGeneralKey, true)) k.WriteInteger(name, value);
  // The settings in use follow what was written.
  const std::string n = name;
  if (n == "Port") general_.port = value;
  else if (n == "PcOffBtn") general_.pcOffBtn = value;
  else if (n == "SelectRemote") general_.selectRemote = value;
  else if (n == "OSDPosition") general_.osdPosition = std::clamp(value, 0, 4);
  else if (n == "OSDSize") general_.osdSize = std::clamp(value, 0, 2);
  else if (n == "OSDTime") general_.osdTime = std::clamp(value, 1, 5);
  else if (n == "OSDColor") general_.osdColor = uint32_t(value);
}

std::string ProfileStore::ViewerProgramPath() {
  return SetupPath(HKEY_CURRENT_USER, kViewerDataKey, "VantraHDTV.exe");
}

// A partner target takes precedence over every id, so with one configured all four built-in slots
// resolve to the partner's program. An id outside the four gives the path stored for the current
// slot. An empty string means not installed or not configured.
std::string ProfileStore::BuiltInProgramPath(uint32_t id) const {
  if (auto partner = ReadPartnerTarget()) {
    // The partner program's own folder and file, settings of this program.
    RegKey k(HKEY_CURRENT_USER);
    if (!k.OpenKeyReadOnly(kGeneralKey)) return {};
    const std::string dir = k.ReadString("PartnerSetupDir", "");
    const std::string file = k.ReadString("PartnerProgram", "");
    return dir.empty() || file.empty() ? std::string() : (std::filesystem::path(dir) / file).string();
  }
  switch (id) {
    case kBuiltInBase + 0: return SetupPath(HKEY_CURRENT_USER, "Software\\Velmo\\VantraPVR\\Data", "VantraPVR.exe");
    case kBuiltInBase + 1: return SetupPath(HKEY_LOCAL_MACHINE, "Software\\Velmo\\Lumacast\\1.00.000", "VantraMpeg.exe");
    case kBuiltInBase + 2:
      return SetupPath(HKEY_LOCAL_MACHINE, "Software\\Velmo\\VantraMPEG\\2.00.000", "VantraMpeg2.exe");
    case kBuiltInBase + 3: return ViewerProgramPath();
    default: return current_ == kNoProfileSlot ? std::string() : profiles_[size_t(current_)].Path();
  }
}

// Partner mode needs all three values to be present; if one is missing there is no partner.
std::optional<PartnerTarget> ProfileStore::ReadPartnerTarget() {
  RegKey k(HKEY_CURRENT_USER);
  if (!k.OpenKeyReadOnly(kGeneralKey)) return std::nullopt;
  auto w = k.ReadString("WindowName"), c = k.ReadString("ClassName"), a = k.ReadString("AppName");
  if (!w || !c || !a) return std::nullopt;
  return PartnerTarget{*w, *c, *a};
}

void ProfileStore::LoadSettings() {
  RegKey k(HKEY_CURRENT_USER);
  const bool open = k.OpenKey(kGeneralKey, true);
  if (open && !k.ValueExists("Activate")) k.WriteDword("Activate", 1);
  // When the key could not be opened, each setting takes its fallback, so general_ is filled in
  // either case.
  auto read = [&](const char* name, int32_t fallback) { return open ? k.ReadInteger(name, fallback) : fallback; };
  general_.activate = read("Activate", 1) != 0;
  general_.port = read("Port", 4);
  general_.pcOffBtn = read("PcOffBtn", 0);
  general_.selectRemote = read("SelectRemote", 3);
  general_.osdPosition = std::clamp(read("OSDPosition", 0), 0, 4);
  general_.osdSize = std::clamp(read("OSDSize", 1), 0, 2);
  general_.osdTime = std::clamp(read("OSDTime", 2), 1, 5);
  general_.osdColor = uint32_t(read("OSDColor", 0xFFFF));
  general_.userMp3 = read("UserMP3", -1);
  general_.userDvd = read("UserDVD", -1);
  partner_ = ReadPartnerTarget();

  // The current slot has to be settled before LoadProfiles runs, because Place, CreateProfile and
  // LoadProfile all depend on it.
  current_ = kNoProfileSlot;
  if (auto id = open ? k.ReadDword("KeyID") : std::nullopt) {
    const int slot = SlotOfId(*id);
    // A stored id that maps to no slot means no current profile; the search for installed programs
    // runs only when KeyID is absent.
    current_ = slot < 0 ? kNoProfileSlot : slot;
  } else {
    // The last installed program of the four wins.
    for (int n = 0; n < 4; ++n)
      if (!BuiltInProgramPath(SlotId(n)).empty()) {
        // Written again for each hit: with programs 0 and 3 installed, KeyID is set for slot 0
        // first and ends up as the id of slot 3.
        if (open) k.WriteDword("KeyID", SlotId(n));
        current_ = n;
      }
  }
  LoadProfiles();
}

// Looks only for the value's presence, not its size, so a record that ReadRecord refuses still
// occupies its slot for FirstFreeUserSlot.
bool ProfileStore::RecordExists(int slot) const {
  RegKey k(HKEY_CURRENT_USER);
  return k.OpenKeyReadOnly(kKeyMapKey) && k.ValueExists(IdName(SlotId(slot)));
}

// A stored record of any other size is not read.
bool ProfileStore::ReadRecord(int slot) {
  RegKey k(HKEY_CURRENT_USER);
  if (!k.OpenKeyReadOnly(kKeyMapKey)) return false;
  auto v = k.ReadBinary(IdName(SlotId(slot)));
  if (!v || v->size() != sizeof(StoredProfile)) return false;
  // Replaces the whole copy in memory, so a change to profiles_ that has not been written yet is
  // lost here.
  std::memcpy(&profiles_[size_t(slot)], v->data(), sizeof(StoredProfile));
  // Terminated within their fields whatever another writer stored.
  profiles_[size_t(slot)].title[sizeof profiles_[0].title - 1] = 0;
  profiles_[size_t(slot)].path[sizeof profiles_[0].path - 1] = 0;
  return true;
}

// Writes the record alone and leaves the four key table values untouched, which is what renaming,
// enabling and disabling need.
void ProfileStore::WriteRecord(int slot) {
  RegKey k(HKEY_CURRENT_USER);
  if (k.OpenKey(kKeyMapKey, true)) k.WriteBinary(IdName(SlotId(slot)), &profiles_[size_t(slot)], sizeof(StoredProfile));
}

// Stores the record together with active_, whichever slot is given, so the caller must first put
// that slot's table into active_. CreateProfile swaps the table for this reason.
void ProfileStore::SaveProfile(int slot) {
  RegKey k(HKEY_CURRENT_USER);
  if (!k.OpenKey(kKeyMapKey, true)) return;
  const std::string name = IdName(SlotId(slot));
  k.WriteBinary(name, &profiles_[size_t(slot)], sizeof(StoredProfile));
  // The table is spread over four values named after the id with _1 to _4 added; LoadProfile and
  // DeleteProfileValues build the same names.
  for (int c = 0; c < 4; ++c) {
    const auto chunk = TableChunk(active_, c);
    k.WriteBinary(name + "_" + std::to_string(c + 1), chunk.data(), chunk.size());
  }
}

void ProfileStore::DeleteProfileValues(int slot) {
  RegKey k(HKEY_CURRENT_USER);
  if (!k.OpenKey(kKeyMapKey, false)) return;
  const std::string name = IdName(SlotId(slot));
  k.DeleteValue(name);
  for (int c = 1; c <= 4; ++c) k.DeleteValue(name + "_" + std::to_string(c));
}

// Mode 1 fills in a built-in slot from its installed program and fails when there is none. With
// any other mode the caller must already have put title and path into profiles_. Both then store
// the record with the default keys.
bool ProfileStore::CreateProfile(int slot, int mode) {
  if (slot < 0 || slot >= kSlots) return false;
  if (mode == 1) {
    if (slot >= kFirstUserSlot) return false;
    StoredProfile& p = profiles_[size_t(slot)];
    // Enabled so that Place puts the current program among programs_ and shows its title.
    if (slot == current_) p.enabled = 1;
    p.SetTitle(kBuiltInTitles[slot]);
    const std::string path = BuiltInProgramPath(SlotId(slot));
    if (path.empty()) return false;
    p.SetPath(path);
  }
  // The slot's keys become the default ones; the active table keeps the current profile's.
  const KeyTable kept = active_;
  active_ = DefaultKeyTable();
  SaveProfile(slot);
  // For the current slot the default table stays active, as it is now that profile's own.
  if (slot != current_) active_ = kept;
  return true;
}

// Reads the record, then the table into active_. A chunk that is absent or of the wrong size
// leaves its rows in active_ unchanged. current_ is not set here; Select does that.
void ProfileStore::LoadProfile(int slot) {
  if (slot == kNoProfileSlot || !ReadRecord(slot)) return;
  RegKey k(HKEY_CURRENT_USER);
  if (!k.OpenKeyReadOnly(kKeyMapKey)) return;
  const std::string name = IdName(SlotId(slot));
  for (int c = 0; c < 4; ++c)
    if (auto v = k.ReadBinary(name + "_" + std::to_string(c + 1))) ReadTableChunk(active_, c, *v);
  RegKey g(HKEY_CURRENT_USER);
  // KeyID is only updated, never created here; LoadSettings creates it when it finds an installed
  // program.
  if (g.OpenKey(kGeneralKey, false) && g.ValueExists("KeyID")) g.WriteDword("KeyID", SlotId(slot));
}

void ProfileStore::Place(int slot) {
  const std::string title = profiles_[size_t(slot)].Title();
  if (profiles_[size_t(slot)].enabled) {
    programs_.push_back(title);
    if (slot == current_) comboText_ = title;
  } else {
    keyMaps_.push_back(title);
  }
}

// The userMp3 and userDvd settings are positions in programs_, so the list must be in sorted order
// before SelectProfileByName uses them.
void ProfileStore::Sort() {
  std::stable_sort(programs_.begin(), programs_.end(), LessNoCase);
  std::stable_sort(keyMaps_.begin(), keyMaps_.end(), LessNoCase);
}

void ProfileStore::LoadProfiles() {
  programs_.clear();
  keyMaps_.clear();
  comboText_.clear();
  for (int slot = 0; slot < 4; ++slot) {
    // A built-in slot without a readable record is created on the spot if its program is
    // installed; otherwise it gets no entry. User slots are only read.
    if (!ReadRecord(slot) && !CreateProfile(slot, 1)) continue;
    Place(slot);
  }
  for (int slot = kFirstUserSlot; slot < kSlots; ++slot)
    if (ReadRecord(slot)) Place(slot);
  // Comes after the loop above, so that a current profile created there already has its key table
  // stored.
  LoadProfile(current_);
  Sort();
}

// Reads each slot afresh until the title matches exactly, letter case included; the lowest slot
// wins. On success profiles_ holds the stored record of that slot, which callers rely on when they
// test or change it.
std::optional<ProfileStore::Found> ProfileStore::FindProfileByTitle(const std::string& title) {
  for (int slot = 0; slot <= kLastNewSlot; ++slot)
    if (ReadRecord(slot) && profiles_[size_t(slot)].Title() == title) return Found{SlotId(slot), slot};
  return std::nullopt;
}

void ProfileStore::Select(int slot) {
  current_ = slot;
  LoadProfile(slot);
  // Taken after LoadProfile, which may have refreshed the record the title comes from.
  comboText_ = slot == kNoProfileSlot ? std::string() : profiles_[size_t(slot)].Title();
}

// Steps through programs_ from the shown title and wraps round: with three entries, position 2 is
// followed by (2 + 1) % 3 = 0. The last step comes back to the start, so a single enabled profile
// is selected again and counts as success.
bool ProfileStore::NextProfile() {
  if (programs_.empty()) return false;
  const auto at = std::find(programs_.begin(), programs_.end(), comboText_);
  const size_t n = programs_.size();
  // A title not in the list starts at n - 1, so that the first step lands on entry 0.
  const size_t start = at == programs_.end() ? n - 1 : size_t(at - programs_.begin());
  for (size_t step = 1; step <= n; ++step) {
    const std::string& title = programs_[(start + step) % n];
    auto f = FindProfileByTitle(title);
    if (f && profiles_[size_t(f->slot)].enabled) {
      Select(f->slot);
      return true;
    }
  }
  return false;
}

bool ProfileStore::SelectProfileByName(int n) {
  if (programs_.empty()) return false;
  std::string name;
  // A position outside the list, such as the default -1, falls back to the fixed name.
  auto byPosition = [&](int32_t position, const char* fallback) {
    return position >= 0 && size_t(position) < programs_.size() ? programs_[size_t(position)] : std::string(fallback);
  };
  switch (n) {
    case 0: name = "Media Center"; break;
    case 1: name = byPosition(general_.userMp3, "WinAMP"); break;
    case 2: name = byPosition(general_.userDvd, "PowerDVD"); break;
    default: name = "VantraHDTV"; break;
  }
  const auto item = std::find_if(programs_.begin(), programs_.end(),
                                 [&](const std::string& t) { return strcasecmp(t.c_str(), name.c_str()) == 0; });
  if (item == programs_.end()) return false;
  // The list's own spelling is passed on, because the search above ignores letter case and
  // FindProfileByTitle does not.
  auto f = FindProfileByTitle(*item);
  if (!f || !profiles_[size_t(f->slot)].enabled) return false;
  Select(f->slot);
  return true;
}

// Expects a title from keyMaps_; it is moved to programs_ without a check for an entry already
// there.
bool ProfileStore::Enable(const std::string& title) {
  auto f = FindProfileByTitle(title);
  if (!f) return false;
  profiles_[size_t(f->slot)].enabled = 1;
  if (RecordExists(f->slot)) WriteRecord(f->slot);
  Erase(keyMaps_, title);
  programs_.push_back(title);
  Sort();
  return true;
}

bool ProfileStore::Disable(const std::string& title) {
  if (programs_.size() <= 1) return false;  // the last enabled profile stays
  auto f = FindProfileByTitle(title);
  if (!f) return false;
  profiles_[size_t(f->slot)].enabled = 0;
  // Must be written before NextProfile, which reads the enabled flags back from the registry and
  // would otherwise accept this profile again.
  if (RecordExists(f->slot)) WriteRecord(f->slot);
  keyMaps_.push_back(title);
  // The title is still in programs_ here, so the search goes on from its place: with A, B and C
  // listed, disabling a shown B moves on to C.
  if (comboText_ == title && !NextProfile()) {
    comboText_.clear();
    active_ = KeyTable{};
  }
  Erase(programs_, title);
  if (comboText_.empty() && current_ != kNoProfileSlot) comboText_ = profiles_[size_t(current_)].Title();
  Sort();
  return true;
}

int ProfileStore::FirstFreeUserSlot() const {
  for (int slot = kFirstUserSlot; slot <= kLastNewSlot; ++slot)
    if (!RecordExists(slot)) return slot;
  return -1;
}

ProfileStore::SaveResult ProfileStore::SaveUserProfile(const std::optional<std::string>& editing,
                                                       const std::string& title, const std::string& path) {
  if (title.empty() || path.empty()) return SaveResult::kNotFound;
  // A text as long as its field is refused too, since the terminator needs the last byte.
  if (title.size() >= sizeof(StoredProfile::title) || path.size() >= sizeof(StoredProfile::path))
    return SaveResult::kTooLong;
  int slot = -1;
  if (editing) {
    auto f = FindProfileByTitle(*editing);
    if (!f) return SaveResult::kNotFound;
    slot = f->slot;
  } else {
    slot = FirstFreeUserSlot();
    if (slot < 0) return SaveResult::kNoFreeSlot;
  }
  // Compared with the stored titles of all other slots before anything is changed, so a refused
  // save leaves record and lists as they were. The slot itself is skipped, so an edited profile
  // may keep its title.
  for (int other = 0; other <= kLastNewSlot; ++other)
    if (other != slot && RecordExists(other) && ReadRecord(other) && profiles_[size_t(other)].Title() == title)
      return SaveResult::kSameName;
  StoredProfile& p = profiles_[size_t(slot)];
  // A saved profile starts out disabled, which is why its title goes into keyMaps_ below; Enable
  // moves it on.
  p.enabled = 0;
  p.SetTitle(title);
  p.SetPath(path);
  if (editing) {
    Erase(keyMaps_, *editing);
    // Editing keeps the stored keys and writes only the record, while a new profile gets the
    // default table from CreateProfile.
    WriteRecord(slot);
  } else {
    CreateProfile(slot, 0);
  }
  keyMaps_.push_back(title);
  Sort();
  return SaveResult::kOk;
}

bool ProfileStore::DeleteUserProfile(const std::string& title) {
  auto f = FindProfileByTitle(title);
  // Built-in slots are refused; LoadProfiles would create them again while their program is
  // installed.
  if (!f || f->slot < kFirstUserSlot) return false;
  DeleteProfileValues(f->slot);
  Erase(keyMaps_, title);
  return true;
}

}  // namespace vantra::remote
