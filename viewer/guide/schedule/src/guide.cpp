/*
 * Reads and maintains the programme guide table: it builds queries as SQL text plus named values,
 * runs them, writes programmes, marks and day versions, and purges outdated marked programmes
 * together with their recordings. The Make functions only describe a query; Open binds and runs it
 * and converts each stored code with Server2LocalGcode, while MakeSearchQuery narrows a query
 * already made. A stored code may therefore differ in text from the one in the returned item, so
 * changes go by rowid, by a scan that converts, or by the exact stored text.
 */
#include "schedule/guide.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>

namespace vantra::schedule {

namespace {

// Open reads these columns by position, so a change of order must be made in both places. The text
// ends in WHERE, so a query builder has to add at least one condition.
constexpr const char* kSelect =
    "SELECT rowid, PL_GCode, PL_Name, PL_Director, PL_Casting1, PL_Casting2, PL_Casting3, PL_Theme, PL_URL, "
    "PL_Summary, PL_Attribute FROM ProgramList WHERE ";

// The rows of a guide code prefix (":prefix") on a day (":date").
constexpr const char* kDayRows =
    "(PL_GCode LIKE :prefix || '%' ESCAPE '\\') AND (PL_GCode LIKE '%' || :date || '%' ESCAPE '\\') ";

// Fourteen digits, year first, so comparing them as text gives time order.
std::string Moment(TDateTime t) { return DateToCode(t) + TimeToCode(t); }

bool NamesRecording(const std::string& url) {
  for (const char* ext : {".tp", ".tpl", ".mpg", ".mpl"})
    if (url.find(ext) != std::string::npos) return true;
  return false;
}

std::string Channel4(int channel) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", channel % 10000);
  return buf;
}

}  // namespace

// The position in this array is the genre index of MakeGenreQuery and the fallback order of
// RankGenres; reordering changes both.
const std::array<const char*, 13>& GenreWords() {
  static const std::array<const char*, 13> kWords = {"Movie", "Drama", "Show",    "News",    "Sports",
                                                     "Trend", "Documentary", "Child", "Info", "Discuss",
                                                     "Comedy", "Hobby", "Education"};
  return kWords;
}

GuideQuery GuideQueries::MakeUnmarkedAllQuery() const {
  return {std::string(kSelect) + "PL_Attribute = 0 ORDER BY PL_GCode DESC", {}};
}

GuideQuery GuideQueries::MakeMarkedAllQuery() const {
  return {std::string(kSelect) + "PL_Attribute > 0 ORDER BY PL_GCode DESC", {}};
}

GuideQuery GuideQueries::MakeDayQuery(TDateTime day) const {
  // The last 12 digits of a full code are start and duration, so this sorts by start time.
  return {std::string(kSelect) + kDayRows + "ORDER BY substr(PL_GCode, -12, 6)",
          {{":prefix", db::EscapeLike(prefix_)}, {":date", DateToCode(day)}}};
}

GuideQuery GuideQueries::MakeDayMarksQuery(TDateTime day) const {
  return {std::string(kSelect) + kDayRows + "AND (PL_Attribute > 0 OR (PL_URL IS NOT NULL AND PL_URL <> ''))",
          {{":prefix", db::EscapeLike(prefix_)}, {":date", DateToCode(day)}}};
}

// BETWEEN includes both ends, so `day` + 3 covers four days: 5 March gives 5 to 8 March. The date
// begins 20 characters before the end of a full code.
GuideQuery GuideQueries::MakeChannelDaysQuery(int channel, TDateTime day) const {
  return {std::string(kSelect) +
              "(PL_GCode LIKE :prefix || '%' ESCAPE '\\') AND (substr(PL_GCode, -20, 8) BETWEEN :first AND :last) "
              "ORDER BY substr(PL_GCode, -12, 6)",
          {{":prefix", db::EscapeLike(prefix_ + Channel4(channel))},
           {":first", DateToCode(day)},
           {":last", DateToCode(day + 3)}}};
}

GuideQuery GuideQueries::MakeGenreQuery(int genre_index, TDateTime day) const {
  const auto& words = GenreWords();
  std::string word = genre_index >= 0 && genre_index < 13 ? words[static_cast<size_t>(genre_index)] : "";
  return {std::string(kSelect) +
              "(substr(PL_GCode, -20, 8) >= :date) AND (PL_Attribute = 0) AND "
              "(PL_Theme LIKE '%' || :genre || '%' ESCAPE '\\')",
          {{":date", DateToCode(day)}, {":genre", db::EscapeLike(word)}}};
}

