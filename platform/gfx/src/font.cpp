/*
 * Finds a font file through fontconfig, opens it as a FreeType face and draws its glyphs onto a
 * Surface. The size last set lives both in the face and in height_, and ascent() combines the two
 * to place the baseline that draw() hangs each glyph from. Drawing reuses the face's single glyph
 * slot, so every draw() replaces the glyph loaded before it.
 */
#include "gfx/font.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H

#include <algorithm>
#include <mutex>

namespace vantra::gfx {

struct Font::Impl {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  // The face goes first: FT_Done_FreeType also frees the faces still open in the library, so the
  // other order would free it twice. Null checks cover an open() that stopped halfway.
  ~Impl() {
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }
};

// fontconfig's configuration is process-wide; matching is serialised here.
static std::mutex& fc_mutex() {
  static std::mutex m;
  return m;
}

static std::string match_file(const std::string& pattern, int* index) {
  std::lock_guard<std::mutex> lock(fc_mutex());
  if (!FcInit()) return {};
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(pattern.c_str()));
  if (!pat) return {};
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult result = FcResultNoMatch;
  FcPattern* found = FcFontMatch(nullptr, pat, &result);
  std::string file;
  if (found) {
    FcChar8* f = nullptr;
    if (FcPatternGetString(found, FC_FILE, 0, &f) == FcResultMatch && f) {
      // The string belongs to the pattern, so it is copied before FcPatternDestroy.
      file = reinterpret_cast<const char*>(f);
    }
    // A font collection holds several faces in one file; without an index the first is used.
    int idx = 0;
    if (FcPatternGetInteger(found, FC_INDEX, 0, &idx) != FcResultMatch) idx = 0;
    *index = idx;
    FcPatternDestroy(found);
  }
  FcPatternDestroy(pat);
  return file;
}

std::unique_ptr<Font> Font::open(const std::string& pattern) {
  int index = 0;
  std::string file = match_file(pattern, &index);
  if (file.empty()) return nullptr;
  std::unique_ptr<Font> f(new Font());
  f->impl_ = std::make_unique<Impl>();
  if (FT_Init_FreeType(&f->impl_->lib) != 0) return nullptr;
  if (FT_New_Face(f->impl_->lib, file.c_str(), index, &f->impl_->face) != 0) return nullptr;
  f->file_ = file;
  // Gives the face usable metrics before the caller picks a size.
  if (!f->set_size(0, 16)) return nullptr;
  return f;
}

Font::~Font() = default;

bool Font::has_glyph(char32_t cp) const { return FT_Get_Char_Index(impl_->face, cp) != 0; }

bool Font::set_size(int width, int height) {
  if (height <= 0 || width < 0) return false;
  // FreeType takes sizes in 1/64 pixel, so a height of 16 is requested as 1024. height_ changes
  // only once the request succeeds.
  FT_Size_RequestRec req{};
  req.type = FT_SIZE_REQUEST_TYPE_CELL;
  req.width = static_cast<FT_Long>(width) * 64;
  req.height = static_cast<FT_Long>(height) * 64;
  if (FT_Request_Size(impl_->face, &req) != 0) return false;
  height_ = height;
  return true;
}

bool Font::set_em_size(int pixels) {
  if (pixels <= 0 || FT_Set_Pixel_Sizes(impl_->face, 0, static_cast<FT_UInt>(pixels)) != 0) return false;
  const FT_Size_Metrics& m = impl_->face->size->metrics;
  // The descender is negative, so the difference is the full cell, rounded up to whole pixels:
  // 1153/64 becomes (1153 + 63) >> 6 = 19.
  height_ = std::max(1, static_cast<int>((m.ascender - m.descender + 63) >> 6));
  return true;
}

int Font::ascent() const {
  const FT_Size_Metrics& m = impl_->face->size->metrics;
  // Place the baseline so that ascent and descent share the cell in the face's proportion.
  long asc = m.ascender, desc = -m.descender;
  if (asc + desc <= 0) return height_;
  // Rounded to nearest: height 16 with ascent 768 and descent 256 gives (12288 + 512) / 1024 = 12.
  return static_cast<int>((static_cast<long long>(height_) * asc + (asc + desc) / 2) / (asc + desc));
}

int Font::draw(Surface& s, int x, int y, char32_t cp, Color c, TextStyle style) {
  FT_Face face = impl_->face;
  if (FT_Load_Char(face, cp, FT_LOAD_DEFAULT) != 0) return 0;
  // Must come before rendering, which turns the thickened outline into the coverage bitmap.
  if (style.bold) FT_GlyphSlot_Embolden(face->glyph);
  if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) return 0;
  const FT_GlyphSlot g = face->glyph;
  const FT_Bitmap& bm = g->bitmap;
  const int base = y + ascent();
  // bitmap_top counts upwards from the baseline while surface rows count down, hence the
  // subtraction.
  const int ox = x + g->bitmap_left, oy = base - g->bitmap_top;
  const uint32_t ca = alpha_of(c);
  for (unsigned r = 0; r < bm.rows; ++r) {
    int py = oy + static_cast<int>(r);
    if (py < 0 || py >= s.height()) continue;
    const unsigned char* src = bm.buffer + static_cast<ptrdiff_t>(r) * bm.pitch;
    uint32_t* dst = s.row(py);
    for (unsigned i = 0; i < bm.width; ++i) {
      int px = ox + static_cast<int>(i);
      if (px < 0 || px >= s.width() || src[i] == 0) continue;
      // Coverage times the colour's alpha, scaled back to 0..255: 128 and 128 give 16511 / 255 =
      // 64.
      uint32_t a = (src[i] * ca + 127) / 255;
      dst[px] = blend_over(dst[px], (c & 0x00FFFFFF) | (a << 24));
    }
  }
  int advance = static_cast<int>((g->advance.x + 32) >> 6);
  if (style.underline) {
    const FT_Size_Metrics& m = face->size->metrics;
    // Font units to pixels: a position of -200 at 16 pixels per em of 2048 units gives 3200 / 2048
    // = 1 row below the baseline. A face without em units uses 1.
    int pos = face->units_per_EM
                  ? static_cast<int>(-face->underline_position * static_cast<long>(m.y_ppem) / face->units_per_EM)
                  : 1;
    int thick = std::max(1, face->units_per_EM ? static_cast<int>(face->underline_thickness *
                                                                 static_cast<long>(m.y_ppem) / face->units_per_EM)
                                               : 1);
    s.fill_rect({x, base + pos, x + advance, base + pos + thick}, c, Blend::Alpha);
  }
  return advance;
}

int Font::draw_text(Surface& s, int x, int y, std::u32string_view text, Color c, TextStyle style) {
  int start = x;
  // A character that fails to load or render adds 0, so the next one takes its place.
  for (char32_t cp : text) x += draw(s, x, y, cp, c, style);
  return x - start;
}

}  // namespace vantra::gfx
