// The page store against libzvbi's decoder on a real capture: the same pages and subpages,
// and the same characters row by row.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

#include "teletext/charset.h"
#include "teletext/hamming.h"
#include "teletext/parser.h"
#include "ts_extract.h"
#include "zvbi_reference.h"
#include "vantra/testing.h"

using namespace vantra::teletext;
namespace ttx = vantra::teletext::testing;

namespace {

constexpr uint16_t kTeletextPid = 0x42C;

using Reference = ttx::ZvbiReference;

// What a level 1 display shows in each cell of a stored row: spacing attributes as spaces
// (or the held mosaic), G0 characters with the page's national option, block mosaics as their
// six-cell pattern tagged with 0x100 (separated 0x200).
std::vector<uint32_t> displayed_cells(const std::array<uint8_t, kColumns>& row, uint8_t national) {
  std::vector<uint32_t> out;
  bool mosaic = false, separated = false, hold = false;
  uint32_t held = ' ';
  for (int c = 0; c < kColumns; ++c) {
    uint8_t code = row[c] & 0x7F;
    bool next_mosaic = mosaic, next_hold = hold;
    if (code < 0x20) {
      if (code <= 0x07) next_mosaic = false, held = ' ';
      if (code >= 0x10 && code <= 0x17) next_mosaic = true;
      if (code == 0x19) separated = false;
      if (code == 0x1A) separated = true;
      if (code == 0x1E) hold = next_hold = true;
      if (code == 0x1F) next_hold = false;
      if (code == 0x0C || code == 0x0D) held = ' ';
      out.push_back(hold && mosaic ? held : ' ');
    } else if (mosaic && is_mosaic_code(code)) {
      uint32_t pattern = (code & 0x1F) | ((code & 0x40) >> 1);
      held = pattern | (separated ? 0x200 : 0x100);
      out.push_back(held);
    } else {
      out.push_back(g0_latin(code, national));
    }
    mosaic = next_mosaic;
    hold = next_hold;
  }
  return out;
}

uint32_t from_zvbi(unsigned int u) {
  if (vbi_is_gfx(u)) {
    unsigned code = u & 0xFF;  // 0xEE00 + code contiguous; separated without the 0x20 bit
    uint32_t pattern = (code & 0x1F) | ((code & 0x40) >> 1);
    return pattern | ((code & 0x20) ? 0x100 : 0x200);
  }
  return u;
}

std::string row_string(const std::vector<uint32_t>& cells) {
  std::string s;
  for (uint32_t c : cells) s.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
  return s;
}
std::string row_string(const vbi_page& pg, int r) {
  std::vector<uint32_t> cells;
  for (int c = 0; c < pg.columns; ++c) cells.push_back(from_zvbi(pg.text[r * pg.columns + c].unicode));
  return row_string(cells);
}

// Both decoders store a page when its transmission ends (the next header of its magazine):
// the same pages and subpages, and the same characters in every row that was received and
// is not the hidden lower half of a double-height row.
void expect_same_store(Reference& ref, CTeletextParser& ours, size_t min_pages) {
  std::set<std::pair<int, int>> expected;
  for (auto [pgno, subno] : ref.pages) {
    if (is_decimal_page(static_cast<uint8_t>(pgno & 0xFF))) expected.insert({pgno, subno});
  }
  std::set<std::pair<int, int>> got;
  for (uint8_t m = 0; m < 8; ++m) {
    for (auto& [byte, page] : ours.Magazine(m)) {
      for (auto& [key, sub] : page->subpages) got.insert({(m ? m : 8) << 8 | byte, key});
    }
  }
  EXPECT_EQ(got, expected);
  ASSERT_GE(expected.size(), min_pages);

  int compared_rows = 0, mismatches = 0;
  for (auto [pgno, subno] : expected) {
    vbi_page pg;
    ASSERT_TRUE(vbi_fetch_vt_page(ref.vbi, &pg, pgno, subno, VBI_WST_LEVEL_1, 25, FALSE));
    TeletextPage* page = ours.FindPage(static_cast<uint8_t>((pgno >> 8) & 7), static_cast<uint8_t>(pgno & 0xFF));
    ASSERT_TRUE(page);
    auto it = page->subpages.find(static_cast<uint16_t>(subno));
    ASSERT_NE(it, page->subpages.end());
    const TeletextSubpage& sub = it->second;
    bool below_double = false;
    for (int r = 0; r < 24; ++r) {
      auto cells = displayed_cells(sub.text[r], sub.national_option);
      bool double_height = false;
      for (uint8_t code : sub.text[r]) double_height |= (code & 0x7F) == 0x0D || (code & 0x7F) == 0x0F;
      if (!below_double && sub.received[r]) {
        ++compared_rows;
        for (int c = r == 0 ? 8 : 0; c < kColumns; ++c) {
          uint32_t theirs = from_zvbi(pg.text[r * pg.columns + c].unicode);
          if (theirs != cells[c] && mismatches++ < 20) {
            ADD_FAILURE() << std::hex << "page " << pgno << "/" << subno << " row " << std::dec << r << " col " << c
                          << std::hex << ": ours " << cells[c] << " reference " << theirs << "\n"
                          << row_string(cells) << "\n" << row_string(pg, r);
          }
        }
      }
      below_double = double_height;
    }
    vbi_unref_page(&pg);
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(compared_rows, static_cast<int>(min_pages));
  std::printf("compared %zu pages/subpages, %d rows\n", expected.size(), compared_rows);
}

}  // namespace

TEST(TeletextReference, HammingMatchesTheReferenceDecoder) {
  for (int b = 0; b < 256; ++b) {
    int ref = vbi_unham8(static_cast<unsigned>(b));
    EXPECT_EQ(unham84(static_cast<uint8_t>(b)), ref < 0 ? 0xFF : ref) << b;
  }
  for (uint32_t w = 0; w < (1u << 24); w += 4099) {
    uint8_t t[3] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16)};
    int ref = vbi_unham24p(t);
    EXPECT_EQ(unham2418(t), ref < 0 ? -1 : ref) << w;
  }
}

