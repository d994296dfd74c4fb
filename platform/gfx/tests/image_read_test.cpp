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

// Lists the pixels row by row from the top as R, G, B, A bytes, the layout that pnm_to_rgba and
// ImageMagick's rgba: output share, so whole pictures compare with one ==.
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
  // Drops exactly the one whitespace byte after maxval. Skipping whitespace in general would also
  // swallow first pixels whose value happens to be a space or newline code.
  in.get();
  const size_t channels = magic == "P5" ? 1 : 3;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    uint8_t px[3];
    in.read(reinterpret_cast<char*>(px), static_cast<std::streamsize>(channels));
    // Grey is spread to all three channels, as the reader under test must do for grey JPEGs.
    if (channels == 1) px[1] = px[2] = px[0];
    out.insert(out.end(), {px[0], px[1], px[2], 255});
  }
  return out;
}

// Each picture is written by convert, then decoded by both djpeg and read_jpeg. The match must be
// exact, so a different chroma upsampling or inverse transform from djpeg's defaults would fail
// it.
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
  // Both decoders read the same file, so it doesn't matter if a random plasma picture differs
  // between runs.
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

// As with the JPEGs, the reference is a decoding of the very file the reader gets. Alpha is
// compared too, so pictures without it must come out as ImageMagick gives them.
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
      {"rle8.bmp", "-size 41x19 plasma: -seed 4 -colors 60 -type Palette -compress RLE BMP3:"},
      {"rle8flat.bmp", "-size 40x8 xc:red -fill blue -draw 'rectangle 3,2 30,5' -type Palette -compress RLE BMP3:"},
  };
  for (const auto& c : cases) {
    const std::string opts = c.options;
    // The last word, such as BMP3:, is a format prefix that has to touch the file name. The string
    // is cut at its last space and joined again without it, so each entry must end in a space and
    // a prefix.
    const size_t split = opts.rfind(' ');
    const auto file = dir / c.name;
    ASSERT_EQ(vantra::testing::run("convert " + opts.substr(0, split) + " " + opts.substr(split + 1) +
                                   shell_quote(file.string())),
              0)
        << c.name;
    std::string rgba;
    // Raw output without a header, four bytes a pixel at 8 bits a channel.
    ASSERT_EQ(vantra::testing::run("convert " + shell_quote(file.string()) + " -depth 8 rgba:-", &rgba), 0);
    Surface s;
    std::string why;
    ASSERT_TRUE(vantra::gfx::read_bmp(vantra::testing::read_file(file), &s, &why)) << c.name << ": " << why;
    EXPECT_EQ(rgba_of(s), std::vector<uint8_t>(rgba.begin(), rgba.end())) << c.name;
  }
}

