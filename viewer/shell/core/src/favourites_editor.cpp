/*
 * Backs a dialog with two lists: channels that may be chosen and the current favourites. Show
 * backs up the favourites table and then fills both lists, which have to be filled before the row
 * operations can work. These take row numbers, find the matching table entry or channel, and
 * change table and list together. Favourites whose code is not tuned stay in the table without a
 * row, so row numbers and table positions can differ.
 */
#include "shell/favourites_editor.h"

#include <algorithm>

#include "settings/channel_codes.h"

namespace vantra::shell {

namespace st = vantra::settings;

std::string FavouriteModulationText(int digit) {
  static const char* const kTexts[] = {"NONE", "ANALOG", "64Q", "256Q", "8VSB", "16VSB", "ALL"};
  return digit >= 0 && digit < int(std::size(kTexts)) ? kTexts[digit] : "";
}

TFavouriteRow TFavouritesEditor::RowOf(const TSubChannel& s) const {
  TFavouriteRow r;
  int32_t logical = s.major;
  // The conversion works in place on a copy, so r.major below keeps the stored number.
  if (ctx_.dvb || ctx_.korea) st::ChannelToRf(logical);
  int32_t rf = s.code;
  st::ChannelToRf(rf);
  const bool digital = s.code >= 5001 && s.code != 9999;
  if (digital) {
    // Bit 7 is masked off before the lookup, so 0x84 reads as 4, "8VSB". With no callback set the
    // digit is 0, "NONE".
    r.type = ctx_.dvb ? "COFDM" : FavouriteModulationText(ctx_.modulationDigit ? ctx_.modulationDigit(rf) & 0x7F : 0);
    r.rf = st::RfChannelToLabel(rf, ctx_.country);
    r.channel = "D" + std::to_string(logical);
    // Major 11 and minor 1 with modulation 4 show as "D11-1" outside DVB, if no conversion to RF
    // applies.
    if (ctx_.majorMinor || (!ctx_.dvb && s.modulation == 4)) r.channel += "-" + std::to_string(s.minor);
  } else {
    r.type = "ANALOG";
    r.rf = r.channel = st::AnalogChannelToLabel(rf, ctx_.country);
  }
  r.station = s.name;
  r.major = s.major;
  r.code = s.code;
  r.program = s.programNumber;
  r.modulation = digital ? s.modulation : 0;
  return r;
}

bool TFavouritesEditor::Tuned(int32_t code) const {
  const auto codes = main_.Codes();
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

void TFavouritesEditor::Show() {
  table_.Backup();
  FillTotalList();
  FillFavouriteList();
}

void TFavouritesEditor::FillTotalList() {
  total_.clear();
  TSubChannel s;
  for (int i = 0; i < main_.GetSubChannelCount(); ++i)
    if (main_.GetSubChannel(i, s) && Tuned(s.code) && s.scrambled == 0) total_.push_back(RowOf(s));
  // Digital before analog; digital by modulation then major (not under DVB); else by code.
  const bool dvb = ctx_.dvb;
  // The sort is stable, so rows that compare equal keep the order of the channel table.
  std::stable_sort(total_.begin(), total_.end(), [dvb](const TFavouriteRow& a, const TFavouriteRow& b) {
    const bool da = st::IsDigitalChannel(a.code), db = st::IsDigitalChannel(b.code);
    if (da != db) return da;
    if (da && !dvb) {
      if (a.modulation != b.modulation) return a.modulation < b.modulation;
      return a.major < b.major;
    }
    return a.code < b.code;
  });
}

void TFavouritesEditor::FillFavouriteList() {
  favourites_.clear();
  for (const auto& f : table_.Table())
    if (Tuned(f.code)) favourites_.push_back(RowOf(f));
}

bool TFavouritesEditor::InsertRow(int totalRow) {
  if (totalRow < 0 || totalRow >= int(total_.size())) return false;
  const TFavouriteRow& row = total_[size_t(totalRow)];
  TSubChannel s;
  for (int i = 0; i < main_.GetSubChannelCount(); ++i) {
    if (!main_.GetSubChannel(i, s) || !Tuned(s.code)) continue;
    // A row does not hold the full channel, so it is looked up again by major, code and program
    // number. The first match decides the outcome, even when it is refused.
    if (s.major != row.major || s.code != row.code || s.programNumber != row.program) continue;
    if (table_.IsFavourite(s) || s.scrambled != 0) return false;
    // Matches the 0 that RowOf gives analog rows.
    if (!st::IsDigitalChannel(s.code)) s.modulation = 0;
    table_.AddFavorite(s);
    favourites_.push_back(RowOf(s));
    return true;
  }
  return false;
}

int TFavouritesEditor::FavouriteIndexOf(const TFavouriteRow& row) const {
  // Returns the first entry with this major and code, the same one RemoveFavorite would erase.
  const auto& t = table_.Table();
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].major == row.major && t[i].code == row.code) return int(i);
  return -1;
}

bool TFavouritesEditor::DeleteRow(int favouriteRow) {
  if (favouriteRow < 0 || favouriteRow >= int(favourites_.size())) return false;
  // Copied because the erase below would leave a reference pointing at another row or past the
  // end.
  const TFavouriteRow row = favourites_[size_t(favouriteRow)];
  if (FavouriteIndexOf(row) < 0) return false;
  favourites_.erase(favourites_.begin() + favouriteRow);
  table_.RemoveFavorite(row.major, row.code);
  return true;
}

void TFavouritesEditor::InsertAll() {
  // The old favourites are dropped first, so the new ones take the sorted order of the total list.
  DeleteAll();
  for (int i = 0; i < int(total_.size()); ++i) InsertRow(i);
}

void TFavouritesEditor::DeleteAll() {
  table_.Clear();
  favourites_.clear();
}

// A list row moves with its table entry; the two stay in the same order while every favourite
// is tuned. Rows of favourites not tuned here are not shown, so the entry is found by its row.
bool TFavouritesEditor::MoveUp(int favouriteRow) {
  if (favouriteRow <= 0 || favouriteRow >= int(favourites_.size())) return false;
  const int at = FavouriteIndexOf(favourites_[size_t(favouriteRow)]);
  const int before = FavouriteIndexOf(favourites_[size_t(favouriteRow - 1)]);
  if (at < 0 || before < 0) return false;
  // Steps past entries that have no row. With table A, X, B and X not tuned, moving B up swaps
  // twice and gives B, A, X, while the rows swap once.
  for (int i = at; i > before; --i) table_.MoveUp(i);
  std::swap(favourites_[size_t(favouriteRow)], favourites_[size_t(favouriteRow - 1)]);
  return true;
}

bool TFavouritesEditor::MoveDown(int favouriteRow) {
  if (favouriteRow < 0 || favouriteRow + 1 >= int(favourites_.size())) return false;
  const int at = FavouriteIndexOf(favourites_[size_t(favouriteRow)]);
  const int after = FavouriteIndexOf(favourites_[size_t(favouriteRow + 1)]);
  if (at < 0 || after < 0) return false;
  // The mirror case: moving A down in A, X, B gives X, B, A, so the entry ends just behind its
  // visible neighbour.
  for (int i = at; i < after; ++i) table_.MoveDown(i);
  std::swap(favourites_[size_t(favouriteRow)], favourites_[size_t(favouriteRow + 1)]);
  return true;
}

}  // namespace vantra::shell
