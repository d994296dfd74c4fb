// Between the settings store and the main window: the tuning space in use, the main channel
// table and code list filled from it, the channel to start on, and what is stored at exit.
#pragma once

#include "settings/settings.h"
#include "shell/ch_manager.h"
#include "shell/pvr.h"

namespace vantra::shell {

// The space of the stored signal: cable for "AirSignal" 0, T-DMB for 2, else air.
int SettingsSpace(const settings::Settings& s);

// The signal the devices allow at start-up: when every device receives T-DMB only
// (`allDevicesDmb`), the T-DMB signal and input; a stored T-DMB signal on a main device without
// T-DMB goes back to the air. Changes "AirSignal" and "MainInputSource" and tells whether it
// changed them.
bool ApplyDeviceSignal(settings::Settings& s, bool allDevicesDmb, bool mainHasDmb);

// What a T-DMB-only device starts with before its first scan: a small 4:3 picture with the
// channel list beside it and the controller hidden, the automatic overlay and channel-list
// windows on, the position as a plain count, the T-DMB signal and input. The caller stores
// them at once (`Settings::WriteQuickSettings`).
void ApplyDmbFirstRunDefaults(settings::Settings& s);

struct StartChannel {
  int32_t code = 0;
  int32_t program = 0;
};
// Fills `main` (sort kind 4, sorted on change) from the space's table and its found stations,
// gives the engine binding the country, and returns the channel to start on.
// The channel table of one tuning space (0 cable, 1 air, 2 T-DMB): its channels, the stations
// found in it as the code list, sorted (kind 4). The PIP's table of its own signal.
void FillSpaceTable(const settings::Settings& s, TChannelTables& tables, int space, TChManager& out);
StartChannel ApplyTuningSpace(const settings::Settings& s, TChannelTables& tables, TChManager& main, TPvr& pvr);

// The last channel and programme into the settings before they are written at exit.
void StoreLastChannel(settings::Settings& s, int32_t code, int32_t program);

// What the exit stores: the last channel (with the device alive and the tuner as source), the
// volume, and the window rectangles (only outside full screen, where they are the user's).
struct ExitState {
  bool alive = false, tuner = false, fullScreen = false;
  int32_t channel = 0, program = 0, volume = 0;
  int32_t videoLeft = 0, videoTop = 0, videoWidth = 0, videoHeight = 0;
  int32_t windowLeft = 0, windowTop = 0;
};
void StoreExitState(settings::Settings& s, settings::SettingsEnvironment& env, const ExitState& x);

}  // namespace vantra::shell
