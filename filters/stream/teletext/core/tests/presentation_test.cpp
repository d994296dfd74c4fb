#include <gtest/gtest.h>

#include "teletext/presentation.h"
#include "ttx_writer.h"

using namespace vantra::teletext;
using vantra::gfx::Color;
using vantra::gfx::rgba;
using vantra::teletext::testing::TtxWriter;

// fontconfig keeps a little of its configuration unreachable once loaded: not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace {

// A store holding page 1/00 with the given rows (strings of 40 raw codes).
struct Fixture {
  CTeletextParser parser;
  CTeletextPresentation pres{parser};

  TeletextPage& page(const std::vector<std::pair<int, std::string>>& rows, uint16_t control = 0) {
    TtxWriter w;
    w.header(1, {.page = 0x00, .control = control}, "HEADER 100 Mon 01 Jan 12:00:00 ");
    for (auto& [r, text] : rows) w.row(1, static_cast<uint8_t>(r), text);
    parser.Parse(w.payload().data(), w.payload().size());
    return *parser.FindPage(1, 0x00);
  }
  std::vector<uint32_t> render(int w = 820, int h = 520) {
    std::vector<uint32_t> img(static_cast<size_t>(w) * h, 0xDEADBEEF);
    EXPECT_TRUE(pres.RenderForVideo(1, 0x00, 1, w, h, reinterpret_cast<uint8_t*>(img.data()), w * 4u));
    return img;
  }
  // Pixels of a colour inside a cell of the last render.
  int count(int row, int col, Color c, int cols = 1) {
    int n = 0;
    int x0 = pres.LeftMargin() + col * pres.CharWidth(), y0 = row * (pres.CharHeight() + pres.RowGap());
    for (int y = y0; y < y0 + pres.CharHeight(); ++y)
      for (int x = x0; x < x0 + cols * pres.CharWidth(); ++x) n += pres.Bitmap().pixel(x, y) == c;
    return n;
  }
};

const Color kWhite = rgba(255, 255, 255), kBlack = rgba(0, 0, 0), kRed = rgba(255, 0, 0), kBlue = rgba(0, 0, 255);

std::string row_with(int col, const std::string& s) {
  std::string r(40, ' ');
  r.replace(static_cast<size_t>(col), s.size(), s);
  return r;
}

}  // namespace

TEST(TeletextPresentation, VideoAndWindowGeometry) {
  Fixture f;
  f.page({{1, "123"}});
  f.render(820, 520);
  EXPECT_EQ(f.pres.CharWidth(), 20);
  EXPECT_EQ(f.pres.CharHeight(), 20);
  EXPECT_EQ(f.pres.LeftMargin(), 0);
  EXPECT_EQ(f.pres.RowGap(), 1);
  vantra::gfx::Surface window(401, 301);
  ASSERT_TRUE(f.pres.RenderForWindow(window, 1, 0x00, 401, 301));  // a 400 x 300 window rectangle
  EXPECT_EQ(f.pres.RenderWidth(), 401);
  EXPECT_EQ(f.pres.RenderHeight(), 301);
  EXPECT_EQ(f.pres.LeftMargin(), 16);
  EXPECT_EQ(f.pres.RowGap(), 3);
  // Characters 9 x 9 with a row gap of 3, seen in where "123" on row 1 was drawn.
  auto spots = f.pres.HotSpots();
  ASSERT_EQ(spots.size(), 1u);
  EXPECT_EQ(spots[0].left, 16);
  EXPECT_EQ(spots[0].right, 16 + 2 * 9 + 9 + 1);
  EXPECT_EQ(spots[0].top, 12);
  EXPECT_EQ(spots[0].bottom, 12 + 9);
  EXPECT_EQ(f.pres.Bitmap().width() >= 401, true);

  std::vector<uint32_t> img(720 * 576);
  EXPECT_FALSE(f.pres.RenderForVideo(1, 0x00, 0, 720, 576, reinterpret_cast<uint8_t*>(img.data()), 720 * 4));  // nothing new
  EXPECT_FALSE(f.pres.RenderForVideo(2, 0x00, 1, 720, 576, reinterpret_cast<uint8_t*>(img.data()), 720 * 4));  // not stored
  EXPECT_FALSE(f.pres.RenderForVideo(1, 0x00, 1, 9000, 576, reinterpret_cast<uint8_t*>(img.data()), 9000 * 4));
}

TEST(TeletextPresentation, HotSpotsAreThreeDigitNumbersBelowTheHeader) {
  Fixture f;
  f.page({{1, row_with(0, "123 456")}, {2, "1234"}, {3, row_with(37, "789")}, {4, row_with(5, "\x11" "123")}});
  f.render();
  auto spots = f.pres.HotSpots();
  ASSERT_EQ(spots.size(), 3u);  // not the header's "100", not "1234", not mosaic digits
  EXPECT_EQ(spots[0].magazine, 1);
  EXPECT_EQ(spots[0].page, 23);
  EXPECT_EQ(spots[1].page, 56);
  EXPECT_EQ(spots[2].magazine, 7);
  const int cw = f.pres.CharWidth(), rh = f.pres.CharHeight() + f.pres.RowGap();
  EXPECT_EQ(spots[0].left, 0);
  EXPECT_EQ(spots[0].top, rh);
  EXPECT_EQ(spots[0].right, 2 * cw + cw + 1);
  EXPECT_EQ(spots[0].bottom, rh + f.pres.CharHeight());

  auto hit = f.pres.HitTest(4 * cw + 2, rh + 3);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->page, 56);
  EXPECT_FALSE(f.pres.HitTest(3 * cw + cw / 2 + 2, rh + 3));  // the space between
  f.pres.SetSubtitle(true);
  EXPECT_FALSE(f.pres.HitTest(4 * cw + 2, rh + 3));
}

