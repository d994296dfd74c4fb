// Software picture output of the codec container: a decoded 4:2:0 picture written into the
// filter's output sample as YUY2 or YV12 at full, half or quarter size, plain, with the 5-tap
// deinterlace or with the 3-line blend, and the RGB forms (BT.601 studio range through lookup
// tables) from a packed YV12 picture of the output size.
//
// Every write is bounded: a destination whose pitch is narrower than an output row, or whose
// size cannot hold the output picture, is refused and left as it was. Odd widths and heights
// are converted whole, reading no source sample past the picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantra::vcwrap {

// A decoded 4:2:0 picture. Chroma is either one plane of interleaved Cb,Cr pairs (`cr` null)
// or separate Cb and Cr planes.
struct SourcePicture {
  const uint8_t* y = nullptr;
  const uint8_t* cb = nullptr;  // interleaved Cb,Cr when cr is null
  const uint8_t* cr = nullptr;
  int width = 0, height = 0;    // of the planes as stored
  int y_stride = 0, c_stride = 0;
  bool interleaved() const { return cr == nullptr; }
};

// How output line k is made from the source.
struct LineRule {
  int out_width = 0, out_height = 0;
  int row_step = 1;         // 2 at quarter size: output line k is built around luma row 2k
  int decimate = 1;         // 2: luma samples 0, 2, 4... and Cb,Cr pairs 0, 2, 4...
  bool blend = false;       // 3-line blend on every line but the first and the last
  bool five_tap = false;    // 5-tap deinterlace on odd lines 3 .. H - 5
};

enum class OutFormat { kYuy2, kYv12 };

// The destination: `pitch` bytes a line (YV12: the pitch of 12 bits a pixel, luma stride
// 2 * pitch / 3), `size` bytes in all.
struct Destination {
  uint8_t* data = nullptr;
  int64_t pitch = 0;
  size_t size = 0;
};

// Writes the picture by the rule. False (nothing written) when the destination is too small
// or the source cannot serve the rule.
bool WritePicture(const SourcePicture& src, const LineRule& rule, OutFormat format, const Destination& dst);

// A packed YV12 picture of the rule's output size, chroma planes rounded up for odd sizes:
// luma w x h, then Cr and Cb of ((w + 1) / 2) x ((h + 1) / 2). Resized as needed.
struct PackedYv12 {
  std::vector<uint8_t> bytes;
  int width = 0, height = 0;
  const uint8_t* y() const { return bytes.data(); }
  const uint8_t* cr() const { return bytes.data() + static_cast<size_t>(width) * height; }
  const uint8_t* cb() const { return cr() + chroma_size(); }
  size_t chroma_size() const { return static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2); }
};
bool WritePackedYv12(const SourcePicture& src, const LineRule& rule, PackedYv12& out);

// Nearest-neighbour scaling of a packed YV12 picture to w x h (both above 0).
void ScaleYv12(const PackedYv12& in, int w, int h, PackedYv12& out);

// RGB kinds: 0 RGB24 (B, G, R), 1 RGB32 and 2 ARGB32 (B, G, R, 255), 3 RGB565, 4 RGB555.
constexpr int kRgbKinds = 5;
int RgbBytesPerPixel(int kind);
// Converts the packed picture into `dst` (pitch 0: the packed row size), top-down or
// bottom-up. False (nothing written) for an unknown kind or a destination too small.
bool ConvertToRgb(const PackedYv12& pic, int kind, const Destination& dst, bool bottom_up);
// Fills the conversion tables (the same values every time).
void FillRgbTables();

// The YUY2 helpers of the decimating routines: width / 2 YUY2 pixels from luma samples
// 0, 2, 4... and Cb,Cr pairs 0, 2, 4... of an interleaved chroma row; and height / 2 such
// lines, line k from luma row 2k and chroma row k (source rows of stride `width`, output
// lines `pitch` bytes apart).
void PackDecimatedYuy2Line(const uint8_t* luma, const uint8_t* chroma, uint8_t* dst, int width);
void PackQuarterYuy2(const uint8_t* luma, const uint8_t* chroma, uint8_t* dst, int width, int height, int pitch);

// avg(a, b) = (a + b + 1) / 2, and the 3-line blend avg(avg(above, below), self).
inline uint8_t Avg(int a, int b) { return static_cast<uint8_t>((a + b + 1) >> 1); }
inline uint8_t Blend3(int above, int self, int below) { return Avg(Avg(above, below), self); }

}  // namespace vantra::vcwrap
