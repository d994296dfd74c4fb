// Software picture output: the line rules (plain, 5-tap deinterlace, 3-line blend, decimation,
// quarter rows), the YV12 plane layout from the pitch, the RGB forms, and bounds: narrow
// pitches and short samples refused with nothing written, odd sizes converted whole.
#include "picture_out.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace vantra::vcwrap;
using Bytes = std::vector<uint8_t>;

// A random NV12-style picture (luma, then interleaved Cb,Cr rows of an even stride).
struct Nv12 {
  int w, h, cstride;
  Bytes y, c;
  // The chroma stride rounds an odd width up to a whole Cb,Cr pair and the row count rounds an odd
  // height up: 63 x 15 gives 8 chroma rows of 64 bytes.
  Nv12(int width, int height, uint32_t seed) : w(width), h(height), cstride((width + 1) & ~1) {
    std::mt19937 rng(seed);
    y.resize(static_cast<size_t>(w) * h);
    c.resize(static_cast<size_t>(cstride) * ((h + 1) / 2));
    for (auto& v : y) v = static_cast<uint8_t>(rng());
    for (auto& v : c) v = static_cast<uint8_t>(rng());
  }
  // The view borrows y and c, so the Nv12 has to outlive it.
  SourcePicture Src() const {
    SourcePicture s;
    s.y = y.data();
    s.cb = c.data();
    s.width = w;
    s.height = h;
    s.y_stride = w;
    s.c_stride = cstride;
    return s;
  }
  uint8_t Y(int r, int x) const { return y[static_cast<size_t>(r) * w + x]; }
  uint8_t Cb(int r, int i) const { return c[static_cast<size_t>(r) * cstride + 2 * i]; }
  uint8_t Cr(int r, int i) const { return c[static_cast<size_t>(r) * cstride + 2 * i + 1]; }
};

Destination Dst(Bytes& b, int64_t pitch) { return Destination{b.data(), pitch, b.size()}; }

TEST(PictureOut, PlainYuy2AndYv12Layout) {
  const Nv12 p(720, 480, 1);
  Bytes yuy2(1440 * 480, 0xEE);
  ASSERT_TRUE(WritePicture(p.Src(), {720, 480, 1, 1, false, false}, OutFormat::kYuy2, Dst(yuy2, 1440)));
  for (int line : {0, 1, 77, 479}) {
    const uint8_t* o = yuy2.data() + 1440 * line;
    for (int i : {0, 5, 359}) {
      EXPECT_EQ(o[4 * i], p.Y(line, 2 * i));
      EXPECT_EQ(o[4 * i + 1], p.Cb(line / 2, i));
      EXPECT_EQ(o[4 * i + 2], p.Y(line, 2 * i + 1));
      EXPECT_EQ(o[4 * i + 3], p.Cr(line / 2, i));
    }
  }
  // Lines 0 and 1 share their chroma.
  for (int i = 0; i < 360; ++i) {
    EXPECT_EQ(yuy2[4 * i + 1], yuy2[1440 + 4 * i + 1]);
    EXPECT_EQ(yuy2[4 * i + 3], yuy2[1440 + 4 * i + 3]);
  }
  // YV12 with pitch 1080: luma stride 720, Cr right after the luma, then Cb, stride 360.
  Bytes yv12(720 * 480 * 3 / 2, 0xEE);
  ASSERT_TRUE(WritePicture(p.Src(), {720, 480, 1, 1, false, false}, OutFormat::kYv12, Dst(yv12, 1080)));
  EXPECT_EQ(yv12[720 * 3 + 9], p.Y(3, 9));
  const uint8_t* cr = yv12.data() + 720 * 480;
  const uint8_t* cb = cr + 360 * 240;
  EXPECT_EQ(cr[360 * 7 + 100], p.Cr(7, 100));
  EXPECT_EQ(cb[360 * 239 + 359], p.Cb(239, 359));
}

