// The tray's access to the schedule database: its reservations, devices and channels read
// into the model, and its writes (a reservation from a listing file, the editor's insert,
// the correction's update, the delete) made through the schedule library's store, so that a
// reservation the tray writes is exactly what the viewer hands its recording runner. Before
// each load the maintenance program brings the rows up to date.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schedule/reservations.h"
#include "tray/links.h"
#include "tray/model.h"

namespace vantra::tray {

// Attribute word of a listing-file reservation: quality index 6, keep 0, once.
inline constexpr int32_t kTrayAttribute = 1536;

// kNotStored: the checks passed but the database took no row.
enum class Refusal { kNone, kTooLate, kOverlap, kNotStored };

// Message texts by string number.
inline constexpr const char* kMsgPassedHours = "Cannot assign a scheduled recording to passed hours.";  // 220
inline constexpr const char* kMsgOverlap = "Recording time overlaps - check the other schedules for recording";  // 221
inline constexpr const char* kMsgNotStored = "The reservation could not be stored.";
inline const char* RefusalText(Refusal r) {
  return r == Refusal::kTooLate ? kMsgPassedHours : r == Refusal::kNotStored ? kMsgNotStored : kMsgOverlap;
}

class TrayDatabase {
 public:
  // `maintenance` may be null (no hand-shake). `country_code` fills the codes' prefix.
  TrayDatabase(schedule::ScheduleDb& db, IMaintenanceLink* maintenance, int country_code);

  ReservationModel& model() { return model_; }
  schedule::ReservationStore& store() { return store_; }
  const std::string& prefix() const { return store_.prefix(); }

  // Hand-shake, then the ReserveList rows of the kinds the tray shows ("G", "M", "D", "T")
  // into the model; rows that cannot be used are left and listed in `skipped()`.
  void LoadReservations();
  const std::vector<schedule::SkippedRow>& skipped() const { return skipped_; }
  // Has the maintenance program walk the rows: "MdbCheckingState" 0, the check sent, then up
  // to 15 readings 200 ms apart for its 1; at once when it is not running or the send failed.
  // Returns whether it answered.
  bool SyncWithMaintenance();
  void ReadDeviceList();
  void ReadChannelList();

  std::string MakeTrayGCode(int channel_code, int program_number, TDateTime end, TDateTime start) const;
  // A start at least 30 s ahead and no conflict on the device (or between analog channels).
  Refusal CanReserve(int32_t dev_id, const std::string& code, TDateTime end, TDateTime start);
  // The listing import's reservation: checked, inserted, the list reloaded.
  Refusal AddTrayReservation(int32_t dev_id, int channel_code, const std::string& channel_name,
                             const std::string& program_name, int program_number, TDateTime end, TDateTime start);
  // One ReserveList row (names bound as parameters); the rowid, 0 when nothing was written.
  int64_t InsertReservation(int32_t dev_id, const std::string& code, int32_t ch_id, bool is_record,
                            const std::string& channel_name, const std::string& program_name, int32_t attribute,
                            TDateTime end, TDateTime start);
  // The rows with the row's code and exactly its name: never a "contains" match that could
  // take other reservations with it. Rows deleted.
  int64_t DeleteReservation(const schedule::TReserveItem& row);
  // The correction's typed values on the row it was read from. Rows changed.
  int64_t UpdateReservation(const schedule::TReserveItem& row, const std::string& new_code,
                            const std::string& program_name, TDateTime start, TDateTime end, int32_t attribute);

  // Conflicts under the schedule library's rules with the rows of the model (`except` a row
  // index that is being corrected).
  bool IsReservationConflict(int32_t dev_id, int channel, int32_t attribute, TDateTime start, TDateTime end,
                             int except = -1);

 private:
  class TrayMainWindow : public schedule::IMainWindow {
   public:
    explicit TrayMainWindow(TrayDatabase& db) : db_(db) {}
    void SetNextReservation(const schedule::TReserveItem&) override {}
    bool IsAlarmIdle() override { return false; }
    std::string RunningCode() override { return {}; }
    int DeviceCount() override { return static_cast<int>(db_.model_.devices().size()); }
    std::vector<uint32_t> DeviceCapabilities() override { return {}; }
    int StationChannelOfCode(const std::string& code) override { return schedule::GetGCodeChannel(code); }

   private:
    TrayDatabase& db_;
  };

  schedule::ScheduleDb& db_;
  IMaintenanceLink* maintenance_;
  ReservationModel model_;
  TrayMainWindow main_;
  schedule::ReservationStore store_;
  std::vector<schedule::SkippedRow> skipped_;
};

}  // namespace vantra::tray
