// DVB subtitle renderer: draws the objects of the composition page with their regions' colour
// tables, into a 704 x 576 bitmap kept for windows and into the decoder's output frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "gfx/surface.h"
#include "subtitle/parser.h"

namespace vantra::subtitle {

// ITU-R BT.601 conversion in 8-bit fixed point, as the renderer uses it.
struct Rgb {
  uint8_t r, g, b;
};
Rgb ycrcb_to_rgb(uint8_t y, uint8_t cr, uint8_t cb);

class CSubtitleRenderer {
 public:
  static constexpr int kWidth = 704, kHeight = 576;

  explicit CSubtitleRenderer(CSubtitleParser& parser);

  std::mutex& lock() { return lock_; }

  // Draws the composition page into `image` (32-bit pixels, `stride` bytes a row, top-down),
  // leaving pixels under transparent codes as they are. The caller clears the image first.
  void RenderToImage(uint8_t* image, int width, int height, size_t stride);
  // Redraws the window bitmap; returns the composition page id (for the graph event).
  uint8_t RenderToBitmap();
  // Stretches the bitmap over (0, 0, width, height) of `window` when the composition page id
  // is `page_id`; false when it is not.
  bool DrawToWindow(gfx::Surface& window, uint8_t page_id, int width, int height);
  // Covers (0, 0, width, height) of `window` with the bitmap's top-left pixel.
  void EraseWindow(gfx::Surface& window, int width, int height);
  void SetBackground(uint32_t colorref);

  const gfx::Surface& Bitmap() const { return bitmap_; }

 private:
  template <typename Plot>
  void DrawObjects(const PageRecord& page, int width, int height, bool image_path, Plot plot);

  CSubtitleParser& parser_;
  std::mutex lock_;
  gfx::Surface bitmap_{kWidth, kHeight};
  bool background_on_ = false;
  gfx::Color background_ = gfx::rgba(0, 0, 0);
};

}  // namespace vantra::subtitle
