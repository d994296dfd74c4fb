#include "osk885avs/ownership.h"

#include "chiplib/tuner.h"

namespace osk885avs {

bool TunerOwnership::acquire(const void* stream, bool encoder) {
  std::lock_guard g(m);
  if ((encoder && owner == Owner::Digital) || (!encoder && owner == Owner::Analog) ||
      (holder && holder != stream))
    return false;
  holder = stream;
  if (encoder) {
    owner = Owner::Analog;
    if (tuner) tuner->setMode(1);
  } else {
    owner = Owner::Digital;
    if (tuner) {
      // Keep the analog side's setting across the switch.
      const uint32_t setting = tuner->getModulation() & 0xFFFF;
      tuner->setMode(1);
      tuner->setModulation(setting);
    }
  }
  return true;
}

void TunerOwnership::release(const void* stream) {
  std::lock_guard g(m);
  if (!holder || holder != stream) return;
  holder = nullptr;
  if (owner == Owner::Digital || (owner == Owner::Analog && !videoRunning)) {
    owner = Owner::Free;
    if (tuner) tuner->setMode(0);
  }
}

bool TunerOwnership::startVideo() {
  std::lock_guard g(m);
  if (owner == Owner::Digital) return false;
  owner = Owner::Analog;
  videoRunning = true;
  return true;
}

void TunerOwnership::stopVideo() {
  std::lock_guard g(m);
  videoRunning = false;
  if (!holder && owner == Owner::Analog) owner = Owner::Free;
}

}  // namespace osk885avs
