/*
 * Reads and writes single settings in the registry under HKEY_CURRENT_USER, without loading a
 * whole settings object. The short accessors open the Data key anew for one value and fall back to
 * a fixed default when it is missing. The power settings and the encrypted program list span
 * several values, so their writers, and the power reader, run inside a RegTransaction that has to
 * be committed before it goes out of scope. Dates pass through the parse and format pair at the
 * top, which turns stored text into plain calendar fields and back with no time zone step.
 */
#include "settings/shared_values.h"

#include <cstdio>
#include <string>

#include "registry/transaction.h"
#include "settings/countries.h"
#include "settings/pvr_registry.h"
#include "settings/settings.h"

namespace vantra::settings {

namespace {
TPvrRegistry Data() { return TPvrRegistry(HKEY_CURRENT_USER, kDataKey); }
}  // namespace

// The text splits at the first T or blank. The date half goes to ParseEpgDate, and a missing time
// half means midnight. A bad part fails the whole value: hour 25 gives nullopt, not a clamped
// hour.
std::optional<LocalDateTime> ParseLocalDateTime(std::string_view text) {
  std::string s(text);
  size_t cut = s.find_first_of("T ");
  std::string date = s.substr(0, cut), time = cut == std::string::npos ? "" : s.substr(cut + 1);
  int32_t ymd[3];
  if (!ParseEpgDate(date, ymd)) return std::nullopt;
  LocalDateTime t{ymd[0], ymd[1], ymd[2], 0, 0, 0};
  if (!time.empty()) {
    int h = 0, m = 0, sec = 0, n = 0;
    char ampm[3] = {};
    // n ends up just past the last number read, since the second %n overwrites the first only when
    // seconds are there. For "2:30 PM" it is 4, for "2:30:00 PM" it is 7, and rest is " PM" both
    // times.
    int got = std::sscanf(time.c_str(), "%d:%d%n:%d%n", &h, &m, &n, &sec, &n);
    if (got < 2) return std::nullopt;
    std::string rest = time.substr(static_cast<size_t>(n));
    if (std::sscanf(rest.c_str(), " %2[APMapm]", ampm) == 1) {
      bool pm = ampm[0] == 'P' || ampm[0] == 'p';
      if (h < 1 || h > 12) return std::nullopt;
      // h % 12 turns 12 into 0 first, so 12 AM gives 0, 12 PM gives 12 and 2 PM gives 14.
      h = h % 12 + (pm ? 12 : 0);
    } else if (rest.find_first_not_of(' ') != std::string::npos) {
      return std::nullopt;
    }
    if (h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59) return std::nullopt;
    t.hour = h, t.minute = m, t.second = sec;
  }
  return t;
}

std::string FormatLocalDateTime(const LocalDateTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return buf;
}

namespace shared {

int32_t MdbCheckingState() { return Data().ReadInteger("MdbCheckingState", 0); }
void SetMdbCheckingState(int32_t state) { Data().WriteInteger("MdbCheckingState", state); }
int32_t DeviceCount() { return Data().ReadInteger("DeviceCount", 0); }
int32_t DeviceMainUID() { return Data().ReadInteger("DeviceMainUID", 0); }
bool TrayAutoRun() { return Data().ReadInteger("Tray AutoRun", 0) != 0; }
void SetTrayAutoRun(bool on) { Data().WriteInteger("Tray AutoRun", on ? 1 : 0); }
// Stored 0 reads as 5 and 1 as 3; other numbers pass through unchanged, with no range check here.
int32_t TaskPriority() {
  int32_t v = Data().ReadInteger("TaskPriority", 5);
  return v == 0 ? 5 : v == 1 ? 3 : v;
}
int32_t VantraTV2() { return Data().ReadInteger("VantraTV2", 0); }
void SetChannelScanMax(int32_t max) { Data().WriteInteger("ChannelScanMax", max); }

PowerSettings ReadPowerSettings() {
  registry::RegTransaction tx;
  auto r = Data();
  PowerSettings p;
  p.StartProgramMode = r.ReadInteger("StartProgramMode", 0);
  p.ProgramTerminateMode = r.ReadInteger("ProgramTerminateMode", 0);
  p.SystemShutdowmMode = r.ReadInteger("SystemShutdowmMode", 0);
  p.ProgramTerminateTime = ParseLocalDateTime(r.ReadString("ProgramTerminateTime", ""));
  p.ProgramTerminateIndex = r.ReadInteger("ProgramTerminateIndex", 60);
  p.SystemShutdowmTime = r.ReadString("SystemShutdowmTime", "");
  p.SystemShutdowmIndex = r.ReadInteger("SystemShutdowmIndex", 60);
  p.SystemShutdowmIndexTime = ParseLocalDateTime(r.ReadString("SystemShutdowmIndexTime", "0"));
  tx.Commit();
  return p;
}

void WritePowerSettings(const PowerSettings& p) {
  registry::RegTransaction tx;
  auto r = Data();
  r.WriteInteger("StartProgramMode", p.StartProgramMode);
  r.WriteInteger("ProgramTerminateMode", p.ProgramTerminateMode);
  r.WriteInteger("SystemShutdowmMode", p.SystemShutdowmMode);
  r.WriteString("ProgramTerminateTime", p.ProgramTerminateTime ? FormatLocalDateTime(*p.ProgramTerminateTime) : "");
  r.WriteInteger("ProgramTerminateIndex", p.ProgramTerminateIndex);
  r.WriteString("SystemShutdowmTime", p.SystemShutdowmTime);
  r.WriteInteger("SystemShutdowmIndex", p.SystemShutdowmIndex);
  // An unset time is stored as "0", the same text the reader falls back to.
  r.WriteString("SystemShutdowmIndexTime",
                p.SystemShutdowmIndexTime ? FormatLocalDateTime(*p.SystemShutdowmIndexTime) : "0");
  tx.Commit();
}

std::string CountryName() { return Data().ReadString("Country", "Korea"); }
int CountryCode() { return CountryNameToCode(CountryName()); }
std::string RecordPath() { return Data().ReadString("RecordPath", ""); }
std::string SetupDir() { return Data().ReadString("SetupDir", ""); }

std::vector<int32_t> ReadEncryptedPrograms() {
  TPvrRegistry r(HKEY_CURRENT_USER, kData2Key);
  const int32_t n = r.ReadInteger("ProgramNum", 0);
  std::vector<int32_t> out;
  // Values are numbered from 1. A gap yields 0, so later programs keep their place, and a negative
  // count gives an empty list.
  for (int32_t i = 1; i <= n && i <= 4096; ++i)  // a count from outside is bounded
    out.push_back(r.ReadInteger("EncryptedProgram" + std::to_string(i), 0));
  return out;
}

void WriteEncryptedPrograms(const std::vector<int32_t>& programs) {
  registry::RegTransaction tx;
  TPvrRegistry r(HKEY_CURRENT_USER, kData2Key);
  // The old count must be read before ProgramNum is overwritten. Going from {3, 5, 9} to {4}
  // deletes numbers 2 and 3, which would otherwise stay behind.
  const int32_t old = r.ReadInteger("ProgramNum", 0);
  for (int32_t i = static_cast<int32_t>(programs.size()) + 1; i <= old && i <= 4096; ++i)
    r.DeleteValue("EncryptedProgram" + std::to_string(i));
  r.WriteInteger("ProgramNum", static_cast<int32_t>(programs.size()));
  for (size_t i = 0; i < programs.size(); ++i) r.WriteInteger("EncryptedProgram" + std::to_string(i + 1), programs[i]);
  tx.Commit();
}

}  // namespace shared
}  // namespace vantra::settings
