/*
 * Turns guide items into the rows of the list pages, sorts and formats them, and picks the search
 * query and the controls for a page. AddGuideRow adds one item at a time to rows_, SortByColumn
 * reorders rows_ in place through CompareGuideRows, and RowTexts reads a row by its current index,
 * so an index kept across a sort can point at another row. The free functions work from their
 * arguments and keep no state.
 */
#include "guide/list_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "schedule/codes.h"

namespace vantra::guide {

namespace {

std::string Hm(TDateTime t) {
  const auto c = schedule::DecodeDateTime(t);
  char b[8];
  std::snprintf(b, sizeof b, "%02d:%02d", c.hour % 100, c.minute % 100);
  return b;
}

// Changes a leading match and nothing else: "Show Music" becomes "Show/Music", while "Talk Show"
// stays as it is.
std::string DisplayGenre(const std::string& genre) {
  for (const char* word : {"Show ", "Hobby "}) {
    const std::string w = word;
    if (genre.rfind(w, 0) == 0) return genre.substr(0, w.size() - 1) + "/" + genre.substr(w.size());
  }
  return genre;
}

}  // namespace

std::string CenteredCaption(const std::string& caption, int width) {
  // Counts in steps of 6 width units: width 300 with a 10-character caption gives (50 - 10) / 2 -
  // 1 = 19 spaces. A caption too long for the width gets no padding and is not cut.
  const int n = (width / 6 - static_cast<int>(caption.size())) / 2 - 1;
  return std::string(n > 0 ? static_cast<size_t>(n) : 0, ' ') + caption;
}

std::string ListDateText(TDateTime start) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const auto c = schedule::DecodeDateTime(start);
  char b[32];
  // DayOfWeek is taken to run from 1 for Sunday, so 1 maps to index 0 and 7 to index 6.
  std::snprintf(b, sizeof b, " (%.2d/ %.2d/ %s)", c.month % 100, c.day % 100, days[(schedule::DayOfWeek(start) + 6) % 7]);
  return b;
}

std::string ListTimeText(TDateTime start, TDateTime end) {
  // Whole days drop out, and a negative span wraps past midnight: 23:00 to 01:00 is -22 hours,
  // which becomes 2. What is left under one minute gets an end one minute later, so 20:00 to 20:00
  // reads "20:00~20:01". The small tolerance keeps a true one-minute span with rounding error from
  // growing.
  double span = std::fmod(end - start, 1.0);
  if (span < 0) span += 1.0;
  if (span * 1440.0 < 1.0 - 1e-9) end += schedule::kOneMinute;
  return Hm(start) + "~" + Hm(end);
}

bool TGuideList::AddGuideRow(int64_t row_number, const schedule::TGuideItem& item, TDateTime now, int list_page,
                             const std::function<bool(const std::string&)>& recorded_exists) {
  const auto p = schedule::ParseGCode(item.code);
  if (!p) return false;
  TCookedItem c;
  c.rowNumber = row_number;
  c.item = item;
  c.start = p->date + p->start;
  c.end = p->date + p->end;
  // 0 means not reserved, 1 reserved and already started, 2 reserved and still to start; a start
  // equal to now gives 2.
  c.reserved = item.attribute <= 0 ? 0 : now > c.start ? 1 : 2;
  c.item.genre.clear();
  if (list_page == 5 && recorded_exists) c.recorded = recorded_exists(item.code);
  if (list_page >= 0 && list_page <= 3) c.item.genre = DisplayGenre(item.genre);
  rows_.push_back(std::move(c));
  return true;
}

// The loop has no early exit, so the last matching entry sets the rank, and 13 stands for no
// match. The text searched is the display form that AddGuideRow stored, with its slash.
int TGuideList::GenreRank(const std::string& genre) const {
  int rank = 13;
  for (size_t i = 0; i < genre_order_.size(); ++i)
    if (!genre_order_[i].empty() && genre.find(genre_order_[i]) != std::string::npos) rank = static_cast<int>(i);
  return rank;
}