TEST(TeletextReference, CapturePagesAndCharactersMatchTheReferenceDecoder) {
  auto ts = vantra::testing::read_file(vantra::testing::testdata("broadcast/dvb-h264-teletext.ts"));
  ASSERT_FALSE(ts.empty());
  auto pes = ttx::extract_pes(ts, kTeletextPid);
  ASSERT_GT(pes.size(), 10u);

  Reference ref;
  CTeletextParser ours;
  // The reference demultiplexer passes a PES on only when the next one starts: the last one
  // of the capture stays with it, so ours leaves it out too.
  for (size_t i = 0; i < pes.size(); ++i) {
    auto& p = pes[i];
    ref.feed(p);
    if (i + 1 < pes.size()) {
      EXPECT_NE(ours.Parse(p.data(), p.size()), kParseRefused);
    }
  }
  expect_same_store(ref, ours, 50);
}

// The capture cut at several points: pages still being received at the cut are not listed
// (libzvbi reports a page once its transmission ends), every complete one is.
TEST(TeletextReference, CutCapturesListOnlyCompletePages) {
  auto ts = vantra::testing::read_file(vantra::testing::testdata("broadcast/dvb-h264-teletext.ts"));
  auto pes = ttx::extract_pes(ts, kTeletextPid);
  ASSERT_GT(pes.size(), 40u);
  for (size_t cut : {size_t{10}, size_t{40}, pes.size() / 7, pes.size() * 2 / 3, pes.size() * 3 / 4,
                     pes.size() * 5 / 6, pes.size() - 2}) {
    SCOPED_TRACE(cut);
    Reference ref;
    CTeletextParser ours;
    // As above, the reference keeps the PES at the cut until another one starts.
    for (size_t i = 0; i <= cut; ++i) {
      ref.feed(pes[i]);
      if (i < cut) ours.Parse(pes[i].data(), pes[i].size());
    }
    expect_same_store(ref, ours, 1);
    // The page list (what the decoder lists to the user) holds the complete pages only.
    std::set<int> listed, reported;
    for (uint8_t m = 0; m < 8; ++m)
      for (uint8_t number : ours.PageList(m)) listed.insert((m ? m : 8) * 100 + number);
    for (auto [pgno, subno] : ref.pages)
      if (is_decimal_page(static_cast<uint8_t>(pgno & 0xFF)))
        reported.insert((pgno >> 8) * 100 + ((pgno >> 4) & 15) * 10 + (pgno & 15));
    EXPECT_EQ(listed, reported);
  }
}


namespace {

// Pages coded with the reference library's own Hamming and parity encoders and carried in
// PES packets by its own multiplexer: cases the capture lacks (every national option, mosaics,
// size and colour codes, erase). Subpages are left to the capture: without the broadcaster's
// page inventory the reference keeps only the latest subpage of a page.
class ReferenceEncoder {
 public:
  ReferenceEncoder() : mux_(vbi_dvb_pes_mux_new(&ReferenceEncoder::on_pes, this)) {}
  ~ReferenceEncoder() { vbi_dvb_mux_delete(mux_); }

