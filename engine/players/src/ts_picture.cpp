// The picture arithmetic of the transport-stream player. Divisions truncate towards zero, as
// the viewer's figures expect.
#include "players/ts_picture.h"

#include <algorithm>
#include <cstring>

namespace players::picture {
namespace {

// A 4:3 picture in an area: letterboxed when the area is narrower than 4:3, else pillarboxed.
Area FourThree(const Area& f) {
  if (int64_t(f.w) * 3 < int64_t(f.h) * 4) {
    const int32_t h = f.w * 3 / 4;
    return {f.x, (f.h - h) / 2, f.w, h};
  }
  const int32_t w = f.h * 4 / 3;
  return {(f.w - w) / 2, f.y, w, f.h};
}

struct ColourRange {
  int32_t min, def, max;
  uint32_t flag;
};
constexpr ColourRange kColour[6] = {
    {0, 750, 10000, 0x1}, {0, 10000, 20000, 0x2}, {-180, 0, 180, 0x4},
    {0, 10000, 20000, 0x8}, {0, 5, 10, 0x10},     {1, 1, 500, 0x20},
};

}  // namespace

bool FullScreenDestination(int32_t mode, const Area& f, Area* out) {
  if (mode < kRatio16x9) return false;
  if (mode == kRatio16x9 || mode == kRatio16x10) {
    const int32_t h = f.w * (mode == kRatio16x9 ? 9 : 10) / 16;
    *out = {f.x, (f.h - h) / 2, f.w, h};
  } else {
    *out = FourThree(f);
  }
  return true;
}

RECT EvrFullScreenDestination(int32_t mode, const Area& f) {
  Area a;
  if (mode == kRatioStretched || mode == kRatioOriginal) a = f;
  else FullScreenDestination(mode, f, &a);
  return {a.x, a.y, a.x + a.w, a.y + a.h};
}

int32_t BottomCut(int32_t vh) { return vh == 1088 ? 8 : vh == 544 ? 4 : 0; }

int32_t PanScanExcess(int32_t mode, int32_t vw, int32_t vh, int32_t resolution) {
  const int32_t tw = mode == kRatio4x3PanScan ? vh * 4 / 3 : vh * 16 / 10;
  const int32_t wide = vh * 16 / 9;
  int32_t e = vw - tw;
  // A reduced-size decode of a 1080-line picture, or a picture narrower than the target:
  // the excess of a 16:9 picture, in the decoded width.
  if (wide != 0 && ((resolution == kRes1080i && vh < 1080) || e < 0))
    e = int32_t(int64_t(wide - tw) * vw / wide);
  return e;
}

Area PanScanSource(int32_t mode, int32_t vw, int32_t vh, int32_t resolution, const RECT& crop) {
  const int32_t e = PanScanExcess(mode, vw, vh, resolution);
  return {e / 2 + crop.left, crop.top, vw - crop.right - crop.left - e, vh - crop.bottom - crop.top - BottomCut(vh)};
}

NormRect EvrPanScanSource(int32_t mode, int32_t vw, int32_t vh, int32_t resolution, const RECT& crop) {
  if (vw <= 0 || vh <= 0) return {};
  const int32_t e = PanScanExcess(mode, vw, vh, resolution);
  const float l = float(e / 2 + crop.left) / float(vw), t = float(crop.top) / float(vh);
  return {l, t, 1.0f - l, 1.0f - t};
}

NormRect EvrCropSource(const RECT& crop) { return NormalizedCrop(crop, 1920, 1088); }

NormRect NormalizedCrop(const RECT& crop, int32_t cx, int32_t cy) {
  if (cx <= 0 || cy <= 0) return {};
  return {float(crop.left) / float(cx), float(crop.top) / float(cy), 1.0f - float(crop.right) / float(cx),
          1.0f - float(crop.bottom) / float(cy)};
}

Area MarginSource(const RECT& m, int32_t vw, int32_t vh, int32_t cut) {
  return {m.left, m.top, vw - m.right - m.left, vh - m.bottom - m.top - cut};
}

RECT ScaleCropMargins(const RECT& crop, int32_t resolution) {
  uint32_t d = 1;
  if (resolution == kRes720p || resolution == kRes720i) d = 2;
  else if (resolution == kRes480p || resolution == kRes480i || resolution == kRes576p || resolution == kRes576i) d = 4;
  auto s = [d](LONG v) { return LONG(uint32_t(v) / d); };
  return {s(crop.left), s(crop.top), s(crop.right), s(crop.bottom)};
}

Area CropSource(const RECT& crop, int32_t vw, int32_t vh, int32_t resolution) {
  return MarginSource(ScaleCropMargins(crop, resolution), vw, vh, BottomCut(vh));
}

RECT KeepAspectRect(const Area& a, int32_t sw, int32_t sh) {
  if (sw <= 0 || sh <= 0) return {a.x, a.y, a.x + a.w, a.y + a.h};
  const int32_t ph = int32_t(uint32_t(a.w) * uint32_t(sh) / uint32_t(sw));
  if (a.h > ph) {
    const int32_t top = (a.h - ph) / 2;
    return {0, top, a.x + a.w, top + ph};
  }
  const int32_t pw = int32_t(uint32_t(a.h) * uint32_t(sw) / uint32_t(sh));
  const int32_t left = (a.w - pw) / 2;
  return {left, 0, left + pw, a.y + a.h};
}

int32_t ColourLevel(int32_t k, int32_t step) {
  if (k < 0 || k > 5) return 0;
  const ColourRange& r = kColour[k];
  if (step > 0) return int32_t(std::min<int64_t>(r.max, r.def + int64_t(step) * std::max(1, (r.max - r.def) / 32)));
  if (step < 0) return int32_t(std::max<int64_t>(r.min, r.def + int64_t(step) * std::max(1, (r.def - r.min) / 32)));
  return r.def;
}

uint32_t ColourFlag(int32_t k) { return k >= 0 && k <= 5 ? kColour[k].flag : 0; }

void ColourStepsFromBlock(const void* block, int32_t steps[6]) {
  static constexpr int kSlot[6] = {0, 1, 3, 2, 4, 5};
  for (size_t i = 0; i < 6; ++i) std::memcpy(&steps[kSlot[i]], static_cast<const uint8_t*>(block) + 4 * i, 4);
}

bool IsProgressive(int32_t r) { return r != kRes1080i && r != kRes720i && r != kRes480i && r != kRes576i; }

int32_t ResolutionFromText(const char* text) {
  static constexpr struct {
    const char* name;
    int32_t code;
  } kNames[] = {{"1080i", kRes1080i}, {"720p", kRes720p}, {"720i", kRes720i}, {"480p", kRes480p},
                {"480i", kRes480i},   {"576p", kRes576p}, {"576i", kRes576i}};
  if (!text) return kRes1080i;
  for (const auto& n : kNames)
    if (std::strstr(text, n.name)) return n.code;
  return kRes1080i;
}

int32_t ResolutionFromHeight(int32_t h, bool progressive) {
  if (h >= 1080) return kRes1080i;
  if (h >= 720) return progressive ? kRes720p : kRes720i;
  if (h >= 576) return progressive ? kRes576p : kRes576i;
  if (h >= 480) return progressive ? kRes480p : kRes480i;
  return kRes1080i;
}

int32_t SoftDeinterlaceValue(int32_t mode, bool progressive) {
  switch (mode) {
    case 3: return progressive ? 0 : 1;
    case 5: return 2;
    case 6: return 1;
    default: return 0;
  }
}

int32_t DxvaDeinterlaceValue(int32_t mode, bool progressive) {
  if (mode == 2) return progressive ? 1 : 0;
  return mode;
}

int32_t DxvaQualityValue(int32_t q) {
  static constexpr int32_t kValue[] = {1, 2, 0};
  return q >= 0 && q <= 2 ? kValue[q] : -1;
}

int32_t HdMpeg2QualityValue(int32_t q) { return q >= 0 && q <= 2 ? 4 - q : -1; }

}  // namespace players::picture
