/*
 * Loads reservations, devices and channels into the tray's model and passes changes on to the
 * schedule store. The reservations exist twice, as the store's list for conflict checks and as the
 * model's rows, and LoadReservations replaces both together. InsertReservation and
 * UpdateReservation leave the model as it was, so their callers reload afterwards.
 */
#include "tray/database.h"

#include <algorithm>
#include <cstdio>

#include "schedule/codes.h"
#include "settings/shared_values.h"
#include "win/clock.h"

namespace vantra::tray {

using schedule::TReserveItem;

namespace {
// Country 61 gives "T061" and 1 gives "T001"; the remainder keeps longer codes to three digits.
std::string Prefix(int country_code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "T%03d", country_code % 1000);
  return buf;
}
bool ShownKind(const std::string& code) {
  return !code.empty() && (code[0] == 'G' || code[0] == 'M' || code[0] == 'D' || code[0] == 'T');
}
}  // namespace

TrayDatabase::TrayDatabase(schedule::ScheduleDb& db, IMaintenanceLink* maintenance, int country_code)
    : db_(db), maintenance_(maintenance), main_(*this), store_(db, main_, Prefix(country_code)) {}

// The state is cleared before the request so that a 1 left from an earlier check is not taken for
// the answer. It is then polled up to 15 times, 200 ms apart, which can hold the caller for about
// 3 seconds. LoadReservations ignores the result and reads the rows even without an answer.
bool TrayDatabase::SyncWithMaintenance() {
  if (!maintenance_) return false;
  settings::shared::SetMdbCheckingState(0);
  if (!maintenance_->RequestCheck()) return false;
  for (int i = 0; i < 15; ++i) {
    if (settings::shared::MdbCheckingState() == 1) return true;
    win::clock().sleep_ms(200);
  }
  return false;
}

void TrayDatabase::LoadReservations() {
  SyncWithMaintenance();
  skipped_.clear();
  auto rows = schedule::ReadReserveList(db_.connection(), &skipped_);
  // Filtered before either copy is made, so the store's checks and the model work on the same
  // rows.
  rows.erase(std::remove_if(rows.begin(), rows.end(), [](const TReserveItem& r) { return !ShownKind(r.GCode); }),
             rows.end());
  // One copy for the store's conflict checks; the model takes the rows read.
  store_.ReplaceReservationList(rows);
  model_.rows() = std::move(rows);
}

void TrayDatabase::ReadDeviceList() {
  schedule::RecordedStore rec(db_);
  model_.devices() = rec.ReadDeviceList();
}

void TrayDatabase::ReadChannelList() {
  schedule::RecordedStore rec(db_);
  model_.channels() = rec.ReadChannelList();
}

// Takes the end before the start, while MakeGCode wants the start first; both have the same type,
// so a mix-up would compile.
std::string TrayDatabase::MakeTrayGCode(int channel_code, int program_number, TDateTime end, TDateTime start) const {
  return schedule::MakeGCode(store_.prefix(), 'T', channel_code, start, end, program_number);
}

Refusal TrayDatabase::CanReserve(int32_t dev_id, const std::string& code, TDateTime end, TDateTime start) {
  // Stays -1 unless the store sets it: 0 or more is reported as too late, -1 as an overlap.
  int refusal = -1;
  if (store_.CanReserve(dev_id, code, end, start, &refusal)) return Refusal::kNone;
  return refusal >= 0 ? Refusal::kTooLate : Refusal::kOverlap;
}

Refusal TrayDatabase::AddTrayReservation(int32_t dev_id, int channel_code, const std::string& channel_name,
                                         const std::string& program_name, int program_number, TDateTime end,
                                         TDateTime start) {
  const std::string code = MakeTrayGCode(channel_code, program_number, end, start);
  Refusal r = CanReserve(dev_id, code, end, start);
  if (r != Refusal::kNone) return r;
  // The row is a recording without a channel id (-1), and the bare kTrayAttribute adds no repeat
  // cycle.
  if (InsertReservation(dev_id, code, -1, true, channel_name, program_name, kTrayAttribute, end, start) <= 0)
    return Refusal::kNotStored;
  LoadReservations();
  return Refusal::kNone;
}

int64_t TrayDatabase::InsertReservation(int32_t dev_id, const std::string& code, int32_t ch_id, bool is_record,
                                        const std::string& channel_name, const std::string& program_name,
                                        int32_t attribute, TDateTime end, TDateTime start) {
  return store_.InsertReservation(dev_id, code, ch_id, is_record, channel_name, program_name, attribute, end, start);
}

int64_t TrayDatabase::DeleteReservation(const TReserveItem& row) {
  const int64_t n = store_.DeleteReservation(row.GCode, row.ReservePgName);
  auto& rows = model_.rows();
  // Counting down keeps the indices still to be visited valid when a removal shifts the later
  // rows.
  for (size_t i = rows.size(); i-- > 0;)
    if (rows[i].GCode == row.GCode && rows[i].ReservePgName == row.ReservePgName) model_.RemoveRow(i);
  return n;
}

int64_t TrayDatabase::UpdateReservation(const TReserveItem& row, const std::string& new_code,
                                        const std::string& program_name, TDateTime start, TDateTime end,
                                        int32_t attribute) {
  return store_.UpdateReservation(row.rowid, new_code, program_name, start, end, attribute);
}

bool TrayDatabase::IsReservationConflict(int32_t dev_id, int channel, int32_t attribute, TDateTime start,
                                         TDateTime end, int except) {
  // A negative `except` checks against the whole list. Otherwise that row's title and code are
  // left out, so an edited reservation does not conflict with itself; an index past the end
  // throws.
  if (except < 0) {
    int index;
    return store_.FindConflictingReservation(dev_id, channel, schedule::UnpackAttribute(attribute), start, end,
                                             &index);
  }
  const auto& r = model_.rows().at(static_cast<size_t>(except));
  return store_.FindConflictExcept(dev_id, channel, schedule::UnpackAttribute(attribute), start, end,
                                   r.ReservePgName, r.GCode);
}

}  // namespace vantra::tray
