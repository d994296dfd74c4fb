/*
 * Opens the schedule database, creating its tables when the file is empty, and answers whether a
 * name is one of its tables or a ReserveList column. The constructor first lets RestoreFromBackup
 * look at the backup beside the file, then opens the connection that the object keeps; Compact
 * passes on the same backup path.
 */
#include "schedule/database.h"

#include <cctype>

#include "win/files.h"

namespace vantra::schedule {

namespace {

// No column is declared unique or a key, so duplicate codes can be stored; rows are told apart by
// SQLite's implicit rowid.
const char* const kSchema = R"sql(
CREATE TABLE ProgramList (PL_GCode TEXT, PL_Name TEXT, PL_Director TEXT, PL_Casting1 TEXT, PL_Casting2 TEXT,
  PL_Casting3 TEXT, PL_Theme TEXT, PL_URL TEXT, PL_Summary TEXT, PL_ECLink TEXT, PL_Attribute INTEGER,
  PL_OverTimeFlag INTEGER, PL_Record INTEGER, PL_Alarm INTEGER);
CREATE TABLE ProgramDate (PD_Date TEXT, PD_Version TEXT);
CREATE TABLE ReserveList (GCode TEXT, ChId INTEGER, DevId INTEGER, IsRecord INTEGER, ReservePgName TEXT,
  ReserveChName TEXT, Start_Time REAL, End_Time REAL, Attribute INTEGER, ReserveFName TEXT, etcStr TEXT);
CREATE TABLE RecordedList (GCode TEXT, ChId INTEGER, RecordPgName TEXT, RecordChName TEXT, Start_Time REAL,
  End_Time REAL, Attribute INTEGER, RecordFName TEXT, etcStr TEXT);
CREATE TABLE DeviceList (DevId INTEGER, DevNm TEXT, MainDevice INTEGER, SubDevice INTEGER,
  ExternalChannel INTEGER, IsQam INTEGER);
CREATE TABLE ChannelList (ChId INTEGER, DevId INTEGER, ChNm TEXT, Vir_Ch INTEGER, Program_Num INTEGER,
  Qam_Ch INTEGER, Anal_Ch INTEGER, SignalType TEXT);
)sql";

bool IEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::filesystem::path ScheduleDatabasePath() { return win::vantra_home() / "Epg2List.sqlite"; }
std::filesystem::path ScheduleBackupPath() { return win::vantra_home() / "Epg2List.Bak"; }

ScheduleDb::ScheduleDb(const std::filesystem::path& path, int busy_timeout_ms) : path_(path) {
  std::filesystem::path bak = path;
  bak.replace_extension(".Bak");
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Runs before conn_ exists, so this object does not hold the database open while the file may be
  // replaced.
  db::RestoreFromBackup(path, bak);
  conn_ = std::make_unique<db::Connection>(path, db::OpenOptions{.busy_timeout_ms = busy_timeout_ms});
  db::Transaction tx(*conn_);
  auto st = conn_->Prepare("SELECT count(*) FROM sqlite_master");
  st.Step();
  // Only a database without any objects gets the schema. A table added to kSchema later does not
  // reach files that already have tables.
  if (st.Int(0) == 0) conn_->Exec(kSchema);
  tx.Commit();
}

bool ScheduleDb::Compact(std::string* error) {
  std::filesystem::path bak = path_;
  bak.replace_extension(".Bak");
  return conn_->Compact(bak, error);
}

// SQL cannot bind a table name as a parameter, so names are matched against this list, ignoring
// case as SQLite does. It must agree with kSchema.
bool IsScheduleTable(std::string_view name) {
  for (const char* t : {"ProgramList", "ProgramDate", "ReserveList", "RecordedList", "DeviceList", "ChannelList"})
    if (IEq(name, t)) return true;
  return false;
}

bool IsReserveListColumn(std::string_view name) {
  for (const char* c : {"GCode", "ChId", "DevId", "IsRecord", "ReservePgName", "ReserveChName", "Start_Time",
                        "End_Time", "Attribute", "ReserveFName", "etcStr"})
    if (IEq(name, c)) return true;
  return false;
}

}  // namespace vantra::schedule
