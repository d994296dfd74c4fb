// The events a graph has queued, taken from it: what the converter's filter tests look for
// after a failure or a stop.
#pragma once

#include <vector>

#include "com/com.h"
#include "dshow/interfaces.h"

namespace convert_testing {

inline std::vector<LONG> TakeEvents(IUnknown* graph) {
  std::vector<LONG> codes;
  ComPtr<IMediaEvent> events;
  if (!graph || FAILED(graph->QueryInterface(iid_of<IMediaEvent>, events.put_void()))) return codes;
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    codes.push_back(code);
    events->FreeEventParams(code, p1, p2);
  }
  return codes;
}

// Whether a debug line holding `text` was written.
inline bool Said(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace convert_testing
