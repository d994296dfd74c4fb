// Teletext page drawing: renders pages of the page store into a 32-bit bitmap, in the video
// geometry (laid over the picture) or the window geometry (a caller's window), records where
// three-digit page numbers were drawn so that a click can select them, and overlays the page
// number being typed. Text comes from the system's monospace font by Unicode code point;
// block mosaics are drawn as their 2 x 3 cell patterns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "gfx/font.h"
#include "gfx/surface.h"
#include "teletext/parser.h"

namespace vantra::teletext {

struct HotSpot {
  int left = 0, top = 0, right = 0, bottom = 0;
  uint8_t magazine = 0;  // hundreds digit of the number drawn
  uint8_t page = 0;      // its last two digits, decimal
};

class CTeletextPresentation {
 public:
  static constexpr size_t kMaxHotSpots = 200;
  // Largest render size accepted (a bigger video or window is refused, not drawn).
  static constexpr int kMaxWidth = 4096, kMaxHeight = 2304;

  explicit CTeletextPresentation(CTeletextParser& parser);
  ~CTeletextPresentation();

  // Asked before every column; true ends the page (the filter is stopping or flushing).
  void SetStopCheck(std::function<bool()> stop) { stop_ = std::move(stop); }

  // Renders (magazine, page) at the video size and copies the W x H result into `out`
  // (`stride` bytes a row, top-down). False when the page is not stored, nothing changed
  // (`result_bits` 0), the size is out of range or the page was not drawn whole.
  bool RenderForVideo(uint8_t magazine, uint8_t page, uint32_t result_bits, int width, int height, uint8_t* out,
                      size_t stride);
  // Renders (magazine, page) at width x height and copies it into the top-left of `window`.
  bool RenderForWindow(gfx::Surface& window, uint8_t magazine, uint8_t page, int width, int height);
  // Draws the page at the current geometry; false when it was cut short.
  bool UpdatePage(TeletextPage& page);
  void Clear();

  // The page number drawn at (x, y) in render coordinates; it becomes the typed number.
  std::optional<HotSpot> HitTest(int x, int y);
  // Magazine 255 with digits 255 hides the typed number; other out-of-range values are ignored.
  void SetTypedNumber(uint8_t magazine, uint8_t digits);
  void SetBackground(bool on, uint32_t colorref);
  void SetBold(bool on);
  void SetSubtitle(bool on);

  std::vector<HotSpot> HotSpots();
  // Copies the render-size area of the bitmap into `dst` (`stride` bytes a row, top-down).
  void CopyBitmap(uint8_t* dst, size_t stride);
  int RenderWidth() const { return width_; }
  int RenderHeight() const { return height_; }
  int CharWidth() const { return cw_; }
  int CharHeight() const { return ch_; }
  int LeftMargin() const { return margin_; }
  int RowGap() const { return gap_; }
  const gfx::Surface& Bitmap() const { return bitmap_; }
  const TeletextPage* LastPage() const { return last_page_; }

 private:
  bool VideoGeometry(int width, int height);
  bool WindowGeometry(int width, int height);
  bool FitBitmap();
  bool RenderRow(TeletextPage& page, int row);
  void DrawChar(int x, int y, int w, int h, char32_t cp, gfx::Color fg, bool underline);
  void DrawMosaic(int x, int y, int w, int h, uint8_t code, bool separated, gfx::Color fg);
  void DrawTypedNumber();

  CTeletextParser& parser_;
  std::unique_ptr<gfx::Font> font_;
  int font_w_ = 0, font_h_ = 0;
  gfx::Surface bitmap_;
  std::function<bool()> stop_;
  bool background_on_ = false;
  gfx::Color background_ = gfx::rgba(0, 0, 0);
  bool bold_ = false;
  bool subtitle_ = false;
  int cw_ = 17, ch_ = 22, margin_ = 0, gap_ = 1;
  int width_ = 720, height_ = 576;
  const TeletextPage* last_page_ = nullptr;
  std::vector<HotSpot> hot_spots_;
  uint8_t typed_magazine_ = 255, typed_digits_ = 0;
  bool typed_shown_ = false;
};

}  // namespace vantra::teletext
