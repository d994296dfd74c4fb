/*
 * Tests drawing on surfaces, glyph drawing, and the PNG, JPEG and BMP writers. Surface results are
 * checked by single pixels and by counts of non-zero pixels, which also reveal paint outside the
 * expected area. PNG and JPEG files are read back through libpng and libjpeg directly, while the
 * BMP is checked by its size and a few bytes at known offsets.
 */
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <cstdio>

#include "gfx/font.h"
#include "gfx/image_file.h"
#include "gfx/surface.h"
#include "vantra/testing.h"

using namespace vantra::gfx;

namespace {
const Color kRed = rgba(255, 0, 0), kBlue = rgba(0, 0, 255), kWhite = rgba(255, 255, 255);

// A pixel counts when any bit is set, alpha included. pixel() gives 0 outside the surface, so r
// may reach past the edges.
int count_non_zero(const Surface& s, Rect r) {
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) n += s.pixel(x, y) != 0;
  return n;
}
}  // namespace

TEST(Surface, FillAndBlitClipAtEveryEdge) {
  Surface s(8, 6);
  EXPECT_EQ(from_colorref(0x0000FF), kRed);  // 0x00BBGGRR
  // Of this 5 x 5 rectangle only columns 0 to 1 and rows 0 to 1 lie inside, and of the next only
  // columns 6 to 7 and rows 4 to 5: four pixels each.
  s.fill_rect({-3, -3, 2, 2}, kRed);
  s.fill_rect({6, 4, 100, 100}, kBlue);
  EXPECT_EQ(s.pixel(0, 0), kRed);
  EXPECT_EQ(s.pixel(1, 1), kRed);
  EXPECT_EQ(s.pixel(2, 2), 0u);
  EXPECT_EQ(s.pixel(7, 5), kBlue);
  EXPECT_EQ(count_non_zero(s, s.bounds()), 4 + 4);

  Surface src(4, 4);
  src.fill(kWhite);
  Surface d(5, 5);
  // The target covers columns 3 to 6 and rows -2 to 1, which leaves columns 3 and 4 in rows 0 and
  // 1.
  d.blit(src, {0, 0, 4, 4}, 3, -2);  // only 2 x 2 land
  EXPECT_EQ(count_non_zero(d, d.bounds()), 4);
  EXPECT_EQ(d.pixel(3, 0), kWhite);
  EXPECT_EQ(d.pixel(4, 1), kWhite);
  // The source shrinks to {2, 2, 4, 4}, and of its target only (0, 4) is on the surface, filled
  // from source pixel (3, 2).
  d.blit(src, {2, 2, 9, 9}, -1, 4);  // source rectangle clipped too
  EXPECT_EQ(d.pixel(0, 4), kWhite);
  EXPECT_EQ(d.pixel(1, 4), 0u);
}

TEST(Surface, AlphaBlitMixesByTheSourceAlpha) {
  Surface d(2, 1);
  d.fill(rgba(0, 0, 200));
  Surface src(2, 1);
  src.set_pixel(0, 0, rgba(255, 0, 0, 0x80));
  src.set_pixel(1, 0, rgba(255, 0, 0, 0));
  d.blit(src, src.bounds(), 0, 0, Blend::Alpha);
  Color c = d.pixel(0, 0);
  // Alpha 0x80 is 128 of 255: red becomes 255 * 128 / 255 = 128 and blue 200 * 127 / 255, about
  // 100.
  EXPECT_NEAR((c >> 16) & 0xFF, 128, 1);
  EXPECT_NEAR(c & 0xFF, 100, 1);
  EXPECT_EQ(alpha_of(c), 0xFF);
  EXPECT_EQ(d.pixel(1, 0), rgba(0, 0, 200));  // fully transparent source leaves it
}

TEST(Surface, StretchScalesUpAndDownByNearestPixel) {
  Surface src(2, 2);
  src.set_pixel(0, 0, kRed);
  src.set_pixel(1, 1, kBlue);
  Surface up(4, 4);
  up.stretch(src, src.bounds(), up.bounds());
  EXPECT_EQ(up.pixel(1, 1), kRed);
  EXPECT_EQ(up.pixel(2, 2), kBlue);
  // Comes from source pixel (1, 0), which was never set.
  EXPECT_EQ(up.pixel(3, 0), 0u);
  Surface one(1, 1);
  one.stretch(up, {2, 2, 4, 4}, one.bounds());  // a corner of a big image onto one pixel
  EXPECT_EQ(one.pixel(0, 0), kBlue);
  Surface wide(10, 3);
  // One red pixel stretched to 25 x 25 covers all 10 x 3 pixels of the surface.
  wide.stretch(src, {0, 0, 1, 1}, {-5, -5, 20, 20});  // target beyond the surface
  EXPECT_EQ(count_non_zero(wide, wide.bounds()), 30);
}

