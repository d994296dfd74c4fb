/*
 * Connects the stored settings with the channel tables and the engine. SettingsSpace picks the
 * tuning space that the other functions read or write, so AirSignal must be right before they are
 * called. At start the space's stations fill the channel manager and its default channel is
 * returned; on exit the last channel, volume and window places go back into the settings.
 */
#include "shell/settings_link.h"

#include <algorithm>
#include <vector>

#include "shell/display.h"

namespace vantra::shell {

// AirSignal 0 means cable and 2 means DMB. A missing key or another value means air.
int SettingsSpace(const settings::Settings& s) {
  auto it = s.ints.find("AirSignal");
  if (it == s.ints.end()) return settings::kAir;
  return it->second == 0 ? settings::kCatv : it->second == 2 ? settings::kDmb : settings::kAir;
}

// Returns true only when a stored value really changed. With DMB on all devices the DMB tuner is
// forced; if DMB is stored but the main device lacks it, air takes its place. Otherwise the
// settings stay untouched.
bool ApplyDeviceSignal(settings::Settings& s, bool allDevicesDmb, bool mainHasDmb) {
  // Input sources: 3 the air tuner, 4 the T-DMB tuner.
  const auto set = [&](int signal, int input) {
    const bool changed = s.Int("AirSignal") != signal || s.Int("MainInputSource") != input;
    s.ints["AirSignal"] = signal;
    s.ints["MainInputSource"] = input;
    return changed;
  };
  if (allDevicesDmb) return set(settings::kDmb, 4);
  if (s.Int("AirSignal") == settings::kDmb && !mainHasDmb) return set(settings::kAir, 3);
  return false;
}

// Overwrites whatever these keys held, so a call after the first start would undo the user's
// choices.
void ApplyDmbFirstRunDefaults(settings::Settings& s) {
  s.ints["ShowAutoOvelay"] = 1;
  s.ints["ShowAutoChList"] = 1;
  s.ints["VideoWindowWidth"] = 320;
  s.ints["VideoWindowHeight"] = 240;
  s.ints["AspectRatio"] = ratio4x3Fixed;
  s.ints["AirSignal"] = settings::kDmb;
  s.ints["IsCtrlShow"] = 0;
  s.ints["IsCHListShow"] = 1;
  s.ints["ShowAsHMS"] = 0;
  s.ints["MainInputSource"] = 4;  // the T-DMB tuner
}

// Out-of-range spaces are clamped to the nearest valid one. The saved table is copied into main
// first, and then the list of channel codes is set from the stations marked analog or digital.
void FillSpaceTable(const settings::Settings& s, TChannelTables& tables, int space, TChManager& main) {
  space = std::clamp(space, 0, static_cast<int>(s.TuneSpaces.size()) - 1);
  const settings::TTuneSpace& ts = s.TuneSpaces[static_cast<size_t>(space)];
  tables.Space(space).AssignTo(main);
  main.ListMode = 4;
  main.SortOnChange = true;
  main.Country = s.CountryCode;
  std::vector<settings::TTunedStation> found;
  for (const auto& st : ts.Stations)
    if (st.analog || st.digital) found.push_back(st);
  main.SetChannelCodeList(found);
  main.Sort(4);
}

StartChannel ApplyTuningSpace(const settings::Settings& s, TChannelTables& tables, TChManager& main, TPvr& pvr) {
  const int space = SettingsSpace(s);
  FillSpaceTable(s, tables, space, main);
  pvr.SetCountryCode(s.CountryCode);
  const settings::TTuneSpace& ts = s.TuneSpaces[static_cast<size_t>(space)];
  return {ts.DefaultChannel, ts.DefaultProgramNumber};
}

// Code 0 means there is no channel to remember, and the earlier default is kept.
void StoreLastChannel(settings::Settings& s, int32_t code, int32_t program) {
  if (code == 0) return;
  auto& ts = s.TuneSpaces[static_cast<size_t>(SettingsSpace(s))];
  ts.DefaultChannel = code;
  ts.DefaultProgramNumber = program;
}

void StoreExitState(settings::Settings& s, settings::SettingsEnvironment& env, const ExitState& x) {
  if (x.alive && x.tuner) StoreLastChannel(s, x.channel, x.program);
  s.ints["Volume"] = x.volume;
  env.display_visible = true;
  // The window places are skipped in full screen, so the stored ones from windowed use survive.
  // Volume and visibility are stored either way.
  if (x.fullScreen) return;
  s.ints["VideoWindowLeft"] = x.videoLeft;
  s.ints["VideoWindowTop"] = x.videoTop;
  s.ints["VideoWindowWidth"] = x.videoWidth;
  s.ints["VideoWindowHeight"] = x.videoHeight;
  s.ints["WindowLeft"] = x.windowLeft;
  s.ints["WindowTop"] = x.windowTop;
  env.display_left = x.videoLeft;
  env.display_top = x.videoTop;
  env.display_width = x.videoWidth;
  env.display_height = x.videoHeight;
}

}  // namespace vantra::shell
