/*
 * Runs recording reservations through a fixed array of slots. AlarmTick arms a due reservation,
 * which copies it into a slot and tunes its device; SecondTick then starts the slot, updates its
 * progress and ends it through StopSlot. The buttons only mark a slot, and a later SecondTick acts
 * on the mark. Reservations that failed with a message are remembered by code in refused_, which
 * AlarmTick skips so that the message is not repeated on each tick.
 */
#include "reserve/reserve_rec.h"

#include <cmath>
#include <cstdio>

#include "reserve/alarm.h"
#include "reserve/names.h"
#include "time_text.h"

namespace vantra::reserve {

using detail::Secs;

ReserveRecScheduler::ReserveRecScheduler(schedule::ReservationStore& store, schedule::RecordedStore& recorded,
                                         IDeviceHost& host)
    : store_(store), recorded_(recorded), host_(host) {}

int ReserveRecScheduler::UsedSlots() const {
  int n = 0;
  for (const Slot& s : slots_) n += s.in_use;
  return n;
}

int ReserveRecScheduler::GetReservationChannel(const TReserveItem& item) {
  if (schedule::IsReservationCode(item.GCode)) return schedule::GetGCodeChannel(item.GCode);
  return host_.StationChannelOfCode(item.GCode);
}

int ReserveRecScheduler::GetReservationProgram(const TReserveItem& item, int channel) {
  int program = 0;
  if (item.GCode.size() >= 12) {
    // Characters 8 to 11 of the code are the programme in hexadecimal: "001A" gives 26. If one of
    // them is not a hex digit, the programme stays 0.
    const std::string hex = item.GCode.substr(8, 4);
    char* end = nullptr;
    const long v = std::strtol(hex.c_str(), &end, 16);
    if (end && *end == '\0') program = static_cast<int>(v);
  }
  if (host_.CountryCode() == 82 && schedule::IsReservationCode(item.GCode) && channel > 5000 && program == 0)
    program = 1;
  return program;
}

void ReserveRecScheduler::AlarmTick(TDateTime now) {
  if (host_.DeviceCount() < 2) return;
  // Every recording reservation from 30 s before its start until its end that no slot holds
  // yet is armed, whatever ticks were missed; dates are compared, not only times of day.
  // Arming changes no list entry, so the list is walked in place.
  const long long n = Secs(now);
  const auto& list = store_.list();
  for (size_t i = 0; i < list.size(); ++i) {
    const TReserveItem& item = list[i];
    // For a start at 21:00:00, a tick at 20:59:25 is 35 s early and skips it; the next one at
    // 20:59:35 arms it.
    if (!item.IsRecord || Secs(item.Start_Time) - n > 30 || n >= Secs(item.End_Time)) continue;
    if (refused_.count(item.GCode)) continue;
    ArmReservation(item, now);
  }
}

bool ReserveRecScheduler::ArmReservation(const TReserveItem& item, TDateTime now) {
  for (const Slot& s : slots_)
    if (s.in_use && s.item.GCode == item.GCode) return false;
  int free_slot = -1;
  for (int i = 0; i < kSlotCount; ++i)
    if (!slots_[i].in_use) {
      free_slot = i;
      break;
    }
  if (free_slot < 0) {
    refused_.insert(item.GCode);
    host_.TimedMessageBox("All " + std::to_string(kSlotCount) + " recording slots are in use: '" +
                              item.ReservePgName + "' is not recorded.",
                          kErrorCaption, 12);
    return false;
  }
  const int device = host_.FindDeviceIndex(item.DevId);
  // Not added to refused_, so later ticks try again in case the device appears.
  if (device < 0) return false;
  Slot& s = slots_[free_slot];
  s = Slot{};
  s.item = item;
  s.item.ChId = -1;
  s.DeviceIndex = device;
  s.SlotIndex = free_slot;
  const int channel = GetReservationChannel(item);
  const int program = GetReservationProgram(item, channel);
  if (!host_.TuneDeviceForRecord(item, device, channel, program)) {
    // Reported once and kept: the user may still record it by hand or correct it.
    refused_.insert(item.GCode);
    host_.TimedMessageBox("The device " + host_.GetDeviceModelName(device) + " cannot be tuned for '" +
                              item.ReservePgName + "'.",
                          kErrorCaption, 12);
    s = Slot{};
    return false;
  }
  (void)now;
  // Set last, so a slot counts as used only once its device is tuned.
  s.in_use = true;
  return true;
}

// Slots that are armed but not started do not block each other. With two back-to-back reservations
// on one device, the second waits here until the first has been stopped: in the same pass if the
// first has the lower slot number, else one second later.
bool ReserveRecScheduler::IsDeviceFree(int slot) const {
  for (int i = 0; i < kSlotCount; ++i)
    if (i != slot && slots_[i].in_use && slots_[i].started && slots_[i].DeviceIndex == slots_[slot].DeviceIndex)
      return false;
  return true;
}

void ReserveRecScheduler::SecondTick(TDateTime now) {
  for (int i = 0; i < kSlotCount; ++i) {
    Slot& s = slots_[i];
    if (!s.in_use) continue;
    // Checked before the progress, so a CANCEL pressed just before the end still deletes the
    // recording instead of becoming a normal end that stores it.
    if (s.pending != Slot::Pending::None) {
      if (Secs(now) >= Secs(s.pending_at) + 1) StopSlot(i, s.pending == Slot::Pending::Stop, false);
      continue;
    }
    if (!s.started) {
      if (Secs(now) >= Secs(s.item.Start_Time) && IsDeviceFree(i)) StartSlot(i, now);
      continue;
    }
    const TDateTime length = s.item.End_Time - s.item.Start_Time;
    // Measured from the planned start, so a recording that began late still ends at its planned
    // time.
    s.panel.percent = ProgressPercent(now - s.item.Start_Time, length);
    if (s.panel.percent >= 100) StopSlot(i, true, true);
  }
}

void ReserveRecScheduler::StartSlot(int i, TDateTime now) {
  Slot& s = slots_[i];
  const int channel = GetReservationChannel(s.item);
  const int program = GetReservationProgram(s.item, channel);
  const std::string ext = host_.RecordExtension(s.DeviceIndex, channel, program);
  auto path = BuildRecordPath(host_.DeviceRecordPath(s.DeviceIndex), s.item.ReserveFName, ext, host_.AutoNamed(), now);
  if (!path) {
    refused_.insert(s.item.GCode);
    host_.TimedMessageBox("No free file name for '" + s.item.ReserveFName + "'.", kErrorCaption, 12);
    // Cleared directly, without StopSlot: no recording has begun and no panel is shown yet.
    s = Slot{};
    return;
  }
  s.path = *path;
  // Set before the device is asked to record, because StopSlot stops the device and removes its
  // files only for a started slot, and the failure branch below relies on that.
  s.started = true;
  int k = 0;
  // Counted before this panel is marked as shown: with two panels already there, the new top is 37
  // + 200 = 237.
  for (const Slot& o : slots_) k += o.panel.shown;
  s.panel.shown = true;
  s.panel.top = 37 + 100 * k;
  s.panel.device_label = host_.GetDeviceModelName(s.DeviceIndex);
  s.panel.file_label = path->string();
  s.panel.time_label = detail::TimeOfDayText(s.item.Start_Time, true) + " ~ " + detail::TimeOfDayText(s.item.End_Time, true);
  s.panel.percent = 0;
  if (!host_.StartDeviceRecording(s.DeviceIndex, *path)) {
    // Reported once and kept: nothing was recorded, so the reservation is not used up.
    refused_.insert(s.item.GCode);
    host_.TimedMessageBox("Recording '" + s.item.ReserveFName + "' could not start.", kErrorCaption, 12);
    StopSlot(i, false, false);
    return;
  }
  // Comes after the failure return, so a recording that did not start leaves its reservation as it
  // was.
  store_.AdvanceReservationByName(s.item.GCode, s.item.ReservePgName);
  Relayout();
}

void ReserveRecScheduler::StopSlot(int i, bool store, bool normal_end) {
  Slot& s = slots_[i];
  // Counted while this slot is still in use, so 1 means it is the last. Armed slots that still
  // wait count too and hold back the after-recording step.
  const int n = UsedSlots();
  const std::string path = s.panel.file_label.empty() ? s.path.string() : s.panel.file_label;
  if (s.started) host_.StopDeviceRecording(s.DeviceIndex, store, normal_end && n == 1, path);
  // The recorded row is made from this item, so the name is replaced by the full path first.
  s.item.ReserveFName = path;
  if (store && s.started && !host_.UseStreamingEPG()) recorded_.AddRecordedRow(s.item, s.item.End_Time);
  // Saved before the slot is cleared, since closing the gap needs them: with tops 37, 137 and 237,
  // freeing 137 moves 237 up to 137.
  const int freed_top = s.panel.top;
  const bool was_shown = s.panel.shown;
  s = Slot{};
  if (was_shown)
    for (Slot& o : slots_)
      if (o.panel.shown && o.panel.top > freed_top) o.panel.top -= 100;
  Relayout();
}

void ReserveRecScheduler::Relayout() {
  int k = 0;
  for (const Slot& s : slots_) k += s.panel.shown;
  visible_ = k > 0;
  // One panel gives 165, three give 165 + 190 = 355.
  height_ = k > 0 ? 165 + 95 * (k - 1) : 0;
}

void ReserveRecScheduler::OkButtonClick(int slot, TDateTime now) {
  if (slot < 0 || slot >= kSlotCount || !slots_[slot].started) return;
  // A second press within the waiting second replaces the first and restarts the wait, so CANCEL
  // after OK deletes.
  slots_[slot].pending = Slot::Pending::Stop;
  slots_[slot].pending_at = now;
}

void ReserveRecScheduler::CancelButtonClick(int slot, TDateTime now) {
  if (slot < 0 || slot >= kSlotCount || !slots_[slot].started) return;
  slots_[slot].pending = Slot::Pending::Cancel;
  slots_[slot].pending_at = now;
}

void ReserveRecScheduler::StopNow(int slot, bool store) {
  // Passes no normal end, so the host is not asked for its after-recording step.
  if (slot >= 0 && slot < kSlotCount && slots_[slot].started) StopSlot(slot, store, false);
}

TDateTime ReserveRecScheduler::GetNextStartToday(TDateTime now) const {
  const long long n = Secs(now);
  const TDateTime today = std::floor(now);
  TDateTime best = 0;
  for (const TReserveItem& item : store_.list()) {
    if (!item.IsRecord || std::floor(item.Start_Time) != today || Secs(item.Start_Time) <= n) continue;
    // 0 stands for "none found" and is also what the caller gets when nothing more starts today.
    if (best == 0 || Secs(item.Start_Time) <= Secs(best)) best = item.Start_Time;
  }
  return best;
}

}  // namespace vantra::reserve
