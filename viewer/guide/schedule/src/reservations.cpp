/*
 * Keeps reservations in memory in step with the ReserveList table, and decides which comes next
 * and whether a new one fits. A load reads the rows, lets the due rule delete or advance the
 * passed ones, and ends in GetLatestReserved, as do adding and removing entries. Two collections
 * are in use: list_ holds table rows with their stored times, while reserved_ holds guide items
 * whose times are parsed from their codes, and each conflict check reads one of them.
 * InsertReservation and UpdateReservation write the table alone, so list_ shows their effect only
 * after another load.
 */
#include "schedule/reservations.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace vantra::schedule {

namespace {

// ReadItem takes columns by position, 0 to 11, so the column order of this text must match it.
// Code below appends WHERE or ORDER BY, so the text must end where such a clause can follow.
constexpr const char* kSelectReserve = kSelectReserveList;

// A TDateTime counts days, so 0.5 becomes 43200. Comparing whole seconds hides the tiny
// differences left by adding a date and a day fraction.
int64_t Seconds(TDateTime t) { return std::llround(t * 86400.0); }

// A reservation row as read; false (with the reason) when it cannot be used.
bool ReadItem(const db::Statement& st, TReserveItem& it, std::string& why) {
  // Read before any check, so that a rejected row can still be reported by its rowid.
  it.rowid = st.Int(0);
  it.GCode = st.Text(1);
  it.ChId = static_cast<int32_t>(st.IntValue(2).value_or(-1));
  it.DevId = static_cast<int32_t>(st.IntValue(3).value_or(0));
  // A row without a value here counts as a recording.
  it.IsRecord = st.IntValue(4).value_or(1) != 0;
  it.ReservePgName = st.Text(5);
  it.ReserveChName = st.Text(6);
  auto s = st.RealValue(7), e = st.RealValue(8);
  it.Attribute = static_cast<int32_t>(st.IntValue(9).value_or(0));
  it.ReserveFName = st.Text(10);
  it.etcStr = st.Text(11);
  if (!IsGCodeValid(it.GCode)) {
    why = "malformed code '" + it.GCode.substr(0, 40) + "'";
    return false;
  }
  if (!s || !e || !IsValidDateTime(*s) || !IsValidDateTime(*e)) {
    why = "no usable start or end time";
    return false;
  }
  // The times are set last, so on failure the item keeps the times it had before the call.
  it.Start_Time = *s;
  it.End_Time = *e;
  return true;
}

// Cuts UTF-8 text to at most `n` bytes at a character boundary.
std::string CutUtf8(const std::string& s, size_t n) {
  // The early return also keeps s[n] in range. s[n] is the first byte to be dropped; while it is a
  // continuation byte (binary 10xxxxxx), the cut moves left. With the bytes 61 C3 A9 and n = 2,
  // s[2] is A9, so n becomes 1, s[1] is C3 and the result is 61 alone.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Whichever starts first must still be running when the other starts. The end is exclusive: 20:00
// to 21:00 and 21:00 to 22:00 do not overlap.
bool Overlaps(TDateTime ps, TDateTime pe, TDateTime ns, TDateTime ne) {
  return Seconds(ps) <= Seconds(ns) ? Seconds(ns) < Seconds(pe) : Seconds(ne) > Seconds(ps);
}

struct Interval {
  TDateTime start, end;
};
// Turns a code into absolute times. A code that does not parse gives nullopt: callers skip such a
// list entry, but refuse when it is the code being asked about.
std::optional<Interval> IntervalOf(const std::string& code) {
  auto p = ParseGCode(code);
  if (!p) return std::nullopt;
  return Interval{p->date + p->start, p->date + p->end};
}

// Writes a reservation's file name, times and attribute to its row.
int64_t WriteTimes(db::Connection& c, const TReserveItem& item) {
  // Opens no transaction; ApplyDueRule and UpdateReservationRow each open one before calling.
  return c.Prepare("UPDATE ReserveList SET ReserveFName = :f, Start_Time = :s, End_Time = :e, Attribute = :a "
                   "WHERE rowid = :rowid")
      .Bind(":f", item.ReserveFName)
      .Bind(":s", item.Start_Time)
      .Bind(":e", item.End_Time)
      .Bind(":a", int64_t{item.Attribute})
      .Bind(":rowid", item.rowid)
      .Execute();
}

}  // namespace

// The given statement must select the columns in ReadItem's order. Unusable rows are left out of
// the result and stay in the table; they are reported only when skipped is not null. size_hint
// merely reserves memory.
std::vector<TReserveItem> ReadReserveList(db::Connection& c, std::vector<SkippedRow>* skipped, std::string_view sql,
                                          size_t size_hint) {
  std::vector<TReserveItem> rows;
  rows.reserve(size_hint);
  auto st = c.Prepare(sql);
  while (st.Step()) {
    TReserveItem it;
    std::string why;
    if (ReadItem(st, it, why))
      rows.push_back(std::move(it));
    else if (skipped)
      skipped->push_back({"ReserveList", it.rowid, why});
  }
  return rows;
}

// Reads the row again, decides on the fresh values and writes the result, all in one transaction.
// item is overwritten with what the row holds now. Delete is also returned when the row was
// already gone, and vanished tells the two cases apart.
DueAction ApplyDueRule(db::Connection& c, TReserveItem& item, TDateTime now, bool* vanished) {
  if (vanished) *vanished = false;
  db::Transaction tx(c);
  // The row as it stands now: another program may have moved or removed it meanwhile.
  auto st = c.Prepare(std::string(kSelectReserve) + " WHERE rowid = :rowid");
  st.Bind(":rowid", item.rowid);
  std::string why;
  if (!st.Step()) {  // another program removed it meanwhile
    if (vanished) *vanished = true;
    return DueAction::Delete;
  }
  // An unreadable row is left alone. Nothing has been written at this point, so returning without
  // Commit loses nothing.
  if (!ReadItem(st, item, why)) return DueAction::Keep;
  Occurrence o{item.Start_Time, item.End_Time};
  DueAction a = AdvanceIfPassed(o, item.Attribute, now);
  if (a == DueAction::Delete) {
    c.Prepare("DELETE FROM ReserveList WHERE rowid = :rowid").Bind(":rowid", item.rowid).Execute();
  } else if (a == DueAction::Advance) {
    // WriteTimes takes its values from item, so the new times must be copied in first; the caller
    // gets them the same way.
    item.Start_Time = o.start;
    item.End_Time = o.end;
    WriteTimes(c, item);
  }
  tx.Commit();
  return a;
}

ReservationStore::ReservationStore(ScheduleDb& db, IMainWindow& main, std::string prefix)
    : db_(db), main_(main), prefix_(std::move(prefix)) {}

// Affects only codes made from now on by AddManualReservation; codes already stored keep their
// prefix.
void ReservationStore::SetGuideCode(int country_code) { prefix_ = GuidePrefix(country_code); }

void ReservationStore::ReadRows(std::string_view sql) {
  list_.clear();
  missed_.clear();
  skipped_.clear();
  // Taken once, so that every row of this load is judged against the same moment.
  const TDateTime now = main_.Now();
  std::vector<TReserveItem> rows;
  {
    db::Transaction tx(db_.connection(), false);
    // clear() leaves the capacity in place, so the room used by the previous load serves as the
    // size hint.
    rows = ReadReserveList(db_.connection(), &skipped_, sql, list_.capacity());
    tx.Commit();
  }
  rows.erase(std::remove_if(rows.begin(), rows.end(), [&](TReserveItem& it) { return !KeepIfStillDue(it, now); }),
             rows.end());
  list_ = std::move(rows);
  // Needed after each load, because the positions in list_ and the next reservation may have
  // changed.
  GetLatestReserved();
}

void ReservationStore::LoadReservations() { ReadRows(kSelectReserve); }

// An unknown column returns false before anything is changed. Otherwise the direction flips on
// each call, even when the column differs from the last one.
bool ReservationStore::LoadReservationsSorted(std::string_view column) {
  if (!IsReserveListColumn(column)) return false;
  // The column text comes from the whitelist, never from the caller.
  static const char* const kColumns[] = {"GCode",         "ChId",       "DevId",    "IsRecord",
                                         "ReservePgName", "ReserveChName", "Start_Time", "End_Time",
                                         "Attribute",     "ReserveFName",  "etcStr"};
  std::string sql;
  for (const char* c : kColumns) {
    std::string_view a = c;
    if (a.size() == column.size() &&
        std::equal(a.begin(), a.end(), column.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); }))
      sql = std::string(kSelectReserve) + " ORDER BY " + c + (sort_descending_ ? " DESC" : "");
  }
  // Flipped after the statement is built, so this load uses the old direction and the next one the
  // opposite.
  sort_descending_ = !sort_descending_;
  ReadRows(sql);
  return true;
}