  void header(int magazine, int page, int subcode, unsigned control, int national, const std::string& text) {
    uint8_t d[40];
    d[0] = static_cast<uint8_t>(vbi_ham8(page & 15));
    d[1] = static_cast<uint8_t>(vbi_ham8(page >> 4));
    d[2] = static_cast<uint8_t>(vbi_ham8(subcode & 15));
    d[3] = static_cast<uint8_t>(vbi_ham8(((subcode >> 4) & 7) | ((control >> 4) & 1) << 3));
    d[4] = static_cast<uint8_t>(vbi_ham8((subcode >> 8) & 15));
    d[5] = static_cast<uint8_t>(vbi_ham8(((subcode >> 12) & 3) | ((control >> 5) & 3) << 2));
    d[6] = static_cast<uint8_t>(vbi_ham8((control >> 7) & 15));
    // C11, then the national option as C12 C13 C14.
    d[7] = static_cast<uint8_t>(vbi_ham8(((control >> 11) & 1) | ((national >> 2) & 1) << 1 | ((national >> 1) & 1) << 2 |
                                         (national & 1) << 3));
    text_bytes(d + 8, text, 32);
    packet(magazine, 0, d);
  }
  void row(int magazine, int row, const std::string& text) {
    uint8_t d[40];
    text_bytes(d, text, 40);
    packet(magazine, row, d);
  }
  // Ends the frame: its packets become one PES.
  void frame() {
    if (lines_.empty()) return;
    vbi_dvb_mux_feed(mux_, lines_.data(), static_cast<unsigned>(lines_.size()), VBI_SLICED_TELETEXT_B, nullptr, nullptr,
                     pts_);
    pts_ += 3600;
    lines_.clear();
  }
  std::vector<std::vector<uint8_t>> pes;

 private:
  static void text_bytes(uint8_t* d, const std::string& text, size_t n) {
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(vbi_par8(i < text.size() ? static_cast<uint8_t>(text[i]) : ' '));
  }
  void packet(int magazine, int number, const uint8_t* data) {
    if (lines_.size() == 16) frame();
    vbi_sliced s{};
    s.id = VBI_SLICED_TELETEXT_B;
    s.line = static_cast<unsigned>(7 + lines_.size());
    s.data[0] = static_cast<uint8_t>(vbi_ham8((magazine & 7) | (number & 1) << 3));
    s.data[1] = static_cast<uint8_t>(vbi_ham8(number >> 1));
    std::copy(data, data + 40, s.data + 2);
    lines_.push_back(s);
  }
  static vbi_bool on_pes(vbi_dvb_mux*, void* self, const uint8_t* packet, unsigned size) {
    static_cast<ReferenceEncoder*>(self)->pes.emplace_back(packet, packet + size);
    return TRUE;
  }
  vbi_dvb_mux* mux_;
  std::vector<vbi_sliced> lines_;
  int64_t pts_ = 90000;
};

}  // namespace

TEST(TeletextReference, PagesFromTheReferenceEncodersMatch) {
  ReferenceEncoder enc;
  const std::string national = "#$@[\\]^_`{|}~ Az09";
  for (int option = 0; option < 7; ++option) {
    enc.header(2, option, 0, 0, option, "NATIONAL OPTION");
    enc.row(2, 1, national);
    enc.row(2, 2, "\x01" "red \x02" "green \x18" "concealed \x07" "white");
    enc.frame();
  }
  enc.header(2, 0x10, 0, 0, 0, "GRAPHICS");
  enc.row(2, 1, "\x17\x7F\x1A\x7F\x19\x21 \x1E\x13\x7F\x1F\x16" "ab\x60");
  enc.row(2, 2, "\x0D" "double height \x0C" "normal");
  enc.row(2, 3, "under the double row");
  enc.row(2, 4, "\x11\x1D\x07" "on red \x1C" "black");
  enc.frame();
  // A page sent in full, then again with C4 (erase) and one row only.
  enc.header(2, 0x20, 0, 0, 0, "ERASE");
  enc.row(2, 1, "first one");
  enc.row(2, 2, "first two");
  enc.header(2, 0x21, 0, 0, 0, "OTHER");
  enc.row(2, 1, "other page");
  enc.header(2, 0x20, 0, 1 << 4, 0, "ERASE");
  enc.row(2, 1, "second one");
  enc.frame();
  // The closing headers: the first ends everything before it; the second's PES only pushes
  // the one before it through the reference demultiplexer.
  enc.header(2, 0x99, 0, 0, 0, "END");
  enc.frame();
  enc.header(2, 0x98, 0, 0, 0, "END");
  enc.frame();
  ASSERT_GT(enc.pes.size(), 5u);

  Reference ref;
  CTeletextParser ours;
  for (size_t i = 0; i < enc.pes.size(); ++i) {
    auto& p = enc.pes[i];
    ref.feed(p);
    if (i + 1 < enc.pes.size()) {
      EXPECT_NE(ours.Parse(p.data(), p.size()), kParseRefused);
    }
  }
  expect_same_store(ref, ours, 10);
}
