/*
 * Exercises the teletext decoder from the error-correcting codes up to page storage. Most parser
 * tests build a payload with TtxWriter, feed it to a fresh parser and inspect the stored page or
 * the change bits that Parse returns. Several feed further payloads to the same parser, because
 * erasing, filing of subpages and the rolling header depend on what came before.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "teletext/charset.h"
#include "teletext/hamming.h"
#include "teletext/parser.h"
#include "ttx_writer.h"

using namespace vantra::teletext;
using vantra::teletext::testing::HeaderFields;
using vantra::teletext::testing::TtxWriter;

namespace {

// Returns the raw stored codes, so a cleared cell appears as a zero byte and not as a space.
std::string row_text(const TeletextPage& p, int row, int from = 0, int to = 40) {
  std::string s;
  for (int c = from; c < to; ++c) s.push_back(static_cast<char>(p.text[row][c]));
  return s;
}

uint32_t feed(CTeletextParser& parser, const TtxWriter& w) {
  return parser.Parse(w.payload().data(), w.payload().size());
}

}  // namespace

// Exhaustive for the nibble code: 16 values, each with its 8 single-bit errors, which must be
// corrected, and its 28 double errors, which must yield 0xFF.
TEST(Hamming, EightFourCorrectsSingleAndRefusesDoubleErrors) {
  for (uint8_t n = 0; n < 16; ++n) {
    uint8_t b = ham84(n);
    EXPECT_EQ(unham84(b), n);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(unham84(static_cast<uint8_t>(b ^ (1 << i))), n);
      for (int j = i + 1; j < 8; ++j) EXPECT_EQ(unham84(static_cast<uint8_t>(b ^ (1 << i) ^ (1 << j))), 0xFF);
    }
  }
  // Pins one real code word. The round trips above would also pass if encoder and decoder shared
  // the same wrong bit layout.
  EXPECT_EQ(ham84(0), 0x15);
}

TEST(Hamming, TwentyFourEighteenCorrectsSingleAndRefusesDoubleErrors) {
  // The fixed seed makes a failing value come back on the next run.
  std::mt19937 rng(7);
  for (int k = 0; k < 200; ++k) {
    uint32_t v = rng() & 0x3FFFF;
    uint8_t t[3];
    ham2418(v, t);
    ASSERT_EQ(unham2418(t), static_cast<int32_t>(v));
    for (int i = 0; i < 24; ++i) {
      uint8_t e[3] = {t[0], t[1], t[2]};
      e[i / 8] ^= static_cast<uint8_t>(1 << (i % 8));
      ASSERT_EQ(unham2418(e), static_cast<int32_t>(v)) << "bit " << i;
      // The offset from i lies between 1 and 23, so the second flip never undoes the first: i = 20
      // and k = 5 give bit 26 % 24 = 2.
      int j = (i + 1 + k % 23) % 24;
      e[j / 8] ^= static_cast<uint8_t>(1 << (j % 8));
      ASSERT_EQ(unham2418(e), -1) << "bits " << i << "," << j;
    }
  }
  uint8_t t[3];
  // Packs three fields into the 18 bits, address from bit 0, mode from bit 6 and data from bit 11,
  // to check that decode_triplet cuts them at the same places.
  ham2418(0x2A | 0x0C << 6 | 0x20 << 11, t);
  Triplet tr = decode_triplet(t);
  EXPECT_EQ(tr.address, 0x2A);
  EXPECT_EQ(tr.mode, 0x0C);
  EXPECT_EQ(tr.data, 0x20);
}

TEST(TeletextParser, StoresRowsAndErasesOnlyWithC4) {
  CTeletextParser p;
  TtxWriter w;
  w.header(1, {.page = 0x00, .national = 4}, "TELETEXT 100 Mon 01 Jan 12:00:00");
  w.row(1, 1, "first row");
  w.row(1, 2, "second row");
  EXPECT_EQ(feed(p, w), 0u);  // nothing displayed yet
  TeletextPage* page = p.FindPage(1, 0x00);
  ASSERT_TRUE(page);
  EXPECT_EQ(row_text(*page, 0, 8), "TELETEXT 100 Mon 01 Jan 12:00:00");
  EXPECT_EQ(row_text(*page, 1, 0, 9), "first row");
  EXPECT_EQ(page->national_option, 4);
  EXPECT_TRUE(page->row_present[0] && page->row_present[24]);
  // Follows the national option from header to glyph: code 0x40 is a letter with a grave accent
  // only under option 4.
  EXPECT_EQ(g0_latin(page->text[1][0] == 'f' ? 0x40 : 0, page->national_option), U'à');

  TtxWriter again;  // no C4: old rows stay, new ones overwrite
  again.header(1, {.page = 0x00}, "TELETEXT 100 Mon 01 Jan 12:00:01");
  again.row(1, 2, "replaced");
  feed(p, again);
  EXPECT_EQ(row_text(*page, 1, 0, 9), "first row");
  // The two trailing spaces matter: they show that the whole row was replaced, not just the length
  // of the new text.
  EXPECT_EQ(row_text(*page, 2, 0, 10), "replaced  ");

  TtxWriter erase;
  erase.header(1, {.page = 0x00, .control = kC4Erase | kC10InhibitDisplay}, "x");
  feed(p, erase);
  EXPECT_EQ(page->text[1][0], 0);
  EXPECT_EQ(page->text[2][0], 0);
  // C10 hides rows 1 and up but not the header, which depends on C7 alone.
  EXPECT_TRUE(page->row_present[0]);
  EXPECT_FALSE(page->row_present[1]);
}

// Interleaves two magazines to show that each keeps its own receiving page: the header of 201 must
// not redirect the rows of 888, and the header of 889 must leave 201 open.
TEST(TeletextParser, HeadersRedirectRowsAndMagazineEightIsZero) {
  CTeletextParser p;
  TtxWriter w;
  w.header(0, {.page = 0x88}, "eight");
  w.header(2, {.page = 0x01}, "two");
  w.row(0, 3, "to 888");
  w.header(0, {.page = 0x89}, "eight nine");
  w.row(0, 3, "to 889");
  w.row(2, 3, "to 201");
  feed(p, w);
  EXPECT_EQ(row_text(*p.FindPage(0, 0x88), 3, 0, 6), "to 888");
  EXPECT_EQ(row_text(*p.FindPage(0, 0x89), 3, 0, 6), "to 889");
  EXPECT_EQ(row_text(*p.FindPage(2, 0x01), 3, 0, 6), "to 201");
  EXPECT_EQ(p.PageExists(0, 0x88), 1);
  // PageExists takes only 0 to 7 and does not wrap 8 to 0, unlike FindPage, which masks the
  // magazine.
  EXPECT_EQ(p.PageExists(8, 0x88), 0);
  // 889 is still being received: listed once the magazine's next header ends it.
  EXPECT_EQ((p.PageList(0)), (std::vector<uint8_t>{88}));
  TtxWriter next;
  next.header(0, {.page = 0xFF}, "filler");
  feed(p, next);
  EXPECT_EQ((p.PageList(0)), (std::vector<uint8_t>{88, 89}));
}

// Page 0x1A opens nothing yet still closes 120, so the row after it must not overwrite "kept".
// PageList gives 0x20 as decimal 20.
TEST(TeletextParser, HexadecimalAndFillerPagesAreNotStoredAndTakeNoRows) {
  CTeletextParser p;
  TtxWriter w;
  w.header(1, {.page = 0x20}, "decimal");
  w.row(1, 1, "kept");
  w.header(1, {.page = 0x1A}, "hex");
  w.row(1, 1, "not for 120");
  w.header(1, {.page = 0xFF}, "filler");
  w.row(1, 2, "nowhere");
  feed(p, w);
  EXPECT_EQ(p.FindPage(1, 0x1A), nullptr);
  EXPECT_EQ(p.FindPage(1, 0xFF), nullptr);
  EXPECT_EQ(p.PageExists(1, 0x20), 1);
  EXPECT_EQ(p.PageExists(1, 0x1A), 0);
  TeletextPage* page = p.FindPage(1, 0x20);
  EXPECT_EQ(row_text(*page, 1, 0, 4), "kept");
  EXPECT_EQ(page->text[2][0], 0);
  EXPECT_EQ((p.PageList(1)), (std::vector<uint8_t>{20}));
}

TEST(TeletextParser, RefusesForeignPayloadsAndSkipsBadUnits) {
  CTeletextParser p;
  TtxWriter foreign(0x20);
  foreign.header(1, {.page = 0x00}, "x");
  EXPECT_EQ(feed(p, foreign), kParseRefused);
  std::vector<uint8_t> huge(CTeletextParser::kMaxPayload + 2, 0xFF);
  // A valid data identifier, so that only the length can be the reason for the refusal.
  huge[0] = 0x10;
  EXPECT_EQ(p.Parse(huge.data(), huge.size()), kParseRefused);
  EXPECT_EQ(p.Parse(nullptr, 0), kParseRefused);

  // Only the low five bits of line count: 0xC8 gives 8 and 0xC0 gives 0, both accepted, while 0xC3
  // gives 3 and 0xD7 gives 23, both out of range. The other two rows fail on the unit id and on
  // the framing code.
  struct Case {
    uint8_t unit_id, line, framing;
    bool stored;
  } cases[] = {{0x02, 0xC8, 0xE4, true},  {0x03, 0xC0, 0xE4, true},  {0xFF, 0xC8, 0xE4, false},
               {0x02, 0xC8, 0xE5, false}, {0x02, 0xC3, 0xE4, false}, {0x02, 0xD7, 0xE4, false}};
  for (const Case& c : cases) {
    CTeletextParser q;
    TtxWriter w;
    std::vector<uint8_t> d{ham84(0), ham84(0), 0, 0, 0, 0, 0, 0};
    d.resize(40, 0x20);
    w.packet(1, 0, d, c.unit_id, c.line, c.framing);
    feed(q, w);
    EXPECT_EQ(q.FindPage(1, 0x00) != nullptr, c.stored) << int(c.unit_id) << " " << int(c.line) << " " << int(c.framing);
  }

  // One flipped bit in a header nibble is corrected; two drop the header.
  TtxWriter w;
  w.header(3, {.page = 0x45}, "x");
  auto bytes = w.payload();
  // The flips are made in transmission order. Reversing a byte moves the flipped bits but keeps
  // their number, so one error stays correctable and two do not.
  std::vector<uint8_t> one = bytes, two = bytes;
  one[1 + 4 + 2 + 2] ^= 0x01;  // page units byte, in transmission order
  two[1 + 4 + 2 + 2] ^= 0x03;
  CTeletextParser a, b;
  a.Parse(one.data(), one.size());
  b.Parse(two.data(), two.size());
  EXPECT_TRUE(a.FindPage(3, 0x45));
  EXPECT_EQ(b.FindPage(3, 0x45), nullptr);
}

TEST(TeletextParser, WholePesPacketAndCutUnitsAreHandled) {
  TtxWriter w;
  w.header(1, {.page = 0x23}, "x");
  // Eight bytes are skipped, then the length byte 5 covers the five bytes up to the payload.
  std::vector<uint8_t> pes{0, 0, 1, 0xBD, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1};
  pes.insert(pes.end(), w.payload().begin(), w.payload().end());
  // The cut unit ends the loop without an error, so the header before it is kept and the result is
  // 0, not a refusal.
  pes.insert(pes.end(), {0x02, 0x2C, 0xC8});  // a unit cut short
  CTeletextParser p;
  EXPECT_EQ(p.Parse(pes.data(), pes.size()), 0u);
  EXPECT_TRUE(p.FindPage(1, 0x23));
  // Claims 40 more header bytes where only one follows, so no payload can be found.
  std::vector<uint8_t> short_pes{0, 0, 1, 0xBD, 0, 0, 0x80, 0x80, 40, 0x10};
  EXPECT_EQ(p.Parse(short_pes.data(), short_pes.size()), kParseRefused);
}

TEST(TeletextParser, DisplayedPageReportsRowsAndRollingHeader) {
  CTeletextParser p;
  TtxWriter first;
  first.header(1, {.page = 0x00}, "P100 HEADER  Mon 01 Jan 12:00:00");
  feed(p, first);
  p.BringInLine(1, 0x00);
  ASSERT_EQ(p.DisplayedPage(), p.FindPage(1, 0x00));

  TtxWriter w;
  w.header(2, {.page = 0x00}, "P200 OTHER   Mon 01 Jan 12:00:01");
  w.row(2, 5, "not displayed");
  // Reported although the header belongs to magazine 2, because the clock in columns 20 to 39
  // moved on by a second.
  EXPECT_EQ(feed(p, w), kDisplayedPageChanged | 1);
  TeletextPage* shown = p.DisplayedPage();
  EXPECT_EQ(row_text(*shown, 0, 8, 20), "P100 HEADER ");  // own title kept
  EXPECT_EQ(row_text(*shown, 0, 20, 40), " Mon 01 Jan 12:00:01");

  TtxWriter same;  // the same clock reports nothing; rows of the displayed page report their bits
  same.header(1, {.page = 0x00}, "P100 HEADER  Mon 01 Jan 12:00:01");
  same.row(1, 3, "row three");
  // The header repeats the clock already shown and so adds no bit for row 0; only row 3 of the
  // displayed page is reported.
  EXPECT_EQ(feed(p, same), kDisplayedPageChanged | (1u << 3));

  TtxWriter suppressed;
  suppressed.header(3, {.page = 0x00, .control = kC7SuppressHeader}, "P300 X       Mon 01 Jan 12:00:09");
  // A header with C7 set does not roll, even though its clock differs from the one shown.
  EXPECT_EQ(feed(p, suppressed), 0u);
  p.SetSubtitleMode(true);
  TtxWriter later;
  later.header(3, {.page = 0x00}, "P300 X       Mon 01 Jan 12:00:10");
  EXPECT_EQ(feed(p, later), 0u);
  EXPECT_EQ(row_text(*shown, 0, 20, 40), " Mon 01 Jan 12:00:10");  // still rolls along

  p.ClearDisplayedText();
  EXPECT_EQ(shown->text[0][20], 0);
  // Frees the stored pages, so `shown` must not be used from here on.
  p.Clear();
  EXPECT_EQ(p.DisplayedPage(), nullptr);
  EXPECT_EQ(p.FindPage(1, 0x00), nullptr);
}

// No page is displayed, so nothing rolls while feeding and RefreshClock alone can change row 0.
// The newest header comes from magazine 2; the news page takes its clock, the subtitle page keeps
// its own.
TEST(TeletextParser, RefreshClockOnlyForPagesThatShowTheirHeader) {
  CTeletextParser p;
  TtxWriter w;
  w.header(1, {.page = 0x50}, "P150 NEWS    Mon 01 Jan 12:00:00");
  w.header(1, {.page = 0x88, .control = kC6Subtitle}, "P188         Mon 01 Jan 12:00:00");
  w.header(2, {.page = 0x00}, "P200         Mon 01 Jan 12:34:56");
  feed(p, w);
  TeletextPage* news = p.FindPage(1, 0x50);
  TeletextPage* sub = p.FindPage(1, 0x88);
  p.RefreshClock(*news);
  p.RefreshClock(*sub);
  EXPECT_EQ(row_text(*news, 0, 20, 40), " Mon 01 Jan 12:34:56");
  EXPECT_EQ(row_text(*sub, 0, 20, 40), " Mon 01 Jan 12:00:00");
}

TEST(TeletextParser, LinksInitialPageAndSubpages) {
  CTeletextParser p;
  EXPECT_EQ(p.InitialPage(), (PageAddress{1, 0x00}));
  TtxWriter w;
  w.header(3, {.page = 0x10, .subcode = {0, 0, 0, 1}}, "x");
  // X/27/0: link 0 to page 4x5 of magazine 3 ^ (M1) = 2, link 1 to 3x9 unchanged.
  w.nibbles(3, 27, {0, 5, 4, 0, 8, 0, 0, /*link1*/ 9, 3, 0, 0, 0, 0});
  w.row(3, 1, "subpage one");
  w.header(3, {.page = 0x10, .subcode = {0, 0, 0, 2}}, "x");
  w.row(3, 1, "subpage two");
  // Needed to close the second transmission: a subpage is filed only when a further header of its
  // magazine arrives.
  w.header(3, {.page = 0x99}, "x");
  // 8/30: initial page 3/10 subcode 0002 (magazine 3 = M1 + 2 x M2).
  w.nibbles(0, 30, {0, 0, 1, 2, 8, 0, 4});
  feed(p, w);

  TeletextPage* page = p.FindPage(3, 0x10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->subpages.size(), 2u);
  EXPECT_EQ(page->subpages.at(1).text[1][8], 'o');  // "subpage one"
  EXPECT_EQ(page->subpages.at(2).text[1][8], 't');
  EXPECT_TRUE(page->subpages.at(2).received[1]);
  // Only row 1 was sent, and the flags restart with each header.
  EXPECT_FALSE(page->subpages.at(2).received[2]);
  EXPECT_EQ(page->links[0].magazine, 2);
  EXPECT_EQ(page->links[0].page, 0x45);
  EXPECT_EQ(page->links[1].magazine, 3);
  EXPECT_EQ(page->links[1].page, 0x39);
  EXPECT_FALSE(p.Link(0));  // nothing displayed
  p.SetDisplayedPage(page);
  // The address comes from the link alone; page 2/45 was never received.
  EXPECT_EQ(*p.Link(0), (PageAddress{2, 0x45}));
  EXPECT_EQ(p.InitialPage(), (PageAddress{3, 0x10}));  // its subcode is the current one
}