// Together with MakeMarkedAfterQuery this divides the marked rows at `m`: a start exactly at that
// second belongs here, one second later belongs there.
GuideQuery GuideQueries::MakeMarkedUntilQuery(TDateTime m) const {
  return {std::string(kSelect) + "(PL_Attribute > 0) AND (substr(PL_GCode, -20, 14) <= :moment)", {{":moment", Moment(m)}}};
}
GuideQuery GuideQueries::MakeMarkedAfterQuery(TDateTime m) const {
  return {std::string(kSelect) + "(PL_Attribute > 0) AND (substr(PL_GCode, -20, 14) > :moment)", {{":moment", Moment(m)}}};
}
GuideQuery GuideQueries::MakeUnmarkedFromQuery(TDateTime m) const {
  return {std::string(kSelect) + "(PL_Attribute = 0) AND (substr(PL_GCode, -20, 14) >= :moment)", {{":moment", Moment(m)}}};
}

GuideQuery GuideQueries::MakeUnmarkedDayQuery(TDateTime day) const {
  return {std::string(kSelect) + kDayRows + "AND (PL_Attribute = 0)",
          {{":prefix", db::EscapeLike(prefix_)}, {":date", DateToCode(day)}}};
}

GuideQuery GuideQueries::MakeMarkedDayQuery(TDateTime day) const {
  return {std::string(kSelect) +
              "(PL_GCode LIKE :prefix || '%' ESCAPE '\\') AND (PL_GCode LIKE '%' || :date || '%' ESCAPE '\\') "
              "AND (PL_Attribute > 0)",
          {{":prefix", db::EscapeLike(prefix_)}, {":date", DateToCode(day)}}};
}

GuideQuery GuideQueries::MakeMyListQuery(TDateTime now, const std::vector<int>& station_channels) const {
  GuideQuery q = MakeUnmarkedFromQuery(now);
  std::string cond;
  int n = 0;
  for (int ch : station_channels) {
    if (ch == 0) continue;
    // Parameter names are numbered; the text holds no outside value.
    std::string name = ":c" + std::to_string(n++);
    if (!cond.empty()) cond += " OR ";
    cond += "(PL_GCode LIKE " + name + " || '%' ESCAPE '\\')";
    q.params.push_back({name, db::EscapeLike(prefix_ + Channel4(ch))});
  }
  // With no usable channel the condition becomes AND 0, which returns no rows; leaving it out
  // would return the unmarked programmes of every channel.
  q.sql += cond.empty() ? " AND 0" : " AND (" + cond + ")";
  return q;
}

std::vector<TGuideItem> GuideQueries::Open(const GuideQuery& q, std::vector<SkippedRow>* skipped) {
  std::vector<TGuideItem> rows;
  auto st = db_.connection().Prepare(q.sql);
  for (const auto& [name, value] : q.params) st.Bind(name, value);
  while (st.Step()) {
    TGuideItem it;
    it.rowid = st.Int(0);
    // The item carries the converted code while `rowid` still names the stored row, which
    // PurgeOutdatedMarks needs for its deletion.
    auto code = Server2LocalGcode(st.Text(1), prefix_);
    if (!code) {
      if (skipped) skipped->push_back({"ProgramList", it.rowid, "code does not convert: " + st.Text(1).substr(0, 40)});
      continue;
    }
    it.code = *code;
    it.title = st.Text(2);
    it.director = st.Text(3);
    it.cast1 = st.Text(4);
    it.cast2 = st.Text(5);
    it.cast3 = st.Text(6);
    it.genre = st.Text(7);
    it.url = st.Text(8);
    it.summary = st.Text(9);
    it.attribute = static_cast<int32_t>(st.IntValue(10).value_or(0));
    rows.push_back(std::move(it));
  }
  return rows;
}

