/*
 * Keeps a digital filter's tuning values twice, as pending_ and current_, and sends the tuner what
 * a commit changes. A tune runs startChanges, the setters, then commit, which copies pending_ over
 * current_ and programs the front end under own_.m; isLocked and signalLevel then read the result.
 * Each of these chip accesses first checks tuner 1's owner, and while that is Analog the tuner is
 * left alone.
 */
#include "osk885avs/bda.h"

#include "chiplib/tuner.h"
#include "win/clock.h"

namespace osk885avs {

namespace {
constexpr int64_t kSettle = 1350 * 10000;  // a tune's settling time, 100-ns units
constexpr uint32_t kStepMs = 270;
constexpr uint32_t kLockQuality = 60;
}  // namespace

std::optional<int32_t> BdaTuning::InitialModulation(uint32_t flags) {
  if (flags & kCapDvbt) return 3;
  if (flags & kCapAtsc) return 23;
  return std::nullopt;
}

// Codes not listed become 3, so the ATSC start value 23 gives 3, while the DVB-T start value 3
// gives 0.
uint32_t BdaTuning::LibraryModulation(int32_t bda) {
  switch (bda) {
    case 1: return 6;
    case 2: return 7;
    case 3: return 0;
    case 11: return 1;
    case 20: return 5;
    default: return 3;
  }
}

uint32_t BdaTuning::Quality(uint32_t level) {
  if (level >= 25) return 100;
  if (level > 20) return 90;
  if (level >= 16) return 80;
  return level ? 20 : 0;
}

BdaTuning::BdaTuning(TunerOwnership& own, TunerOwnership& tuner1, int32_t modulation) : own_(own), tuner1_(tuner1) {
  current_.modulation = pending_.modulation = modulation;
  std::lock_guard g(tuner1_.m);
  if (tuner1_.owner != Owner::Analog) {
    // For tuner 1 both references name one object, whose lock is already held, so only a different
    // own_ is locked here.
    std::unique_lock o(own_.m, std::defer_lock);
    if (&own_ != &tuner1_) o.lock();
    own_.digitalActive = true;
  }
}

BdaTuning::~BdaTuning() {
  if (own_.tuner && !analogHeld()) {
    std::lock_guard g(own_.m);
    own_.tuner->powerDown();
    own_.digitalActive = false;  // the tuner sleeps; the next filter wakes it
  }
}

bool BdaTuning::analogHeld() {
  std::lock_guard g(tuner1_.m);
  return tuner1_.owner == Owner::Analog;
}

void BdaTuning::setFrequency(uint32_t v) {
  pending_.frequency = v;
  pendingFlag_ = true;
}

void BdaTuning::setMultiplier(int32_t v) {
  pending_.multiplier = v;
  pendingFlag_ = true;
}

void BdaTuning::setBandwidth(int32_t v) {
  pending_.bandwidth = v == 6 || v == 7 || v == 8 ? v : -1;
  pendingFlag_ = true;
}

void BdaTuning::setModulation(int32_t v) {
  pending_.modulation = v;
  pendingFlag_ = true;
}

void BdaTuning::startChanges() {
  pending_ = current_;
  pendingFlag_ = false;
}

void BdaTuning::commit() {
  if (!analogHeld()) commitTuning();
}

void BdaTuning::commitTuning() {
  bool active;
  {
    std::lock_guard g(own_.m);
    active = own_.digitalActive;
  }
  // isLocked takes own_.m itself, hence the closed scope above. Unchanged values whose lock is
  // lost go on below.
  if (pending_ == current_ && frontEndReady_ && active && isLocked()) {
    pendingFlag_ = false;
    return;
  }
  const TuneValues old = current_;
  pendingFlag_ = false;
  current_ = pending_;
  std::lock_guard g(own_.m);
  if (!frontEndReady_ && own_.tuner) {
    const uint32_t code = own_.tuner->getModulation();
    own_.tuner->initialize(1);
    switch_to_digital(*own_.tuner, code);
    frontEndReady_ = true;
  }
  own_.digitalActive = true;
  if (!own_.tuner) return;
  if (current_.modulation != old.modulation) own_.tuner->setModulation(LibraryModulation(current_.modulation));
  if (current_.bandwidth != old.bandwidth && current_.bandwidth != -1) own_.tuner->setBandwidth(uint32_t(current_.bandwidth));
  const int64_t now = win::clock().now();
  if (current_.frequency != old.frequency || !tuned_ || now - lastTune_ > kSettle) {
    own_.tuner->setFrequency(hertz(), 0, 0);
    lastTune_ = now;
    tuned_ = true;
    ++tunes_;
  }
}

uint32_t BdaTuning::hertz() const {
  uint64_t hz = current_.frequency;
  // A multiplier of 0 or -1 leaves the frequency as given; 474000 with 1000 gives 474000000. Two
  // 32-bit factors cannot overflow the 64-bit product.
  if (current_.multiplier != 0 && current_.multiplier != -1) hz *= uint64_t(uint32_t(current_.multiplier));
  // Frequencies beyond 32 bits cannot be tuned: the library takes hertz in 32 bits.
  return hz > 0xFFFFFFFFull ? 0u : uint32_t(hz);
}

// Used after a power-up, when the tuner has to be set up afresh, so the values are sent without
// comparing them to earlier ones. Before the first tune it does nothing.
void BdaTuning::retune() {
  if (!tuned_ || !own_.tuner || analogHeld()) return;
  std::lock_guard g(own_.m);
  own_.tuner->initialize(1);
  own_.tuner->setMode(1);
  own_.tuner->setModulation(LibraryModulation(current_.modulation));
  if (current_.bandwidth != -1 && current_.bandwidth != 0) own_.tuner->setBandwidth(uint32_t(current_.bandwidth));
  own_.tuner->setFrequency(hertz(), 0, 0);
  lastTune_ = win::clock().now();
  ++tunes_;
}

// Soon after a tune this blocks, in 270 ms steps, until 1.35 s have passed (about five steps). The
// wait comes before own_.m is taken, so other users of the tuner are not held up.
bool BdaTuning::isLocked() {
  if (analogHeld()) return false;
  while (tuned_ && win::clock().now() - lastTune_ < kSettle) win::clock().sleep_ms(kStepMs);
  if (!own_.tuner) return false;
  std::lock_guard g(own_.m);
  uint32_t v = 0;
  return own_.tuner->getSignalStatus(&v) && (v & 0xFFFF) >= kLockQuality;
}

uint32_t BdaTuning::signalLevel() {
  if (analogHeld() || !own_.tuner) return 0;
  std::lock_guard g(own_.m);
  uint32_t v = 0;
  own_.tuner->getSignalStatus(&v);
  // Divides the upper 16 bits by 100: an upper half of 2500 gives 25, which Quality turns into
  // 100.
  return v / 0x640000;
}

}  // namespace osk885avs
