// Teletext through the recorded-file player's properties on the teletext capture, as the
// viewer drives it: window, colours, switch and page go to the decoder in the graph, the
// decoder's page events come back as updates, and each page drawn into the viewer's window
// shows the characters and colours libzvbi decodes for that page, in the pixels the decoder
// itself rendered.
#include <map>

#include "gfx/dc_surface.h"
#include "gfx/font.h"
#include "overlay_capture.h"
#include "teletextfilter/teletext_decoder.h"
#include "ts_extract.h"
#include "ts_player_fixture.h"
// After the suite's headers: libzvbi defines TRUE and FALSE as macros.
#include "zvbi_reference.h"

// fontconfig keeps its configuration for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

using namespace tsplayer_test;

namespace {

constexpr uint16_t kTeletextPid = 0x42C;
constexpr uint32_t kTeletextWindow = 0xA0002000, kUpdateTeletext = 0xA0002001, kTeletextBackColor = 0xA0002003,
                   kTeletextEnabled = 0xA0002004, kTeletextPage = 0xA0002005, kTeletextSubType = 0xA0002006,
                   kTeletextInitialPage = 0xA000200A, kFlushTeletext = 0xA0002008;


vantra::gfx::Color Colour(const vbi_page& pg, unsigned index) {
  return vantra::gfx::from_colorref(pg.color_map[index < 40 ? index : 0] & 0xFFFFFF);
}

// Draws libzvbi's page into a window-sized surface in the decoder's window layout (a
// (W+1) x (H+1) page: 41 columns, 26 rows of text plus a 3-pixel gap): every cell its
// background, then its character in its foreground. Returns, per row, whether the row is
// compared: rows of normal-size characters only (double height spreads over the next row).
std::vector<bool> DrawReference(const vbi_page& pg, vantra::gfx::Surface& out, vantra::gfx::Font& font, int W, int H,
                                std::vector<std::vector<bool>>* textCells) {
  const int cw = (W + 1) / 41, ch = (H + 1) / 26 - 2, m = ((W + 1) % 41) / 2, gap = 3;
  font.set_size(cw, ch);
  std::vector<bool> rows(24, false);
  textCells->assign(24, std::vector<bool>(40, false));
  bool belowDouble = false;
  for (int r = 1; r < 24; ++r) {
    bool normal = true;
    for (int c = 0; c < 40; ++c) normal &= pg.text[r * pg.columns + c].size == VBI_NORMAL_SIZE;
    rows[r] = normal && !belowDouble;
    belowDouble = !normal;
    const int y = r * (ch + gap);
    for (int c = 0; c < 40; ++c) {
      const vbi_char& v = pg.text[r * pg.columns + c];
      const int x = m + cw * c;
      out.fill_rect({x, y, x + cw, y + ch + gap}, Colour(pg, v.background));
      if (vbi_is_gfx(v.unicode)) continue;  // block mosaics: left to the decoder's own tests
      (*textCells)[r][c] = true;
      if (v.unicode != ' ' && !v.conceal)
        font.draw(out, x, y, char32_t(v.unicode), Colour(pg, v.foreground), {.underline = v.underline != 0});
    }
  }
  return rows;
}

// Cells of row r that differ between two window-sized surfaces, in the same layout.
int DifferingCells(const vantra::gfx::Surface& a, const vantra::gfx::Surface& b, int W, int H, int r,
                   const std::vector<bool>& compared) {
  const int cw = (W + 1) / 41, ch = (H + 1) / 26 - 2, m = ((W + 1) % 41) / 2, gap = 3;
  int differing = 0;
  for (int c = 0; c < 40; ++c) {
    if (!compared[c]) continue;
    bool same = true;
    for (int y = r * (ch + gap); y < (r + 1) * (ch + gap) && same; ++y)
      same = std::memcmp(a.bytes() + y * a.stride() + (m + cw * c) * 4, b.bytes() + y * b.stride() + (m + cw * c) * 4,
                         size_t(cw) * 4) == 0;
    differing += !same;
  }
  return differing;
}

}  // namespace

