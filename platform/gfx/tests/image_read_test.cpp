// The picture readers against the reference decoders: libjpeg-turbo's djpeg and ImageMagick's
// BMP decoding, pixel for pixel, over pictures ImageMagick writes in each form.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "gfx/image_file.h"
#include "vantra/testing.h"

namespace {

using vantra::gfx::Surface;
using vantra::testing::shell_quote;

std::vector<uint8_t> rgba_of(const Surface& s) {
  std::vector<uint8_t> out;
  for (int y = 0; y < s.height(); ++y)
    for (int x = 0; x < s.width(); ++x) {
      const uint32_t p = s.pixel(x, y);
      out.insert(out.end(), {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p),
                             static_cast<uint8_t>(p >> 24)});
    }
  return out;
}

// The pixels after a PNM header (P5 grey or P6 colour, maxval 255) as RGBA.
std::vector<uint8_t> pnm_to_rgba(const std::string& pnm) {
  std::istringstream in(pnm);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  const size_t channels = magic == "P5" ? 1 : 3;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    uint8_t px[3];
    in.read(reinterpret_cast<char*>(px), static_cast<std::streamsize>(channels));
    if (channels == 1) px[1] = px[2] = px[0];
    out.insert(out.end(), {px[0], px[1], px[2], 255});
  }
  return out;
}

TEST(PictureReaders, JpegEqualsDjpeg) {
  if (!vantra::testing::have_program("djpeg") || !vantra::testing::have_program("convert"))
    GTEST_SKIP() << "djpeg (libjpeg-turbo-progs) or convert (imagemagick) is missing";
  vantra::testing::TempDir dir;
  const struct {
    const char* name;
    const char* options;
  } cases[] = {
      {"colour420.jpg", "-size 67x45 plasma:fractal -seed 3 -quality 80 -sampling-factor 2x2"},
      {"colour444.jpg", "-size 31x17 gradient:orange-navy -quality 95 -sampling-factor 1x1"},
      {"grey.jpg", "-size 40x9 gradient:white-black -colorspace Gray -quality 70"},
      {"progressive.jpg", "-size 50x50 plasma: -interlace JPEG -quality 60"},
  };
  for (const auto& c : cases) {
    const auto file = dir / c.name;
    ASSERT_EQ(vantra::testing::run(std::string("convert ") + c.options + " " + shell_quote(file.string())), 0) << c.name;
    std::string pnm;
    ASSERT_EQ(vantra::testing::run("djpeg " + shell_quote(file.string()), &pnm), 0);
    Surface s;
    std::string why;
    ASSERT_TRUE(vantra::gfx::read_jpeg(vantra::testing::read_file(file), &s, &why)) << why;
    EXPECT_EQ(rgba_of(s), pnm_to_rgba(pnm)) << c.name;
  }
}

TEST(PictureReaders, BmpOfEveryDepthEqualsImageMagick) {
  if (!vantra::testing::have_program("convert")) GTEST_SKIP() << "convert (imagemagick) is missing";
  vantra::testing::TempDir dir;
  const struct {
    const char* name;
    const char* options;
  } cases[] = {
      {"mono.bmp", "-size 37x11 gradient:white-black -monochrome BMP3:"},
      {"four.bmp", "-size 21x13 plasma: -seed 1 -colors 12 -type Palette -compress None BMP3:"},
      {"eight.bmp", "-size 33x17 plasma: -colors 200 -type Palette -compress None BMP3:"},
      {"rgb555.bmp", "-size 19x7 gradient:red-blue -define bmp:subtype=RGB555 BMP:"},
      {"rgb565.bmp", "-size 19x7 gradient:green-yellow -define bmp:subtype=RGB565 BMP:"},
      {"true.bmp", "-size 29x15 plasma: -type TrueColor BMP3:"},
      {"alpha.bmp", "-size 23x9 gradient:none-red -type TrueColorAlpha BMP:"},
      {"v5.bmp", "-size 25x3 gradient:cyan-black -type TrueColor BMP:"},
  };
  for (const auto& c : cases) {
    const std::string opts = c.options;
    const size_t split = opts.rfind(' ');
    const auto file = dir / c.name;
    ASSERT_EQ(vantra::testing::run("convert " + opts.substr(0, split) + " " + opts.substr(split + 1) +
                                   shell_quote(file.string())),
              0)
        << c.name;
    std::string rgba;
    ASSERT_EQ(vantra::testing::run("convert " + shell_quote(file.string()) + " -depth 8 rgba:-", &rgba), 0);
    Surface s;
    std::string why;
    ASSERT_TRUE(vantra::gfx::read_bmp(vantra::testing::read_file(file), &s, &why)) << c.name << ": " << why;
    EXPECT_EQ(rgba_of(s), std::vector<uint8_t>(rgba.begin(), rgba.end())) << c.name;
  }
}

TEST(PictureReaders, TopDownRowsAndBadFilesAreHandled) {
  // A 2 x 2 24-bit picture stored bottom-up, and the same stored top-down.
  std::vector<uint8_t> bmp = {'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0};
  bmp.resize(54, 0);
  const uint8_t bottom_row[8] = {255, 0, 0, 0, 255, 0, 0, 0};   // blue, green
  const uint8_t top_row[8] = {0, 0, 255, 255, 255, 255, 0, 0};  // red, white
  bmp.insert(bmp.end(), bottom_row, bottom_row + 8);
  bmp.insert(bmp.end(), top_row, top_row + 8);
  Surface up;
  ASSERT_TRUE(vantra::gfx::read_bmp(bmp, &up));
  EXPECT_EQ(up.pixel(0, 0), vantra::gfx::rgba(255, 0, 0));
  EXPECT_EQ(up.pixel(1, 1), vantra::gfx::rgba(0, 255, 0));
  auto down = bmp;
  down[22] = 0xFE, down[23] = down[24] = down[25] = 0xFF;  // height -2
  std::copy(top_row, top_row + 8, down.begin() + 54);
  std::copy(bottom_row, bottom_row + 8, down.begin() + 62);
  Surface td;
  ASSERT_TRUE(vantra::gfx::read_bmp(down, &td));
  EXPECT_EQ(rgba_of(td), rgba_of(up));

  std::string why;
  for (size_t cut : {0ul, 10ul, 30ul, 60ul}) {
    Surface s;
    EXPECT_FALSE(vantra::gfx::read_bmp(std::span(bmp.data(), cut), &s, &why)) << cut;
  }
  auto huge = bmp;
  huge[18] = huge[19] = huge[20] = 0xFF, huge[21] = 0x7F;  // width 2^31 - 1
  Surface s;
  EXPECT_FALSE(vantra::gfx::read_bmp(huge, &s, &why));
  auto rle = bmp;
  rle[30] = 1;
  EXPECT_FALSE(vantra::gfx::read_bmp(rle, &s, &why));
  EXPECT_NE(why.find("compression"), std::string::npos);
  const uint8_t not_jpeg[] = {0xFF, 0xD8, 0xFF, 0x00, 1, 2, 3};
  EXPECT_FALSE(vantra::gfx::read_jpeg(not_jpeg, &s, &why));
  EXPECT_FALSE(why.empty());
}

}  // namespace
