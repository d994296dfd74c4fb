// 32-bit BGRA raster surfaces: what the overlay decoders and snapshots draw into in place of
// device-independent bitmaps. Rows are top-down; a pixel is 0xAARRGGBB in a uint32_t, so its
// bytes in memory are B, G, R, A.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantra::gfx {

using Color = uint32_t;  // 0xAARRGGBB

constexpr Color rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 0xFF) {
  return (Color{a} << 24) | (Color{r} << 16) | (Color{g} << 8) | b;
}
// A 0x00BBGGRR colour value (the form settings and interfaces carry) as an opaque pixel.
constexpr Color from_colorref(uint32_t ref) {
  return rgba(ref & 0xFF, (ref >> 8) & 0xFF, (ref >> 16) & 0xFF);
}
constexpr uint8_t alpha_of(Color c) { return static_cast<uint8_t>(c >> 24); }

// Left/top inclusive, right/bottom exclusive.
struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

enum class Blend { Copy, Alpha };

class Surface {
 public:
  Surface() = default;
  // A zeroed surface; negative sizes count as 0.
  Surface(int width, int height);

  int width() const { return w_; }
  int height() const { return h_; }
  size_t stride() const { return static_cast<size_t>(w_) * 4; }
  bool empty() const { return w_ == 0 || h_ == 0; }
  Rect bounds() const { return {0, 0, w_, h_}; }

  uint32_t* row(int y) { return px_.data() + static_cast<size_t>(y) * w_; }
  const uint32_t* row(int y) const { return px_.data() + static_cast<size_t>(y) * w_; }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(px_.data()); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(px_.data()); }
  // 0 outside the surface.
  Color pixel(int x, int y) const;
  void set_pixel(int x, int y, Color c);  // ignored outside

  void fill(Color c);
  // Fills r clipped to the surface; Blend::Alpha mixes c over what is there by c's alpha.
  void fill_rect(Rect r, Color c, Blend mode = Blend::Copy);
  // Copies src's area `from` to (dx, dy), clipped on both sides. Blend::Alpha mixes each
  // source pixel over the destination by its own alpha (straight, not premultiplied).
  void blit(const Surface& src, Rect from, int dx, int dy, Blend mode = Blend::Copy);
  // Scales src's area `from` onto `to` with nearest-neighbour sampling, clipped to this
  // surface.
  void stretch(const Surface& src, Rect from, Rect to);

 private:
  int w_ = 0, h_ = 0;
  std::vector<uint32_t> px_;
};

// Straight alpha "over": src mixed onto dst by src's alpha; the result is opaque where dst was.
Color blend_over(Color dst, Color src);

}  // namespace vantra::gfx
