// Web guide answers into the schedule database: a day block replaces the day's programmes
// while the day's marks and recording links, kept in memory, are put back in the same
// transaction; a marks list is applied once per distinct answer; the repeat slots of marked
// programmes give every-day marks to the new rows. Bad answers change nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "schedule/database.h"
#include "schedule/guide.h"
#include "schedule/reservations.h"
#include "web/parsers.h"

namespace vantra::guide::web {

using schedule::TDateTime;

struct ImportResult {
  int count = 0;         // the header's programme count
  bool applied = false;  // rows were replaced
  int skipped = 0;       // records whose code does not convert
  std::string error;     // why nothing was applied, for the log
};

class TGuideImport {
 public:
  TGuideImport(schedule::ScheduleDb& db, schedule::GuideQueries& queries, std::string prefix)
      : db_(db), q_(queries), prefix_(std::move(prefix)) {}

  // A day block. With `check` the day is replaced only when its stored version is older (for
  // today and later), missing, or its count of unmarked rows differs; the new rows take
  // `attribute` (or, with check on and attribute 0, an every-day repeat slot's attribute).
  // Without `check` only the rows of the block's own codes are replaced.
  ImportResult ApplyGuideDayText(std::string_view text, int32_t attribute, bool check, TDateTime today);
  // A marks list answer; true when a new list was applied. Programmes the store holds as
  // reserved and that overlap a newly marked one lose their mark.
  bool ApplyServerMarks(std::string_view text, schedule::ReservationStore* store = nullptr);

  // Repeat slots (at most 129).
  struct RepeatSlot {
    std::string code, title;
    int32_t attribute = 0;
  };
  void AddRepeatSlot(const std::string& code, const std::string& title, int32_t attribute);
  // True when a slot matches the code's guide slot and the title (ignoring case); the
  // attribute is returned only for an every-day slot.
  bool FindRepeatSlotAttribute(const std::string& code, const std::string& title, int32_t* attribute) const;
  const std::vector<RepeatSlot>& repeat_slots() const { return slots_; }
  void ClearRepeatSlots() { slots_.clear(); }

  // After day `d` was loaded: each repeating reservation slot is marked again on its next
  // day (stepping by its repeat kind) when that day is before today + 2.
  void ReAddRepeatingMarks(TDateTime d, TDateTime today);

  // The local code of a day block's server code; "" when it does not convert.
  std::string LocalCode(const std::string& server_code) const;

 private:
  schedule::ScheduleDb& db_;
  schedule::GuideQueries& q_;
  std::string prefix_;
  std::string last_marks_;
  std::vector<RepeatSlot> slots_;
};

}  // namespace vantra::guide::web
