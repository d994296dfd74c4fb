/*
 * Reserves a programme taken from the broadcast stream. ReserveStreamProgram builds a code, turns
 * it down with a message and an empty result if it cannot be reserved, and otherwise writes it to
 * the guide data and the reservation store day by day. FindOverlapName lets a caller check a time
 * span beforehand and name the reservation in the way.
 */
#include "guide/stream_reserve.h"

#include <cmath>

#include "schedule/codes.h"

namespace vantra::guide {

std::string OverlapMessage(const std::string& name) {
  return "It's overlapped with '" + name + "'.\r\n\r\nCancel that program and try it again.";
}

// An empty result tells the caller that the span is free.
std::string TStreamReserver::FindOverlapName(schedule::TDateTime start, schedule::TDateTime end) {
  int index = -1;
  if (!store_.FindOverlap(false, "", start, end, &index) || index < 0) return "";
  return store_.GetReservationName(index);
}

// Walks the store until it returns an empty code, which marks the end of the list. The code itself
// and reservations on other kinds of channel are passed over.
bool TStreamReserver::IsOverlapFreeOfAnalog(const std::string& code) const {
  const auto p = schedule::ParseGCode(code);
  if (!p) return true;
  const schedule::TDateTime start = p->date + p->start, end = p->date + p->end;
  for (int i = 0;; ++i) {
    const std::string other = store_.GetReservedCode(i);
    if (other.empty()) return true;
    if (other == code) continue;
    const auto o = schedule::ParseGCode(other);
    if (!o || !schedule::ReservationStore::IsAnalogOrExternal(o->channel)) continue;
    // Touching spans do not clash: 20:00 to 21:00 leaves room for 21:00 to 22:00.
    if (o->date + o->start < end && o->date + o->end > start) return false;
  }
}

std::string TStreamReserver::ReserveStreamProgram(int program_number, int channel, const std::string& name,
                                                  const schedule::Attribute& attribute, schedule::TDateTime end,
                                                  schedule::TDateTime start, schedule::TDateTime date) {
  const std::string code = schedule::MakeGCode(store_.prefix(), 'M', channel, start, end, program_number);
  if (main_.DeviceIds().size() >= 2 && schedule::ReservationStore::IsAnalogOrExternal(channel) &&
      !IsOverlapFreeOfAnalog(code)) {
    main_.TimedMessageBox(kTwoAnalogMessage, kErrorCaption, 12);
    main_.TakeFocus();
    return "";
  }
  if (!store_.CanReserveGuideItem(code)) {
    // Read straight after the failed check, which left the index of the clash here; a negative
    // index means the refusal had another cause.
    const int overlap = store_.overlap_index();
    if (overlap >= 0)
      main_.TimedMessageBox(OverlapMessage(store_.GetReservationName(overlap)), kErrorCaption, 12);
    else
      main_.TimedMessageBox(kPassedHoursMessage, kErrorCaption, 12);
    return "";
  }
  const schedule::TDateTime first = std::floor(date);
  // A repeating reservation covers each day up to the last one with guide data, and at least the
  // first: from the 14th with data to the 17th, the loop runs four times.
  const schedule::TDateTime last = attribute.repeat == 0 ? first : std::max(first, std::floor(last_data_date_));
  const int32_t packed = schedule::PackAttribute(attribute);
  const schedule::TDateTime today = std::floor(main_.Now());
  const std::string title = schedule::NameOrManual(name);
  for (schedule::TDateTime day = first; day <= last; day += 1) {
    const std::string day_code = schedule::SetGCodeDate(code, day);
    import_.ApplyGuideDayText(web::MakeSingleGuideText(day_code, title, schedule::DateToCode(day)), packed, false, today);
    // Past days get their guide text marked but no entry in the store.
    if (day >= today) {
      schedule::TGuideItem item;
      item.code = day_code;
      item.title = title;
      item.attribute = packed;
      store_.AddReservedProgramme(item);
    }
  }
  store_.GetLatestReserved();
  main_.PostTrayReserveChanged();
  return code;
}

}  // namespace vantra::guide
