// The end of a file-to-file graph as the graph itself reports it: EC_COMPLETE comes once the
// recorder has taken the end of stream, that is after the last byte has been written, so a job
// waits on the graph's event handle instead of watching byte counts.
#pragma once

#include "dshow/interfaces.h"
#include "win/types.h"

namespace convert {

enum class GraphEnd { kNone, kComplete, kFailed };

// Takes every queued event; an abort outweighs a completion.
inline GraphEnd TakeGraphEvents(IMediaEvent* events) {
  GraphEnd end = GraphEnd::kNone;
  if (!events) return end;
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    if (code == EC_COMPLETE && end == GraphEnd::kNone) end = GraphEnd::kComplete;
    if (code == EC_ERRORABORT || code == EC_USERABORT) end = GraphEnd::kFailed;
    events->FreeEventParams(code, p1, p2);
  }
  return end;
}

// The handle that is signalled while events are queued; null without one.
inline HANDLE GraphEventHandle(IMediaEvent* events) {
  OAEVENT h = 0;
  if (!events || FAILED(events->GetEventHandle(&h))) return nullptr;
  return reinterpret_cast<HANDLE>(h);
}

}  // namespace convert
