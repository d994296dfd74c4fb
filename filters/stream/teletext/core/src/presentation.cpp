/*
 * Draws stored teletext pages into a bitmap and hands the pixels to a video buffer or a window.
 * Both render calls look the page up, derive the cell size from the target size, and let
 * UpdatePage draw it row by row before copying. Drawing also collects the three-digit page numbers
 * it meets as hot spots, which HitTest later turns into a typed page number. The parser's store
 * lock guards the pages and the drawing state alike, so a page cannot change while it is being
 * drawn.
 */
#include "teletext/presentation.h"

#include <algorithm>
#include <cstring>

#include "teletext/charset.h"

namespace vantra::teletext {
namespace {

// The eight teletext colours as 0x00BBGGRR values.
constexpr uint32_t kColours[8] = {0x000000, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};

gfx::Color colour(int index) { return gfx::from_colorref(kColours[index & 7]); }

// The fill of a cell: the colour itself when it is one of the eight, else black.
gfx::Color brush_for(uint32_t colorref) {
  for (uint32_t c : kColours) {
    if (c == colorref) return gfx::from_colorref(c);
  }
  return gfx::rgba(0, 0, 0);
}

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

}  // namespace

CTeletextPresentation::CTeletextPresentation(CTeletextParser& parser)
    : parser_(parser), font_(gfx::Font::open("DejaVu Sans Mono")) {
  FitBitmap();
}

CTeletextPresentation::~CTeletextPresentation() = default;

// The bitmap only grows, each side on its own: after 720 by 576, a request for 400 by 800 makes it
// 720 by 800. It can therefore exceed width_ by height_, and growing it discards the old pixels.
bool CTeletextPresentation::FitBitmap() {
  if (width_ <= 0 || height_ <= 0 || width_ > kMaxWidth || height_ > kMaxHeight) return false;
  if (bitmap_.width() < width_ || bitmap_.height() < height_) {
    bitmap_ = gfx::Surface(std::max(width_, bitmap_.width()), std::max(height_, bitmap_.height()));
  }
  return true;
}

// Splits the picture into 41 columns and 26 rows. At 720 by 576 a cell is 17 by 22 with a margin
// of (720 - 697) / 2 = 11; with the gap, rows are 23 pixels apart and row 24 ends at 575.
bool CTeletextPresentation::VideoGeometry(int width, int height) {
  if (width < 41 || height < 26 || width > kMaxWidth || height > kMaxHeight) return false;
  width_ = width;
  height_ = height;
  cw_ = width / 41;
  ch_ = height / 26;
  margin_ = (width - 41 * cw_) / 2;
  gap_ = 1;
  return FitBitmap();
}

// Takes two pixels from the cell height and uses a wider gap, so rows lie height / 26 + 1 apart.
// The minimum height of 78 leaves a cell height of 3 - 2 = 1.
bool CTeletextPresentation::WindowGeometry(int width, int height) {
  if (width < 41 || height < 26 * 3 || width > kMaxWidth || height > kMaxHeight) return false;
  width_ = width;
  height_ = height;
  cw_ = width / 41;
  ch_ = height / 26 - 2;
  margin_ = (width % 41) / 2;
  gap_ = 3;
  return FitBitmap();
}

void CTeletextPresentation::Clear() {
  bitmap_.fill_rect({0, 0, width_, height_}, background_on_ ? background_ : gfx::rgba(0, 0, 0));
}

// When on, this colour replaces every background the page asks for, not only the area around the
// text.
void CTeletextPresentation::SetBackground(bool on, uint32_t colorref) {
  std::lock_guard<std::recursive_mutex> g(parser_.store_lock());
  background_on_ = on;
  background_ = gfx::from_colorref(colorref);
}

void CTeletextPresentation::SetBold(bool on) {
  std::lock_guard<std::recursive_mutex> g(parser_.store_lock());
  bold_ = on;
}

void CTeletextPresentation::SetSubtitle(bool on) {
  std::lock_guard<std::recursive_mutex> g(parser_.store_lock());
  subtitle_ = on;
}

// A space, or any character when no font could be opened, still gets its underline as a bar. The
// font is resized only when the cell size differs from the last one used.
void CTeletextPresentation::DrawChar(int x, int y, int w, int h, char32_t cp, gfx::Color fg, bool underline) {
  if (!font_ || cp == U' ') {
    if (underline) bitmap_.fill_rect({x, y + h - std::max(1, h / 12), x + w, y + h}, fg);
    return;
  }
  if (font_w_ != w || font_h_ != h) {
    font_->set_size(w, h);
    font_w_ = w;
    font_h_ = h;
  }
  font_->draw(bitmap_, x, y, cp, fg, {.bold = bold_, .underline = underline});
}

// Block mosaic: bits 0..4 and 6 of the code light the six cells from top-left, row by row.
// Separated mosaics leave a gap on the left and bottom of every cell.
void CTeletextPresentation::DrawMosaic(int x, int y, int w, int h, uint8_t code, bool separated, gfx::Color fg) {
  // The edges are computed from the full cell, so rounding leaves no seams: a 17 by 22 cell splits
  // at 8 across and at 7 and 14 down. Code 0x35 lights the left column; its bit 0x20 belongs to no
  // cell.
  const int xs[3] = {x, x + w / 2, x + w};
  const int ys[4] = {y, y + h / 3, y + (2 * h) / 3, y + h};
  const uint8_t bits[6] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x40};
  const int gap_x = separated ? std::max(1, w / 8) : 0, gap_y = separated ? std::max(1, h / 10) : 0;
  for (int i = 0; i < 6; ++i) {
    if (!(code & bits[i])) continue;
    int cx = i % 2, cy = i / 2;
    bitmap_.fill_rect({xs[cx] + gap_x, ys[cy], xs[cx + 1], ys[cy + 1] - gap_y}, fg);
  }
}

