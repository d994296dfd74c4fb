/*
 * Keeps one process-wide table of callables that build players, tuners, xbars and audio mixers.
 * The Set functions replace the stored maker under a single mutex. The Make functions copy the
 * maker out under that mutex and call it only after unlocking, so a maker may itself use the table
 * without deadlock and a slow one does not block others. With no maker set, they return null,
 * except MakeMixer, which has a fallback.
 */
#include "players/factory.h"

#include <array>
#include <mutex>

namespace players {
namespace {

struct Table {
  std::mutex mutex;
  std::array<PlayerMaker, static_cast<size_t>(PlayerClass::Count)> players;
  TunerMaker tuner;
  XbarMaker xbar;
  MixerMaker mixer;
};

// The function-local static is built on first use, so makers can be registered even from static
// initialisers in other translation units.
Table& table() {
  static Table t;
  return t;
}

size_t slot(PlayerClass c) { return static_cast<size_t>(c); }

}  // namespace

const char* PlayerClassName(PlayerClass c) {
  static constexpr const char* kNames[] = {
      "CAtvPlayer",    "CTsStreamPlayer", "CBdaPlayer",      "CBdaOnlyPlayer", "CDtvScanner",
      "CBdaScanner",   "CDmbPlayer",      "CDmbScanner",     "CDvhsPlayer",    "CTsFilePlayer",
      "CMpegFilePlayer", "CDivxFilePlayer", "CPsDvrmsPlayer", "CWmvFilePlayer"};
  // Names are indexed by enum value. The assertion catches a missing name but not two swapped
  // ones, so keep the order of PlayerClass.
  static_assert(std::size(kNames) == static_cast<size_t>(PlayerClass::Count));
  return slot(c) < std::size(kNames) ? kNames[slot(c)] : "";
}

void SetPlayerMaker(PlayerClass c, PlayerMaker maker) {
  if (slot(c) >= static_cast<size_t>(PlayerClass::Count)) return;
  std::lock_guard lock(table().mutex);
  table().players[slot(c)] = std::move(maker);
}

bool HasPlayerMaker(PlayerClass c) {
  if (slot(c) >= static_cast<size_t>(PlayerClass::Count)) return false;
  std::lock_guard lock(table().mutex);
  return static_cast<bool>(table().players[slot(c)]);
}

CPlayer* MakePlayer(PlayerClass c, const PlayerArgs& args) {
  if (slot(c) >= static_cast<size_t>(PlayerClass::Count)) return nullptr;
  PlayerMaker maker;
  {
    std::lock_guard lock(table().mutex);
    maker = table().players[slot(c)];
  }
  return maker ? maker(args) : nullptr;
}

void SetTunerMaker(TunerMaker maker) {
  std::lock_guard lock(table().mutex);
  table().tuner = std::move(maker);
}

CTuner* MakeTuner(TunerKind kind, const TunerArgs& args) {
  TunerMaker maker;
  {
    std::lock_guard lock(table().mutex);
    maker = table().tuner;
  }
  return maker ? maker(kind, args) : nullptr;
}

void SetXbarMaker(XbarMaker maker) {
  std::lock_guard lock(table().mutex);
  table().xbar = std::move(maker);
}

IAnalogXbar* MakeXbar(IGraphBuilder* graph, const char* filterName) {
  XbarMaker maker;
  {
    std::lock_guard lock(table().mutex);
    maker = table().xbar;
  }
  return maker ? maker(graph, filterName) : nullptr;
}

void SetMixerMaker(MixerMaker maker) {
  std::lock_guard lock(table().mutex);
  table().mixer = std::move(maker);
}

IAudioMixer* MakeMixer(int32_t coreAudio) {
  MixerMaker maker;
  {
    std::lock_guard lock(table().mutex);
    maker = table().mixer;
  }
  // No maker and a maker that returns null both end in the fallback mixer.
  if (maker)
    if (IAudioMixer* m = maker(coreAudio)) return m;
  return new CNoLinesMixer;
}

}  // namespace players
