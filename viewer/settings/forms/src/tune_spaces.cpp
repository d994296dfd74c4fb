/*
 * Looks up and edits the stations of a tune space, translates between channel codes and
 * sub-channels, and keeps the list of filtered programmes in the registry. An RF channel from 1 to
 * 136 has its analog station in the slot of that number and its digital one 136 slots higher, so
 * RF 7 uses slots 7 and 143. Slot n has its modulation and lock flag as character n - 1 of two
 * strings. Lookups by major, minor or programme go through the sub-channels of the channel manager
 * instead, and the first or last match wins depending on the search direction.
 */
#include "optionform/tune_spaces.h"

#include <algorithm>

#include "settings/channel_codes.h"
#include "settings/pvr_registry.h"

namespace vantra::optionform {

using settings::TTuneSpace;
using settings::TTunedStation;

namespace {

constexpr int kLastEntry = settings::kStationSlots - 1;  // 272
constexpr size_t kMaxFiltered = 1000;                     // programme numbers kept in Data2

bool Present(const TTunedStation& s) { return s.analog || s.digital; }

int32_t RfOf(int32_t code) {
  settings::ChannelToRf(code);
  return code;
}

std::string Data2Key() { return std::string(settings::kDataKey) + "2"; }

// Tuning of a sub-channel.
int32_t Tuning(const shell::TSubChannel& s) { return static_cast<int32_t>(static_cast<uint32_t>(s.code) << 16) | (s.programNumber & 0xFFFF); }

}  // namespace

// Offsets come off in this order: 7007 loses 5000 and is marked digital, then loses 2000, leaving
// RF 7 and slot 143. 2007 loses only the 2000 and reads slot 7.
std::string GetStationName(const TTuneSpace& ts, int32_t code) {
  bool digital = false;
  if (code > 5000) code -= 5000, digital = true;
  if (code > 2000) code -= 2000;
  // The tune space's own limits may be wider than the table, so the fixed range is checked as
  // well.
  if (code < ts.MinChannel || code > ts.MaxChannel || code < 1 || code > 136) return {};
  return ts.Stations[static_cast<size_t>(digital ? code + 136 : code)].name;
}

// Positions count from 1. A position past the end of the string, or a character outside '0' to
// '6', gives 0.
int GetChannelModulation(const TTuneSpace& ts, int position) {
  if (position < 1 || static_cast<size_t>(position) > ts.Modulation.size()) return 0;
  const char c = ts.Modulation[static_cast<size_t>(position - 1)];
  return c >= '0' && c <= '6' ? c - '0' : 0;
}

bool SetChannelModulation(TTuneSpace& ts, int position, int value) {
  if (position < 1 || position > kLastEntry) return false;
  // A short string is filled up with '4', so positions that read as 0 before the first write read
  // as 4 after it.
  if (ts.Modulation.size() < static_cast<size_t>(kLastEntry)) ts.Modulation.resize(kLastEntry, '4');
  ts.Modulation[static_cast<size_t>(position - 1)] = std::to_string(value)[0];
  return true;
}

// Replaces the whole slot but leaves its lock flag and modulation as they were; ClearStation
// resets those too.
bool SetStation(TTuneSpace& ts, int index, const std::string& name, int32_t number, int32_t code, bool digital,
                bool analog) {
  if (index < 0 || index > kLastEntry) return false;
  ts.Stations[static_cast<size_t>(index)] = {code, number, name, analog, digital};
  return true;
}

bool ClearStation(TTuneSpace& ts, int index) {
  if (index < 0 || index > kLastEntry) return false;
  // An empty slot holds its own index as code, so presence has to be judged by the analog and
  // digital flags, not by the code.
  ts.Stations[static_cast<size_t>(index)] = {index, 0, "", false, false};
  // Slot 0 has no character in either string.
  if (index >= 1) {
    if (ts.LockedSpace.size() < static_cast<size_t>(kLastEntry)) ts.LockedSpace.resize(kLastEntry, '0');
    ts.LockedSpace[static_cast<size_t>(index - 1)] = '0';
    SetChannelModulation(ts, index, 4);
  }
  return true;
}

std::vector<TTunedStation> GetSortedStations(const TTuneSpace& ts) {
  std::vector<TTunedStation> out;
  for (int i = 1; i <= kLastEntry; ++i)
    if (Present(ts.Stations[static_cast<size_t>(i)])) out.push_back(ts.Stations[static_cast<size_t>(i)]);
  const auto key = [](const TTunedStation& s) {
    return settings::IsDigitalChannel(s.number) ? s.number - 1000 : s.number;
  };
  // Stable, so stations with equal keys stay in slot order, the analog slots before the digital
  // ones.
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  return out;
}

// Returns the station's stored code, not its slot number; 0 means that no slot of this half is in
// use.
int32_t Get1stAtvChannel(const TTuneSpace& ts) {
  for (int i = 1; i <= 136; ++i)
    if (Present(ts.Stations[static_cast<size_t>(i)])) return ts.Stations[static_cast<size_t>(i)].code;
  return 0;
}

int32_t Get1stDtvChannel(const TTuneSpace& ts) {
  for (int i = 137; i <= kLastEntry; ++i)
    if (Present(ts.Stations[static_cast<size_t>(i)])) return ts.Stations[static_cast<size_t>(i)].code;
  return 0;
}

// Keeps the code if its station exists in the wanted kind. Otherwise it takes the first station of
// that kind, then the first of the other kind, and 0 if the tune space is empty.
int32_t GetNewChannel(const TTuneSpace& ts, bool wantDigital, int32_t code) {
  const int32_t rf = RfOf(code);
  const bool inRange = rf >= 1 && rf <= 136;
  if (wantDigital) {
    if (inRange && ts.Stations[static_cast<size_t>(rf + 136)].digital) return code;
    const int32_t d = Get1stDtvChannel(ts);
    return d ? d : Get1stAtvChannel(ts);
  }
  if (inRange && ts.Stations[static_cast<size_t>(rf)].analog) return code;
  const int32_t a = Get1stAtvChannel(ts);
  return a ? a : Get1stDtvChannel(ts);
}

int32_t CheckValidDefaultChannel(const TTuneSpace& ts) {
  const int32_t def = ts.DefaultChannel;
  const bool digital = settings::IsDigitalChannel(def);
  const int32_t rf = RfOf(def);
  if (rf >= 1 && rf <= 136) {
    // The code is rebuilt for the antenna of this tune space: digital RF 7 becomes 5007 on air and
    // 7007 on cable, analog RF 7 becomes 7 or 2007.
    if (digital && ts.Stations[static_cast<size_t>(rf + 136)].digital) return rf + (ts.air ? 5000 : 7000);
    if (!digital && ts.Stations[static_cast<size_t>(rf)].analog) return ts.air ? rf : rf + 2000;
  }
  // The limit keeps base + i within the table: 136 + 136 is the last slot, 272.
  const int maxCh = std::clamp(ts.MaxChannel, 0, 136);
  for (int i = 0; i <= maxCh; ++i)
    if (ts.Stations[static_cast<size_t>(i)].analog) return i;
  const int base = digital ? 136 : 0;
  for (int i = 0; i <= maxCh; ++i)
    if (ts.Stations[static_cast<size_t>(base + i)].digital) return 5000 + i;
  return def;
}

// A tuning has the channel code in its upper 16 bits and the programme number in the lower 16. The
// search runs from the last sub-channel to the first and returns at once on a modulation that
// suits kind. Without such a match the value noted last stands, which comes from the matching
// sub-channel with the lowest index: its tuning, or -1 if it is to be skipped. 0 means that the
// major is not there.
int32_t FindMajorChannelTuning(const shell::TChManager& main, int32_t major, int kind, bool dvb) {
  int32_t result = 0;
  for (int i = main.GetSubChannelCount() - 1; i >= 0; --i) {
    shell::TSubChannel s;
    if (!main.GetSubChannel(i, s) || s.major != major) continue;
    // Under DVB this comes before the skip word is looked at, so -1 is not returned there.
    if (dvb) return Tuning(s);
    if (s.scrambled == 1) {  // the skip word: left out of zapping
      result = -1;
      continue;
    }
    if (kind == 4 && s.modulation == 4) return Tuning(s);
    if ((kind == 2 || kind == 3) && (s.modulation == 2 || s.modulation == 3)) return Tuning(s);
    if (kind == 0 || kind == 1) return Tuning(s);
    result = Tuning(s);
  }
  return result;
}

// Under DVB the programme is ignored and the first sub-channel of the major decides. The result is
// a channel code, not a packed tuning.
int32_t FindRfChannelOfMajor(const shell::TChManager& main, int32_t major, int32_t program, bool dvb) {
  for (int i = 0; i < main.GetSubChannelCount(); ++i) {
    shell::TSubChannel s;
    if (main.GetSubChannel(i, s) && s.major == major && (dvb || s.programNumber == program)) return s.code;
  }
  return 0;
}

int32_t FindSubChannelTuning(const shell::TChManager& main, int32_t major, int32_t minor) {
  for (int i = 0; i < main.GetSubChannelCount(); ++i) {
    shell::TSubChannel s;
    if (main.GetSubChannel(i, s) && s.major == major && s.minor == minor) return Tuning(s);
  }
  return 0;
}

int32_t RfKeyToMajorKey(const shell::TChManager& main, int32_t code, int32_t currentProgram) {
  if (!settings::IsDigitalChannel(code)) return code;
  // With no current programme (0), programme 1 is looked for.
  const int32_t want = currentProgram ? currentProgram : 1;
  for (int i = 0; i < main.GetSubChannelCount(); ++i) {
    shell::TSubChannel s;
    if (!main.GetSubChannel(i, s) || s.code != code || s.programNumber != want) continue;
    int32_t major = s.major;
    if (settings::IsCatvChannel(code - 5000)) settings::ToDigitalCatvChannel(major);
    else settings::ToDigitalChannel(major);
    return major;
  }
  // No sub-channel matches: the RF code goes back unchanged, so the caller still has a usable key.
  return code;
}

std::vector<int32_t> ReadProgramFilter() {
  // Kept stored: a scan that is then taken with OK must not lose the list (it is written
  // again whole, never deleted on reading).
  std::vector<int32_t> out;
  settings::TPvrRegistry r(HKEY_CURRENT_USER, Data2Key());
  // The stored count is bounded before it drives the loop. An entry missing below it is read as 0
  // and keeps its place in the list.
  const int32_t n = std::clamp(r.ReadInteger("ProgramNum", 0), 0, static_cast<int32_t>(kMaxFiltered));
  for (int32_t i = 1; i <= n; ++i) out.push_back(r.ReadInteger("EncryptedProgram" + std::to_string(i), 0));
  return out;
}

void WriteProgramFilter(const std::vector<int32_t>& programs) {
  settings::TPvrRegistry r(HKEY_CURRENT_USER, Data2Key());
  // The old count has to be read before the new one overwrites it, as it tells which values are
  // left over. Going from 5 programmes to 3 deletes EncryptedProgram4 and EncryptedProgram5.
  const int32_t stored = std::clamp(r.ReadInteger("ProgramNum", 0), 0, static_cast<int32_t>(kMaxFiltered));
  // Programmes beyond the first 1000 are dropped, matching what ReadProgramFilter accepts.
  const size_t n = std::min(programs.size(), kMaxFiltered);
  for (int32_t i = static_cast<int32_t>(n) + 1; i <= stored; ++i) r.DeleteValue("EncryptedProgram" + std::to_string(i));
  r.WriteInteger("ProgramNum", static_cast<int32_t>(n));
  for (size_t i = 0; i < n; ++i) r.WriteInteger("EncryptedProgram" + std::to_string(i + 1), programs[i]);
}

}  // namespace vantra::optionform