// Opens no transaction of its own, unlike the other writers here.
void GuideQueries::InsertProgram(const TGuideItem& it) {
  db_.connection()
      .Prepare("INSERT INTO ProgramList (PL_GCode, PL_Name, PL_Director, PL_Casting1, PL_Casting2, PL_Casting3, "
               "PL_Theme, PL_URL, PL_Summary, PL_ECLink, PL_Attribute, PL_OverTimeFlag, PL_Record, PL_Alarm) VALUES "
               "(:code, :name, :dir, :c1, :c2, :c3, :theme, :url, :summary, '', :attr, 0, 0, 0)")
      .Bind(":code", it.code)
      .Bind(":name", it.title)
      .Bind(":dir", it.director)
      .Bind(":c1", it.cast1)
      .Bind(":c2", it.cast2)
      .Bind(":c3", it.cast3)
      .Bind(":theme", it.genre)
      .Bind(":url", it.url)
      .Bind(":summary", it.summary)
      .Bind(":attr", int64_t{it.attribute})
      .Execute();
}

void GuideQueries::InsertPrograms(const std::vector<TGuideItem>& items) {
  // Ten rows of ten bound values make 100 parameters a statement; 25 programmes go out as 10, 10
  // and 5. Raising the count also raises the number of parameters, which SQLite limits.
  constexpr size_t kRowsPerStatement = 10;
  auto& c = db_.connection();
  db::Transaction tx(c);
  for (size_t first = 0; first < items.size(); first += kRowsPerStatement) {
    const size_t n = std::min(kRowsPerStatement, items.size() - first);
    std::string sql =
        "INSERT INTO ProgramList (PL_GCode, PL_Name, PL_Director, PL_Casting1, PL_Casting2, PL_Casting3, PL_Theme, "
        "PL_URL, PL_Summary, PL_ECLink, PL_Attribute, PL_OverTimeFlag, PL_Record, PL_Alarm) VALUES ";
    for (size_t i = 0; i < n; ++i) {
      // The row number in each placeholder ties it to its Bind call below, so both lists of names
      // must change together.
      const std::string k = std::to_string(i);
      sql += (i ? ", (" : "(") + std::string(":code") + k + ", :name" + k + ", :dir" + k + ", :ca" + k + ", :cb" + k +
             ", :cc" + k + ", :theme" + k + ", :url" + k + ", :summary" + k + ", '', :attr" + k + ", 0, 0, 0)";
    }
    auto st = c.Prepare(sql);
    for (size_t i = 0; i < n; ++i) {
      const auto& it = items[first + i];
      const std::string k = std::to_string(i);
      st.Bind(":code" + k, it.code)
          .Bind(":name" + k, it.title)
          .Bind(":dir" + k, it.director)
          .Bind(":ca" + k, it.cast1)
          .Bind(":cb" + k, it.cast2)
          .Bind(":cc" + k, it.cast3)
          .Bind(":theme" + k, it.genre)
          .Bind(":url" + k, it.url)
          .Bind(":summary" + k, it.summary)
          .Bind(":attr" + k, int64_t{it.attribute});
    }
    st.Execute();
  }
  tx.Commit();
}

int64_t GuideQueries::DeleteProgramRows(const std::string& code) {
  db::Transaction tx(db_.connection());
  int64_t n = db_.connection().Prepare("DELETE FROM ProgramList WHERE PL_GCode = :code").Bind(":code", code).Execute();
  tx.Commit();
  return n;
}

bool GuideQueries::SetProgramUrl(const std::string& code, const std::string& path) {
  auto& c = db_.connection();
  db::Transaction tx(c);
  auto st = c.Prepare("SELECT PL_GCode FROM ProgramList");
  std::optional<std::string> stored;
  while (st.Step()) {
    std::string raw = st.Text(0);
    // Compares in converted form, because the stored text may be compact while `code` is local. A
    // stored code that does not convert is an empty optional and equals nothing.
    if (Server2LocalGcode(raw, prefix_) == code) {
      stored = raw;
      break;
    }
  }
  if (!stored) return false;
  // Updates by the stored text just found, so every row sharing that text gets the path.
  c.Prepare("UPDATE ProgramList SET PL_URL = :path WHERE PL_GCode = :code").Bind(":path", path).Bind(":code", *stored).Execute();
  tx.Commit();
  return true;
}