// Tries the rule on a copy of the times first, so a reservation that is still due costs no
// database access. Only a passed one goes to ApplyDueRule, which decides again from the current
// row.
bool ReservationStore::KeepIfStillDue(TReserveItem& item, TDateTime now) {
  Occurrence o{item.Start_Time, item.End_Time};
  if (AdvanceIfPassed(o, item.Attribute, now) == DueAction::Keep) return true;
  // ApplyDueRule overwrites item, so this copy keeps the reservation as it was loaded for the
  // missed_ report.
  TReserveItem before = item;
  bool vanished = false;
  DueAction a = ApplyDueRule(db_.connection(), item, now, &vanished);
  if (a == DueAction::Delete) {
    if (!vanished) missed_.push_back(before);  // a missed one-time reservation: reported, not silent
    return false;
  }
  return true;
}

// Changes memory only. Callers insert the row first, so that the entry already carries its rowid.
void ReservationStore::AddReservationToList(const TReserveItem& item) {
  list_.push_back(item);
  GetLatestReserved();
}

void ReservationStore::ReplaceReservationList(std::vector<TReserveItem> items) {
  list_ = std::move(items);
  GetLatestReserved();
}

// Removes the first match only, and looks for the next reservation again even when nothing
// matched.
void ReservationStore::RemoveReservationFromList(const std::string& code, const std::string& name) {
  auto it = std::find_if(list_.begin(), list_.end(),
                         [&](const TReserveItem& r) { return r.GCode == code && r.ReservePgName == name; });
  if (it != list_.end()) list_.erase(it);
  GetLatestReserved();
}