// Draws one row from left to right, with colours and modes starting afresh at its first column. It
// also sets row_present of the next row, so rows must be drawn in ascending order. A false return
// means stop_ ended the drawing part way.
bool CTeletextPresentation::RenderRow(TeletextPage& page, int row) {
  const auto& text = page.text[row];
  const int ch = ch_, cw = cw_, g = gap_, m = margin_;
  const int y = row * (ch + g);

  // The first size code of the row decides its layout.
  bool double_height = false, double_width_layout = false;
  for (uint8_t c : text) {
    if (c == 0x0D || c == 0x0F) {
      double_height = true;
      double_width_layout = c == 0x0F;
      break;
    }
  }
  const int row_h = double_height ? 2 * (ch + g) : ch + g;
  bitmap_.fill_rect({0, y, width_, y + row_h}, background_on_ ? background_ : gfx::rgba(0, 0, 0));

  uint32_t fg_ref = page.row_text_colour[row];
  uint32_t bg_ref = page.row_background[row];
  gfx::Color bg_fill = background_on_ ? background_ : brush_for(bg_ref);
  int char_w = cw, char_h = ch;
  bool mosaic = false, separated = false, conceal = false, alternate = false;
  bool hold = false;
  uint8_t held = 0x20;
  bool held_separated = false;

  struct DigitCell {
    bool digit = false;
    int x = 0;
    uint8_t value = 0;
  };
  DigitCell cells[kColumns];

  // The header row starts at column 8, where its received text begins; the columns before it are
  // left for the typed number.
  for (int c = row == 0 ? 8 : 0; c < kColumns; ++c) {
    if (stop_ && stop_()) return false;
    const uint8_t code = text[c] & 0x7F;
    const int x = m + (double_width_layout ? 2 * cw * c : cw * c);
    const int cell_w = double_width_layout ? 2 * cw : cw;
    const int cell_h = double_height ? 2 * (ch + g) : ch + g;
    bitmap_.fill_rect({x, y, x + cell_w, y + cell_h}, bg_fill);
    // Taken before the switch, so a held mosaic in the cell of a colour code still shows the old
    // colour. The new one applies from the next cell.
    const gfx::Color fg = gfx::from_colorref(fg_ref);

    if (code < 0x20) {
      // Spacing attributes: the cell shows its background, or the held mosaic.
      bool next_mosaic = mosaic, release = false;
      switch (code) {
        case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07:
          fg_ref = kColours[code];
          next_mosaic = false;
          alternate = false;
          conceal = false;
          break;
        case 0x0C:
          char_w = cw;
          char_h = ch;
          break;
        case 0x0D:
          char_h = 2 * ch;
          // The lower half of this row covers the next one, which UpdatePage then skips.
          if (row + 1 < kDisplayRows) page.row_present[row + 1] = false;
          break;
        case 0x0E:
          char_w = 2 * cw;
          break;
        case 0x0F:
          char_w = 2 * cw;
          char_h = 2 * ch;
          if (row + 1 < kDisplayRows) page.row_present[row + 1] = false;
          break;
        case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15: case 0x16: case 0x17:
          fg_ref = kColours[code - 0x10];
          next_mosaic = true;
          conceal = false;
          break;
        case 0x18:
          conceal = true;
          break;
        case 0x19:
          separated = false;
          break;
        case 0x1A:
          separated = true;
          break;
        case 0x1B:
          alternate = !alternate;
          break;
        case 0x1C:
          bg_ref = 0x000000;
          bg_fill = background_on_ ? background_ : gfx::rgba(0, 0, 0);
          break;
        case 0x1D:
          // The background takes the current text colour. The codes 0x01, 0x1D, 0x07 in sequence
          // thus give white text on red.
          bg_ref = fg_ref;
          bg_fill = background_on_ ? background_ : brush_for(bg_ref);
          break;
        case 0x1E:
          hold = true;
          break;
        case 0x1F:
          release = true;
          break;
        default:
          break;
      }
      // Background changes apply to the cell of the code itself, which was already filled with the
      // old colour and must be filled again.
      if (code == 0x1C || code == 0x1D) bitmap_.fill_rect({x, y, x + cell_w, y + cell_h}, bg_fill);
      if (hold && mosaic && held != 0x20 && !conceal) {
        DrawMosaic(x, y, cell_w, double_height ? 2 * ch : ch, held, held_separated, fg);
      }
      // A held shape does not outlive a switch between text and mosaics; 0x20 means that nothing
      // is held.
      if (next_mosaic != mosaic) held = 0x20;
      mosaic = next_mosaic;
      if (release) hold = false;
      continue;
    }

    // Height follows the layout of the whole row, while width follows the latest size code.
    const int glyph_w = char_w, glyph_h = double_height ? 2 * ch : char_h;
    const bool underline = (page.attributes[row][c] & 0x20) != 0;
    // Codes that are no mosaics, such as 0x41, are drawn as letters even in mosaic mode. The shape
    // is remembered although concealed, so a later hold can still repeat it.
    if (mosaic && is_mosaic_code(code)) {
      held = code;
      held_separated = separated;
      if (!conceal) DrawMosaic(x, y, std::max(cell_w, glyph_w), glyph_h, code, separated, gfx::from_colorref(fg_ref));
      continue;
    }
    if (conceal) continue;
    char32_t cp = alternate && !mosaic ? g2_latin(code) : g0_latin(code, page.national_option);
    DrawChar(x, y, glyph_w, glyph_h, cp, gfx::from_colorref(fg_ref), underline);
    // Concealed cells and mosaics never get here, so only digits the viewer can read form a hot
    // spot.
    if (!mosaic && !alternate && is_digit(code)) cells[c] = {true, x, static_cast<uint8_t>(code - '0')};
  }

  // Three-digit page numbers drawn as text are hot spots.
  if (row >= 1) {
    int c = 0;
    while (c < kColumns) {
      if (!cells[c].digit) {
        ++c;
        continue;
      }
      int start = c;
      while (c < kColumns && cells[c].digit) ++c;
      // The run must be exactly three long: "1234" gives nothing, while "456" gives magazine 4,
      // page 56.
      if (c - start == 3 && hot_spots_.size() < kMaxHotSpots) {
        int n = cells[start].value * 100 + cells[start + 1].value * 10 + cells[start + 2].value;
        hot_spots_.push_back({cells[start].x, y, cells[start + 2].x + cw + 1, y + (double_height ? 2 * ch : ch),
                              static_cast<uint8_t>(n / 100), static_cast<uint8_t>(n % 100)});
      }
    }
  }
  // Brings the next row back in case an earlier drawing of this row had double height and had
  // switched it off.
  if (!double_height && row + 1 < kDisplayRows) page.row_present[row + 1] = true;
  return true;
}