GuideQuery GuideQueries::MakeSearchQuery(const GuideQuery& scope, const std::string& word, int channel) const {
  // An empty scope searches the whole table; (1 = 1) gives the AND conditions something to follow.
  // A scope that uses OR needs it in brackets, since the added AND binds tighter.
  GuideQuery q = scope.sql.empty() ? GuideQuery{std::string(kSelect) + "(1 = 1)", {}} : scope;
  std::string cond =
      " AND ((PL_Name LIKE '%' || :word || '%' ESCAPE '\\') OR (PL_Director LIKE '%' || :word || '%' ESCAPE '\\') OR "
      "(PL_Casting1 LIKE '%' || :word || '%' ESCAPE '\\') OR (PL_Casting2 LIKE '%' || :word || '%' ESCAPE '\\') OR "
      "(PL_Casting3 LIKE '%' || :word || '%' ESCAPE '\\') OR (PL_Summary LIKE '%' || :word || '%' ESCAPE '\\'))";
  q.params.emplace_back(":word", db::EscapeLike(word));
  if (channel > 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04d", channel % 10000);
    cond += " AND (PL_GCode LIKE :station || '%' ESCAPE '\\')";
    q.params.emplace_back(":station", db::EscapeLike(prefix_ + buf));
  }
  // Conditions must stand before ORDER BY, so they are inserted there when the scope sorts: WHERE
  // a ORDER BY b becomes WHERE a AND the new conditions ORDER BY b.
  const size_t order = q.sql.find(" ORDER BY ");
  if (order == std::string::npos)
    q.sql += cond;
  else
    q.sql.insert(order, cond);
  return q;
}

// The date is compared only at its own place, counted from the end: in a code of 32 characters, 32
// - 19 = 13 is its first position in SQL's count from 1.
int64_t GuideQueries::DeleteDayRows(TDateTime day) {
  db::Transaction tx(db_.connection());
  const int64_t n = db_.connection()
                        .Prepare("DELETE FROM ProgramList WHERE (PL_GCode LIKE :prefix || '%' ESCAPE '\\') "
                                 "AND (substr(PL_GCode, length(PL_GCode) - 19, 8) = :date)")
                        .Bind(":prefix", db::EscapeLike(prefix_))
                        .Bind(":date", DateToCode(day))
                        .Execute();
  tx.Commit();
  return n;
}

int64_t GuideQueries::SetProgramAttribute(const std::string& code, int32_t attribute) {
  db::Transaction tx(db_.connection());
  const int64_t n = db_.connection()
                        .Prepare("UPDATE ProgramList SET PL_Attribute = :attr WHERE PL_GCode = :code")
                        .Bind(":attr", int64_t{attribute})
                        .Bind(":code", code)
                        .Execute();
  tx.Commit();
  return n;
}

std::optional<int> GuideQueries::ReadDayVersion(TDateTime day) {
  auto st = db_.connection().Prepare("SELECT PD_Version FROM ProgramDate WHERE PD_Date = :date");
  st.Bind(":date", DateToCode(day));
  if (!st.Step()) return std::nullopt;
  const std::string v = st.Text(0);
  int version = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), version);
  // The whole text must be one number: 12 is accepted, while 12a, an empty text or a value too
  // large for int counts as no version.
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  return version;
}

void GuideQueries::WriteDayVersion(TDateTime day, int version) {
  auto& c = db_.connection();
  db::Transaction tx(c);
  const std::string date = DateToCode(day);
  const int64_t n = c.Prepare("UPDATE ProgramDate SET PD_Version = :v WHERE PD_Date = :date")
                        .Bind(":v", std::to_string(version))
                        .Bind(":date", date)
                        .Execute();
  // PD_Date has no unique constraint in the schema, so updating first and inserting only when no
  // row matched avoids a second row for the day.
  if (n == 0)
    c.Prepare("INSERT INTO ProgramDate (PD_Date, PD_Version) VALUES (:date, :v)")
        .Bind(":date", date)
        .Bind(":v", std::to_string(version))
        .Execute();
  tx.Commit();
}

std::string GuideQueries::GetRecordingUrl(const std::string& code) {
  auto st = db_.connection().Prepare("SELECT PL_GCode, PL_URL FROM ProgramList");
  while (st.Step())
    if (Server2LocalGcode(st.Text(0), prefix_) == code) {
      std::string url = st.Text(1);
      // The first row with the code decides, even when its URL names no recording.
      return NamesRecording(url) ? url : "";
    }
  return "";
}

