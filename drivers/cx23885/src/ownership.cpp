/*
 * Arbitrates one tuner between analog and digital use: acquire() records the stream that holds it
 * and the side it belongs to, while startVideo() claims the analog side without a holder, so an
 * encoder stream can still join it.
 */
#include "osk885avs/ownership.h"

#include "chiplib/tuner.h"

namespace osk885avs {

namespace {
constexpr uint32_t kLastModulation = 5;  // QPSK, the highest code the library knows
}  // namespace

void switch_to_digital(chiplib::COskaTuner& tuner, uint32_t setting) {
  setting &= 0xFFFF;
  tuner.setMode(1);
  if (setting <= kLastModulation) tuner.setModulation(setting);
}

bool TunerOwnership::acquire(const void* stream, bool encoder) {
  std::lock_guard g(m);
  // The current holder may acquire again; another stream is refused even on the same side.
  if ((encoder && owner == Owner::Digital) || (!encoder && owner == Owner::Analog) ||
      (holder && holder != stream))
    return false;
  holder = stream;
  if (encoder) {
    owner = Owner::Analog;
    if (tuner) tuner->setMode(1);
  } else {
    owner = Owner::Digital;
    if (tuner) switch_to_digital(*tuner, tuner->getModulation());  // the analog side's setting kept
  }
  return true;
}

void TunerOwnership::release(const void* stream) {
  std::lock_guard g(m);
  if (!holder || holder != stream) return;
  holder = nullptr;
  // While video runs, the analog claim outlasts its holder, and stopVideo() drops it.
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
