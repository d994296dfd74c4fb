// The favourite channels: the table the favourites editor edits and the main window steps
// through, its 52-byte registry values under "...\Data\SubCh" (one per favourite, named
// "AirFavoritesCh000"... or "CatvFavoritesCh000"... by signal), the editor's insert, delete and
// move operations, and the backup that Cancel restores. The table is written back for the
// signal it was read for.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/ch_manager.h"

namespace vantra::shell {

inline constexpr size_t kFavouriteValueSize = 52;
inline constexpr int kMaxFavouriteIndex = 1000;  // values 0..1000 are read at most
inline constexpr std::string_view kFavouritesKey = "\\Software\\Velmo\\OskaHDTV\\Data\\SubCh";

// "AirFavoritesCh" or "CatvFavoritesCh" and the index as "%.03d".
std::string FavouriteValueName(bool air, int index);
// The stored form: fields little-endian, the name cut to 40 bytes at a character boundary and
// zero-filled (no terminator when it takes all 40).
std::array<uint8_t, kFavouriteValueSize> EncodeFavourite(const TSubChannel& s);
// nullopt for a value that is not 52 bytes.
std::optional<TSubChannel> DecodeFavourite(std::span<const uint8_t> value);

class TFavourites {
 public:
  // Replaces the table with the values of the signal (air or cable); the count read. Values of
  // a wrong size are skipped (and logged through `log`), reading stops at the first missing
  // index.
  int Read(bool air);
  // Replaces the values of the signal the table was read for; false when the key could not be
  // written (the reason in `why`).
  bool Write(std::string* why = nullptr);
  bool ReadFor() const { return air_; }

  const std::vector<TSubChannel>& Table() const { return table_; }
  // Same name, channel code, programme number and service type.
  bool IsFavourite(const TSubChannel& s) const;
  // Adds a copy unless it is a favourite already; false then.
  bool AddFavorite(const TSubChannel& s);
  // Removes the favourite with that major number and channel code; false when none.
  bool RemoveFavorite(int32_t major, int32_t code);
  void Clear() { table_.clear(); }
  // After a scan or an edit of the channel list: the favourites whose channel code is not
  // among the tuned stations' codes go; the number removed.
  int Prune(std::span<const int32_t> tunedCodes);
  // Moves entry i up or down by one; false at the ends.
  bool MoveUp(int i);
  bool MoveDown(int i);
  // The editor's backup when it is shown, and Cancel.
  void Backup() { backup_ = table_; }
  void Restore() { table_ = backup_; }
  // The table as a channel table in the user's order (list mode 3) for stepping and menus.
  void FillTable(TChManager& out) const;

  std::function<void(const std::string&)> Log;

 private:
  std::vector<TSubChannel> table_, backup_;
  bool air_ = true;
};

}  // namespace vantra::shell
