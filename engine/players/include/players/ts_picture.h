// The picture arithmetic of the transport-stream player: where the picture goes for each of
// the viewer's aspect modes, which part of the source pan-and-scan and the crop margins
// show, the overlay colour-control levels of the viewer's steps, and the decoder settings'
// value tables (resolution codes, deinterlacing, quality). Plain functions, so that the
// player and its tests share one form of every rule.
#pragma once

#include <cstdint>

#include "win/types.h"

namespace players::picture {

// The viewer's aspect modes.
enum AspectMode : int32_t {
  kRatioStretched = 0,
  kRatioOriginal = 1,
  kRatio16x9 = 2,
  kRatio4x3 = 3,
  kRatio4x3PanScan = 4,
  kRatio16x10 = 5,
};

// The viewer's resolution codes; 5, 7, 9 and 12 are the interlaced ones.
enum Resolution : int32_t {
  kRes1080i = 5,
  kRes720p = 6,
  kRes720i = 7,
  kRes480p = 8,
  kRes480i = 9,
  kRes576p = 11,
  kRes576i = 12,
};

// A rectangle as left, top, width, height.
struct Area {
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Area&) const = default;
};

// Full-screen destination of the overlay and mixing renderers for modes 2 and above (as
// left, top, width, height); modes 0 and 1 keep the renderer's default (false).
bool FullScreenDestination(int32_t mode, const Area& full, Area* out);
// Full-screen destination of the enhanced renderer (left, top, right, bottom), every mode.
RECT EvrFullScreenDestination(int32_t mode, const Area& full);

// Lines a decoder adds below a 1080- or 540-line picture: 8 for 1088 lines, 4 for 544.
int32_t BottomCut(int32_t videoHeight);
// Width of the source that pan-and-scan drops (both sides together) for modes 4 and 5.
int32_t PanScanExcess(int32_t mode, int32_t vw, int32_t vh, int32_t resolution);
// Source rectangle pan-and-scan shows on the overlay and mixing renderers.
Area PanScanSource(int32_t mode, int32_t vw, int32_t vh, int32_t resolution, const RECT& crop);
// Normalised source rectangle of pan-and-scan on the enhanced renderer.
struct NormRect {
  float left = 0, top = 0, right = 1, bottom = 1;
};
NormRect EvrPanScanSource(int32_t mode, int32_t vw, int32_t vh, int32_t resolution, const RECT& crop);
// Normalised source rectangle that undoes pan-and-scan on the enhanced renderer: the crop
// margins (pixels of a 1920 x 1088 picture) as fractions of the picture.
NormRect EvrCropSource(const RECT& crop);
// Crop margins as fractions of a picture of cx x cy pixels (the whole picture for a size
// that is not positive).
NormRect NormalizedCrop(const RECT& crop, int32_t cx, int32_t cy);
// Source rectangle (left, top, width, height) of margins on a vw x vh picture, `cut` more
// lines taken off the bottom.
Area MarginSource(const RECT& margins, int32_t vw, int32_t vh, int32_t cut);
// Crop margins in the decoded picture's pixels: halved for 720-line codes, quartered for the
// 480- and 576-line codes.
RECT ScaleCropMargins(const RECT& crop, int32_t resolution);
// Source rectangle of a crop (left, top, width, height).
Area CropSource(const RECT& crop, int32_t vw, int32_t vh, int32_t resolution);

// The picture's rectangle inside an area A that keeps the source's shape (mode 1).
RECT KeepAspectRect(const Area& a, int32_t sourceW, int32_t sourceH);

// Overlay colour controls: parameter k (0 brightness, 1 contrast, 2 hue, 3 saturation,
// 4 sharpness, 5 gamma) at the viewer's step; its flag bit.
int32_t ColourLevel(int32_t k, int32_t step);
uint32_t ColourFlag(int32_t k);
// The viewer's block of six steps (brightness, contrast, saturation, hue, sharpness, gamma,
// 32-bit each) into the steps in parameter order.
void ColourStepsFromBlock(const void* block, int32_t steps[6]);

// Decoder settings.
bool IsProgressive(int32_t resolution);
// The first known resolution name in a decoder's information text (5 without one).
int32_t ResolutionFromText(const char* text);
// The resolution of a picture height and its progressive flag.
int32_t ResolutionFromHeight(int32_t height, bool progressive);
// Deinterlace value (code 12: 0 none, 1 soft, 2 bob) of the software-path modes 0..6.
int32_t SoftDeinterlaceValue(int32_t mode, bool progressive);
// Deinterlace value of the DXVA decoder's modes (2 automatic: weave when progressive).
int32_t DxvaDeinterlaceValue(int32_t mode, bool progressive);
// Quality values: DXVA decoder code 11 and the HD-MPEG2 decoder's code 3; -1 out of range.
int32_t DxvaQualityValue(int32_t quality);
int32_t HdMpeg2QualityValue(int32_t quality);

}  // namespace players::picture
