/*
 * Builds subtitle segments with known contents and checks what the core makes of them. Data takes
 * one path: SegmentWriter codes lines and segments, payload() wraps them, CSubtitleParser turns
 * them into page records, and CSubtitleRenderer draws those records into an image or bitmap. Page
 * ids have to be set with SetPages before Parse, since segments of other pages are passed over.
 * Expected pixel positions are sums of region and object positions, and an untouched image pixel
 * stays 0.
 */
#include <gtest/gtest.h>

#include <random>

#include "segment_writer.h"
#include "subtitle/parser.h"
#include "subtitle/pixel_strings.h"
#include "subtitle/renderer.h"

using namespace vantra::subtitle;
using namespace vantra::subtitle::testing;
using vantra::BitReader;
using vantra::BitWriter;

namespace {

// Reads one code string, with 4096 as the limit handed to the reader. The pixels are returned even
// when reading fails, so a caller that cares about the end code passes `ok`.
std::vector<uint8_t> decode(int depth, const std::vector<uint8_t>& bytes, bool* ok = nullptr) {
  BitReader r(bytes.data(), bytes.size());
  std::vector<uint8_t> out;
  bool good = read_pixel_string(r, depth, out, 4096);
  if (ok) *ok = good;
  return out;
}

// A page of one 4-bit region at (100, 50) holding one object at (2, 3).
SegmentWriter simple_page(const std::vector<Line>& top, const std::vector<Line>& bottom, const std::vector<Entry>& clut) {
  // Object pixel (0, 0) lands on display pixel (102, 53). Region 7 names CLUT 3, so the entries in
  // `clut` colour the object.
  SegmentWriter w;
  w.page_composition(5, {{7, 100, 50}});
  w.region(7, 64, 32, 2, 3, {{9, 2, 3}});
  w.clut(3, clut);
  w.object(9, 4, top, bottom);
  w.end_of_display_set();
  return w;
}

// Code 1 as video white: Y 235, neutral chroma 128 and T 0, which is opaque. The default flags
// make it valid at the three pixel depths.
const Entry kWhite{1, 235, 128, 128, 0};

// The image starts at zero and transparent pixels are left alone, which is what lets count_drawn
// take nonzero as drawn.
std::vector<uint32_t> render(CSubtitleParser& p, int w = 704, int h = 576) {
  CSubtitleRenderer r(p);
  std::vector<uint32_t> img(static_cast<size_t>(w) * h, 0);
  r.RenderToImage(reinterpret_cast<uint8_t*>(img.data()), w, h, static_cast<size_t>(w) * 4);
  return img;
}

int count_drawn(const std::vector<uint32_t>& img) {
  int n = 0;
  for (uint32_t v : img) n += v != 0;
  return n;
}

}  // namespace

TEST(PixelStrings, RunCodesFromTheStandard) {
  // 2-bit: 00, switch_1 = 1, run 001, code 10 -> four pixels of 2; then the end code.
  EXPECT_EQ(decode(2, {0b00100110, 0b00000000}), (std::vector<uint8_t>(4, 2)));
  // 4-bit: 0000 1110 0011 0101 -> twelve pixels of 5; then 0000 0000.
  EXPECT_EQ(decode(4, {0x0E, 0x35, 0x00}), (std::vector<uint8_t>(12, 5)));
  // 8-bit: 00000000 1 0000101 00001001 -> five pixels of 9; then the end code.
  EXPECT_EQ(decode(8, {0x00, 0x85, 0x09, 0x00, 0x00}), (std::vector<uint8_t>(5, 9)));
  bool ok = true;
  // The four nibbles 1, 2, 3 and 4 are nonzero, so each is a plain pixel and the data runs out
  // while the reader still expects codes.
  decode(4, {0x12, 0x34}, &ok);  // no end code before the data ends
  EXPECT_FALSE(ok);
}

