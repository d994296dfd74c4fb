// Reserving a programme of the stream guide (from the now/next strip): a reservation code for
// the programme, checked against the reservations, marked in the programme list for each day
// it recurs up to the last day with guide data, added to the reserved programmes, and the next
// reservation chosen again.
#pragma once

#include <string>

#include "guide/main_window.h"
#include "schedule/guide.h"
#include "schedule/reservations.h"
#include "web/import.h"

namespace vantra::guide {

class TStreamReserver {
 public:
  TStreamReserver(schedule::ReservationStore& store, schedule::GuideQueries& queries, web::TGuideImport& import,
                  IGuideMainWindow& main)
      : store_(store), q_(queries), import_(import), main_(main) {}

  // The code reserved, "" when refused (the reason was shown).
  std::string ReserveStreamProgram(int program_number, int channel, const std::string& name,
                                   const schedule::Attribute& attribute, schedule::TDateTime end,
                                   schedule::TDateTime start, schedule::TDateTime date);
  void SetLastDataDate(schedule::TDateTime d) { last_data_date_ = d; }
  // False when a reserved programme of another code on an analog channel (or an external
  // input) overlaps the code's period: two analog channels cannot record at once.
  bool IsOverlapFreeOfAnalog(const std::string& code) const;
  // The name of a reservation overlapping [start, end], "" when none.
  std::string FindOverlapName(schedule::TDateTime start, schedule::TDateTime end);

 private:
  schedule::ReservationStore& store_;
  schedule::GuideQueries& q_;
  web::TGuideImport& import_;
  IGuideMainWindow& main_;
  schedule::TDateTime last_data_date_ = 0;
};

}  // namespace vantra::guide

namespace vantra::guide {

// "It's overlapped with '<name>'." and the advice to cancel it.
std::string OverlapMessage(const std::string& name);
inline constexpr const char* kTwoAnalogMessage =
    "Two analog channels cannot be record simultaneously with the current version.";

}  // namespace vantra::guide