TEST(PictureOut, DeinterlaceFiltersOddLinesThreeToHMinusFive) {
  const Nv12 p(720, 480, 2);
  for (OutFormat f : {OutFormat::kYuy2, OutFormat::kYv12}) {
    const int pitch = f == OutFormat::kYuy2 ? 1440 : 1080;
    Bytes plain(1440 * 480), filtered(1440 * 480);
    ASSERT_TRUE(WritePicture(p.Src(), {720, 480, 1, 1, false, false}, f, Dst(plain, pitch)));
    ASSERT_TRUE(WritePicture(p.Src(), {720, 480, 1, 1, false, true}, f, Dst(filtered, pitch)));
    // For YV12 the 480 rows compared are luma, 720 bytes apart, not the 1080 of the pitch.
    const int row_bytes = f == OutFormat::kYuy2 ? 1440 : 720;
    for (int line = 0; line < 480; ++line) {
      const bool same = std::equal(plain.begin() + line * row_bytes, plain.begin() + (line + 1) * row_bytes,
                                   filtered.begin() + line * row_bytes);
      const bool filtered_line = line % 2 == 1 && line >= 3 && line <= 475;
      EXPECT_EQ(same, !filtered_line) << "line " << line;
    }
  }
  // The two kernels on one column: lines 0, 100, 50, 100, 0 around line 3.
  Nv12 q(16, 8, 3);
  for (int x = 0; x < 16; ++x) {
    const uint8_t col[5] = {0, 100, 50, 100, 0};
    for (int k = 0; k < 5; ++k) q.y[static_cast<size_t>(k + 1) * 16 + x] = col[k];
  }
  Bytes yuy2(32 * 8), yv12(16 * 8 * 3 / 2);
  ASSERT_TRUE(WritePicture(q.Src(), {16, 8, 1, 1, false, true}, OutFormat::kYuy2, Dst(yuy2, 32)));
  ASSERT_TRUE(WritePicture(q.Src(), {16, 8, 1, 1, false, true}, OutFormat::kYv12, Dst(yv12, 24)));
  EXPECT_EQ(yuy2[32 * 3], (2 * 50 + 4 * 200 - 0) >> 3);  // 112
  // The YV12 kernel rounds in its own way: 52 >> 2 is 13, so the two formats differ by one on the
  // same input.
  EXPECT_EQ(yv12[16 * 3], 100 + ((50 - 0 + 2) >> 2));    // 113
}

