// Picture layouts the software renderer takes in and their conversion to the 32-bit BGRA
// surface it shows: YUV in BT.601 limited range (the broadcast range), RGB as it comes.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace dshow::picture