void ReservationStore::AddReservedProgramme(const TGuideItem& item) {
  auto p = ParseGCode(item.code);
  // Programmes dated before today are dropped, but one that ended earlier today is kept. A code
  // that does not parse is added too.
  if (p && p->date < std::floor(main_.Now())) return;
  reserved_.push_back(item);
}

// An index out of range, such as the -1 that the search methods use for "none", gives an empty
// string.
std::string ReservationStore::GetReservedCode(int index) const {
  return index >= 0 && static_cast<size_t>(index) < reserved_.size() ? reserved_[static_cast<size_t>(index)].code : "";
}
std::string ReservationStore::GetReservationName(int index) const {
  return index >= 0 && static_cast<size_t>(index) < reserved_.size() ? reserved_[static_cast<size_t>(index)].title
                                                                      : "";
}

int64_t ReservationStore::InsertRow(const TReserveItem& it) {
  auto& c = db_.connection();
  db::Transaction tx(c);
  auto st = c.Prepare(
      "INSERT INTO ReserveList (GCode, ChId, DevId, IsRecord, ReservePgName, ReserveChName, Start_Time, End_Time, "
      "Attribute, ReserveFName, etcStr) VALUES (:code, :chid, :dev, :rec, :name, :chname, :start, :end, :attr, "
      ":fname, :etc)");
  st.Bind(":code", it.GCode).Bind(":dev", int64_t{it.DevId}).Bind(":rec", int64_t{it.IsRecord ? 1 : 0});
  // INT32_MIN is the marker for an empty column, while -1 would be stored as a number. ReadItem
  // turns the empty column back into -1.
  if (it.ChId == INT32_MIN)
    st.BindNull(":chid");  // reservations from the guide leave it empty
  else
    st.Bind(":chid", int64_t{it.ChId});
  st.Bind(":name", it.ReservePgName).Bind(":chname", it.ReserveChName).Bind(":start", it.Start_Time);
  st.Bind(":end", it.End_Time).Bind(":attr", int64_t{it.Attribute}).Bind(":fname", it.ReserveFName);
  st.Bind(":etc", it.etcStr).Execute();
  // This is the rowid of the connection's latest insert, so it must be fetched before anything
  // else is inserted.
  int64_t rowid = c.LastInsertRowid();
  tx.Commit();
  return rowid;
}

