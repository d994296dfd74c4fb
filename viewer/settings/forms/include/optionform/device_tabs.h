// The settings kept per capture device when several are present: one record per device
// (antenna, record folder, audio choices) stored under Data\Device<n>, matched to the engine's
// device list by product id and UI number (also when UI numbers changed between starts), and
// the roles the Device tabs give: main device, PIP device, record only. A main-device change
// takes effect through a restart of the viewer by the tray agent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "shell/pvr.h"

namespace vantra::optionform {

struct OneDeviceOptionVariable {
  int32_t ProductID = 0, UINumber = 0;
  int32_t AirSignal = 1;
  std::string RecordPath;
  bool Audio88xSupport = false, AudioSoundMute = false;
  int32_t AudioMultiSound = 0, AudioMultiLanguage = 2, AnalogAudioSource = 0, AudioAttenuation = 0;
  int32_t DigitalAudioOutput = 0;
  bool DigitalAudioLanguage = false, AudioAutoControl = false;
  bool operator==(const OneDeviceOptionVariable&) const = default;
};

inline constexpr int kMaxDevices = 16;

// A record with the global settings for a device that has none stored.
OneDeviceOptionVariable DefaultDeviceRecord(const settings::Settings& s, const shell::TPvrDevice& d);
// The stored record of a device (product P, UI number U), searched from the last: its UI
// number first; else, with as many records as devices, the record of product P that no other
// present device of P claims by its UI number; -1 when none.
int FindStoredDeviceIndex(const std::vector<OneDeviceOptionVariable>& stored,
                          const std::vector<shell::TPvrDevice>& devices, int32_t P, int32_t U);
// The records in the order of the engine's device list (new devices get the defaults).
std::vector<OneDeviceOptionVariable> AlignDeviceSettings(const std::vector<OneDeviceOptionVariable>& stored,
                                                         const std::vector<shell::TPvrDevice>& devices,
                                                         const settings::Settings& s);
// Read from Data\Device1.. (one key per stored device, at most 16) and aligned; none with
// fewer than two devices. A value of the wrong type reads as missing; out-of-range choices are
// replaced.
std::vector<OneDeviceOptionVariable> ReadDeviceSettings(const std::vector<shell::TPvrDevice>& devices,
                                                        const settings::Settings& s);
// Deletes Device1..Device16, then, with two or more records, writes each with its model name.
void WriteDeviceSettings(const std::vector<OneDeviceOptionVariable>& records,
                         const std::vector<std::string>& modelNames, const settings::Settings& s);

// The roles of the Device tabs.
class TDeviceRoles {
 public:
  enum Role { kMain, kPip, kRecordOnly };
  TDeviceRoles(int count, int main, int pip) : count_(count), Main(main), Pip(pip) {}
  int count_;
  int Main, Pip;  // Pip may be -1
  Role RoleOf(int i) const { return i == Main ? kMain : i == Pip ? kPip : kRecordOnly; }
  // A click on a role of device i (out of range: nothing).
  void Click(int i, Role role);

 private:
  void MakeMain(int i);
  void MakePip(int i);
};

// What the main-device confirmation needs of the viewer.
struct RestartHost {
  // The question, closing itself after 5 s with Yes (the user has just chosen the device).
  std::function<bool(const std::string& text)> askYes;
  // Posts the restart request to the tray; false when the tray is not running.
  std::function<bool()> askTrayToRestart;
  std::function<void(const std::string& text)> notice;
  std::function<void()> saveAndTerminate;
};
// OK, SAVE and LOAD: when the chosen main device differs from the running one, asks; Yes has
// the tray restart the viewer; anything else puts the running main and PIP devices back.
// True when the viewer ends for the restart.
bool ConfirmMainDeviceChange(TDeviceRoles& roles, int runningMain, int runningPip, const RestartHost& host);

}  // namespace vantra::optionform
