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

void TakeGraphEvent(IMediaEventEx* events, PlayerEvent* event) {
  if (!event) return;
  event->code = -1;
  if (!events) return;
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  if (SUCCEEDED(events->GetEvent(&code, &p1, &p2, 0))) {
    event->code = code;
    event->param1 = int32_t(p1);
    event->param2 = int32_t(p2);
    events->FreeEventParams(code, p1, p2);
  }
}

}  // namespace players
