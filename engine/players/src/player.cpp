#include "players/player.h"

#include "com/unknown.h"

namespace players {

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