// Builds the code first, then the item, then the row, and adds the item to list_ last. The code
// gets the times as entered, while the row gets what StoredTimes makes of them.
std::string ReservationStore::AddManualReservation(char kind, bool is_record, int32_t dev_id, int program_number,
                                                   int channel, TDateTime date, TDateTime start_time,
                                                   TDateTime end_time, const Attribute& attr, const std::string& name,
                                                   const std::string& channel_name, const std::string& slot_text,
                                                   const std::string& chid_text) {
  date = std::floor(date);
  const TDateTime s = start_time - std::floor(start_time);
  // The start's day is subtracted from both times, so an end after midnight stays above 1. A start
  // of 0.9583 (23:00) with an end of 1.0417 (01:00) keeps 1.0417, and date + e falls on the next
  // day.
  const TDateTime e = end_time - std::floor(start_time);
  std::string code = MakeGCode(prefix_, kind, channel, date + s, date + e, program_number);
  // "-1" keeps the code as MakeGCode made it. A single character is tried through DeviceSlotOf
  // first; longer text, or a character it rejects, is read as a decimal number, where text without
  // digits gives 0.
  if (slot_text != "-1") {
    int slot = -1;
    if (slot_text.size() == 1) slot = DeviceSlotOf(slot_text);
    if (slot < 0) slot = std::atoi(slot_text.c_str());
    code = WithDeviceSlot(code, slot);
  }
  Occurrence stored = StoredTimes(date + s, date + e);
  TReserveItem it;
  it.GCode = code;
  it.ChId = std::atoi(chid_text.c_str());
  it.DevId = dev_id;
  it.IsRecord = is_record;
  it.ReservePgName = it.ReserveFName = name;
  it.ReserveChName = channel_name;
  it.Start_Time = stored.start;
  it.End_Time = stored.end;
  it.Attribute = PackAttribute(attr);
  it.etcStr = "/////";
  it.rowid = InsertRow(it);
  AddReservationToList(it);
  return code;
}

void ReservationStore::AddGuideReservation(int slot, bool is_record, const TTableItem& item) {
  const TDateTime date = std::floor(item.start);
  const TDateTime s = item.start - date;
  // A reservation that only switches channel gets one minute, whatever the programme's length: a
  // start at 20:00 ends at 20:01.
  const TDateTime e = is_record ? item.end - date : s + kOneMinute;
  std::string extras = item.director + "/" + item.cast1 + "/" + item.cast2 + "/" + item.cast3 + "/" + item.synopsis + "/";
  // Keeps the text within 255 bytes: at most 252 from the cut plus the three of "../".
  if (extras.size() > 255) extras = CutUtf8(extras, 252) + "../";
  TReserveItem it;
  it.GCode = WithDeviceSlot(item.code, slot);
  it.DevId = item.dev_id;
  it.ChId = INT32_MIN;
  it.IsRecord = is_record;
  it.ReservePgName = it.ReserveFName = item.title;
  it.ReserveChName = item.channel_name;
  Occurrence stored = StoredTimes(date + s, date + e);
  it.Start_Time = stored.start;
  it.End_Time = stored.end;
  it.Attribute = item.attribute;
  it.etcStr = extras;
  it.rowid = InsertRow(it);
  // The row was written with an empty channel, which a load reads as -1, so the entry in memory
  // now matches what a reload would give.
  it.ChId = -1;
  AddReservationToList(it);
}

// Saves the file name, times and attribute; other changed fields are not written. With a rowid
// exactly that row is meant, without one every row with the same code and name is updated.
int64_t ReservationStore::UpdateReservationRow(const TReserveItem& item) {
  auto& c = db_.connection();
  db::Transaction tx(c);
  int64_t n;
  if (item.rowid > 0) {
    n = WriteTimes(c, item);
  } else {
    n = c.Prepare("UPDATE ReserveList SET ReserveFName = :f, Start_Time = :s, End_Time = :e, Attribute = :a "
                  "WHERE GCode = :code AND ReservePgName = :name")
            .Bind(":f", item.ReserveFName)
            .Bind(":s", item.Start_Time)
            .Bind(":e", item.End_Time)
            .Bind(":a", int64_t{item.Attribute})
            .Bind(":code", item.GCode)
            .Bind(":name", item.ReservePgName)
            .Execute();
  }
  tx.Commit();
  return n;
}

