// The schedule database: one SQLite file under VANTRA_HOME shared by the viewer, the tray and
// the maintenance program, with the six tables ProgramList, ProgramDate, ReserveList,
// RecordedList, DeviceList and ChannelList. A new file gets the tables; an existing file is
// never altered. Yes/no columns hold 0/1, date-times REAL days since 1899-12-30 (local time);
// SQLite's rowid identifies a row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "schedule/datetime.h"

namespace vantra::schedule {

// The one path of the database, and of its backup copy, for every program.
std::filesystem::path ScheduleDatabasePath();
std::filesystem::path ScheduleBackupPath();

struct TReserveItem {
  std::string GCode;
  int32_t DevId = 0;
  int32_t ChId = -1;
  bool IsRecord = true;
  std::string ReservePgName;
  std::string ReserveChName;
  TDateTime Start_Time = 0;
  TDateTime End_Time = 0;
  int32_t Attribute = 0;
  std::string ReserveFName;
  std::string etcStr;
  int64_t rowid = 0;  // the row it was read from or written to
  bool operator==(const TReserveItem&) const = default;
};

struct TRecordedItem {
  std::string GCode;
  int32_t ChId = -1;
  std::string RecordPgName;
  std::string RecordChName;
  TDateTime Start_Time = 0;
  TDateTime End_Time = 0;
  int32_t Attribute = 0;
  std::string RecordFName;
  std::string etcStr;
  int64_t rowid = 0;
};

// A guide programme (a ProgramList row).
struct TGuideItem {
  std::string code;  // in the local form
  std::string title;
  int32_t attribute = 0;
  std::string director, cast1, cast2, cast3;
  std::string genre;
  std::string summary;
  std::string url;
  int64_t rowid = 0;
};

// A row another program left that cannot be used (malformed code, NaN or NULL date...): it
// stays in the table and is reported.
struct SkippedRow {
  std::string table;
  int64_t rowid;
  std::string reason;
};

class ScheduleDb {
 public:
  // Opens the file (restoring it from the backup when only the backup exists) and creates
  // the tables when the file is new.
  explicit ScheduleDb(const std::filesystem::path& path = ScheduleDatabasePath(), int busy_timeout_ms = 5000);
  db::Connection& connection() { return *conn_; }
  const std::filesystem::path& path() const { return path_; }
  // Compaction at exit: a checked copy becomes the backup, then the file is compacted in place.
  bool Compact(std::string* error = nullptr);

 private:
  std::filesystem::path path_;
  std::unique_ptr<db::Connection> conn_;
};

// The table names statements may name, and the ReserveList columns a sort may use.
bool IsScheduleTable(std::string_view name);
bool IsReserveListColumn(std::string_view name);

}  // namespace vantra::schedule
