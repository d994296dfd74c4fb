/*
 * Keeps an ordered list of favourite channels and stores it in the current user's registry, one
 * numbered binary value per channel. Read loads the air or cable list and remembers which, and
 * Write saves back under the same names. The editing methods change the list in memory, so their
 * effect reaches the registry when Write is called. EncodeFavourite and DecodeFavourite define the
 * 52-byte record and must stay in step.
 */
#include "shell/favourites.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "registry/reg_key.h"

namespace vantra::shell {

namespace {

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The longest prefix of at most `max` bytes that does not cut a UTF-8 character.
size_t CutAtCharacter(const std::string& s, size_t max) {
  if (s.size() <= max) return s.size();
  // s[n] is the first byte left out. If it continues a character, the cut moves back to that
  // character's start: 39 ASCII letters and a two-byte letter are cut to 39 bytes for a limit of
  // 40.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

std::string FavouriteValueName(bool air, int index) {
  char buf[32];
  // The number has at least three digits, so index 7 on air gives "AirFavoritesCh007".
  std::snprintf(buf, sizeof buf, "%s%.03d", air ? "AirFavoritesCh" : "CatvFavoritesCh", index);
  return buf;
}

std::array<uint8_t, kFavouriteValueSize> EncodeFavourite(const TSubChannel& s) {
  std::array<uint8_t, kFavouriteValueSize> v{};
  // Put16 keeps the low 16 bits, so a number outside 0 to 65535 does not come back unchanged.
  Put16(&v[0], static_cast<uint32_t>(s.major));
  Put16(&v[2], static_cast<uint32_t>(s.minor));
  Put16(&v[4], static_cast<uint32_t>(s.programNumber));
  Put16(&v[6], static_cast<uint32_t>(s.code));
  v[8] = s.serviceType;
  v[9] = s.modulation;
  Put16(&v[10], s.scrambled);
  // The record starts zeroed, so a short name is padded with zeros. A full 40-byte name has no
  // terminator, which is why decoding uses strnlen.
  std::memcpy(&v[12], s.name.data(), CutAtCharacter(s.name, 40));
  return v;
}

std::optional<TSubChannel> DecodeFavourite(std::span<const uint8_t> v) {
  if (v.size() != kFavouriteValueSize) return std::nullopt;
  TSubChannel s;
  s.major = Get16(&v[0]);
  s.minor = Get16(&v[2]);
  s.programNumber = Get16(&v[4]);
  s.code = Get16(&v[6]);
  s.serviceType = v[8];
  s.modulation = v[9];
  s.scrambled = Get16(&v[10]);
  const auto* name = reinterpret_cast<const char*>(&v[12]);
  s.name.assign(name, strnlen(name, 40));
  return s;
}

int TFavourites::Read(bool air) {
  air_ = air;
  // Cleared before the key is opened, so a failed read leaves an empty list.
  table_.clear();
  registry::RegKey key(HKEY_CURRENT_USER);
  if (!key.OpenKey(kFavouritesKey, true)) {
    if (Log) Log("the favourites key cannot be opened");
    return 0;
  }
  for (int i = 0; i <= kMaxFavouriteIndex; ++i) {
    const std::string name = FavouriteValueName(air, i);
    const auto value = key.ReadBinary(name);
    // The first missing number ends the list, so stored values must run without gaps. A value of
    // the wrong size is skipped and reading goes on.
    if (!value) break;
    if (const auto s = DecodeFavourite(*value)) table_.push_back(*s);
    else if (Log) Log("favourite " + name + " is " + std::to_string(value->size()) + " bytes, not 52: skipped");
  }
  return static_cast<int>(table_.size());
}

bool TFavourites::Write(std::string* why) {
  registry::RegKey key(HKEY_CURRENT_USER);
  if (!key.OpenKey(kFavouritesKey, true)) {
    if (why) *why = "the favourites key cannot be opened";
    if (Log) Log("the favourites were not written: the key cannot be opened");
    return false;
  }
  // The old run is deleted first; otherwise a shorter list would leave old entries after its end,
  // and the next Read would pick them up.
  for (int i = 0; i <= kMaxFavouriteIndex; ++i)
    if (!key.DeleteValue(FavouriteValueName(air_, i))) break;
  bool ok = true;
  for (size_t i = 0; i < table_.size() && i <= static_cast<size_t>(kMaxFavouriteIndex); ++i) {
    const auto v = EncodeFavourite(table_[i]);
    // The write stands before "&& ok" so that one failure does not stop the remaining entries from
    // being tried.
    ok = key.WriteBinary(FavouriteValueName(air_, static_cast<int>(i)), v.data(), v.size()) && ok;
  }
  if (!ok) {
    if (why) *why = "a favourite could not be written";
    if (Log) Log("a favourite could not be written");
  }
  return ok;
}

bool TFavourites::IsFavourite(const TSubChannel& s) const {
  return std::any_of(table_.begin(), table_.end(), [&](const TSubChannel& f) {
    // The major number is not compared, so channels differing in that alone count as the same
    // favourite.
    return f.name == s.name && f.code == s.code && f.programNumber == s.programNumber && f.serviceType == s.serviceType;
  });
}

bool TFavourites::AddFavorite(const TSubChannel& s) {
  if (IsFavourite(s)) return false;
  table_.push_back(s);
  return true;
}

bool TFavourites::RemoveFavorite(int32_t major, int32_t code) {
  const auto it = std::find_if(table_.begin(), table_.end(),
                               [&](const TSubChannel& f) { return f.major == major && f.code == code; });
  if (it == table_.end()) return false;
  // Removes the first match; a later entry with the same major and code stays.
  table_.erase(it);
  return true;
}

int TFavourites::Prune(std::span<const int32_t> tunedCodes) {
  const auto gone = std::erase_if(table_, [&](const TSubChannel& f) {
    // An empty list of tuned codes removes every favourite.
    return std::find(tunedCodes.begin(), tunedCodes.end(), f.code) == tunedCodes.end();
  });
  return static_cast<int>(gone);
}

bool TFavourites::MoveUp(int i) {
  if (i <= 0 || i >= static_cast<int>(table_.size())) return false;
  std::swap(table_[static_cast<size_t>(i)], table_[static_cast<size_t>(i - 1)]);
  return true;
}

bool TFavourites::MoveDown(int i) {
  if (i < 0 || i + 1 >= static_cast<int>(table_.size())) return false;
  std::swap(table_[static_cast<size_t>(i)], table_[static_cast<size_t>(i + 1)]);
  return true;
}

void TFavourites::FillTable(TChManager& out) const {
  out.Clear();
  out.ListMode = 3;
  // The loop variable is a copy, so nothing done to it in AddSubChannel can alter the favourites.
  for (TSubChannel s : table_) out.AddSubChannel(s);
}

}  // namespace vantra::shell