TEST_F(TsPlayerTest, TeletextPagesThroughThePlayersPropertiesMatchTheReferenceDecoder) {
  const std::string file = vt::testdata("broadcast/dvb-h264-teletext.ts").string();
  auto font = vantra::gfx::Font::open("DejaVu Sans Mono");
  ASSERT_TRUE(font) << "the decoder's font";

  vantra::teletext::testing::ZvbiReference ref;
  const auto pes = vantra::teletext::testing::extract_pes(vt::read_file(file), kTeletextPid);
  ASSERT_GT(pes.size(), 10u);
  for (auto& p : pes) ref.feed(p);

  Notify n;
  CTsFilePlayer p;
  int32_t page = 0;
  EXPECT_EQ(p.GetInfo(kTeletextInitialPage, &page), errIntefaceCreationFailed) << "no client before the graph";
  ASSERT_EQ(RenderCapture(p, file, n.window(), errors_), 0) << (errors_.empty() ? "" : errors_.back());

  // The decoder's output goes to a capture sink: its end of stream says the decoder has read
  // the whole capture.
  OverlayCapture tap;
  ASSERT_TRUE(TapOverlayOutput(p, u"Oska TeletextDecoder", tap));
  auto ttx = tap.decoder.as<ITeletextDecoder>();
  ASSERT_TRUE(ttx);
  dshow::test::CaptureSink* sink = tap.sink;
  sink->KeepBytes(false);

  constexpr int W = 820, H = 571;
  HWND window = CreateWindow("TsTeletextTest", "teletext", nullptr);
  MoveWindow(window, 10, 10, W, H, FALSE);
  ASSERT_EQ(p.SetInfo(kTeletextWindow, &window), 0);
  int32_t back[2] = {0, 0};  // the page's own colours
  p.SetInfo(kTeletextBackColor, back);
  int32_t on = 1, index = 100;
  p.SetInfo(kTeletextEnabled, &on);
  p.SetInfo(kTeletextPage, &index);
  ASSERT_EQ(p.Run(), 0);
  ASSERT_TRUE(Until(n, [&] { return n.Count(kEvEndOfStream) > 0; }, 120)) << "the whole capture played";
  ASSERT_TRUE(sink->WaitForEndOfStream(60000));
  EXPECT_EQ(p.CurrentPids().teletext, kTeletextPid);

  // The decoder told the graph which page it drew over the picture; the viewer hands that
  // back as an update.
  std::vector<std::pair<int32_t, int32_t>> rendered;
  for (PlayerEvent e; p.GetEvent(&e) == 0 && e.code != -1;)
    if (e.code == EC_TELETEXT_PAGE_RENDERED) rendered.push_back({e.param1, e.param2});
  ASSERT_FALSE(rendered.empty()) << "page 100 shown over the picture";
  EXPECT_EQ(rendered.back(), (std::pair<int32_t, int32_t>{1, 0x00}));

  BYTE im = 0, ip = 0;
  ASSERT_EQ(ttx->GetInitialPage(&im, &ip), S_OK);
  ASSERT_EQ(p.GetInfo(kTeletextInitialPage, &page), 0);
  EXPECT_EQ(page, DecimalPage(im, ip));

  // Off over the picture; pages are drawn into the window only.
  int32_t off = 0;
  p.SetInfo(kTeletextEnabled, &off);

  // Pages of one subpage that both decoders hold.
  std::map<int, int> subpages;
  for (auto& [pgno, subno] : ref.pages) ++subpages[pgno];
  std::vector<int> pages;
  for (auto& [pgno, subs] : subpages) {
    const int mag = (pgno >> 8) & 7;
    std::vector<BYTE> held(160);
    int count = 0;
    ttx->GetPageList(mag, held.data(), 0, &count);
    const int decimal = ((pgno >> 4) & 15) * 10 + (pgno & 15);
    if (subs == 1 && std::find(held.begin(), held.begin() + count, BYTE(decimal)) != held.begin() + count)
      pages.push_back(pgno);
  }
  ASSERT_GE(pages.size(), 10u);

  int comparedCells = 0;
  for (int pgno : pages) {
    SCOPED_TRACE(::testing::Message() << std::hex << pgno);
    const int32_t update = ((pgno >> 8) << 16) | (pgno & 0xFF);  // magazine << 16 | page byte
    ASSERT_EQ(p.SetInfo(kUpdateTeletext, const_cast<int32_t*>(&update)), 0);
    int32_t onVideo = -1;
    p.GetInfo(kTeletextSubType, &onVideo);
    // The capture's teletext descriptor names 888 its subtitle page: that one goes over the
    // picture, every other one into the teletext window.
    EXPECT_EQ(onVideo, pgno == 0x888 ? 1 : 0);
    if (onVideo) continue;
    const vantra::gfx::Surface shown = vantra::gfx::window_pixels(window);

    // The decoder's own rendering of the page, of which the window shows the part that fits.
    vantra::gfx::Surface* bitmap = nullptr;
    int bw = 0, bh = 0;
    ASSERT_EQ(ttx->GetPageBitmap(&bitmap, &bw, &bh), S_OK);
    ASSERT_EQ(bw, W + 1);
    ASSERT_EQ(bh, H + 1);
    vantra::gfx::Surface own(W, H);
    own.blit(*bitmap, {0, 0, W, H}, 0, 0);
    delete bitmap;
    EXPECT_TRUE(std::equal(shown.bytes(), shown.bytes() + shown.stride() * H, own.bytes()));

    vbi_page pg;
    ASSERT_TRUE(vbi_fetch_vt_page(ref.vbi, &pg, pgno, VBI_ANY_SUBNO, VBI_WST_LEVEL_1, 25, FALSE));
    vantra::gfx::Surface expect(W, H);
    std::vector<std::vector<bool>> textCells;
    const std::vector<bool> rows = DrawReference(pg, expect, *font, W, H, &textCells);
    vbi_unref_page(&pg);
    for (int r = 1; r < 24; ++r) {
      if (!rows[r]) continue;
      EXPECT_EQ(DifferingCells(shown, expect, W, H, r, textCells[r]), 0) << "row " << r;
      comparedCells += int(std::count(textCells[r].begin(), textCells[r].end(), true));
    }
  }
  EXPECT_GT(comparedCells, 40 * 20 * 5);
  std::printf("compared %zu pages, %d cells\n", pages.size(), comparedCells);

  // Flushed, the store is empty.
  int32_t zero = 0;
  p.SetInfo(kFlushTeletext, &zero);
  std::vector<BYTE> held(160);
  int count = -1;
  ttx->GetPageList(1, held.data(), 0, &count);
  EXPECT_EQ(count, 0);
  p.Stop();
  DestroyWindow(window);
}