// Works from list_: when no entry matches, nothing is written. The entry's stored times are
// written along with the new attribute.
void ReservationStore::UpdateGuideReservationAttribute(const TTableItem& item) {
  auto it = std::find_if(list_.begin(), list_.end(), [&](const TReserveItem& r) {
    return r.ReservePgName == item.title && IsSameProgrammeCode(r.GCode, item.code);
  });
  if (it == list_.end()) return;
  it->Attribute = item.attribute;
  UpdateReservationRow(*it);
}

// Returns the count from the table, which can be 0 while an entry in list_ is still removed.
int64_t ReservationStore::DeleteReservation(const std::string& code, const std::string& name) {
  auto& c = db_.connection();
  db::Transaction tx(c);
  int64_t n = c.Prepare("DELETE FROM ReserveList WHERE GCode = :code AND ReservePgName = :name")
                  .Bind(":code", code)
                  .Bind(":name", name)
                  .Execute();
  tx.Commit();
  RemoveReservationFromList(code, name);
  return n;
}

// Searches from the back, so of several matches the one added last is removed, and only that one.
void ReservationStore::DeleteGuideReservation(const std::string& code, const std::string& title) {
  for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
    if (it->ReservePgName != title || !IsSameProgrammeCode(it->GCode, code)) continue;
    // The copy is needed because erase destroys the entry, while its rowid and code are used
    // afterwards.
    TReserveItem gone = *it;
    // A reverse iterator's base() points one past its element, so the next one's base() points at
    // the element itself. For the last of three entries, it.base() is end() and
    // std::next(it).base() is index 2.
    list_.erase(std::next(it).base());
    auto& c = db_.connection();
    db::Transaction tx(c);
    if (gone.rowid > 0)
      c.Prepare("DELETE FROM ReserveList WHERE rowid = :rowid").Bind(":rowid", gone.rowid).Execute();
    else
      c.Prepare("DELETE FROM ReserveList WHERE GCode = :code AND ReservePgName = :name")
          .Bind(":code", gone.GCode)
          .Bind(":name", title)
          .Execute();
    tx.Commit();
    break;
  }
  GetLatestReserved();
}

// Without keep, a one-time reservation is deleted and a repeating one moves to its next occurrence
// after t. With keep, the entry in list_ is written back unchanged, and only its code and name are
// taken from r.
void ReservationStore::AdvanceReservation(const TReserveItem& r, bool keep, TDateTime t) {
  const int kind = RepeatKind(r.Attribute);
  if (!keep && kind == 0) {
    DeleteReservation(r.GCode, r.ReservePgName);
    return;
  }
  auto it = std::find_if(list_.begin(), list_.end(),
                         [&](const TReserveItem& e) { return e.GCode == r.GCode && e.ReservePgName == r.ReservePgName; });
  if (it == list_.end()) return;
  if (!keep) {
    Occurrence o = NextOccurrenceAfter({it->Start_Time, it->End_Time}, kind, t);
    it->Start_Time = o.start;
    it->End_Time = o.end;
    it->Attribute = r.Attribute;
  }
  UpdateReservationRow(*it);
}

void ReservationStore::AdvanceReservationByName(const std::string& code, const std::string& name) {
  auto it = std::find_if(list_.begin(), list_.end(),
                         [&](const TReserveItem& e) { return e.GCode == code && e.ReservePgName == name; });
  // Passes a copy, because AdvanceReservation may erase this very entry, and a reference into
  // list_ would then no longer refer to it.
  if (it != list_.end()) AdvanceReservation(TReserveItem(*it), false, main_.Now());
}

// Before the start, at least 10 seconds must remain: for a start at 20:00:00, 19:59:50 passes and
// 19:59:51 does not.
bool ReservationStore::IsReservationPending(TDateTime start_time, TDateTime end_rel, TDateTime now_time) {
  const int64_t st = Seconds(start_time), now = Seconds(now_time);
  const int64_t remaining = st < 60 ? 86400 - now : st - now;  // a start at 00:00 counts as the day's end
  if (remaining > 0) return remaining >= 10;
  // Once started, it stays pending until 29 seconds after its end: with an end at 21:00:00,
  // 21:00:28 still counts and 21:00:29 does not.
  return Seconds(end_rel) + 29 > now;
}

