// The reservation store: the ReserveList rows and their list in memory, how reservations are
// added, corrected, advanced and deleted, the conflict checks, and the choice of the next
// reservation for the main window. Rows are changed by rowid and titles compared exactly; every
// change is one transaction. The tray's operations (insert, update, delete, its own check) use
// the same rules, so a reservation the tray writes is the one the viewer hands over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schedule/codes.h"
#include "schedule/database.h"

namespace vantra::schedule {

// What the store needs of the main window (the viewer shell provides it; tests fake it).
class IMainWindow {
 public:
  virtual ~IMainWindow() = default;
  virtual void SetNextReservation(const TReserveItem& item) = 0;
  virtual bool IsAlarmIdle() = 0;                  // its alarm timer's tag is -1
  virtual std::string RunningCode() = 0;           // code of the reservation it runs, "" when none
  virtual int DeviceCount() = 0;
  // Capability words of the engine's devices (bit 1 digital, bit 2 analog, bit 3 external).
  virtual std::vector<uint32_t> DeviceCapabilities() = 0;
  // The station channel of a guide code (the guide window's station list).
  virtual int StationChannelOfCode(const std::string& code) = 0;
  virtual TDateTime Now() { return NowLocal(); }
};

// A programme of the guide's table view, as a reservation is made from it.
struct TTableItem {
  std::string code, title;
  int32_t attribute = 0;  // packed
  std::string director, cast1, cast2, cast3, synopsis;
  TDateTime start = 0, end = 0;
  std::string channel_name;
  int32_t dev_id = 0;  // of the chosen slot
};

class ReservationStore {
 public:
  ReservationStore(ScheduleDb& db, IMainWindow& main, std::string prefix = "G082");

  void SetGuideCode(int country_code);
  const std::string& prefix() const { return prefix_; }

  // Loading. Past reservations are advanced or deleted (deleted ones are listed in
  // `missed()`), rows that cannot be used are skipped and listed in `skipped()`.
  void LoadReservations();
  // Sorted by a ReserveList column (others are refused: false); ascending and descending in
  // turn.
  bool LoadReservationsSorted(std::string_view column);
  bool KeepIfStillDue(TReserveItem& item, TDateTime now);
  void AddReservationToList(const TReserveItem& item);
  void RemoveReservationFromList(const std::string& code, const std::string& name);
  void ClearReservationList() { list_.clear(); }
  // Takes a whole list read elsewhere (the tray's load) in one step.
  void ReplaceReservationList(std::vector<TReserveItem> items);
  int GetReservationCount() const { return static_cast<int>(list_.size()); }
  const std::vector<TReserveItem>& list() const { return list_; }
  const std::vector<TReserveItem>& missed() const { return missed_; }
  const std::vector<SkippedRow>& skipped() const { return skipped_; }

  // The reserved-programme list of the now/next path.
  void AddReservedProgramme(const TGuideItem& item);
  void ClearReservedProgrammes() { reserved_.clear(); }
  std::string GetReservedCode(int index) const;
  std::string GetReservationName(int index) const;

  // Writing.
  std::string AddManualReservation(char kind, bool is_record, int32_t dev_id, int program_number, int channel,
                                   TDateTime date, TDateTime start_time, TDateTime end_time, const Attribute& attr,
                                   const std::string& name, const std::string& channel_name,
                                   const std::string& slot_text, const std::string& chid_text);
  void AddGuideReservation(int slot, bool is_record, const TTableItem& item);
  int64_t UpdateReservationRow(const TReserveItem& item);
  void UpdateGuideReservationAttribute(const TTableItem& item);
  int64_t DeleteReservation(const std::string& code, const std::string& name);
  void DeleteGuideReservation(const std::string& code, const std::string& title);
  void AdvanceReservation(const TReserveItem& item, bool keep, TDateTime t);
  void AdvanceReservationByName(const std::string& code, const std::string& name);

  // Choosing the next reservation. Returns the index chosen (-1 when none).
  int GetLatestReserved();
  static bool IsReservationPending(TDateTime start_time, TDateTime end_rel, TDateTime now_time);
  static bool IsRepeatDayToday(int32_t attribute, TDateTime start, TDateTime today);

  // Conflicts.
  bool FindConflictingReservation(int32_t dev_id, int channel, const Attribute& attr, TDateTime start,
                                  TDateTime end, int* index);
  bool FindConflictExcept(int32_t dev_id, int channel, const Attribute& attr, TDateTime start, TDateTime end,
                          const std::string& name, const std::string& code);
  bool FindGuideReservationConflict(const std::string& code, const std::string& title, const Attribute& attr,
                                    TDateTime start, TDateTime end, int channel);
  bool CanReserveGuideItem(const std::string& code);
  bool CanReserveOnSingleDevice(const std::string& code);
  bool HasFreeDeviceFor(const std::string& code);
  bool FindReservedOverlap(const std::string& code, TDateTime start, TDateTime end, int* index);
  bool FindOverlap(bool other_codes_only, const std::string& code, TDateTime start, TDateTime end, int* index);
  bool FindReservationOfGuideItem(const std::string& code, const std::string& title, int32_t* attribute,
                                  bool* is_record);
  int overlap_index() const { return overlap_index_; }
  static bool IsAnalogOrExternal(int channel) { return channel == 0 || channel == 9999 || channel < 3000; }

  // The tray's operations on the same rows and rules. InsertReservation applies the midnight
  // rule of stored times; CanReserve refuses a start less than 30 seconds ahead (refusal 0)
  // and an invalid code or a conflict (refusal -1).
  int64_t InsertReservation(int32_t dev_id, const std::string& code, int32_t ch_id, bool is_record,
                            const std::string& channel_name, const std::string& name, int32_t attribute,
                            TDateTime end, TDateTime start);
  int64_t UpdateReservation(int64_t rowid, const std::string& code, const std::string& name, TDateTime start,
                            TDateTime end, int32_t attribute);
  bool CanReserve(int32_t dev_id, const std::string& code, TDateTime end, TDateTime start, int* refusal);

 private:
  enum class Family { Manual, Except, Guide };
  bool Conflict(Family f, int32_t dev_id, int channel, const Attribute& attr, TDateTime ns, TDateTime ne,
                const std::string& name, const std::string& code, int* index);
  int ChannelOf(const std::string& code);
  int64_t InsertRow(const TReserveItem& item);
  void ReadRows(std::string_view sql);

  ScheduleDb& db_;
  IMainWindow& main_;
  std::string prefix_;
  std::vector<TReserveItem> list_;
  std::vector<TReserveItem> missed_;
  std::vector<SkippedRow> skipped_;
  std::vector<TGuideItem> reserved_;
  bool sort_descending_ = false;
  int overlap_index_ = -1;
};

inline constexpr const char* kSelectReserveList =
    "SELECT rowid, GCode, ChId, DevId, IsRecord, ReservePgName, ReserveChName, Start_Time, End_Time, Attribute, "
    "ReserveFName, etcStr FROM ReserveList";
// Reads every ReserveList row (skipping and reporting those that cannot be used).
std::vector<TReserveItem> ReadReserveList(db::Connection& c, std::vector<SkippedRow>* skipped,
                                          std::string_view sql = kSelectReserveList, size_t size_hint = 64);
// One advance-or-delete of a row by rowid, in one transaction, on the row as it stands then
// (`item` receives it); returns what happened. A row another program removed meanwhile gives
// Delete with `vanished` set.
DueAction ApplyDueRule(db::Connection& c, TReserveItem& item, TDateTime now, bool* vanished = nullptr);

}  // namespace vantra::schedule
