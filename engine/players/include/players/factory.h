// The player factory: a table of makers, one per player class, filled by whoever provides the
// class (the players linked into the engine, or a test). A class without a maker is absent:
// asking for it gives no player, as for a clear capability flag. The tuner, crossbar and mute
// object are made the same way.
#pragma once

#include <cstdint>
#include <functional>

#include "players/devices.h"
#include "players/player.h"

namespace players {

enum class PlayerClass : int {
  AtvPlayer,        // analog capture
  TsStreamPlayer,   // live transport stream with the time-shift ring filter
  BdaPlayer,        // live transport stream with stream-buffer time-shift
  BdaOnlyPlayer,    // adapters with only BDA filters
  DtvScanner,
  BdaScanner,
  DmbPlayer,
  DmbScanner,
  DvhsPlayer,
  TsFilePlayer,
  MpegFilePlayer,
  DivxFilePlayer,
  PsDvrmsPlayer,
  WmvFilePlayer,
  Count
};

const char* PlayerClassName(PlayerClass c);

// Constructor arguments of the player classes (the file players take none and ignore them).
struct PlayerArgs {
  int32_t dependent = 0;
  int32_t oemCode = 0;
};
using PlayerMaker = std::function<CPlayer*(const PlayerArgs&)>;

// Installs the maker of a class; an empty maker makes the class absent again.
void SetPlayerMaker(PlayerClass c, PlayerMaker maker);
bool HasPlayerMaker(PlayerClass c);
// A new player of the class, or null when the class is absent or its maker gave none.
CPlayer* MakePlayer(PlayerClass c, const PlayerArgs& args);

enum class TunerKind : int { Analog, Digital, Bda };
struct TunerArgs {
  IGraphBuilder* graph = nullptr;
  const char* filterName = nullptr;  // friendly name of the tuner (or BDA tuner) filter
  const char* devicePath = nullptr;
  int32_t flag1 = 0;
  int32_t flag2 = 0;
};
using TunerMaker = std::function<CTuner*(TunerKind, const TunerArgs&)>;
void SetTunerMaker(TunerMaker maker);
CTuner* MakeTuner(TunerKind kind, const TunerArgs& args);

using XbarMaker = std::function<IAnalogXbar*(IGraphBuilder* graph, const char* filterName)>;
void SetXbarMaker(XbarMaker maker);
IAnalogXbar* MakeXbar(IGraphBuilder* graph, const char* filterName);

// Mute object: `coreAudio` asks for the core-audio kind. Without a maker, one with no lines.
using MixerMaker = std::function<IAudioMixer*(int32_t coreAudio)>;
void SetMixerMaker(MixerMaker maker);
IAudioMixer* MakeMixer(int32_t coreAudio);

}  // namespace players