TEST(PictureOut, ReducedSizesByRule) {
  const Nv12 p(720, 480, 4);
  struct Case {
    const char* name;
    // Braces fill it in order: output width, output lines, row step, column step, blend,
    // deinterlace.
    LineRule rule;
    int out_w, out_h;
  };
  const Case cases[] = {
      {"half by decimation", {360, 480, 1, 2, false, false}, 360, 480},
      {"half with blend", {360, 480, 1, 2, true, false}, 360, 480},
      {"quarter by decimation", {360, 240, 2, 2, false, false}, 360, 240},
      {"quarter with blend", {360, 240, 2, 2, true, false}, 360, 240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes yuy2(c.out_w * 2 * c.out_h, 0xEE), yv12(c.out_w * c.out_h * 3 / 2, 0xEE);
    ASSERT_TRUE(WritePicture(p.Src(), c.rule, OutFormat::kYuy2, Dst(yuy2, c.out_w * 2)));
    ASSERT_TRUE(WritePicture(p.Src(), c.rule, OutFormat::kYv12, Dst(yv12, c.out_w * 3 / 2)));
    const int st = c.rule.row_step;
    for (int k : {0, 1, c.out_h / 2, c.out_h - 1})
      for (int j : {0, 1, 2, c.out_w - 1}) {
        const int row = k * st, x = 2 * j;
        const bool blended = c.rule.blend && k > 0 && k < c.out_h - 1;
        const uint8_t want = blended ? Blend3(p.Y(row - 1, x), p.Y(row, x), p.Y(row + 1, x)) : p.Y(row, x);
        EXPECT_EQ(yuy2[static_cast<size_t>(k) * c.out_w * 2 + 2 * j], want) << k << "," << j;
        EXPECT_EQ(yv12[static_cast<size_t>(k) * c.out_w + j], want) << k << "," << j;
      }
    // YUY2 line k takes chroma row k * step / 2; YV12 plane row c takes chroma row c * step.
    EXPECT_EQ(yuy2[static_cast<size_t>(c.out_h - 1) * c.out_w * 2 + 1], p.Cb((c.out_h - 1) * st / 2, 0));
    const uint8_t* cr = yv12.data() + static_cast<size_t>(c.out_w) * c.out_h;
    // In the quarter size this is plane row 119, taken from source chroma row 238, while the last
    // YUY2 line takes row 239. Column 3 comes from pair 6, since the chroma is decimated across as
    // well.
    EXPECT_EQ(cr[(c.out_h / 2 - 1) * (c.out_w / 2) + 3], p.Cr((c.out_h / 2 - 1) * st, 6));
  }
  // Fits weights of 1, 2 and 1 with rounding: (10 + 80 + 20 + 2) >> 2 is 28.
  EXPECT_EQ(Blend3(10, 40, 20), 28);
}

TEST(PictureOut, BoundsOfDestinationAndSource) {
  struct Case {
    const char* name;
    int w, h;
    OutFormat f;
    int64_t pitch;
    size_t size;
    bool ok;
  };
  // A YV12 pitch covers a luma row and half as much again: 96 gives strides of 64 and 32, while 95
  // gives a luma stride of 63, too narrow for 64 pixels. An odd YUY2 width is rounded up to a
  // pair, so 63 pixels need 128 bytes. An odd YV12 height rounds down for chroma: 15 lines need 7
  // chroma rows, though the source holds 8.
  const Case cases[] = {
      {"YUY2 pitch narrower than a row", 64, 16, OutFormat::kYuy2, 126, 126 * 16, false},
      {"YUY2 sample one byte short", 64, 16, OutFormat::kYuy2, 128, 128 * 16 - 1, false},
      {"YUY2 exact", 64, 16, OutFormat::kYuy2, 128, 128 * 16, true},
      {"YUY2 odd width", 63, 15, OutFormat::kYuy2, 128, 128 * 15, true},
      {"YUY2 negative pitch", 64, 16, OutFormat::kYuy2, -128, 128 * 16, false},
      {"YV12 luma stride narrower than a row", 64, 16, OutFormat::kYv12, 95, 4096, false},
      {"YV12 sample short", 64, 16, OutFormat::kYv12, 96, 64 * 16 + 2 * 32 * 8 - 1, false},
      {"YV12 exact", 64, 16, OutFormat::kYv12, 96, 64 * 16 + 2 * 32 * 8, true},
      {"YV12 odd size", 63, 15, OutFormat::kYv12, 96, 64 * 15 + 2 * 32 * 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Nv12 p(c.w, c.h, 5);
    Bytes sample(c.size + 64, 0xEE);  // 64 guard bytes past the sample
    // The converter is told the shorter size, so a small overrun lands in the guard bytes and not
    // outside the vector.
    const Destination d{sample.data(), c.pitch, c.size};
    EXPECT_EQ(WritePicture(p.Src(), {c.w, c.h, 1, 1, false, false}, c.f, d), c.ok);
    EXPECT_EQ(std::count(sample.begin() + static_cast<ptrdiff_t>(c.size), sample.end(), 0xEE), 64);
    // A refusal has to come before the first write: not one byte of the sample may change.
    if (!c.ok) {
      EXPECT_EQ(std::count(sample.begin(), sample.end(), 0xEE), static_cast<ptrdiff_t>(sample.size()));
    }
  }
  // A rule reading past the source is refused.
  const Nv12 p(64, 16, 6);
  // Room for 32 lines of 128 bytes, so the refusals below come from the source limits and not from
  // the destination.
  Bytes s(128 * 32);
  EXPECT_FALSE(WritePicture(p.Src(), {64, 17, 1, 1, false, false}, OutFormat::kYuy2, Dst(s, 128)));
  EXPECT_FALSE(WritePicture(p.Src(), {40, 9, 2, 2, false, false}, OutFormat::kYuy2, Dst(s, 128)));
  SourcePicture narrow = p.Src();
  narrow.y_stride = 63;
  EXPECT_FALSE(WritePicture(narrow, {64, 16, 1, 1, false, false}, OutFormat::kYuy2, Dst(s, 128)));
}

PackedYv12 Flat(int w, int h, uint8_t y, uint8_t cb, uint8_t cr) {
  PackedYv12 p;
  p.width = w;
  p.height = h;
  p.bytes.assign(static_cast<size_t>(w) * h, y);
  p.bytes.insert(p.bytes.end(), p.chroma_size(), cr);
  p.bytes.insert(p.bytes.end(), p.chroma_size(), cb);
  return p;
}

TEST(PictureOut, RgbForms) {
  FillRgbTables();
  struct Case {
    uint8_t y, cb, cr;
    int b, g, r;  // expected 8-bit values (studio range)
    uint16_t w565, w555;
  };
  // -1 leaves a channel unchecked, and zero words are checked just for black. Grey 130 keeps its
  // top bits: 130 >> 3 is 16 and 130 >> 2 is 32, so 5-6-5 packs to 0x8410 and 5-5-5, with 16 in
  // each field, to 0x4210.
  const Case cases[] = {
      {128, 128, 128, 130, 130, 130, 0x8410, 0x4210},  // grey
      {16, 128, 128, 0, 0, 0, 0, 0},                   // black
      {235, 128, 128, 255, 255, 255, 0xFFFF, 0x7FFF},  // white
      {255, 128, 255, -1, -1, 255, 0, 0},              // R saturates
      {0, 0, 128, 0, -1, -1, 0, 0},                    // B clamped at 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.y) << "," << int(c.cb) << "," << int(c.cr));
    const PackedYv12 pic = Flat(6, 3, c.y, c.cb, c.cr);
    for (int kind = 0; kind < kRgbKinds; ++kind) {
      const int bpp = RgbBytesPerPixel(kind);
      Bytes out(static_cast<size_t>(6 * bpp * 3) + 16, 0xEE);
      ASSERT_TRUE(ConvertToRgb(pic, kind, Destination{out.data(), 0, out.size() - 16}, false));
      EXPECT_EQ(std::count(out.end() - 16, out.end(), 0xEE), 16);  // pitch 0: packed rows
      const uint8_t* px = out.data() + 6 * bpp * 2 + bpp * 5;  // the last pixel
      if (bpp >= 3) {
        // The fourth byte is alpha, 255 for the 32-bit kinds; with three bytes a pixel, px[3] is
        // already a guard byte, hence -1.
        const int want[4] = {c.b, c.g, c.r, bpp == 4 ? 255 : -1};
        for (int i = 0; i < 4; ++i) {
          if (want[i] >= 0) {
            EXPECT_EQ(px[i], want[i]) << i;
          }
        }
      } else if (c.w565 || c.y == 16) {
        // The word is read low byte first; kind 3 is 5-6-5, the other two-byte form 5-5-5.
        EXPECT_EQ(px[0] | px[1] << 8, kind == 3 ? c.w565 : c.w555);
      }
    }
  }
  // RGB32 and ARGB32 are the same bytes; pitch 0 with 720 pixels of RGB24 gives rows 2160 apart.
  const PackedYv12 pic = Flat(720, 2, 90, 60, 200);
  Bytes a(720 * 4 * 2), b(720 * 4 * 2), rgb24(2160 * 2);
  ASSERT_TRUE(ConvertToRgb(pic, 1, Destination{a.data(), 0, a.size()}, false));
  ASSERT_TRUE(ConvertToRgb(pic, 2, Destination{b.data(), 0, b.size()}, false));
  EXPECT_EQ(a, b);
  EXPECT_TRUE(ConvertToRgb(pic, 0, Destination{rgb24.data(), 0, rgb24.size()}, false));
  EXPECT_FALSE(ConvertToRgb(pic, 0, Destination{rgb24.data(), 0, rgb24.size() - 1}, false));
  EXPECT_FALSE(ConvertToRgb(pic, 0, Destination{rgb24.data(), 2159, rgb24.size()}, false));
  EXPECT_FALSE(ConvertToRgb(pic, 5, Destination{rgb24.data(), 0, rgb24.size()}, false));
}

TEST(PictureOut, DecimatingYuy2Helpers) {
  const Nv12 p(64, 8, 7);
  Bytes line(64, 0xEE), quarter(64 * 4, 0xEE);
  // The last argument counts source pixels: 64 of them give 32 output pixels, 64 bytes. Group 1
  // takes pixels 4 and 6 with pair 2, so luma and chroma both skip every second sample.
  PackDecimatedYuy2Line(p.y.data(), p.c.data(), line.data(), 64);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(line[4 * i], p.Y(0, 4 * i));
    EXPECT_EQ(line[4 * i + 1], p.Cb(0, 2 * i));
    EXPECT_EQ(line[4 * i + 2], p.Y(0, 4 * i + 2));
    EXPECT_EQ(line[4 * i + 3], p.Cr(0, 2 * i));
  }
  PackQuarterYuy2(p.y.data(), p.c.data(), quarter.data(), 64, 8, 64);
  EXPECT_EQ(quarter[64 * 3 + 4], p.Y(6, 4));
  EXPECT_EQ(quarter[64 * 3 + 5], p.Cb(3, 2));
}

}  // namespace
