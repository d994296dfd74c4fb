// The guide window's list pages: rows filed from a query (reserved state, genre text, the
// recorded-file flag), their texts, sorting by column with a direction per column, the genre
// ranking order, column captions, and the scope of a search by page.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "schedule/guide.h"

namespace vantra::guide {

using schedule::TDateTime;

struct TCookedItem {
  int64_t rowNumber = 0;
  int reserved = 0;  // 0 not reserved, 1 reserved and started, 2 reserved and to come
  bool recorded = false;
  TDateTime start = 0, end = 0;
  schedule::TGuideItem item;  // its genre holds the display genre
};

// A caption centred in a column of `width` pixels by leading blanks.
std::string CenteredCaption(const std::string& caption, int width);
// " (03/ 14/ Sat)".
std::string ListDateText(TDateTime start);
// "20:00~21:00"; an end less than a minute after the start shows one minute later.
std::string ListTimeText(TDateTime start, TDateTime end);

class TGuideList {
 public:
  void Clear() { rows_.clear(); }
  // Files one row; false (dropped) when its code does not decode.
  bool AddGuideRow(int64_t row_number, const schedule::TGuideItem& item, TDateTime now, int list_page,
                   const std::function<bool(const std::string&)>& recorded_exists = {});
  const std::vector<TCookedItem>& rows() const { return rows_; }

  // The popularity order of the genres for the ranking page (page 3).
  void SetGenreOrder(std::vector<std::string> order) { genre_order_ = std::move(order); }
  // Sorts by a column click on `page`; the same column twice reverses. False when the page
  // does not sort by that column (pages 5 and 6 sort their own lists).
  bool SortByColumn(int column, int page);
  int CompareGuideRows(const TCookedItem& a, const TCookedItem& b, int column, int page) const;

  // Caption, then the sub-items of the row's columns.
  std::vector<std::string> RowTexts(size_t index, bool genre_column,
                                    const std::function<std::string(const std::string&)>& channel_name) const;

 private:
  int GenreRank(const std::string& genre) const;
  std::vector<TCookedItem> rows_;
  std::vector<std::string> genre_order_;
  std::array<int, 4> direction_ = {1, 1, 1, 1};
};

// What the window's buttons show for a page kind (0 day guide .. 6 reservation list).
struct PageControls {
  int list_buttons_column = 0;  // 0 guide pages, 1 recorded, 2 reservations
  bool scroll_left = false, scroll_right = false;                 // visible
  bool scroll_left_enabled = false, scroll_right_enabled = false;
  bool lists = false;  // whole, channel, my-stations and genre list buttons, visible and enabled
  bool education_and_manual = false;
  bool genre_buttons = false;
  bool file_buttons = false;  // playback, delete and save-as
  bool delete_button = false;
  int delete_layout = -1;     // 5 or 6 when the delete button is laid out for that page
};
struct PageState {
  bool channel_table = false;  // the one-station table is shown
  int station_count = 0;
  int table_offset = 32;       // the table image's horizontal offset
  int table_width = 0;         // the table image's width
};
PageControls SetPageControls(int kind, const PageState& state);

// The search of page `page` (4 falls back to the remembered list column: 0 page 0, 1 page 5,
// 2 no search). Empty sql when nothing is searched.
schedule::GuideQuery MakePageSearch(const schedule::GuideQueries& q, int page, int remembered_column,
                                    const std::string& word, int genre_index, TDateTime now, int station_channel);

}  // namespace vantra::guide
