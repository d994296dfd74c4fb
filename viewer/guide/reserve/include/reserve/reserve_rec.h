// The scheduler of systems with more than one capture device: it arms every due recording
// reservation into a free slot, prepares its device, starts it at its start time when the
// device is free, shows one panel per running recording, stops and files each one at its end.
// It runs on the caller's clock: `AlarmTick` every 10 s, `SecondTick` every second.
#pragma once

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "schedule/recorded.h"
#include "schedule/reservations.h"

namespace vantra::reserve {

using schedule::TDateTime;
using schedule::TReserveItem;

inline constexpr int kSlotCount = 16;

// What the scheduler asks of the main window and the engines.
class IDeviceHost {
 public:
  virtual ~IDeviceHost() = default;
  virtual int DeviceCount() = 0;
  virtual int FindDeviceIndex(int32_t dev_id) = 0;  // -1 when none
  virtual std::string GetDeviceModelName(int device_index) = 0;
  // Ends what the device records for the user and tunes it to the reservation (main device:
  // its own channel change; second device: its engine, picture-in-picture closed; others:
  // their engines, created when missing). False when it cannot be tuned.
  virtual bool TuneDeviceForRecord(const TReserveItem& item, int device_index, int channel, int program) = 0;
  // The recording extension of the device for that channel (".tp", ".mpg", ".avi"...).
  virtual std::string RecordExtension(int device_index, int channel, int program) = 0;
  virtual std::filesystem::path DeviceRecordPath(int device_index) = 0;
  virtual bool AutoNamed() = 0;
  virtual bool StartDeviceRecording(int device_index, const std::filesystem::path& path) = 0;
  // Stops the device's recording; deletes its files unless `store`; with `last_normal` the
  // main window runs its after-recording step.
  virtual void StopDeviceRecording(int device_index, bool store, bool last_normal, const std::string& path) = 0;
  virtual bool UseStreamingEPG() = 0;
  virtual int CountryCode() = 0;
  virtual int StationChannelOfCode(const std::string& code) = 0;
  virtual void TimedMessageBox(const std::string& text, const std::string& caption, int seconds) = 0;
};

struct SlotPanel {
  bool shown = false;
  int top = 0;  // 37 + 100 k
  std::string device_label, file_label, time_label;
  int percent = 0;
};

struct Slot {
  TReserveItem item;
  int DeviceIndex = -1, SlotIndex = -1;
  bool in_use = false;
  bool started = false;
  SlotPanel panel;
  std::filesystem::path path;
  // A pending OK (stop, store) or CANCEL (stop, delete) one second after the press.
  enum class Pending { None, Stop, Cancel } pending = Pending::None;
  TDateTime pending_at = 0;
};

class ReserveRecScheduler {
 public:
  ReserveRecScheduler(schedule::ReservationStore& store, schedule::RecordedStore& recorded, IDeviceHost& host);

  void AlarmTick(TDateTime now);
  void SecondTick(TDateTime now);
  void OkButtonClick(int slot, TDateTime now);
  void CancelButtonClick(int slot, TDateTime now);
  // Stops a started slot at once, filed when `store` (a system shutdown follows).
  void StopNow(int slot, bool store);
  TDateTime GetNextStartToday(TDateTime now) const;

  // Channel and programme of a reservation's code.
  int GetReservationChannel(const TReserveItem& item);
  int GetReservationProgram(const TReserveItem& item, int channel);

  const std::array<Slot, kSlotCount>& slot_list() const { return slots_; }
  int UsedSlots() const;
  bool visible() const { return visible_; }
  int height() const { return height_; }
  // Codes reported and kept because their device could not be tuned or no slot was free.
  const std::set<std::string>& refused() const { return refused_; }

 private:
  bool ArmReservation(const TReserveItem& item, TDateTime now);
  bool IsDeviceFree(int slot) const;
  void StartSlot(int slot, TDateTime now);
  void StopSlot(int slot, bool store, bool normal_end);
  void Relayout();

  schedule::ReservationStore& store_;
  schedule::RecordedStore& recorded_;
  IDeviceHost& host_;
  std::array<Slot, kSlotCount> slots_;
  std::set<std::string> refused_;
  bool visible_ = false;
  int height_ = 0;
};

}  // namespace vantra::reserve
