// Picture layouts the software renderer takes in and their conversion to the 32-bit BGRA
// surface it shows: YUV in BT.601 limited range (the broadcast range), RGB as it comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dshow/interfaces.h"
#include "gfx/surface.h"

namespace dshow::picture {

enum class Layout { None, RGB32, RGB24, RGB565, RGB555, YUY2, UYVY, I420, YV12, NV12 };

// The layout of a video subtype (None for what the renderer cannot show).
Layout LayoutOf(const GUID& subtype);
bool IsYuv(Layout l);
int BitsOf(Layout l);

// Where the picture's rows lie in a sample.
struct Geometry {
  Layout layout = Layout::None;
  int width = 0, height = 0;  // the picture
  size_t pitch = 0;           // bytes of a row of the first plane
  bool bottomUp = false;      // RGB with a positive height
};
// Bytes a sample needs for one picture of this geometry.
size_t ImageBytes(const Geometry& g);

// Software colour controls applied in YUV (neutral values change nothing): brightness
// 0..10000 (750 neutral), contrast and saturation 0..20000 (10000 neutral), hue -180..180.
struct ColorAdjust {
  int32_t brightness = 750, contrast = 10000, hue = 0, saturation = 10000;
  bool Neutral() const { return brightness == 750 && contrast == 10000 && hue == 0 && saturation == 10000; }
};

// Converts one picture into `out` (resized to the picture). False when the sample is short.
bool ToBgra(const Geometry& g, const uint8_t* data, size_t size, const ColorAdjust& adjust, vantra::gfx::Surface& out);

// Scales `from` of `src` onto `to` of `out` (clipped to it) by area averaging: each output
// pixel is the mean of the source pixels it covers, in proportion to the part covered, so a
// reduced picture keeps its detail and interlaced rows blend instead of picking one field.
// Keeps its weights and working rows between pictures of the same sizes.
class AreaScaler {
 public:
  void Scale(const vantra::gfx::Surface& src, vantra::gfx::Rect from, vantra::gfx::Surface& out, vantra::gfx::Rect to);

  // The source pixels behind each output pixel of one axis: a run from `first` with weights
  // that sum to kOne.
  static constexpr uint32_t kOne = 1u << 14;
  struct Taps {
    std::vector<int> first, count;
    std::vector<size_t> at;  // where each output's weights start in `weight`
    std::vector<uint32_t> weight;
  };
  static Taps AxisTaps(int srcLength, int dstLength);

 private:
  int srcW_ = -1, dstW_ = -1, srcH_ = -1, dstH_ = -1;
  Taps x_, y_;
  std::vector<uint16_t> rows_;  // the horizontal pass: 256 x each channel, three per pixel
};

}  // namespace dshow::picture
