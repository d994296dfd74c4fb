// The programme list: the guide window's page queries over ProgramList, reading rows as guide
// items, the housekeeping after a whole-guide reload (expired marked programmes, repeating
// marks), the personal list's genre ranking and the small operations on PL_URL. Every query
// is a fixed text with named parameters; text from outside that goes into a LIKE pattern is
// escaped, so it matches itself.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "schedule/codes.h"
#include "schedule/database.h"

namespace vantra::schedule {

struct GuideQuery {
  std::string sql;  // a fixed text
  std::vector<std::pair<std::string, std::string>> params;
};

// The 13 genre words, matched against PL_Theme.
const std::array<const char*, 13>& GenreWords();

class GuideQueries {
 public:
  GuideQueries(ScheduleDb& db, std::string prefix) : db_(db), prefix_(std::move(prefix)) {}
  void SetPrefix(std::string prefix) { prefix_ = std::move(prefix); }

  GuideQuery MakeUnmarkedAllQuery() const;
  // Every marked programme (reserved or repeating), newest code first.
  GuideQuery MakeMarkedAllQuery() const;
  GuideQuery MakeDayQuery(TDateTime day) const;
  // The rows of a day that carry a mark or a link (what a reload of the day keeps).
  GuideQuery MakeDayMarksQuery(TDateTime day) const;
  GuideQuery MakeChannelDaysQuery(int channel, TDateTime day) const;
  GuideQuery MakeGenreQuery(int genre_index, TDateTime day) const;
  GuideQuery MakeMarkedUntilQuery(TDateTime moment) const;
  GuideQuery MakeMarkedAfterQuery(TDateTime moment) const;
  GuideQuery MakeUnmarkedFromQuery(TDateTime moment) const;
  GuideQuery MakeUnmarkedDayQuery(TDateTime day) const;
  GuideQuery MakeMarkedDayQuery(TDateTime day) const;
  // The personal list: unmarked programmes from `now` on the stations' channels (stations
  // without a channel, 0, add nothing; with none at all the page is empty).
  GuideQuery MakeMyListQuery(TDateTime now, const std::vector<int>& station_channels) const;

  // The search of the guide window: `scope` (one of the queries above, or the whole list when
  // its text is empty) AND the word as a substring of the title, director, cast or synopsis.
  // The word is a parameter with its LIKE wildcards escaped, so "50%" finds only "50%".
  // `channel` > 0 keeps the codes of that station channel under the prefix.
  GuideQuery MakeSearchQuery(const GuideQuery& scope, const std::string& word, int channel = 0) const;

  // Runs a query; rows whose code does not convert are skipped and listed in `skipped`.
  std::vector<TGuideItem> Open(const GuideQuery& q, std::vector<SkippedRow>* skipped = nullptr);

  void InsertProgram(const TGuideItem& item);
  // Many rows at once (a day block), ten to a statement, in one transaction.
  void InsertPrograms(const std::vector<TGuideItem>& items);
  int64_t DeleteProgramRows(const std::string& code);
  // Sets PL_URL of the rows of the first programme whose converted code is `code`; false
  // (nothing written) when none is.
  bool SetProgramUrl(const std::string& code, const std::string& path);
  std::string GetRecordingUrl(const std::string& code);
  // The web guide's day import: the rows of a day under the prefix (by their code's date),
  // a programme's mark, and the version of a day that ProgramDate holds (nullopt without a
  // row, or with a version that is not a number).
  int64_t DeleteDayRows(TDateTime day);
  int64_t SetProgramAttribute(const std::string& code, int32_t attribute);
  std::optional<int> ReadDayVersion(TDateTime day);
  void WriteDayVersion(TDateTime day, int version);

  // After a whole-guide reload. Marked programmes whose keep period ran out (keep 1: dated
  // 7 days before `today` or earlier; keep 2: 3 days) lose their rows and their recording
  // (only the stored recording path, and only inside `record_folder`); repeating marks are
  // handed to `repeat_slot`. Returns the message listing the deleted titles, "" when none.
  std::string PurgeOutdatedMarks(const std::vector<TGuideItem>& rows, TDateTime today,
                                 const std::filesystem::path& record_folder,
                                 const std::function<void(const TGuideItem&)>& repeat_slot);
  // The genre words ranked by first appearance in the rows, the others after them.
  static std::vector<std::string> RankGenres(const std::vector<TGuideItem>& rows);

 private:
  ScheduleDb& db_;
  std::string prefix_;
};

// Deletes a recording's files: the file, its numbered parts (base + "000".. + extension) and
// its list file (base + ".tpl"), only when the path lies inside `record_folder`. Returns the
// files removed.
int DeleteRecordingFiles(const std::filesystem::path& recording, const std::filesystem::path& record_folder);

std::string NameOrManual(const std::string& title);

}  // namespace vantra::schedule