TEST(TeletextPresentation, SubtitlePagesHaveNoHeaderRow) {
  Fixture f;
  f.page({{1, "\x01" "RED"}});
  f.render();
  EXPECT_GT(f.count(0, 8, kWhite, 10), 0);  // the header's text
  EXPECT_GT(f.count(1, 1, kRed), 0);
  Fixture s;
  s.page({{1, "\x01" "RED"}}, kC6Subtitle);
  s.render();
  EXPECT_EQ(s.count(0, 8, kWhite, 32), 0);
  EXPECT_GT(s.count(1, 1, kRed), 0);
}

TEST(TeletextPresentation, DoubleSizeRowHidesTheNextAndDoublesWidth) {
  Fixture f;
  TeletextPage& page = f.page({{2, "\x0F" "W"}, {3, "HIDDEN ROW"}, {4, "\x07" "visible"}});
  f.render();
  EXPECT_FALSE(page.row_present[3]);
  EXPECT_TRUE(page.row_present[4]);
  const int cw = f.pres.CharWidth(), ch = f.pres.CharHeight(), g = f.pres.RowGap();
  // 'W' sits in column 1 at twice the spacing: x from 2 cw, over two rows' height.
  int ink_upper = 0, ink_lower = 0, ink_left = 0;
  for (int y = 2 * (ch + g); y < 2 * (ch + g) + 2 * ch; ++y) {
    for (int x = 0; x < 6 * cw; ++x) {
      if (f.pres.Bitmap().pixel(x, y) != kWhite) continue;
      (y < 3 * (ch + g) ? ink_upper : ink_lower)++;
      ink_left += x < 2 * cw;
    }
  }
  EXPECT_GT(ink_upper, 0);
  EXPECT_GT(ink_lower, 0);
  EXPECT_EQ(ink_left, 0);
  EXPECT_GT(f.count(4, 3, kWhite), 0);
}

TEST(TeletextPresentation, ConcealAndBackgroundCodes) {
  Fixture f;
  // Column 0 red text code, 1 new background (red), 2 blue text, 3 conceal, 4 'X' concealed.
  f.page({{1, "\x01\x1D\x04\x18X"}, {2, "\x04\x1D\x1CX"}});
  f.render();
  const int cells = f.pres.CharWidth() * f.pres.CharHeight();
  EXPECT_EQ(f.count(1, 4, kRed), cells);  // drawn as a space on the red background
  EXPECT_EQ(f.count(1, 4, kBlue), 0);
  EXPECT_EQ(f.count(1, 0, kBlack), cells);
  EXPECT_EQ(f.count(2, 2, kBlack), cells);  // black background again from column 2
  EXPECT_GT(f.count(2, 3, kBlue), 0);

  f.pres.SetBackground(true, 0x00FF00);  // chosen background replaces every background
  f.render();
  EXPECT_EQ(f.count(1, 4, rgba(0, 255, 0)), cells);
}

TEST(TeletextPresentation, MosaicsContiguousSeparatedAndHeld) {
  Fixture f;
  // Row 1: white mosaics: full block, separated full block, top-left sixth.
  // Row 2: hold mosaics: a full block, then a colour code shows the held block.
  f.page({{1, "\x17\x7F\x1A\x7F\x19\x21"}, {2, "\x17\x1E\x7F\x13\x7F"}});
  f.render();
  const int cells = f.pres.CharWidth() * f.pres.CharHeight();
  EXPECT_EQ(f.count(1, 1, kWhite), cells);
  int separated = f.count(1, 3, kWhite);
  EXPECT_GT(separated, cells / 2);
  EXPECT_LT(separated, cells);
  int sixth = f.count(1, 5, kWhite);
  EXPECT_NEAR(sixth, cells / 6, cells / 12);
  EXPECT_EQ(f.count(2, 3, kWhite), cells);          // the held block in the attribute's cell
  EXPECT_EQ(f.count(2, 4, rgba(255, 255, 0)), cells);  // then yellow
}

TEST(TeletextPresentation, NationalOptionAndTypedNumber) {
  Fixture french;
  TtxWriter w;
  w.header(1, {.page = 0x00, .national = 4}, "x");
  w.row(1, 1, "@");
  w.header(1, {.page = 0x01, .national = 0}, "x");
  w.row(1, 1, "@");
  french.parser.Parse(w.payload().data(), w.payload().size());
  french.render();
  int a_grave = french.count(1, 0, kWhite);
  std::vector<uint32_t> img(820 * 520);
  ASSERT_TRUE(french.pres.RenderForVideo(1, 0x01, 1, 820, 520, reinterpret_cast<uint8_t*>(img.data()), 820 * 4));
  EXPECT_NE(french.count(1, 0, kWhite), a_grave);  // '@' and 'à' differ

  Fixture f;
  f.page({});
  f.pres.SetTypedNumber(1, 0x2F);  // "12-": stays shown
  f.render();
  EXPECT_GT(f.count(0, 1, kWhite, 3), 0);
  f.pres.SetTypedNumber(1, 0x00);  // 100 exists: shown once, then hidden
  f.render();
  EXPECT_GT(f.count(0, 1, kWhite, 3), 0);
  f.render();
  EXPECT_EQ(f.count(0, 1, kWhite, 3), 0);
}