bool ReservationStore::IsRepeatDayToday(int32_t attribute, TDateTime start, TDateTime today) {
  // WeekdaySet gives one bit per weekday, and the shift brings today's bit to the lowest place.
  return (WeekdaySet(RepeatKind(attribute), start) >> DayOfWeek(today)) & 1;
}

// Returns the index in list_ of today's pending reservation with the smallest gap to now, or -1.
// One already under way has a negative gap, so at 20:00 an entry from 19:50 beats one at 20:30.
int ReservationStore::GetLatestReserved() {
  const TDateTime now = std::round(main_.Now() * 86400.0) / 86400.0;
  const TDateTime today = std::floor(now);
  const TDateTime now_time = now - today;
  const std::string running = main_.RunningCode();
  // The gap is measured in days and stays below 1 within a day, so 100 loses to any candidate.
  double best = 100;
  int found = -1;
  bool watch = false;
  for (size_t i = 0; i < list_.size(); ++i) {
    const auto& e = list_[i];
    const TDateTime d = std::floor(e.Start_Time);
    const TDateTime start_time = e.Start_Time - d, end_rel = e.End_Time - d;
    if (d != today || !IsReservationPending(start_time, end_rel, now_time) ||
        !IsRepeatDayToday(e.Attribute, e.Start_Time, today))
      continue;
    const double gap = start_time - now_time;
    // The strict comparison keeps the earlier entry when two start together. The reservation
    // already running is left out, so that it is not picked again.
    if (gap < best && e.GCode != running) {
      best = gap;
      found = static_cast<int>(i);
      watch = !e.IsRecord;
    }
  }
  const bool idle = main_.IsAlarmIdle();
  // The main window is told only while its alarm is idle, and then only with a single device or
  // when the chosen entry is not a recording. The index is returned in either case.
  if ((main_.DeviceCount() == 1 || watch) && found >= 0 && idle)
    main_.SetNextReservation(list_[static_cast<size_t>(found)]);
  return found;
}

// Codes starting with 'G' are resolved by the main window, others carry the channel themselves.
// The empty test must come before code[0].
int ReservationStore::ChannelOf(const std::string& code) {
  return !code.empty() && code[0] == 'G' ? main_.StationChannelOfCode(code) : GetGCodeChannel(code);
}

