#include "vcapbt/decoder.h"

#include <algorithm>

namespace vcapbt {

namespace {
constexpr uint32_t kStatus = 0x00, kInputFormat = 0x04, kTemporal = 0x08, kBrightnessReg = 0x28,
                   kControlEven = 0x2C, kControlOdd = 0xAC, kContrastLow = 0x30, kSatU = 0x34, kSatV = 0x38,
                   kHueReg = 0x3C, kLoopEven = 0x40, kLoopOdd = 0xC0, kWcUp = 0x44, kWcDown = 0x78,
                   kVscaleEven = 0x4C, kBurstA = 0x60, kBurstB = 0x64, kAdc = 0x68, kVtcEven = 0x6C,
                   kVtcOdd = 0xEC, kPllLow = 0xF0, kPllHigh = 0xF4, kPll = 0xF8, kTgCtrl = 0x84;
}  // namespace

VideoDecoder::VideoDecoder(cx88::RegisterSpace* space) : r_(space) {
  put(kWcUp, 0x4F);
  put(kWcDown, 0x7F);
  bits(kInputFormat, 0x80, 0);
  both(kVtcEven, kVtcOdd, 0x80, false);
  both(kControlEven, kControlOdd, 0x20, false);  // luma decimation
  both(kLoopEven, kLoopOdd, 0x40, true);         // chroma AGC
  both(kLoopEven, kLoopOdd, 0x20, true);         // chroma kill
  bits(kAdc, 0x01, 0);
}

void VideoDecoder::bits(uint32_t reg, uint32_t mask, uint32_t v) { put(reg, (get(reg) & ~mask) | (v & mask)); }
void VideoDecoder::both(uint32_t even, uint32_t odd, uint32_t mask, bool on) {
  bits(even, mask, on ? mask : 0);
  bits(odd, mask, on ? mask : 0);
}

uint32_t VideoDecoder::ReadAndClearStatus() {
  const uint32_t s = get(kStatus);
  put(kStatus, 0);
  return s;
}
bool VideoDecoder::IsVideoPresent() { return get(kStatus) & 0x80; }
bool VideoDecoder::IsHorizontalLocked() { return get(kStatus) & 0x40; }
bool VideoDecoder::Is525LineSignal() { return !(get(kStatus) & 0x10); }

int VideoDecoder::SelectInput(uint32_t input) {
  if (input < 1 || input > 3) return 1;
  bits(kInputFormat, 0x60, input << 5);
  const bool yc = input == 1;
  both(kControlEven, kControlOdd, 0x40, yc);
  bits(kAdc, 0x02, yc ? 0 : 0x02);  // chroma ADC asleep for composite
  both(kControlEven, kControlOdd, 0x80, yc);
  return 0;
}
uint32_t VideoDecoder::GetInput() { return (get(kInputFormat) >> 5) & 3; }

int VideoDecoder::SetFormatCode(uint32_t code) {
  if (code > 7) return 1;
  if (code == 0) code = Is525LineSignal() ? 1 : 3;
  bits(kInputFormat, 0x07, code);
  if (code == 1 || code == 2 || code == 4) {
    put(kBurstA, 0x68);
    put(kBurstB, 0x5D);
    bits(kVscaleEven, 0x40, 0x40);
  } else if (code == 6) {
    put(kBurstA, 0x7F);
    put(kBurstB, 0xA0);
    bits(kVscaleEven, 0x40, 0);
  } else {
    put(kBurstA, 0x7F);
    put(kBurstB, 0x72);
    bits(kVscaleEven, 0x40, 0x40);
  }
  apply_saturation();
  return 0;
}

uint32_t VideoDecoder::GetFormatCode() {
  const uint32_t code = get(kInputFormat) & 7;
  return code ? code : Is525LineSignal() ? 1 : 6;
}

void VideoDecoder::setup_clock(uint32_t standard) {
  if (standard == 0x1 || standard == 0x2 || standard == 0x200) {
    bits(kTgCtrl, 0x18, 0);
    return;
  }
  bits(kPll, 0x80, 0x80);
  bits(kPll, 0x1F, 0x0E);
  put(kPllHigh, 0xDC);
  put(kPllLow, 0xF9);
  bits(kPll, 0x40, 0);
  bits(kTgCtrl, 0x18, 1u << 3);
}

int VideoDecoder::SetStandard(uint32_t s) {
  uint32_t code = 0;
  if (s == 0x1)
    code = 1;
  else if (s == 0x2)
    code = 2;
  else if (s == 0x10 || s == 0x20 || s == 0x40 || s == 0x80 || s == 0x100)
    code = 3;
  else if (s == 0x200)
    code = 4;
  else if (s == 0x400)
    code = 5;
  else if (s >= 0x1000 && s <= 0x80000 && !(s & (s - 1)))
    code = 6;
  else
    return 1;
  if (SetFormatCode(code)) return 1;
  setup_clock(s);
  standard_ = s;
  return 0;
}

int VideoDecoder::SetTemporalDecimation(uint32_t frameMode, uint32_t alignment, uint32_t count) {
  uint32_t rate = Is525LineSignal() ? 30 : 25;
  if (count > rate) return 1;
  uint32_t v;
  if (!frameMode) {
    rate *= 2;
    v = (rate - count) & 0x3F;
  } else {
    v = 0x80 | (((rate - count) * 2) & 0x3F);
  }
  if (alignment == 2) v |= 0x40;
  put(kTemporal, v);
  return 0;
}

bool VideoDecoder::MapPropertyValue(int32_t v, int32_t hmin, int32_t hmax, int32_t hd, int32_t* out) {
  const int32_t min = kPropertyMin, max = kPropertyMax, d = kPropertyDefault;
  if (min == d || max == d) return false;
  *out = v > d ? hd + int32_t(int64_t(v - d) * (hmax - hd) / (max - d)) : hmin + int32_t(int64_t(hd - hmin) * v / (d - min));
  return true;
}

void VideoDecoder::apply_saturation() {
  int32_t m = 0;
  const bool secam = (get(kInputFormat) & 7) == 6;
  if (!MapPropertyValue(values_[kSaturation], 0, 511, secam ? 135 : 254, &m)) return;
  const int32_t g = secam ? 135 : 254, k = secam ? 133 : 180, top = std::max(g, k);
  const uint32_t u = uint32_t(g * m / top), v = uint32_t(k * m / top);
  put(kSatU, u);
  put(kSatV, v);
  both(kControlEven, kControlOdd, 0x02, u & 0x100);
  both(kControlEven, kControlOdd, 0x01, v & 0x100);
}

int VideoDecoder::SetControl(Control c, int32_t value) {
  if (value < kPropertyMin || value > kPropertyMax || c < 0 || c > 3) return 1;
  int32_t m = 0;
  switch (c) {
    case kBrightness: {
      if (!MapPropertyValue(value, -50, 50, 0, &m)) return 1;
      int32_t reg = m * 128 / 50;
      if (reg == 128 && m > 0) reg = 127;
      put(kBrightnessReg, uint32_t(reg));
      break;
    }
    case kContrast: {
      if (!MapPropertyValue(value, 0, 236, 100, &m)) return 1;
      const uint32_t reg = std::min<uint32_t>(uint32_t(m) * 511 / 236, 511);
      put(kContrastLow, reg);
      both(kControlEven, kControlOdd, 0x04, reg & 0x100);
      contrast_ = reg;
      break;
    }
    case kHue: {
      if (!MapPropertyValue(value, -90, 90, 0, &m)) return 1;
      put(kHueReg, uint32_t(std::clamp(m * -128 / 90, -128, 127)));
      break;
    }
    case kSaturation:
      values_[kSaturation] = value;
      apply_saturation();
      return 0;
  }
  values_[c] = value;
  return 0;
}

}  // namespace vcapbt