TEST(PixelStrings, WriterAndReaderAgreeOnRandomLines) {
  // A fixed seed gives the same lines on each run, so a failure can be repeated from the depth and
  // `k` it prints.
  std::mt19937 rng(3);
  for (int depth : {2, 4, 8}) {
    for (int k = 0; k < 50; ++k) {
      Line line;
      while (line.size() < 700) {
        // For every third `k` runs reach 300, more than one code can hold at any depth (284, 280
        // and 127), so splitting is exercised. The others stay at 12 or less and reach the short
        // forms and single pixels.
        size_t run = 1 + rng() % (k % 3 == 0 ? 300 : 12);
        uint8_t code = static_cast<uint8_t>(rng() % (1u << depth));
        // Zero has code forms of its own, so it is made more frequent than chance would make it.
        if (rng() % 3 == 0) code = 0;
        line.insert(line.end(), run, code);
      }
      // A line ends below 1000 pixels (699 plus a run of 300), and the costliest pixel, a lone
      // 8-bit zero, takes two bytes, so 4096 is enough.
      std::vector<uint8_t> buf(4096);
      BitWriter w(buf.data(), buf.size());
      put_pixel_string(w, depth, line);
      // End codes consist of zero bits, so the zero filler behind the string could pass for one.
      // Without this cut, `ok` would not prove that the writer ended the line.
      buf.resize(w.bytes_used());
      bool ok = false;
      ASSERT_EQ(decode(depth, buf, &ok), line) << depth << " " << k;
      EXPECT_TRUE(ok);
    }
  }
}

TEST(SubtitleParser, ReadsSegmentsOfTheChosenPagesOnly) {
  CSubtitleParser p;
  SegmentWriter w = simple_page({{1, 1, 1}}, {}, {kWhite});
  w.segment(0x47, {1, 2, 3});                   // unknown type
  w.segment(0x13, {0, 42, 0, 0, 0, 0, 0}, 2);  // an object of the ancillary page
  auto payload = w.payload();
  EXPECT_EQ(p.Parse(payload.data(), payload.size(), 0).objects, 0);  // no pages chosen yet
  p.SetPages(1, 2);
  auto res = p.Parse(payload.data(), payload.size(), 1234);
  // Object 9 of page 1 and object 42 of page 2. The unknown segment adds nothing, yet the parse
  // goes on past it.
  EXPECT_EQ(res.objects, 2);
  EXPECT_EQ(res.consumed, payload.size());
  {
    // The page records belong to the parser, so its lock is held for as long as pointers into them
    // are used.
    std::lock_guard<std::mutex> g(p.lock());
    const PageRecord* page = p.CompositionPage();
    ASSERT_TRUE(page && page->composition);
    EXPECT_EQ(page->composition->page_time_out, 5);
    ASSERT_EQ(page->regions.size(), 1u);
    EXPECT_EQ(page->regions[0].region_width, 64);
    EXPECT_EQ(page->regions[0].objects[0].vertical_position, 3);
    ASSERT_EQ(page->objects.size(), 1u);
    EXPECT_EQ(page->objects[0].top_field.size(), 1u);
    EXPECT_EQ(p.AncillaryPage()->objects.size(), 1u);
  }
  EXPECT_EQ(p.PageTimeOut(), 0);  // the last segment went to the ancillary page, without composition
  EXPECT_EQ(p.Times(), (std::pair<int64_t, int64_t>{1234, 1234}));
  auto own = simple_page({{1}}, {}, {kWhite}).payload();
  p.Parse(own.data(), own.size(), 1234);
  // Times count 100 ns units, so the 5 second time-out puts the end 50,000,000 after the start.
  EXPECT_EQ(p.Times(), (std::pair<int64_t, int64_t>{1234, 1234 + 5 * 10'000'000}));

  // A whole PES packet is accepted; page ids above 255 never match.
  std::vector<uint8_t> pes{0, 0, 1, 0xBD, 0, 0, 0x80, 0x80, 0};
  // The ninth header byte, the header data length, is 0, so the payload follows directly at offset
  // 9.
  pes.insert(pes.end(), payload.begin(), payload.end());
  p.SetPages(0x101, 0x102);
  SegmentWriter high(0x101);
  high.page_composition(5, {});
  auto hp = high.payload();
  EXPECT_EQ(p.Parse(hp.data(), hp.size(), 0).objects, 0);
  p.SetPages(1, 2);
  EXPECT_EQ(p.Parse(pes.data(), pes.size(), 0).objects, 2);
  EXPECT_EQ(p.PageTimeOut(), 0);
}

