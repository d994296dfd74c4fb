/*
 * Stores finished recordings, rewrites the device and channel tables, and renames recording files
 * on disk. LoadRecordedList copies the RecordedList table into list_, and UpdateRecordedFileNameOf
 * searches that copy, not the table. AddRecordedRow writes the table alone, so a new recording
 * appears in list_ only after another load, while DeleteRecordedRow changes both. RenameRecording
 * works on files and leaves the database alone, so the stored file name has to be updated by a
 * separate call.
 */
#include "schedule/recorded.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

namespace vantra::schedule {

// The end time stored is the moment of the call, not the planned end: a recording planned for
// 20:00 to 21:00 and added at 20:40 gets 20:40. A reservation that only switches channel leaves no
// row.
void RecordedStore::AddRecordedRow(const TReserveItem& it, TDateTime now) {
  if (!it.IsRecord) return;
  auto& c = db_.connection();
  db::Transaction tx(c);
  c.Prepare("INSERT INTO RecordedList (GCode, RecordPgName, RecordChName, Start_Time, End_Time, Attribute, "
            "RecordFName, etcStr) VALUES (:code, :name, :chname, :start, :end, :attr, :file, :etc)")
      .Bind(":code", it.GCode)
      .Bind(":name", it.ReservePgName)
      .Bind(":chname", it.ReserveChName)
      .Bind(":start", it.Start_Time)
      .Bind(":end", now)
      .Bind(":attr", int64_t{it.Attribute})
      .Bind(":file", it.ReserveFName)
      .Bind(":etc", it.etcStr)
      .Execute();
  tx.Commit();
}

void RecordedStore::LoadRecordedList() {
  list_.clear();
  skipped_.clear();
  auto st = db_.connection().Prepare(
      "SELECT rowid, GCode, ChId, RecordPgName, RecordChName, Start_Time, End_Time, Attribute, RecordFName, etcStr "
      "FROM RecordedList");
  while (st.Step()) {
    TRecordedItem r;
    r.rowid = st.Int(0);
    r.GCode = st.Text(1);
    // A missing channel becomes -1 and a missing attribute 0; only unusable times cause a row to
    // be skipped.
    r.ChId = static_cast<int32_t>(st.IntValue(2).value_or(-1));
    r.RecordPgName = st.Text(3);
    r.RecordChName = st.Text(4);
    auto s = st.RealValue(5), e = st.RealValue(6);
    r.Attribute = static_cast<int32_t>(st.IntValue(7).value_or(0));
    r.RecordFName = st.Text(8);
    r.etcStr = st.Text(9);
    // The null tests must come first, because *s and *e may only be read when a value is present.
    // A rejected row stays in the table and is noted in skipped_ with its rowid.
    if (!s || !e || !IsValidDateTime(*s) || !IsValidDateTime(*e)) {
      skipped_.push_back({"RecordedList", r.rowid, "no usable start or end time"});
      continue;
    }
    r.Start_Time = *s;
    r.End_Time = *e;
    list_.push_back(std::move(r));
  }
}

int64_t RecordedStore::DeleteRecordedRow(const std::string& code, const std::string& name) {
  auto& c = db_.connection();
  db::Transaction tx(c);
  int64_t n = c.Prepare("DELETE FROM RecordedList WHERE GCode = :code AND RecordPgName = :name")
                  .Bind(":code", code)
                  .Bind(":name", name)
                  .Execute();
  tx.Commit();
  for (auto it = list_.begin(); it != list_.end(); ++it)
    if (it->GCode == code && it->RecordPgName == name) {
      // erase invalidates the iterator, so the loop has to end here.
      list_.erase(it);
      break;
    }
  return n;
}

// Finds the row by rowid, so the item must carry the one it was loaded with.
int64_t RecordedStore::UpdateRecordedFileName(const TRecordedItem& e) {
  auto& c = db_.connection();
  db::Transaction tx(c);
  int64_t n = c.Prepare("UPDATE RecordedList SET RecordFName = :file WHERE rowid = :rowid")
                  .Bind(":file", e.RecordFName)
                  .Bind(":rowid", e.rowid)
                  .Execute();
  tx.Commit();
  return n;
}

// The first match in list_ wins. A recording that is in the table but not in list_ gives 0 and
// nothing is written.
int64_t RecordedStore::UpdateRecordedFileNameOf(const std::string& code, const std::string& name,
                                                const std::string& file) {
  for (auto& e : list_)
    if (e.GCode == code && e.RecordPgName == name) {
      e.RecordFName = file;
      return UpdateRecordedFileName(e);
    }
  return 0;
}

// Matches the name without regard to case and returns -1 for an unknown table, which differs from
// the 0 of an empty one. It opens no transaction, so the deletes join the caller's.
int64_t RecordedStore::DeleteAllFrom(std::string_view table) {
  // The statement text is chosen from fixed texts, never built from the argument.
  static const std::pair<const char*, const char*> kDeletes[] = {
      {"ProgramList", "DELETE FROM ProgramList"},   {"ProgramDate", "DELETE FROM ProgramDate"},
      {"ReserveList", "DELETE FROM ReserveList"},   {"RecordedList", "DELETE FROM RecordedList"},
      {"DeviceList", "DELETE FROM DeviceList"},     {"ChannelList", "DELETE FROM ChannelList"}};
  if (!IsScheduleTable(table)) return -1;
  for (auto [name, sql] : kDeletes) {
    std::string_view n = name;
    // Sizes are compared first because std::equal reads as many characters from table as n has.
    if (n.size() == table.size() &&
        std::equal(n.begin(), n.end(), table.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return db_.connection().Prepare(sql).Execute();
  }
  // Reached only when IsScheduleTable accepts a name that kDeletes lacks, so a new table needs an
  // entry in both.
  return -1;
}

void RecordedStore::AddDeviceRow(const DeviceRow& d) {
  db_.connection()
      .Prepare("INSERT INTO DeviceList (DevId, DevNm, MainDevice, SubDevice, ExternalChannel, IsQam) "
               "VALUES (:id, :name, :main, :sub, :ext, :qam)")
      .Bind(":id", int64_t{d.DevId})
      .Bind(":name", d.DevNm)
      .Bind(":main", int64_t{d.MainDevice})
      .Bind(":sub", int64_t{d.SubDevice})
      .Bind(":ext", int64_t{d.ExternalChannel})
      .Bind(":qam", int64_t{d.IsQam})
      .Execute();
}

void RecordedStore::AddChannelRow(const ChannelRow& r) {
  db_.connection()
      .Prepare("INSERT INTO ChannelList (ChId, DevId, ChNm, Vir_Ch, Program_Num, Qam_Ch, Anal_Ch, SignalType) "
               "VALUES (:chid, :dev, :name, :vir, :prog, :qam, :anal, :type)")
      .Bind(":chid", int64_t{r.ChId})
      .Bind(":dev", int64_t{r.DevId})
      .Bind(":name", r.ChNm)
      .Bind(":vir", int64_t{r.Vir_Ch})
      .Bind(":prog", int64_t{r.Program_Num})
      .Bind(":qam", int64_t{r.Qam_Ch})
      .Bind(":anal", int64_t{r.Anal_Ch})
      .Bind(":type", r.SignalType)
      .Execute();
}

// Both deletes and all inserts share one transaction, so other programs don't see channels next to
// the wrong devices. Empty vectors leave the tables empty.
void RecordedStore::WriteDeviceAndChannelLists(const std::vector<DeviceRow>& devices,
                                               const std::vector<ChannelRow>& channels) {
  db::Transaction tx(db_.connection());
  DeleteAllFrom("DeviceList");
  DeleteAllFrom("ChannelList");
  for (const auto& d : devices) AddDeviceRow(d);
  for (const auto& c : channels) AddChannelRow(c);
  tx.Commit();
}

std::vector<DeviceRow> RecordedStore::ReadDeviceList() {
  std::vector<DeviceRow> out;
  auto st = db_.connection().Prepare("SELECT DevId, DevNm, MainDevice, SubDevice, ExternalChannel, IsQam FROM DeviceList");
  while (st.Step())
    out.push_back({static_cast<int32_t>(st.Int(0)), st.Text(1), st.Int(2) != 0, st.Int(3) != 0, st.Int(4) != 0,
                   st.Int(5) != 0});
  return out;
}

std::vector<ChannelRow> RecordedStore::ReadChannelList() {
  std::vector<ChannelRow> out;
  auto st = db_.connection().Prepare(
      "SELECT ChId, DevId, ChNm, Vir_Ch, Program_Num, Qam_Ch, Anal_Ch, SignalType FROM ChannelList");
  // Values are placed by position: the SELECT order, the indices and the ChannelRow fields must
  // change together.
  while (st.Step())
    out.push_back({static_cast<int32_t>(st.Int(0)), static_cast<int32_t>(st.Int(1)), st.Text(2),
                   static_cast<int32_t>(st.Int(3)), static_cast<int32_t>(st.Int(4)), st.Int(5) != 0, st.Int(6) != 0,
                   st.Text(7)});
  return out;
}

// Returns -1 when nothing matches; with several matches the last row read wins.
int32_t RecordedStore::FindChannelRow(int32_t dev_id, int32_t virtual_channel, int32_t program_number) {
  auto st = db_.connection().Prepare(
      "SELECT ChId FROM ChannelList WHERE DevId = :dev AND Vir_Ch = :vir AND Program_Num = :prog");
  st.Bind(":dev", int64_t{dev_id}).Bind(":vir", int64_t{virtual_channel}).Bind(":prog", int64_t{program_number});
  int32_t id = -1;
  while (st.Step()) id = static_cast<int32_t>(st.Int(0));
  return id;
}

// A file that is not a list is simply renamed. For a list, the list is rewritten first and its
// parts renamed after it, and true means that at least one file moved.
bool RenameRecording(const std::filesystem::path& old_path, const std::filesystem::path& new_path,
                     const std::string& record_ext) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(old_path, ec)) return false;
  bool moved = false;
  const std::string ext = old_path.extension().string();
  if (ext != ".mpl" && ext != ".tpl") {
    fs::rename(old_path, new_path, ec);
    return !ec;
  }
  // A list file: its lines name the parts by base name.
  {
    std::ifstream in(old_path);
    // The new list is written under a temporary name, so a half-written one never carries the
    // final name.
    fs::path tmp = new_path;
    tmp += ".new";
    std::ofstream out(tmp);
    const std::string ob = old_path.stem().string(), nb = new_path.stem().string();
    std::string line;
    while (std::getline(in, line) && !line.empty()) {
      // The search resumes behind the inserted text. Renaming "news" to "news2" would otherwise
      // find "news" inside "news2" again and never end.
      for (size_t p = line.find(ob); p != std::string::npos; p = line.find(ob, p + nb.size())) line.replace(p, ob.size(), nb);
      out << line << "\r\n";
    }
    // Closing flushes the buffered lines before the file takes its final name.
    out.close();
    fs::rename(tmp, new_path, ec);
    if (!ec) {
      fs::remove(old_path, ec);
      moved = true;
    }
  }
  fs::path ob = old_path, nb = new_path;
  ob.replace_extension();
  nb.replace_extension();
  // -1 stands for the part without a number, then come 000, 001 and so on. The unnumbered part and
  // 000 may be missing, but the first gap from 001 on ends the loop.
  for (int i = -1; i < 1000; ++i) {
    char part[8] = "";
    if (i >= 0) std::snprintf(part, sizeof part, "%03d", i);
    fs::path src = ob.string() + part + record_ext, dst = nb.string() + part + record_ext;
    if (!fs::exists(src, ec)) {
      if (i > 0) break;
      continue;
    }
    fs::rename(src, dst, ec);
    if (!ec) moved = true;
  }
  return moved;
}

std::string ReadFirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  // Lists are written with "\r\n", and getline can leave the "\r" on the line.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace vantra::schedule