// Reports the first entry that shares time, weekday and device with the new one. Manual compares
// with every entry, Except leaves out the reservation being edited, and Guide leaves out entries
// for the same programme.
bool ReservationStore::Conflict(Family f, int32_t dev_id, int channel, const Attribute& attr, TDateTime ns,
                                TDateTime ne, const std::string& name, const std::string& code, int* index) {
  if (index) *index = -1;
  for (size_t i = 0; i < list_.size(); ++i) {
    const auto& p = list_[i];
    if (f == Family::Except && p.GCode == code && p.ReservePgName == name) continue;
    if (f == Family::Guide && p.ReservePgName == name && IsSameProgrammeCode(p.GCode, code)) continue;
    if (!Overlaps(p.Start_Time, p.End_Time, ns, ne)) continue;
    const int pk = RepeatKind(p.Attribute);
    const int nk = attr.repeat <= 6 ? attr.repeat : 0;
    // A reservation that crosses midnight touches two weekdays, so besides the two start days each
    // end day is compared with the other's start day.
    if (!RepeatDaysIntersect(pk, p.Start_Time, nk, ns) && !RepeatDaysIntersect(pk, p.Start_Time, nk, ne) &&
        !RepeatDaysIntersect(pk, p.End_Time, nk, ns))
      continue;
    // Guide callers pass -1 as dev_id, so for them the slots inside the codes are compared
    // instead.
    const bool same_device = f == Family::Guide ? DeviceSlotOf(p.GCode) == DeviceSlotOf(code) : p.DevId == dev_id;
    // Two analog or external channels conflict even on different devices.
    if (same_device || (IsAnalogOrExternal(channel) && IsAnalogOrExternal(ChannelOf(p.GCode)))) {
      if (index) *index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

bool ReservationStore::FindConflictingReservation(int32_t dev_id, int channel, const Attribute& attr,
                                                  TDateTime start, TDateTime end, int* index) {
  return Conflict(Family::Manual, dev_id, channel, attr, start, end, "", "", index);
}

bool ReservationStore::FindConflictExcept(int32_t dev_id, int channel, const Attribute& attr, TDateTime start,
                                          TDateTime end, const std::string& name, const std::string& code) {
  return Conflict(Family::Except, dev_id, channel, attr, start, end, name, code, nullptr);
}

bool ReservationStore::FindGuideReservationConflict(const std::string& code, const std::string& title,
                                                    const Attribute& attr, TDateTime start, TDateTime end,
                                                    int channel) {
  return Conflict(Family::Guide, -1, channel, attr, start, end, title, code, nullptr);
}

bool ReservationStore::CanReserveGuideItem(const std::string& code) {
  return main_.DeviceCount() <= 1 ? CanReserveOnSingleDevice(code) : HasFreeDeviceFor(code);
}

bool ReservationStore::CanReserveOnSingleDevice(const std::string& code) {
  overlap_index_ = -1;
  auto iv = IntervalOf(code);
  // Only the end counts, so a programme already running can still be reserved if it lasts 30
  // seconds more. On this refusal overlap_index_ stays -1, whereas an overlap puts the blocking
  // entry's index there.
  if (!iv || Seconds(iv->end) < Seconds(main_.Now() + 30 * kOneSecond)) return false;
  return !FindReservedOverlap(code, iv->start, iv->end, &overlap_index_);
}

bool ReservationStore::FindReservedOverlap(const std::string& code, TDateTime start, TDateTime end, int* index) {
  *index = -1;
  const bool reservation = IsReservationCode(code);
  for (size_t i = 0; i < reserved_.size(); ++i) {
    const auto& e = reserved_[i];
    auto iv = IntervalOf(e.code);
    if (!iv) continue;
    // An equal code blocks only when it is a reservation code; a programme's own guide code does
    // not clash with itself.
    const bool same = e.code == code;
    if ((same && reservation) || (!same && Overlaps(iv->start, iv->end, start, end))) {
      *index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

bool ReservationStore::HasFreeDeviceFor(const std::string& code) {
  auto iv = IntervalOf(code);
  if (!iv) return false;
  // 9999 must be tested before the range, since it would otherwise count as digital.
  auto kind = [](int ch) { return (ch == 0 || ch == 9999) ? 0 : (ch >= 5001 ? 1 : 2); };  // external, digital, analog
  int devices[3] = {0, 0, 0};
  const auto caps = main_.DeviceCapabilities();
  // A device with several capability bits is counted under each kind, so the three counts can add
  // up to more than the number of devices. That is why total is compared separately with
  // caps.size().
  for (uint32_t c : caps) {
    if (c & (1u << 3)) ++devices[0];
    if (c & (1u << 1)) ++devices[1];
    if (c & (1u << 2)) ++devices[2];
  }
  int overlaps[3] = {0, 0, 0}, total = 0;
  for (const auto& e : reserved_) {
    // An exact match refuses at once, before any times are compared.
    if (e.code == code) return false;
    auto ev = IntervalOf(e.code);
    if (!ev) continue;
    const bool overlap = (Seconds(ev->start) >= Seconds(iv->start) && Seconds(ev->start) < Seconds(iv->end)) ||
                         (Seconds(iv->start) > Seconds(ev->start) && Seconds(iv->start) < Seconds(ev->end));
    if (!overlap) continue;
    ++total;
    ++overlaps[kind(ChannelOf(e.code))];  // each entry by its own channel
  }
  const int k = kind(ChannelOf(code));
  return !(total >= static_cast<int>(caps.size()) || devices[k] < overlaps[k]);
}

// With other_codes_only false, the first overlapping entry is enough. With it true, entries with
// the same code are ignored and the others must be at least as many as the devices: with two
// devices, one overlap gives false and two give true. index is -1 whenever the result is false.
bool ReservationStore::FindOverlap(bool other_codes_only, const std::string& code, TDateTime start, TDateTime end,
                                   int* index) {
  *index = -1;
  int count = 0;
  for (size_t i = 0; i < reserved_.size(); ++i) {
    const auto& e = reserved_[i];
    auto p = ParseGCode(e.code);
    if (!p) continue;
    TDateTime es = p->date + p->start, ee = p->date + p->end;
    // An end before the start means the programme runs past midnight: 23:00 to 01:00 gets its end
    // moved to the next day.
    if (ee < es) ee += 1;
    if (!(Seconds(es) < Seconds(end) && Seconds(ee) > Seconds(start))) continue;
    if (!other_codes_only) {
      *index = static_cast<int>(i);
      return true;
    }
    if (e.code == code) continue;
    ++count;
    *index = static_cast<int>(i);
  }
  // The count > 0 test keeps a device count of 0 from being reported as an overlap when there is
  // none.
  if (other_codes_only && count > 0 && count >= main_.DeviceCount()) return true;
  *index = -1;
  return false;
}

// Searches from the back, like DeleteGuideReservation, so both settle on the same entry when the
// repeat days allow it. The outputs are set only when true is returned.
bool ReservationStore::FindReservationOfGuideItem(const std::string& code, const std::string& title,
                                                  int32_t* attribute, bool* is_record) {
  if (code.empty() || code[0] != 'G') return false;
  auto p = ParseGCode(code);
  if (!p) return false;
  for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
    if (it->ReservePgName != title || !IsSameProgrammeCode(it->GCode, code)) continue;
    const int kind = RepeatKind(it->Attribute);
    // Kinds 0 and 2 repeat on the weekday of their own start; a one-time one on its date only.
    if (kind == 0 && std::floor(it->Start_Time) != p->date) continue;
    // The weekday tested is that of the programme's date, so a repeating reservation also matches
    // on days other than that of its stored start.
    if (!((WeekdaySet(kind, it->Start_Time) >> DayOfWeek(p->date)) & 1)) continue;
    *attribute = it->Attribute;
    *is_record = it->IsRecord;
    return true;
  }
  return false;
}

// Note the parameter order: end comes before start, while StoredTimes takes the start first. Only
// the table is written, and the new rowid is returned.
int64_t ReservationStore::InsertReservation(int32_t dev_id, const std::string& code, int32_t ch_id, bool is_record,
                                            const std::string& channel_name, const std::string& name,
                                            int32_t attribute, TDateTime end, TDateTime start) {
  Occurrence stored = StoredTimes(start, end);
  TReserveItem it;
  it.GCode = code;
  it.ChId = ch_id;
  it.DevId = dev_id;
  it.IsRecord = is_record;
  it.ReservePgName = it.ReserveFName = name;
  it.ReserveChName = channel_name;
  it.Start_Time = stored.start;
  it.End_Time = stored.end;
  it.Attribute = attribute;
  it.etcStr = "////";
  return InsertRow(it);
}

// The file name is set to the same text as the name, through one parameter used twice. The times
// are written as given, and list_ is not changed.
int64_t ReservationStore::UpdateReservation(int64_t rowid, const std::string& code, const std::string& name,
                                            TDateTime start, TDateTime end, int32_t attribute) {
  auto& c = db_.connection();
  db::Transaction tx(c);
  int64_t n = c.Prepare("UPDATE ReserveList SET GCode = :code, ReservePgName = :name, Start_Time = :s, "
                        "End_Time = :e, ReserveFName = :name, Attribute = :a WHERE rowid = :rowid")
                  .Bind(":code", code)
                  .Bind(":name", name)
                  .Bind(":s", start)
                  .Bind(":e", end)
                  .Bind(":a", int64_t{attribute})
                  .Bind(":rowid", rowid)
                  .Execute();
  tx.Commit();
  return n;
}

// refusal becomes 0 only when the start is too near. A malformed code or a conflict also returns
// false but leaves it at -1. Here too the end is passed before the start.
bool ReservationStore::CanReserve(int32_t dev_id, const std::string& code, TDateTime end, TDateTime start,
                                  int* refusal) {
  *refusal = -1;
  if (!IsGCodeValid(code)) return false;
  // The start must lie more than 30 seconds ahead: at 19:59:30 a start at 20:00:00 is refused, at
  // 19:59:29 it passes.
  if (!(Seconds(main_.Now() + 30 * kOneSecond) < Seconds(start))) {
    *refusal = 0;
    return false;
  }
  int index;
  return !FindConflictingReservation(dev_id, GetGCodeChannel(code), UnpackAttribute(0), start, end, &index);
}

}  // namespace vantra::schedule
