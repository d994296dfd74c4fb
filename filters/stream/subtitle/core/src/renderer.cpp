/*
 * Draws the parsed objects through one shared walk, DrawObjects, which hands each visible pixel to
 * a callback. RenderToImage writes straight into the caller's pixels, while RenderToBitmap fills
 * the kept bitmap that DrawToWindow and EraseWindow stretch onto a window. The page is read under
 * the parser's mutex and the bitmap is used under the renderer's own. Where both are held, the
 * renderer's is taken first.
 */
#include "subtitle/renderer.h"

#include <algorithm>
#include <cstring>

namespace vantra::subtitle {
namespace {

struct Tables {
  std::array<int, 256> y{}, cb_b{}, cb_g{}, cr_r{}, cr_g{};
  Tables() {
    for (int v = 0; v < 256; ++v) {
      // The offset maps 16 to 0 and 235 to 255; values outside that range are clamped.
      y[v] = std::clamp((298 * v - 4640) >> 8, 0, 255);
      cb_b[v] = (516 * v - 65920) >> 8;
      // The green shares are derived from the blue and red ones. A chroma value of 128 gives 0 in
      // all four tables, so it leaves a grey.
      cb_g[v] = (cb_b[v] * 50) >> 8;
      cr_r[v] = (409 * v - 52224) >> 8;
      cr_g[v] = (cr_r[v] * 130) >> 8;
    }
  }
};
const Tables& tables() {
  // Built on the first call; the language makes this initialisation of a local static thread-safe.
  static const Tables t;
  return t;
}

// What a pixel code draws: its colour, or nothing.
struct Ink {
  bool draw = false;
  gfx::Color colour = 0;
};

}  // namespace

// For y 81, cr 240, cb 90 the tables give 76, a red share of 179, green shares of 90 and -16 and a
// blue share of -77. The sums 255, 2 and -1 clamp to the colour (255, 2, 0).
Rgb ycrcb_to_rgb(uint8_t y, uint8_t cr, uint8_t cb) {
  const Tables& t = tables();
  return {static_cast<uint8_t>(std::clamp(t.y[y] + t.cr_r[cr], 0, 255)),
          static_cast<uint8_t>(std::clamp(t.y[y] - t.cr_g[cr] - t.cb_g[cb], 0, 255)),
          static_cast<uint8_t>(std::clamp(t.y[y] + t.cb_b[cb], 0, 255))};
}

CSubtitleRenderer::CSubtitleRenderer(CSubtitleParser& parser) : parser_(parser) { bitmap_.fill(background_); }

void CSubtitleRenderer::SetBackground(uint32_t colorref) {
  std::lock_guard<std::mutex> g(lock_);
  // The new colour shows only after the next RenderToBitmap; until one is set, that method fills
  // with black.
  background_on_ = true;
  background_ = gfx::from_colorref(colorref);
}

// Walks the objects of the page in arrival order and hands each visible pixel to `plot`.
// Objects are clipped to their region and to the display (the display definition when one
// came, else the target size). An object whose region, position or colour table is missing
// is not drawn.
template <typename Plot>
void CSubtitleRenderer::DrawObjects(const PageRecord& page, int width, int height, bool image_path, Plot plot) {
  if (!page.composition) return;
  int max_w = width, max_h = height;
  // A display definition can only narrow the area, never widen it past the target, so plot gets no
  // pixel outside the target.
  if (page.display) {
    max_w = std::min<int>(max_w, page.display->display_width);
    max_h = std::min<int>(max_h, page.display->display_height);
  }
  for (const Object& obj : page.objects) {
    const RegionObject* entry = nullptr;
    const Region* region = page.FindRegionHolding(obj.object_id, &entry);
    if (!region) continue;
    const PageComposition::Region* placed = nullptr;
    for (const auto& pr : page.composition->regions) {
      if (pr.region_id == region->region_id) {
        placed = &pr;
        break;
      }
    }
    const Clut* clut = page.FindClut(region->clut_id);
    if (!clut) continue;
    const int rx = placed ? placed->horizontal_address : 0, ry = placed ? placed->vertical_address : 0;
    const int x0 = rx + entry->horizontal_position, y0 = ry + entry->vertical_position;
    // Right and bottom edges are exclusive: a region at 120 with width 300 ends before column 420.
    const int clip_right = std::min(max_w, rx + region->region_width);
    const int clip_bottom = std::min(max_h, ry + region->region_height);

    // Palettes by depth; entries no CLUT entry defines draw nothing.
    std::array<Ink, 4> p2{};
    std::array<Ink, 16> p4{};
    std::array<Ink, 256> p8{};
    for (const ClutEntry& e : clut->entries) {
      Ink ink;
      if (image_path) {
        // The level only decides whether to draw; nothing is blended. A t of 128 gives 16 - 8 = 8
        // and draws the full colour, while y 0 or t 255 gives 0 and draws nothing.
        int level = e.y == 0 ? 0 : 16 - (e.t * 16) / 255;
        ink.draw = level > 0;
      } else {
        ink.draw = e.y != 0 && e.t != 255;
      }
      Rgb c = ycrcb_to_rgb(e.y, e.cr, e.cb);
      ink.colour = gfx::rgba(c.r, c.g, c.b);
      if (image_path) {
        // The video path looks entries up by id alone.
        p8[e.entry_id] = ink;
        if (e.entry_id < 16) p4[e.entry_id] = ink;
        if (e.entry_id < 4) p2[e.entry_id] = ink;
        continue;
      }
      // In the bitmap path an entry reaches only the palettes its depth flags name.
      if (e.depth_2 && e.entry_id < 4) p2[e.entry_id] = ink;
      if (e.depth_4 && e.entry_id < 16) p4[e.entry_id] = ink;
      if (e.depth_8) p8[e.entry_id] = ink;
    }
    auto draw_lines = [&](const std::vector<PixelLine>& lines, int first_row) {
      for (size_t i = 0; i < lines.size(); ++i) {
        const int row = y0 + first_row + 2 * static_cast<int>(i);
        if (row < std::max(0, ry) || row >= clip_bottom) continue;
        const PixelLine& line = lines[i];
        for (size_t k = 0; k < line.codes.size(); ++k) {
          const int x = x0 + static_cast<int>(k);
          if (x < std::max(0, rx) || x >= clip_right) continue;
          uint8_t code = line.codes[k];
          const Ink& ink = line.depth == 2 ? p2[code & 3] : line.depth == 4 ? p4[code & 15] : p8[code];
          if (ink.draw) plot(x, row, ink.colour);
        }
      }
    };
    draw_lines(obj.top_field, 0);
    // Without bottom-field data the top field's lines serve both fields.
    draw_lines(obj.has_bottom_field ? obj.bottom_field : obj.top_field, 1);
  }
}

void CSubtitleRenderer::RenderToImage(uint8_t* image, int width, int height, size_t stride) {
  if (!image || width <= 0 || height <= 0) return;
  std::lock_guard<std::mutex> g(parser_.lock());
  const PageRecord* page = parser_.CompositionPage();
  if (!page) return;
  DrawObjects(*page, width, height, true, [&](int x, int y, gfx::Color c) {
    // The bounds were settled by the clipping in DrawObjects. Copying bytes avoids asking for
    // 4-byte alignment of the image.
    std::memcpy(image + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4, &c, 4);
  });
}

uint8_t CSubtitleRenderer::RenderToBitmap() {
  std::lock_guard<std::mutex> r(lock_);
  std::lock_guard<std::mutex> g(parser_.lock());
  // Filled before the page is looked up, so without a page the bitmap holds just the background
  // and the id returned is 0.
  bitmap_.fill(background_on_ ? background_ : gfx::rgba(0, 0, 0));
  const PageRecord* page = parser_.CompositionPage();
  if (!page) return 0;
  DrawObjects(*page, kWidth, kHeight, false, [&](int x, int y, gfx::Color c) { bitmap_.row(y)[x] = c; });
  return page->page_id;
}

bool CSubtitleRenderer::DrawToWindow(gfx::Surface& window, uint8_t page_id, int width, int height) {
  {
    // The parser's mutex is released before lock_ is taken. RenderToBitmap nests them the other
    // way round, so holding both here could deadlock.
    std::lock_guard<std::mutex> g(parser_.lock());
    const PageRecord* page = parser_.CompositionPage();
    if (!page || page->page_id != page_id) return false;
  }
  std::lock_guard<std::mutex> r(lock_);
  window.stretch(bitmap_, bitmap_.bounds(), {0, 0, width, height});
  return true;
}

void CSubtitleRenderer::EraseWindow(gfx::Surface& window, int width, int height) {
  std::lock_guard<std::mutex> r(lock_);
  window.stretch(bitmap_, {0, 0, 1, 1}, {0, 0, width, height});
}

}  // namespace vantra::subtitle
