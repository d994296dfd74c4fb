#include "schedule/maintenance.h"

#include "schedule/codes.h"
#include "schedule/reservations.h"
#include "settings/shared_values.h"

namespace vantra::schedule {

MaintenanceReport CheckReservations(ScheduleDb& db, TDateTime now) {
  MaintenanceReport report;
  // One write transaction for the whole pass: the rows' updates and deletes are committed
  // together, not one file sync each, and no other program sees half a pass.
  db::Transaction pass(db.connection());
  std::vector<TReserveItem> rows;
  {
    db::Transaction tx(db.connection(), false);
    rows = ReadReserveList(db.connection(), &report.skipped);
    tx.Commit();
  }
  for (auto& row : rows) {
    Occurrence o{row.Start_Time, row.End_Time};
    if (AdvanceIfPassed(o, row.Attribute, now) == DueAction::Keep) continue;  // as read: still due
    TReserveItem before = row;
    bool vanished = false;
    DueAction a = ApplyDueRule(db.connection(), row, now, &vanished);
    if (vanished) continue;
    switch (a) {
      case DueAction::Advance:
        ++report.advanced;
        break;
      case DueAction::Delete:
        report.deleted.push_back(before);
        break;
      case DueAction::Keep:
        break;
    }
  }
  pass.Commit();
  return report;
}

MaintenanceReport RunReservationCheck(ScheduleDb& db, TDateTime now) {
  MaintenanceReport r = CheckReservations(db, now);
  settings::shared::SetMdbCheckingState(1);
  return r;
}

}  // namespace vantra::schedule
