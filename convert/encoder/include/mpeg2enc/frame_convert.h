// The encoder filter's picture work: every input picture (YV12, YUY2 or RGB24) is brought to
// 4:2:0 planes at the encoder's size, through the fixed decimations for the common broadcast
// sizes or the nearest-neighbour resampler for the rest, optionally deinterlaced on the way.
// Plain functions over plane views, so they are tested without a graph.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mpeg2enc {

// Three 4:2:0 planes: luma width x height, chroma (width / 2) x (height / 2).
struct PlaneView {
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  int yStride = 0, cStride = 0;
  int width = 0, height = 0;
};

// A set of planes owned by the filter (16-byte aligned), sized for a width x height picture.
class PlaneSet {
 public:
  bool Allocate(int width, int height);
  PlaneView View(int width, int height);  // a picture of at most the allocated size
  void Free();

 private:
  std::vector<uint8_t> y_, u_, v_;
  uint8_t *ya_ = nullptr, *ua_ = nullptr, *va_ = nullptr;
  int width_ = 0, height_ = 0;
};

enum class InputKind { Yv12 = 0, Yuy2 = 2, Rgb24 = 3 };

// The bytes one input picture takes (RGB24 lines padded to 4 bytes).
size_t InputFrameBytes(InputKind kind, int width, int height);
// Colour conversion of one whole input picture of dst's size (RGB24 bottom-up when
// `bottomUp`), BT.601 studio range for RGB.
void ConvertToYuv420(InputKind kind, const uint8_t* src, bool bottomUp, const PlaneView& dst);

// Line blending (odd lines from their neighbours) and a vertical [1 2 1] filter; src and dst
// have the same size.
void Deinterlace(const PlaneView& src, const PlaneView& dst);
void DeinterlaceVertical(const PlaneView& src, const PlaneView& dst);

// The fixed decimations: 720 x 480 to 352 x 240 and to 480 x 480; 720 x 576 to 480 x 576.
void Decimate720x480To352x240(const PlaneView& src, const PlaneView& dst);
void Decimate720x480To480x480(const PlaneView& src, const PlaneView& dst);
void Decimate720x576To480x576(const PlaneView& src, const PlaneView& dst);
// Nearest neighbour: output row i takes source row i * H / h, pixel j source pixel j * W / w.
void ResamplePlane(const uint8_t* src, int srcStride, int srcW, int srcH, uint8_t* dst, int dstStride, int dstW,
                   int dstH);

// The input at input size in `set1` (already converted) to the encoder's planes, by the
// size rules: a fixed decimation where one fits the two sizes, else the resampler; with
// `deinterlace`, through `set2`. Same sizes are not handled here (converted straight in).
void ScaleToEncoder(const PlaneView& set1, PlaneSet& set2, bool deinterlace, const PlaneView& core);

// Frame-rate code 1 to 8 of a frame duration in 100 ns units (code 4, 29.97, when none fits).
int FrameRateCode(int64_t avgTimePerFrame);
double FrameRateOfCode(int code);

// The encoder's settings record, filled from the registry values.
struct EncoderSettings {
  int32_t encodeMode = 0, width = 0, height = 0, aspect = 0, frameRate = 0, bitRate = 0;
};
using EncoderParams = std::array<int32_t, 65>;
EncoderParams FillEncoderParams(const EncoderSettings& s);

}  // namespace mpeg2enc