int TGuideList::CompareGuideRows(const TCookedItem& a, const TCookedItem& b, int column, int page) const {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : y < x ? 1 : 0; };
  int r = 0;
  switch (column) {
    case 0:
      r = a.item.title.compare(b.item.title);
      r = r < 0 ? -1 : r > 0 ? 1 : 0;
      break;
    case 1:
      if (page == 3) {
        r = cmp(GenreRank(a.item.genre), GenreRank(b.item.genre));
        if (r == 0) r = cmp(a.start, b.start);
      }
      break;
    case 2:
      // Pages up to 3 compare channels in this column; later pages compare start times.
      r = page <= 3 ? cmp(schedule::GetGCodeChannel(a.item.code), schedule::GetGCodeChannel(b.item.code))
                    : cmp(a.start, b.start);
      break;
    case 3:
      r = cmp(a.start, b.start);
      break;
    default:
      return 0;
  }
  return r * direction_[static_cast<size_t>(column)];
}

bool TGuideList::SortByColumn(int column, int page) {
  if (page == 5 || page == 6) return false;
  // Page 1 refuses column 1, and the other pages take 0 to 3. Page 1 lets other columns through
  // here, so the next line still has to guard the index into direction_.
  if (!((page == 1 || (column >= 0 && column <= 3)) && !(page == 1 && column == 1))) return false;
  if (column < 0 || column > 3) return false;
  std::stable_sort(rows_.begin(), rows_.end(), [&](const TCookedItem& a, const TCookedItem& b) {
    return CompareGuideRows(a, b, column, page) < 0;
  });
  // Flipped after the sort, so the next sort on this column runs the other way.
  direction_[static_cast<size_t>(column)] = -direction_[static_cast<size_t>(column)];
  return true;
}

std::vector<std::string> TGuideList::RowTexts(size_t index, bool genre_column,
                                              const std::function<std::string(const std::string&)>& channel_name) const {
  std::vector<std::string> t;
  if (index >= rows_.size()) return t;
  const auto& r = rows_[index];
  t.push_back(r.item.title);
  if (genre_column) t.push_back(r.item.genre);
  t.push_back(channel_name ? channel_name(r.item.code) : std::to_string(schedule::GetGCodeChannel(r.item.code)));
  t.push_back(ListDateText(r.start));
  t.push_back(ListTimeText(r.start, r.end));
  return t;
}

schedule::GuideQuery MakePageSearch(const schedule::GuideQueries& q, int page, int remembered_column,
                                    const std::string& word, int genre_index, TDateTime now, int station_channel) {
  if (word.empty()) return {};
  // Page 4 has no search of its own: remembered column 1 searches as page 5, column 2 gives an
  // empty query, and the rest search by station channel.
  if (page == 4) {
    if (remembered_column == 2) return {};
    page = remembered_column == 1 ? 5 : 0;
  }
  switch (page) {
    case 1:
      return q.MakeSearchQuery(q.MakeGenreQuery(genre_index, now), word);
    case 5:
      return q.MakeSearchQuery(q.MakeMarkedUntilQuery(now), word);
    case 6:
      return q.MakeSearchQuery(q.MakeMarkedAfterQuery(now), word);
    default:
      return q.MakeSearchQuery({}, word, station_channel);
  }
}

PageControls SetPageControls(int kind, const PageState& state) {
  PageControls c;
  c.list_buttons_column = kind == 5 ? 1 : kind == 6 ? 2 : 0;
  const bool guide = kind >= 0 && kind < 4;
  c.lists = guide;
  c.education_and_manual = guide;
  c.scroll_left = c.scroll_right = guide && kind == 0;
  if (guide) {
    if (state.channel_table) {
      c.scroll_left_enabled = c.scroll_right_enabled = state.station_count > 0;
    } else {
      c.scroll_left_enabled = state.table_offset > 32;
      // With a table width of 1000, scrolling right is enabled up to offset 375, as 376 + 624
      // reaches the edge.
      c.scroll_right_enabled = state.table_offset + 624 < state.table_width;
    }
  }
  c.genre_buttons = kind == 1;
  c.file_buttons = kind == 5;
  c.delete_button = kind == 5 || kind == 6;
  if (c.delete_button) c.delete_layout = kind;
  return c;
}

}  // namespace vantra::guide