TEST(TeletextParser, EnhancementWritesDisplayAttributes) {
  CTeletextParser p;
  TtxWriter w;
  w.header(1, {.page = 0x00}, "x");
  // One designation byte and thirteen triplets of three bytes fill the 40 bytes, so nine
  // terminators follow the four real triplets.
  std::vector<uint8_t> d{ham84(0)};
  auto triplet = [&](uint8_t address, uint8_t mode, uint8_t data) {
    uint8_t t[3];
    ham2418(address | uint32_t{mode} << 6 | uint32_t{data} << 11, t);
    d.insert(d.end(), t, t + 3);
  };
  triplet(45, 0x01, 0);     // row 5, column 0
  triplet(7, 0x0C, 0x20);   // column 7: underline
  triplet(40, 0x04, 0);     // row 24
  triplet(39, 0x0C, 0x21);  // column 39
  while (d.size() < 40) triplet(63, 0x1F, 0);  // termination
  d.resize(40);
  w.packet(1, 26, d);
  feed(p, w);
  TeletextPage* page = p.FindPage(1, 0x00);
  // Address 45 must have become row 5. The second check covers address 40, which stands for row 24
  // and not for row 0.
  EXPECT_EQ(page->attributes[5][7], 0x20);
  EXPECT_EQ(page->attributes[24][39], 0x21);
}

// Samples positions that vary with the national option next to 0x41, which is a plain A under
// option 0. The last check matters for rendering: 0x41 is no mosaic, so capitals stay readable in
// mosaic mode.
TEST(Charset, NationalOptionsAndSupplementarySet) {
  EXPECT_EQ(g0_latin(0x41, 0), U'A');
  EXPECT_EQ(g0_latin(0x23, 0), U'£');
  EXPECT_EQ(g0_latin(0x7B, 1), U'ä');
  EXPECT_EQ(g0_latin(0x40, 4), U'à');
  EXPECT_EQ(g0_latin(0x7E, 5), U'à');
  EXPECT_EQ(g0_latin(0x7F, 3), U'■');
  EXPECT_EQ(g2_latin(0x41), U'`');
  EXPECT_EQ(g2_latin(0x7B), U'ß');
  EXPECT_TRUE(is_mosaic_code(0x7F));
  EXPECT_FALSE(is_mosaic_code(0x41));
}