bool CTeletextPresentation::UpdatePage(TeletextPage& page) {
  std::lock_guard<std::recursive_mutex> g(parser_.store_lock());
  Clear();
  hot_spots_.clear();
  int first = 0;
  if (page.control & kC6Subtitle) {
    first = 1;  // subtitle pages are shown without their header
  } else {
    parser_.RefreshClock(page);
  }
  // row_present is read inside the loop because RenderRow may just have changed it for this row.
  for (int r = first; r < kDisplayRows; ++r) {
    if (!page.row_present[r]) continue;
    if (!RenderRow(page, r)) return false;
  }
  // Reached only when every row was drawn, so a stopped drawing leaves the previously displayed
  // page in place.
  parser_.SetDisplayedPage(&page);
  last_page_ = &page;
  return true;
}

// Digits not typed yet are nibbles above 9 and show as dashes: magazine 1 with 0x4F reads "14-".
// Magazine 0 shows as 8. Once the number names an existing page, it is drawn this last time and
// then switched off.
void CTeletextPresentation::DrawTypedNumber() {
  char digits[3] = {static_cast<char>('0' + (typed_magazine_ == 0 ? 8 : typed_magazine_)),
                    (typed_digits_ >> 4) > 9 ? '-' : static_cast<char>('0' + (typed_digits_ >> 4)),
                    (typed_digits_ & 15) > 9 ? '-' : static_cast<char>('0' + (typed_digits_ & 15))};
  for (int i = 0; i < 3; ++i) DrawChar(cw_ + i * cw_, 0, cw_, ch_, static_cast<char32_t>(digits[i]), colour(7), false);
  if (typed_magazine_ <= 8 && (typed_digits_ >> 4) <= 9 && (typed_digits_ & 15) <= 9 &&
      parser_.PageExists(typed_magazine_ & 7, typed_digits_)) {
    typed_shown_ = false;
  }
}

