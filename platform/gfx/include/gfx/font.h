// Text through FreeType, with the font file found by fontconfig from a family pattern
// ("monospace", "DejaVu Sans Mono:bold"). Sizes follow the cell convention of the drawing code
// that uses them: a height is the whole cell (ascent plus descent), a width the advance.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "gfx/surface.h"

namespace vantra::gfx {

struct TextStyle {
  bool bold = false;
  bool underline = false;
};

class Font {
 public:
  // The font fontconfig matches for `pattern`; nullptr when none can be opened.
  static std::unique_ptr<Font> open(const std::string& pattern);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  const std::string& file() const { return file_; }
  bool has_glyph(char32_t cp) const;

  // Cell height and advance width in pixels; width 0 keeps the face's own proportions.
  bool set_size(int width, int height);
  // Size by the em in pixels (a font asked for by character height); the cell height then
  // follows the face's ascent and descent at that size.
  bool set_em_size(int pixels);
  int ascent() const;  // pixels from the cell top to the baseline at the current size
  int height() const { return height_; }

  // Draws one character with its cell's top-left corner at (x, y), mixed over the surface by
  // the glyph's coverage and c's alpha; clipped to the surface. Returns the advance.
  int draw(Surface& s, int x, int y, char32_t cp, Color c, TextStyle style = {});
  int draw_text(Surface& s, int x, int y, std::u32string_view text, Color c, TextStyle style = {});

 private:
  Font() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string file_;
  int height_ = 0;
};

}  // namespace vantra::gfx