// A palette BMP (16 grey levels: index i is grey 17 * i) around `pixels` coded as `compression`.
std::vector<uint8_t> palette_bmp(int width, int height, int bpp, int compression, const std::vector<uint8_t>& pixels) {
  // Appends the low n bytes of x, lowest first: le(f, 40, 4) adds 40, 0, 0, 0.
  auto le = [](std::vector<uint8_t>& v, uint64_t x, int n) {
    for (int i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  };
  std::vector<uint8_t> f = {'B', 'M'};
  // File header, info header and sixteen 4-byte palette entries: the pixels start at byte 118.
  const uint32_t offset = 14 + 40 + 16 * 4;
  le(f, offset + static_cast<uint32_t>(pixels.size()), 4);
  le(f, 0, 4);
  le(f, offset, 4);
  le(f, 40, 4);
  le(f, static_cast<uint32_t>(width), 4);
  // A negative height wraps to its two's complement, -3 to 0xFFFFFFFD, which is how BMP marks
  // top-down rows.
  le(f, static_cast<uint32_t>(height), 4);
  le(f, 1, 2);
  le(f, static_cast<uint32_t>(bpp), 2);
  le(f, static_cast<uint32_t>(compression), 4);
  le(f, static_cast<uint32_t>(pixels.size()), 4);
  // Two 4-byte resolution fields in one call.
  le(f, 0, 8);
  // Number of palette entries. Without it an 8-bit picture would be taken to have 256, and the
  // pixel offset would fall inside the palette.
  le(f, 16, 4);
  le(f, 0, 4);
  // The multiplication repeats the grey in blue, green and red: i = 5 gives 85, or 0x00555555.
  for (uint32_t i = 0; i < 16; ++i) le(f, (17 * i) * 0x010101u, 4);
  f.insert(f.end(), pixels.begin(), pixels.end());
  return f;
}

TEST(PictureReaders, RunLengthRunsLiteralsJumpsAndEndsStayInside) {
  using vantra::gfx::rgba;
  auto grey = [](int i) { return rgba(static_cast<uint8_t>(17 * i), static_cast<uint8_t>(17 * i), static_cast<uint8_t>(17 * i)); };
  // 4 bits, 4 x 2: bottom row a run 1,2,1; top row the literal 3,4,5; pixels no code reaches
  // keep colour 0.
  Surface s;
  // Compression 2 is the 4-bit run-length form. 3, 0x12 is a run of three alternating nibbles; 0,
  // 0 ends the row; 0, 3 announces three literal nibbles, held in 0x34, 0x50; 0, 1 ends the
  // picture.
  ASSERT_TRUE(vantra::gfx::read_bmp(palette_bmp(4, 2, 4, 2, {3, 0x12, 0, 0, 0, 3, 0x34, 0x50, 0, 0, 0, 1}), &s));
  EXPECT_EQ(s.pixel(0, 1), grey(1));
  EXPECT_EQ(s.pixel(1, 1), grey(2));
  EXPECT_EQ(s.pixel(2, 1), grey(1));
  EXPECT_EQ(s.pixel(3, 1), grey(0));
  EXPECT_EQ(s.pixel(0, 0), grey(3));
  EXPECT_EQ(s.pixel(2, 0), grey(5));
  // 8 bits: a jump of (2, 1), then a run that runs off the right edge, then a literal of
  // odd length (padded) and a run that claims more rows than there are.
  ASSERT_TRUE(vantra::gfx::read_bmp(palette_bmp(3, 3, 8, 1, {0, 2, 2, 1, 9, 7, 0, 0, 0, 3, 4, 5, 6, 0, 0, 0, 2, 0, 40, 200, 8}), &s));
  EXPECT_EQ(s.pixel(2, 1), grey(7));  // (2, 1) from the bottom is row 1 from the top
  EXPECT_EQ(s.pixel(0, 0), grey(4));
  EXPECT_EQ(s.pixel(2, 0), grey(6));
  // The jump passed over the bottom row, so it keeps colour 0.
  EXPECT_EQ(s.pixel(0, 2), grey(0));
  // Truncated codes stop the picture, never the reader.
  ASSERT_TRUE(vantra::gfx::read_bmp(palette_bmp(3, 3, 8, 1, {0, 9, 1}), &s));
  std::string why;
  EXPECT_FALSE(vantra::gfx::read_bmp(palette_bmp(3, -3, 8, 1, {1, 1}), &s, &why));  // top-down cannot be run-length
}

TEST(PictureReaders, TopDownRowsAndBadFilesAreHandled) {
  // A 2 x 2 24-bit picture stored bottom-up, and the same stored top-down.
  std::vector<uint8_t> bmp = {'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0};
  // Fills the rest of the 54-byte header with zeros, which among others sets compression to none.
  bmp.resize(54, 0);
  // Pixels are B, G, R. Two of them take 6 bytes, and rows are padded to a multiple of 4, so the
  // last two bytes are filler.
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
  // Top-down files store the top row first, so the rows trade places and both files describe the
  // same picture.
  std::copy(top_row, top_row + 8, down.begin() + 54);
  std::copy(bottom_row, bottom_row + 8, down.begin() + 62);
  Surface td;
  ASSERT_TRUE(vantra::gfx::read_bmp(down, &td));
  EXPECT_EQ(rgba_of(td), rgba_of(up));

  std::string why;
  // The cuts leave nothing, part of the file header, part of the info header, and 6 of the 16
  // pixel bytes.
  for (size_t cut : {0ul, 10ul, 30ul, 60ul}) {
    Surface s;
    EXPECT_FALSE(vantra::gfx::read_bmp(std::span(bmp.data(), cut), &s, &why)) << cut;
  }
  auto huge = bmp;
  // Bytes 18 to 21 hold the width. At 3 bytes a pixel such a row exceeds 32 bits, and the file has
  // nowhere near that much data.
  huge[18] = huge[19] = huge[20] = 0xFF, huge[21] = 0x7F;  // width 2^31 - 1
  Surface s;
  EXPECT_FALSE(vantra::gfx::read_bmp(huge, &s, &why));
  auto packed = bmp;
  // Byte 30 is the low byte of the compression field.
  packed[30] = 1;  // run-length coding at 24 bits does not exist
  EXPECT_FALSE(vantra::gfx::read_bmp(packed, &s, &why));
  EXPECT_NE(why.find("compression"), std::string::npos);
  // Begins with a valid start-of-image marker, so a check of the first two bytes alone would let
  // it through.
  const uint8_t not_jpeg[] = {0xFF, 0xD8, 0xFF, 0x00, 1, 2, 3};
  EXPECT_FALSE(vantra::gfx::read_jpeg(not_jpeg, &s, &why));
  EXPECT_FALSE(why.empty());
}

}  // namespace
