// The favourites editor's two lists: every tuned, unscrambled channel of the main table on the
// left (sorted digital first), the favourites on the right in the user's order, with the rows'
// texts, and the editor's insert, delete, move and all-at-once operations on the favourites
// table. The window (TFavorChForm) shows these rows and calls these operations.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "shell/ch_manager.h"
#include "shell/favourites.h"

namespace vantra::shell {

// One list row: the four visible texts and the hidden numbers that find its channel again.
struct TFavouriteRow {
  std::string channel, station, type, rf;
  int32_t major = 0, code = 0, program = 0;
  uint8_t modulation = 0;
  bool operator==(const TFavouriteRow&) const = default;
};

// "NONE", "ANALOG", "64Q", "256Q", "8VSB", "16VSB", "ALL"; "" past the table.
std::string FavouriteModulationText(int digit);

class TFavouritesEditor {
 public:
  struct Context {
    bool dvb = false, korea = false, majorMinor = false;
    int country = 82;
    // The modulation digit stored for an RF channel's tuning position (RF + 136).
    std::function<int(int rf)> modulationDigit;
  };

  TFavouritesEditor(TFavourites& table, const TChManager& main, Context ctx)
      : table_(table), main_(main), ctx_(std::move(ctx)) {}

  TFavouriteRow RowOf(const TSubChannel& s) const;
  // The window is shown: the backup is taken and both lists filled.
  void Show();
  void FillTotalList();
  void FillFavouriteList();
  // Each returns whether anything changed.
  bool InsertRow(int totalRow);
  bool DeleteRow(int favouriteRow);
  void InsertAll();
  void DeleteAll();
  bool MoveUp(int favouriteRow);
  bool MoveDown(int favouriteRow);
  // OK keeps the table; Cancel brings back the table as it was at Show.
  void Cancel() { table_.Restore(); }

  const std::vector<TFavouriteRow>& TotalRows() const { return total_; }
  const std::vector<TFavouriteRow>& FavouriteRows() const { return favourites_; }

 private:
  bool Tuned(int32_t code) const;
  // The table index of the favourite a row stands for, -1 when none.
  int FavouriteIndexOf(const TFavouriteRow& row) const;

  TFavourites& table_;
  const TChManager& main_;
  Context ctx_;
  std::vector<TFavouriteRow> total_, favourites_;
};

}  // namespace vantra::shell