std::string GuideQueries::PurgeOutdatedMarks(const std::vector<TGuideItem>& rows, TDateTime today,
                                             const std::filesystem::path& record_folder,
                                             const std::function<void(const TGuideItem&)>& repeat_slot) {
  std::string message;
  for (const auto& it : rows) {
    auto p = ParseGCode(it.code);
    if (!p) continue;
    Attribute a = UnpackAttribute(it.attribute);
    if (a.keep == 1 || a.keep == 2) {
      // Keep 1 allows seven days and keep 2 three: on 10 March a keep of 2 gives 7 March, and
      // programmes dated that day or earlier go.
      const TDateTime cutoff = std::floor(today) - (a.keep == 1 ? 7 : 3);
      if (p->date <= cutoff) {
        // Files go before the row: a stop between the two leaves a row that still names them,
        // while the other order would lose the path.
        if (NamesRecording(it.url)) DeleteRecordingFiles(it.url, record_folder);
        message += message.empty() ? "Out of dated '" + it.title + "' in recording list" : ", '" + it.title + "'";
        // By row: a row stored in the web guide's compact form has another PL_GCode text.
        db::Transaction tx(db_.connection());
        db_.connection().Prepare("DELETE FROM ProgramList WHERE rowid = :rowid").Bind(":rowid", it.rowid).Execute();
        tx.Commit();
        continue;
      }
    }
    // Reached only by rows that stay, since a purged row has already moved on to the next turn.
    if (a.repeat != 0 && repeat_slot) repeat_slot(it);
  }
  return message.empty() ? "" : message + "are deleted.";
}

// Returns all 13 words, each once: those found in `rows` by first appearance, then the rest in
// their fixed order. A News row followed by a Movie row gives News, Movie, Drama and so on.
std::vector<std::string> GuideQueries::RankGenres(const std::vector<TGuideItem>& rows) {
  const auto& words = GenreWords();
  int rank[13];
  std::fill(std::begin(rank), std::end(rank), -1);
  int next = 0;
  for (const auto& r : rows)
    for (size_t i = 0; i < 13; ++i)
      if (rank[i] < 0 && r.genre.find(words[i]) != std::string::npos) rank[i] = next++;
  std::vector<std::string> out(static_cast<size_t>(next));
  for (size_t i = 0; i < 13; ++i)
    if (rank[i] >= 0) out[static_cast<size_t>(rank[i])] = words[i];
  for (size_t i = 0; i < 13; ++i)
    if (rank[i] < 0) out.push_back(words[i]);
  return out;
}

int DeleteRecordingFiles(const std::filesystem::path& recording, const std::filesystem::path& record_folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(record_folder, ec);
  const fs::path file = fs::weakly_canonical(recording, ec);
  // The second call clears `ec` when it succeeds, so a failure on the folder may show only as an
  // empty path.
  if (ec || folder.empty()) return 0;
  auto rel = file.lexically_relative(folder);
  // Only paths below the folder go on: D:\Other\a.tp against D:\Rec gives ..\Other\a.tp and ends
  // here, and a single dot would be the folder itself.
  if (rel.empty() || rel.is_absolute() || *rel.begin() == ".." || rel == ".") return 0;
  int removed = 0;
  auto remove = [&](const fs::path& p) {
    std::error_code e;
    // symlink_status does not follow links, so a link does not count as a regular file and stays.
    if (fs::is_regular_file(fs::symlink_status(p, e)) && fs::remove(p, e)) ++removed;
  };
  remove(file);
  fs::path base = file;
  base.replace_extension();
  // A .tpl list stands for .tp parts, so its numbered files are looked up with .tp.
  const std::string ext = file.extension().string() == ".tpl" ? ".tp" : file.extension().string();
  remove(base.string() + ".tpl");
  for (int i = 0; i < 1000; ++i) {
    char part[8];
    std::snprintf(part, sizeof part, "%03d", i);
    fs::path p = base.string() + part + ext;
    // Gaps among 000 to 009 are passed over; from 010 on, the first missing number ends the
    // search. With 000 to 011 present it stops at 012.
    if (!fs::exists(p, ec)) {
      if (i > 9) break;
      continue;
    }
    remove(p);
  }
  return removed;
}

std::string NameOrManual(const std::string& title) { return title.empty() ? "Manual recording" : title; }

}  // namespace vantra::schedule
