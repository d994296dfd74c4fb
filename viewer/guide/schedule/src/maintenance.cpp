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
  // The rows were read inside the pass's write transaction, so no other program can have
  // moved or removed one since: each passed row is written straight away, through two
  // statements prepared once, without the per-row re-read the due rule makes elsewhere.
  auto remove = db.connection().Prepare("DELETE FROM ReserveList WHERE rowid = :rowid");
  auto advance = db.connection().Prepare("UPDATE ReserveList SET Start_Time = :s, End_Time = :e WHERE rowid = :rowid");
  for (auto& row : rows) {
    Occurrence o{row.Start_Time, row.End_Time};
    switch (AdvanceIfPassed(o, row.Attribute, now)) {
      case DueAction::Keep:
        break;
      case DueAction::Delete:
        remove.Reset().Bind(":rowid", row.rowid).Execute();
        report.deleted.push_back(row);
        break;
      case DueAction::Advance:
        advance.Reset().Bind(":s", o.start).Bind(":e", o.end).Bind(":rowid", row.rowid).Execute();
        ++report.advanced;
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