bool CTeletextPresentation::RenderForVideo(uint8_t magazine, uint8_t page_byte, uint32_t result_bits, int width,
                                           int height, uint8_t* out, size_t stride) {
  if (!parser_.PageExists(magazine, page_byte) || result_bits == 0 || !out) return false;
  std::lock_guard<std::recursive_mutex> g(parser_.store_lock());
  // Looked up again under the lock, as the store may have been cleared since the check above.
  TeletextPage* page = parser_.FindPage(magazine, page_byte);
  if (!page || stride < static_cast<size_t>(width) * 4 || !VideoGeometry(width, height)) return false;
  if (!UpdatePage(*page)) return false;
  if (!subtitle_ && typed_shown_) DrawTypedNumber();
  CopyBitmap(out, stride);
  return true;
}

bool CTeletextPresentation::RenderForWindow(gfx::Surface& window, uint8_t magazine, uint8_t page_byte, int width,
                                            int height) {
  std::lock_guard<std::recursive_mutex> g(parser_.store_lock());
  TeletextPage* page = parser_.FindPage(magazine, page_byte);
  if (!page || !WindowGeometry(width, height)) return false;
  bool whole = UpdatePage(*page);
  if (whole) window.blit(bitmap_, {0, 0, width, height}, 0, 0);
  // Puts back the cell size that VideoGeometry computes for 720 by 576, since DrawTypedNumber
  // reads these members directly.
  cw_ = 17;
  ch_ = 22;
  return whole;
}

// Edges count as inside. A hit also stores the number as if it had been typed, with page 56 turned
// into 0x56, so the next video picture can show it.
std::optional<HotSpot> CTeletextPresentation::HitTest(int x, int y) {
  std::lock_guard<std::recursive_mutex> g(parser_.store_lock());
  if (subtitle_) return std::nullopt;
  for (const HotSpot& h : hot_spots_) {
    if (h.left <= x && x <= h.right && h.top <= y && y <= h.bottom) {
      typed_magazine_ = h.magazine;
      typed_digits_ = static_cast<uint8_t>((h.page / 10) << 4 | (h.page % 10));
      typed_shown_ = true;
      return h;
    }
  }
  return std::nullopt;
}

// Magazine 255 is a command, not a number: with digits 255 it hides the typed number, with other
// digits it does nothing.
void CTeletextPresentation::SetTypedNumber(uint8_t magazine, uint8_t digits) {
  std::lock_guard<std::recursive_mutex> g(parser_.store_lock());
  if (magazine == 255) {
    if (digits == 255) typed_shown_ = false;
    return;
  }
  if (magazine > 8) return;
  typed_magazine_ = magazine;
  typed_digits_ = digits;
  typed_shown_ = true;
}

std::vector<HotSpot> CTeletextPresentation::HotSpots() {
  std::lock_guard<std::recursive_mutex> g(parser_.store_lock());
  return hot_spots_;
}

void CTeletextPresentation::CopyBitmap(uint8_t* dst, size_t stride) {
  std::lock_guard<std::recursive_mutex> g(parser_.store_lock());
  // Copied line by line because neither the target stride nor the width of the bitmap has to match
  // width_. dst must hold height_ lines of stride bytes.
  for (int y = 0; y < height_; ++y) std::memcpy(dst + static_cast<size_t>(y) * stride, bitmap_.row(y), static_cast<size_t>(width_) * 4);
}

}  // namespace vantra::teletext
