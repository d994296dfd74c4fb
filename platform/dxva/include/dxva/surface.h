// Uncompressed decode surfaces of the software accelerator: NV12 (a luma plane, then one plane
// of interleaved Cb/Cr at half width and half height) and YUY2 (packed Y0 Cb Y1 Cr, chroma at
// half width on every line). Decoding is 4:2:0; on a YUY2 surface each chroma row is kept on
// the two lines it covers, and read back from the first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantra::dxva {

enum class SurfaceFormat { NV12, YUY2 };

// FourCC codes of the formats as the accelerator reports them.
constexpr uint32_t kFourccNv12 = 0x3231564E;  // 'NV12'
constexpr uint32_t kFourccYuy2 = 0x32595559;  // 'YUY2'

class Surface {
 public:
  // Width and height are even and at least 2 (checked by the caller; see valid_size).
  Surface(SurfaceFormat format, int width, int height);

  static bool valid_size(int width, int height) {
    return width >= 2 && height >= 2 && width % 2 == 0 && height % 2 == 0 && width <= 8192 && height <= 8192;
  }

  SurfaceFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Plane 0 is luma (width x height), planes 1 (Cb) and 2 (Cr) are chroma at half size.
  // Coordinates must be inside the plane.
  int plane_width(int plane) const { return plane == 0 ? width_ : width_ / 2; }
  int plane_height(int plane) const { return plane == 0 ? height_ : height_ / 2; }
  uint8_t get(int plane, int x, int y) const { return bytes_[offset(plane, x, y)]; }
  void set(int plane, int x, int y, uint8_t v) {
    const size_t o = offset(plane, x, y);
    bytes_[o] = v;
    if (format_ == SurfaceFormat::YUY2 && plane != 0) bytes_[o + static_cast<size_t>(width_) * 2] = v;
  }

  // Fills the surface with one colour (black by default).
  void fill(uint8_t y = 16, uint8_t cb = 128, uint8_t cr = 128);

  // Copies the picture out as planar 4:2:0 (Y, then Cb, then Cr), as reference tools write it.
  std::vector<uint8_t> to_yuv420p() const;
  // Loads planar 4:2:0 data of the surface's size; false when the size does not match.
  bool from_yuv420p(const std::vector<uint8_t>& yuv);

  // The picture as a renderer shows it: BGRA bytes (alpha 255), BT.601 limited range, each
  // chroma sample covering its 2x2 luma samples.
  std::vector<uint8_t> to_bgra() const;

  // Byte offset of a sample in bytes(); inline, as the executor addresses every sample.
  std::size_t offset(int plane, int x, int y) const {
    const size_t w = static_cast<size_t>(width_), ux = static_cast<size_t>(x), uy = static_cast<size_t>(y);
    if (format_ == SurfaceFormat::NV12) {
      if (plane == 0) return uy * w + ux;
      return w * static_cast<size_t>(height_) + uy * w + ux * 2 + static_cast<size_t>(plane - 1);
    }
    if (plane == 0) return uy * w * 2 + ux * 2;
    // Chroma row y covers lines 2y and 2y+1; Cb sits at byte 1 of each pair, Cr at byte 3.
    return 2 * uy * w * 2 + ux * 4 + (plane == 1 ? 1 : 3);
  }

  // The raw memory as a renderer reads it, and its line pitch in bytes.
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint8_t* data() { return bytes_.data(); }
  int pitch() const { return format_ == SurfaceFormat::NV12 ? width_ : width_ * 2; }

 private:
  SurfaceFormat format_;
  int width_, height_;
  std::vector<uint8_t> bytes_;
};

}  // namespace vantra::dxva
