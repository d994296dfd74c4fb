#include "players/player.h"

#include "com/unknown.h"
#include "players/devices.h"

namespace players {

std::atomic<int32_t>& SectionsAndTablesFlag() {
  static std::atomic<int32_t> flag{0};
  return flag;
}

int32_t QueryGraphState(IGraphBuilder* graph) {
  if (!graph) return kGraphUnknown;
  ComPtr<IMediaControl> control = ComPtr<IGraphBuilder>(graph).as<IMediaControl>();
  if (!control) return kGraphUnknown;
  OAFilterState state = 0;
  if (control->GetState(1000, &state) != S_OK) return kGraphUnknown;
  switch (state) {
    case State_Stopped: return kGraphStopped;
    case State_Running: return kGraphRunning;
    case State_Paused: return kGraphPaused;
    default: return kGraphUnknown;
  }
}

}  // namespace players