TEST(SubtitleParser, SegmentRunningPastThePayloadEndsTheParse) {
  CSubtitleParser p;
  p.SetPages(1, 1);
  SegmentWriter w = simple_page({{1, 1}}, {}, {kWhite});
  auto payload = w.payload();
  size_t last_sync = payload.size() - 1 - 6;  // the end-of-display-set segment (no body) before 0xFF
  // Keeps the sync byte, type and page id of the last segment but cuts its length field. Parse
  // must then report the position of that sync byte as consumed, so that a caller can keep the
  // four bytes and complete them later.
  std::vector<uint8_t> cut(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(last_sync + 4));
  auto res = p.Parse(cut.data(), cut.size(), 0);
  EXPECT_EQ(res.consumed, last_sync);
  EXPECT_EQ(res.objects, 1);
  // The header claims 30 more header bytes in a packet of 11. The whole packet counts as consumed,
  // which leaves nothing to carry over.
  std::vector<uint8_t> tiny{0, 0, 1, 0xBD, 0, 0, 0x80, 0x80, 30, 1, 2};
  res = p.Parse(tiny.data(), tiny.size(), 0);
  EXPECT_EQ(res.consumed, tiny.size());
  EXPECT_EQ(res.objects, 0);
}

TEST(SubtitleParser, ReducedRangeClutEntriesScaleUp) {
  CSubtitleParser p;
  p.SetPages(1, 1);
  SegmentWriter w;
  w.clut(3, {{4, 0xFF, 0xF0, 0x10, 0xC0, 0x40, false}});
  auto payload = w.payload();
  p.Parse(payload.data(), payload.size(), 0);
  std::lock_guard<std::mutex> g(p.lock());
  const ClutEntry& e = p.CompositionPage()->cluts.at(0).entries.at(0);
  // Reduced range keeps six bits of Y: 0xFF becomes 63, and 63 times 4 is 252. The other values
  // have no bits below those kept, so they come back unchanged.
  EXPECT_EQ(e.y, 252);
  EXPECT_EQ(e.cr, 0xF0);
  EXPECT_EQ(e.cb, 0x10);
  EXPECT_EQ(e.t, 0xC0);
  EXPECT_FALSE(e.full_range);
}

TEST(SubtitleRenderer, TransparencyInBothPaths) {
  CSubtitleParser p;
  p.SetPages(1, 1);
  // Codes 1..4: visible, Y = 0 (transparent), T = 255 (transparent), T = 254 (drawn).
  SegmentWriter w = simple_page({{1, 2, 3, 4}}, {}, {kWhite, {2, 0, 128, 128, 0}, {3, 200, 128, 128, 255}, {4, 200, 128, 128, 254}});
  auto payload = w.payload();
  p.Parse(payload.data(), payload.size(), 0);
  auto img = render(p);
  const int y = 50 + 3, x = 100 + 2;
  EXPECT_NE(img[y * 704 + x], 0u);
  EXPECT_EQ(img[y * 704 + x + 1], 0u);
  EXPECT_EQ(img[y * 704 + x + 2], 0u);
  EXPECT_NE(img[y * 704 + x + 3], 0u);
  EXPECT_EQ(img[y * 704 + x] >> 24, 0xFFu);
  EXPECT_EQ(count_drawn(img), 4);  // two codes on the top row and, repeated, on the bottom row

  CSubtitleRenderer r(p);
  r.SetBackground(0x000080);  // dark red, 0x00BBGGRR
  EXPECT_EQ(r.RenderToBitmap(), 1);
  const auto& bm = r.Bitmap();
  EXPECT_EQ(bm.pixel(x, y), img[y * 704 + x]);
  // The bitmap shows the background colour where the image keeps 0, so the two outputs differ at
  // transparent pixels.
  EXPECT_EQ(bm.pixel(x + 1, y), vantra::gfx::rgba(0x80, 0, 0));
  EXPECT_EQ(bm.pixel(x + 3, y), img[y * 704 + x + 3]);
  Rgb white = ycrcb_to_rgb(235, 128, 128);
  EXPECT_GE(white.r, 253);
  EXPECT_EQ(white.r, white.b);

  vantra::gfx::Surface win(352, 288);
  // The rendered page has id 1, so asking for page 2 draws nothing and returns false.
  EXPECT_FALSE(r.DrawToWindow(win, 2, 352, 288));
  EXPECT_TRUE(r.DrawToWindow(win, 1, 352, 288));
  // The window is half the bitmap's size: (51, 27) stands for bitmap (102, 54), the row on which
  // the top field is repeated.
  EXPECT_EQ(win.pixel(x / 2, y / 2 + 1), bm.pixel(x, y + 1));
  r.EraseWindow(win, 352, 288);
  EXPECT_EQ(win.pixel(x / 2, y / 2), vantra::gfx::rgba(0x80, 0, 0));
}

