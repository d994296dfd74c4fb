// OskaVcap's video decoder on the Bt878: status, input multiplexer and input kind, video
// format code with its burst delays and comb filter, the clock set-up per standard, the
// picture controls mapped from the property range (0 to 10,000) to the chip's, and temporal
// decimation. Set operations return 0 on success and 1 for a value they refuse.
#pragma once

#include <cstdint>

#include "cx88/regs.h"

namespace vcapbt {

class VideoDecoder {
 public:
  enum Control { kBrightness = 0, kContrast = 1, kHue = 2, kSaturation = 3 };
  static constexpr int32_t kPropertyMin = 0, kPropertyMax = 10000, kPropertyDefault = 5000;

  explicit VideoDecoder(cx88::RegisterSpace* space);

  uint32_t ReadAndClearStatus();
  bool IsVideoPresent();
  bool IsHorizontalLocked();
  bool Is525LineSignal();

  int SelectInput(uint32_t input);  // 1 (Y/C), 2 or 3 (composite)
  uint32_t GetInput();
  int SetFormatCode(uint32_t code);
  uint32_t GetFormatCode();
  // An analog video standard bit (KS_AnalogVideo_*); 1 for one the decoder cannot take.
  int SetStandard(uint32_t standard);
  uint32_t GetStandard() const { return standard_; }
  int SetTemporalDecimation(uint32_t frameMode, uint32_t alignment, uint32_t count);

  // Picture controls by their property value.
  int SetControl(Control c, int32_t value);
  int32_t GetControl(Control c) const { return values_[c]; }

  // The hardware value of property value `v` for a control with the hardware range
  // [hmin, hmax] and default hd; false when refused.
  static bool MapPropertyValue(int32_t v, int32_t hmin, int32_t hmax, int32_t hd, int32_t* out);

 private:
  uint32_t get(uint32_t reg) { return r_->read32(reg) & 0xFF; }
  void put(uint32_t reg, uint32_t v) { r_->write32(reg, v & 0xFF); }
  void bits(uint32_t reg, uint32_t mask, uint32_t v);
  void both(uint32_t even, uint32_t odd, uint32_t mask, bool on);
  void setup_clock(uint32_t standard);
  void apply_saturation();

  cx88::RegisterSpace* r_;
  uint32_t standard_ = 1;
  int32_t values_[4] = {kPropertyDefault, kPropertyDefault, kPropertyDefault, kPropertyDefault};
  uint32_t contrast_ = 216;
};

}  // namespace vcapbt
