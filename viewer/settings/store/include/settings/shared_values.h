// Values of the Data key that several programs share (viewer, tray, maintenance program),
// read and written by name in one place so that every program spells and checks them alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantra::settings {

// A local date-time as the tray keeps it (year, month, day, hour, minute, second).
struct LocalDateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool operator==(const LocalDateTime&) const = default;
};
// ISO 8601 ("2024-03-31T02:30:00") is written; older locale texts ("2024/03/31 2:30:00",
// "3/31/2024 2:30:00 AM") are still read. nullopt for anything else.
std::optional<LocalDateTime> ParseLocalDateTime(std::string_view text);
std::string FormatLocalDateTime(const LocalDateTime& t);

namespace shared {

// The maintenance program's hand-shake with the tray: 0 asked, 1 done.
int32_t MdbCheckingState();
void SetMdbCheckingState(int32_t state);

int32_t DeviceCount();        // capture devices the viewer last saw
int32_t DeviceMainUID();
bool TrayAutoRun();           // "Tray AutoRun"
void SetTrayAutoRun(bool on);
int32_t TaskPriority();       // 2 real time .. 7 idle, as stored (0 reads 5, 1 reads 3)
int32_t VantraTV2();
void SetChannelScanMax(int32_t max);

// The tray's power settings.
struct PowerSettings {
  int32_t StartProgramMode = 0;
  int32_t ProgramTerminateMode = 0;
  int32_t SystemShutdowmMode = 0;
  std::optional<LocalDateTime> ProgramTerminateTime;
  int32_t ProgramTerminateIndex = 60;
  std::string SystemShutdowmTime;
  int32_t SystemShutdowmIndex = 60;
  std::optional<LocalDateTime> SystemShutdowmIndexTime;  // stored "0" when none
};
PowerSettings ReadPowerSettings();
void WritePowerSettings(const PowerSettings& p);

// Country name as stored (the viewer writes the table's upper-case name) and its code.
std::string CountryName();
int CountryCode();
std::string RecordPath();
std::string SetupDir();

// The scrambled programmes of the settings window, in the sibling key Data2: "ProgramNum"
// and "EncryptedProgram1".."EncryptedProgram{n}".
std::vector<int32_t> ReadEncryptedPrograms();
void WriteEncryptedPrograms(const std::vector<int32_t>& programs);

}  // namespace shared
}  // namespace vantra::settings
