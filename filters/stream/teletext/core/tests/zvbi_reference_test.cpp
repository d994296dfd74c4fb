// The page store against libzvbi's decoder on a real capture: the same pages and subpages,
// and the same characters row by row.
#include <gtest/gtest.h>
#include <libzvbi.h>

#include <cstdio>
#include <map>
#include <set>

#include "teletext/charset.h"
#include "teletext/hamming.h"
#include "teletext/parser.h"
#include "ts_extract.h"
#include "vantra/testing.h"

using namespace vantra::teletext;
namespace ttx = vantra::teletext::testing;

namespace {

constexpr uint16_t kTeletextPid = 0x42C;

struct Reference {
  vbi_decoder* vbi = vbi_decoder_new();
  vbi_dvb_demux* demux = nullptr;
  std::set<std::pair<int, int>> pages;  // (pgno, subno)

  Reference() {
    vbi_event_handler_register(vbi, VBI_EVENT_TTX_PAGE, &Reference::on_page, this);
    demux = vbi_dvb_pes_demux_new(&Reference::on_sliced, this);
  }
  ~Reference() {
    vbi_dvb_demux_delete(demux);
    vbi_decoder_delete(vbi);
  }
  static void on_page(vbi_event* ev, void* self) {
    static_cast<Reference*>(self)->pages.insert({ev->ev.ttx_page.pgno, ev->ev.ttx_page.subno});
  }
  static vbi_bool on_sliced(vbi_dvb_demux*, void* self, const vbi_sliced* sliced, unsigned int lines, int64_t pts) {
    vbi_decode(static_cast<Reference*>(self)->vbi, const_cast<vbi_sliced*>(sliced), static_cast<int>(lines),
               static_cast<double>(pts) / 90000.0);
    return TRUE;
  }
};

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
    unsigned code = u & 0xFF;  // 0xEE00 + code contiguous, 0xEF00 + code separated
    uint32_t pattern = (code & 0x1F) | ((code & 0x40) >> 1);
    return pattern | ((u & 0xFF00) == 0xEF00 ? 0x200 : 0x100);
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
    vbi_dvb_demux_feed(ref.demux, p.data(), static_cast<unsigned>(p.size()));
    if (i + 1 < pes.size()) {
      EXPECT_NE(ours.Parse(p.data(), p.size()), kParseRefused);
    }
  }
  // Both decoders store a page when its transmission ends (the next header of its magazine).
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
  ASSERT_GT(expected.size(), 3u);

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
  EXPECT_GT(compared_rows, 20);
  std::printf("compared %zu pages/subpages, %d rows\n", expected.size(), compared_rows);
}
