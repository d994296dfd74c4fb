// The tuning side of a BDA network-tuner filter: the frequency, multiplier, bandwidth and
// modulation set on its nodes wait as pending values until the change is committed, then go
// to the tuner's library object under the tuner's ownership lock. Signal statistics come from
// the same object. Nothing reaches the tuner while tuner 1 is captured in analog mode.
#pragma once

#include <cstdint>
#include <optional>

#include "osk885avs/ownership.h"

namespace osk885avs {

// Capability bits of a tuner's library object that select the BDA network type.
constexpr uint32_t kCapDvbt = 0x80, kCapAtsc = 0x10, kCapBothDigital = 0x100000;

struct TuneValues {
  uint32_t frequency = 0;
  int32_t multiplier = 1;
  int32_t bandwidth = 0;
  int32_t modulation = 0;
  bool operator==(const TuneValues&) const = default;
};

class BdaTuning {
 public:
  // The modulation a filter starts with for the tuner's capability flags: DVB-T 3 (64-QAM),
  // ATSC 23 (8-VSB); none for a tuner without either (the filter is not made).
  static std::optional<int32_t> InitialModulation(uint32_t flags);
  // The library's code for a BDA modulation type.
  static uint32_t LibraryModulation(int32_t bda);
  // Statistics from a signal level (dB).
  static int32_t Strength(uint32_t level) { return 18000 - 1000 * int32_t(level); }
  static uint32_t Quality(uint32_t level);

  // `own`: the filter's tuner (its library object may be absent); `tuner1`: tuner 1's record,
  // whose analog owner keeps every filter off the hardware.
  BdaTuning(TunerOwnership& own, TunerOwnership& tuner1, int32_t modulation);
  ~BdaTuning();
  BdaTuning(const BdaTuning&) = delete;
  BdaTuning& operator=(const BdaTuning&) = delete;

  void setFrequency(uint32_t v);
  void setMultiplier(int32_t v);
  // 6, 7 or 8 MHz; anything else is kept as -1 (not sent to the tuner).
  void setBandwidth(int32_t v);
  void setModulation(int32_t v);
  const TuneValues& current() const { return current_; }
  const TuneValues& pending() const { return pending_; }
  bool pendingChanges() const { return pendingFlag_; }

  void startChanges();
  void commit();
  // The tuner lost its state (a low-power state): the committed values are sent again.
  void retune();
  bool isLocked();
  uint32_t signalLevel();
  // Tunes sent so far (tests).
  uint32_t tunes() const { return tunes_; }

 private:
  bool analogHeld();
  void commitTuning();
  uint32_t hertz() const;

  TunerOwnership& own_;
  TunerOwnership& tuner1_;
  TuneValues current_, pending_;
  bool pendingFlag_ = false;
  bool frontEndReady_ = false;
  int64_t lastTune_ = 0;  // 100-ns units of the clock; 0: never tuned
  bool tuned_ = false;
  uint32_t tunes_ = 0;
};

}  // namespace osk885avs