TEST(Font, DrawsInsideItsCellAndBoldAddsInk) {
  auto f = Font::open("DejaVu Sans Mono");
  ASSERT_TRUE(f) << "fontconfig found no font";
  EXPECT_TRUE(f->has_glyph(U'\u00E9'));
  ASSERT_TRUE(f->set_size(12, 24));
  EXPECT_GT(f->ascent(), 12);
  EXPECT_LT(f->ascent(), 24);
  Surface s(60, 40);
  int adv = f->draw(s, 10, 8, U'H', kWhite);
  EXPECT_NEAR(adv, 12, 2);
  const int plain = count_non_zero(s, s.bounds());
  EXPECT_GT(plain, 20);
  // The cell is 12 x 24 at (10, 8). The rectangle allows two columns more on either side but no
  // extra row.
  EXPECT_EQ(count_non_zero(s, s.bounds()), count_non_zero(s, {8, 8, 24, 32}));  // all ink in the cell

  Surface b(60, 40);
  f->draw(b, 10, 8, U'H', kWhite, {.bold = true});
  EXPECT_GT(count_non_zero(b, b.bounds()), plain);

  Surface u(60, 40);
  f->draw(u, 10, 8, U' ', kWhite, {.underline = true});
  EXPECT_GT(count_non_zero(u, u.bounds()), 5);  // a space with a line under it
  Surface edge(6, 6);
  f->draw(edge, -4, -10, U'W', kWhite);  // partly outside: clipped, no fault
}

TEST(ImageFile, PngKeepsPixelsAndAlpha) {
  vantra::testing::TempDir dir;
  Surface s(3, 2);
  s.set_pixel(0, 0, rgba(1, 2, 3, 4));
  s.set_pixel(2, 1, kBlue);
  ASSERT_TRUE(write_png(s, dir / "a.png"));

  png_image img{};
  // libpng's simplified reader refuses an image whose version isn't set first.
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&img, (dir / "a.png").c_str()));
  // Bytes in the order B, G, R, A read as 0xAARRGGBB on a little-endian machine, so px compares
  // directly with Color values.
  img.format = PNG_FORMAT_BGRA;
  std::vector<uint32_t> px(6);
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr));
  EXPECT_EQ(img.width, 3u);
  EXPECT_EQ(px[0], rgba(1, 2, 3, 4));
  // Index 5 is row 1 * 3 + column 2, the pixel set at (2, 1).
  EXPECT_EQ(px[5], kBlue);
  // The writer must report a missing directory, not create it.
  EXPECT_FALSE(write_png(s, dir / "missing" / "a.png"));
}

TEST(ImageFile, JpegAndBmpAreReadableAndOpaque) {
  vantra::testing::TempDir dir;
  Surface s(16, 9);
  s.fill(kRed);
  s.fill_rect({0, 5, 16, 9}, kBlue);
  ASSERT_TRUE(write_jpeg(s, dir / "a.jpg", 95));
  FILE* f = std::fopen((dir / "a.jpg").c_str(), "rb");
  ASSERT_TRUE(f);
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  jpeg_start_decompress(&d);
  EXPECT_EQ(d.output_width, 16u);
  EXPECT_EQ(d.output_height, 9u);
  std::vector<uint8_t> line(16 * 3);
  JSAMPROW row = line.data();
  jpeg_read_scanlines(&d, &row, 1);
  // Only the top row is read, and it is red. JPEG is lossy, so the test sets limits and not exact
  // values.
  EXPECT_GT(line[0], 200);
  EXPECT_LT(line[2], 60);
  // Eight rows are still unread, and jpeg_finish_decompress would treat that as an error; aborting
  // is the way to stop early.
  jpeg_abort_decompress(&d);
  jpeg_destroy_decompress(&d);
  std::fclose(f);

  ASSERT_TRUE(write_bmp(s, dir / "a.bmp"));
  auto b = vantra::testing::read_file(dir / "a.bmp");
  // 54 is the 14-byte file header plus the 40-byte info header.
  ASSERT_EQ(b.size(), 54u + 48u * 9u);  // 16 x 3 bytes a row, already a multiple of 4
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(b[28], 24);
  // Bottom-up: the first stored row is the blue bottom row, pixels as B, G, R.
  EXPECT_EQ(b[54], 255);
  // Third byte of the first pixel, its red part: 0 in the blue row.
  EXPECT_EQ(b[56], 0);
  EXPECT_EQ(b[54 + 48 * 8 + 2], 255);  // last stored row is the red top row
}