TEST(SubtitleRenderer, FieldsMapTablesAndMissingComposition) {
  CSubtitleParser p;
  p.SetPages(1, 1);
  std::vector<Line> ten(10, Line(8, 1));
  // A map table between two lines takes no row.
  auto top = field_block(4, {ten[0]});
  // Type 0x20 is followed by two bytes of table data. A reader that skipped the wrong number would
  // take the rest as sub-block types.
  top.insert(top.end(), {0x20, 0x12, 0x34});
  auto rest = field_block(4, std::vector<Line>(ten.begin() + 1, ten.end()));
  top.insert(top.end(), rest.begin(), rest.end());
  SegmentWriter w;
  w.page_composition(5, {{7, 0, 0}});
  w.region(7, 64, 64, 2, 3, {{9, 0, 0}});
  w.clut(3, {kWhite});
  w.object_blocks(9, top, {});
  auto payload = w.payload();
  EXPECT_EQ(p.Parse(payload.data(), payload.size(), 0).objects, 1);
  auto img = render(p);
  EXPECT_EQ(count_drawn(img), 20 * 8);  // ten top-field lines drawn on both fields
  EXPECT_NE(img[19 * 704], 0u);
  // Ten lines fill rows 0 to 19. Had the map table been counted as a line, the last one would have
  // moved down to row 20.
  EXPECT_EQ(img[20 * 704], 0u);

  SegmentWriter no_page;
  no_page.region(7, 64, 64, 2, 3, {{9, 0, 0}});
  no_page.clut(3, {kWhite});
  no_page.object(9, 4, ten, ten);
  payload = no_page.payload();
  EXPECT_EQ(p.Parse(payload.data(), payload.size(), 0).objects, 1);
  // The same parser held a composition from the payload before. It must not serve the new display
  // set, which has none.
  EXPECT_EQ(count_drawn(render(p)), 0);
}

TEST(SubtitleRenderer, ObjectsAreClippedToRegionAndDisplay) {
  CSubtitleParser p;
  p.SetPages(1, 1);
  SegmentWriter w;
  w.display_definition(640, 480);
  // Region 7 sticks out of the 640 x 480 display on the right and at the bottom; region 8 lies
  // wholly outside it.
  w.page_composition(5, {{7, 600, 470}, {8, 4000, 4000}});
  w.region(7, 100, 100, 2, 3, {{9, 0, 0}});
  w.region(8, 100, 100, 2, 3, {{10, 0, 0}});
  w.clut(3, {kWhite});
  w.object(9, 4, std::vector<Line>(30, Line(300, 1)), {});
  w.object(10, 4, std::vector<Line>(3, Line(3, 1)), {});
  auto payload = w.payload();
  p.Parse(payload.data(), payload.size(), 0);
  auto img = render(p);
  EXPECT_EQ(count_drawn(img), 40 * 10);  // x 600..639, y 470..479
  auto small = render(p, 620, 475);
  // The smaller image clips further: x 600..619 and y 470..474 remain.
  EXPECT_EQ(count_drawn(small), 20 * 5);

  // Lines and pixels beyond the bounds are cut while reading.
  SegmentWriter big;
  big.object(11, 8, std::vector<Line>(1, Line(5000, 7)), {});
  payload = big.payload();
  p.Parse(payload.data(), payload.size(), 0);
  std::lock_guard<std::mutex> g(p.lock());
  EXPECT_EQ(p.CompositionPage()->objects.at(0).top_field.at(0).codes.size(), CSubtitleParser::kMaxPixelsPerLine);
}
