// Software measurement of the tones the CX2388x audio decoder does not report itself: the
// BTSC second audio programme and the A2 and EIAJ identification tones. The decoder streams
// one channel of its samples into a ring of three 512-word buffers in the chip's SRAM; the
// detector takes the 1024 most recent samples, mixes them down with a fixed complex
// oscillator, low-pass filters and decimates them and measures the energy left near the
// oscillator's frequency. Integer arithmetic only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "cx88/regs.h"

namespace cx88 {

class ToneDetector {
 public:
  static constexpr size_t kSamples = 1024;
  static constexpr uint32_t kRing[3] = {0x185158, 0x185960, 0x186168};
  static constexpr uint32_t kRingWords = 512, kWritePointer = 0x300098;

  struct Sample {
    int64_t re = 0, im = 0;
  };
  // The normalised oscillator frequencies the detectors use.
  enum Osc {
    SapMainSignal, SapMainReference, SapSignal, SapReference, A2Carrier, A2First, A2Second, A2mCarrier, A2mFirst,
    A2mSecond, EiajCarrier, EiajFirst, EiajSecond, kOscCount
  };
  struct Oscillator {
    std::array<int16_t, kSamples> sin, cos;
  };
  static const Oscillator& Table(Osc o);
  static double Frequency(Osc o);  // cycles per sample

  enum class Chain { Sap, A2, Eiaj };
  // One level of `n` samples, measured in place (the samples are used up).
  static uint32_t Level(Sample* samples, size_t n, Osc o, Chain chain);

  explicit ToneDetector(RegisterSpace* space) : space_(space) {}

  // The 1024 most recent samples, oldest first, into the work buffer; returns 1024.
  uint32_t Fetch();
  // 2 when the SAP carrier is present, else 0; `sapActive` picks the configuration.
  int DetectSap(uint8_t sapActive);
  // 1 when the first identification tone dominates (stereo), 2 the second (dual), 0 undecided.
  int DetectA2Tones(uint32_t standard);
  int DetectEiajTones();

  const std::array<Sample, kSamples>& work() const { return work_; }

 private:
  RegisterSpace* space_;
  std::array<Sample, kSamples> work_{}, copy_{};
  uint32_t stored_ = 0, calls_ = 0, lastLevel_ = 0;
};

}  // namespace cx88
