// Waiting for a recorder to take what is still travelling through a graph after its source
// reached the end of its data: done once the recorder's byte count has stood still for a few
// steps, or at the limit.
#pragma once

#include <cstdint>
#include <functional>

#include "win/types.h"

namespace convert {

constexpr uint32_t kDrainStepMs = 50;
constexpr int kDrainSteadySteps = 3;

// `bytes` reads the recorder's count; `pause` waits one step and answers false when the wait
// was cut short (a stop), which ends the drain at once. False when stopped.
inline bool DrainRecorder(const std::function<uint64_t()>& bytes, const std::function<bool(uint32_t)>& pause,
                          uint32_t limitMs) {
  uint64_t last = bytes();
  int steady = 0;
  for (uint32_t waited = 0; waited < limitMs; waited += kDrainStepMs) {
    if (!pause(kDrainStepMs)) return false;
    const uint64_t now = bytes();
    steady = now == last ? steady + 1 : 0;
    last = now;
    if (steady >= kDrainSteadySteps) return true;
  }
  return true;
}

// The same over a recorder's byte-count query (`code` answers a 64-bit count; none without a
// recorder).
template <class Recorder>
bool DrainRecorder(Recorder* recorder, DWORD code, const std::function<bool(uint32_t)>& pause, uint32_t limitMs) {
  return DrainRecorder(
      [&] {
        uint64_t bytes = 0;
        if (recorder) recorder->GetInfo(code, &bytes);
        return bytes;
      },
      pause, limitMs);
}

}  // namespace convert
