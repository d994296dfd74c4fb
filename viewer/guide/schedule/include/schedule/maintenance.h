// The reservation pass the maintenance program runs for the tray before every load: past
// repeating reservations move on to their next occurrence, past one-time ones are deleted,
// with the same rule and the same rows as the viewer's own load. Then the hand-shake flag
// "MdbCheckingState" is raised.
#pragma once

#include <vector>

#include "schedule/database.h"

namespace vantra::schedule {

struct MaintenanceReport {
  int advanced = 0;
  std::vector<TReserveItem> deleted;  // missed one-time reservations
  std::vector<SkippedRow> skipped;    // rows that cannot be used (left in the table)
};

MaintenanceReport CheckReservations(ScheduleDb& db, TDateTime now);
// CheckReservations, then "MdbCheckingState" = 1 in the Data key.
MaintenanceReport RunReservationCheck(ScheduleDb& db, TDateTime now);

}  // namespace vantra::schedule
