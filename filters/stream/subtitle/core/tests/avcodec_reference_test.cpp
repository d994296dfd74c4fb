// Our renderer against libavcodec's DVB subtitle decoder on the same display sets: the same
// regions, positions, colours and pixels. The segments come from the test-side writer.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <random>

#include "segment_writer.h"
#include "subtitle/parser.h"
#include "subtitle/renderer.h"

using namespace vantra::subtitle;
using namespace vantra::subtitle::testing;

namespace {

// One rectangle reported by the reference decoder, at its place on the display and with the
// palette already applied.
struct Decoded {
  int x, y, w, h;
  std::vector<uint32_t> argb;  // w * h, alpha 0 where nothing shows
};

// Runs libavcodec over the bare segments and copies each rectangle out, since the subtitle is
// freed before returning.
std::vector<Decoded> reference_decode(const std::vector<uint8_t>& segments) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_DVB_SUBTITLE);
  EXPECT_TRUE(codec);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  std::vector<uint8_t> data(segments);
  // libavcodec may read past the end of its input, so it needs zeroed padding there; the packet
  // size leaves the padding out.
  data.resize(segments.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  AVPacket* pkt = av_packet_alloc();
  // The packet only borrows this memory, so the vector has to outlive the decode call.
  pkt->data = data.data();
  pkt->size = static_cast<int>(segments.size());
  AVSubtitle sub{};
  int got = 0;
  EXPECT_GE(avcodec_decode_subtitle2(ctx, &sub, &got, pkt), 0);
  EXPECT_TRUE(got);
  std::vector<Decoded> out;
  for (unsigned i = 0; i < sub.num_rects; ++i) {
    const AVSubtitleRect* r = sub.rects[i];
    Decoded d{r->x, r->y, r->w, r->h, {}};
    // Plane 0 holds one palette index a pixel and plane 1 the 32-bit palette. Rows are linesize
    // apart, which can exceed the width.
    const uint32_t* pal = reinterpret_cast<const uint32_t*>(r->data[1]);
    for (int y = 0; y < r->h; ++y) {
      for (int x = 0; x < r->w; ++x) d.argb.push_back(pal[r->data[0][y * r->linesize[0] + x]]);
    }
    out.push_back(std::move(d));
  }
  avsubtitle_free(&sub);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

// Parses and draws the same display set with our code. The image starts at zero, so a pixel that
// was not drawn can be told from opaque black.
std::vector<uint32_t> our_decode(const SegmentWriter& w) {
  CSubtitleParser parser;
  // Both ids are 1, so every segment of page 1 goes to the composition page, the one that is
  // drawn.
  parser.SetPages(1, 1);
  auto payload = w.payload();
  EXPECT_EQ(parser.Parse(payload.data(), payload.size(), 0).consumed, payload.size());
  CSubtitleRenderer renderer(parser);
  std::vector<uint32_t> img(704 * 576, 0);
  renderer.RenderToImage(reinterpret_cast<uint8_t*>(img.data()), 704, 576, 704 * 4);
  return img;
}

// Every visible reference pixel is ours within rounding of the colour conversion, every
// transparent one is untouched, and we draw nothing outside the reference regions.
void expect_same(const SegmentWriter& w, int expected_regions) {
  auto ref = reference_decode(w.segments());
  ASSERT_EQ(static_cast<int>(ref.size()), expected_regions);
  auto img = our_decode(w);
  int visible = 0, bad = 0;
  for (const Decoded& d : ref) {
    for (int y = 0; y < d.h; ++y) {
      for (int x = 0; x < d.w; ++x) {
        uint32_t theirs = d.argb[y * d.w + x];
        uint32_t ours = img[(d.y + y) * 704 + d.x + x];
        bool shows = (theirs >> 24) != 0;
        visible += shows;
        // A partly transparent reference pixel must be fully opaque in ours, because our renderer
        // does not blend.
        bool same = shows ? (ours >> 24) == 0xFF : ours == 0;
        for (int s = 0; shows && s < 24; s += 8) {
          // Each colour channel may differ by up to 3, as the two conversions round differently.
          same = same && std::abs(static_cast<int>((ours >> s) & 0xFF) - static_cast<int>((theirs >> s) & 0xFF)) <= 3;
        }
        // Only the first ten differences are reported, to keep a failing run readable.
        if (!same && bad++ < 10) {
          ADD_FAILURE() << "at " << d.x + x << "," << d.y + y << std::hex << " ours " << ours << " reference " << theirs;
        }
      }
    }
  }
  int drawn = 0;
  for (uint32_t v : img) drawn += v != 0;
  // The loop above looks only inside the reference rectangles; equal totals show that nothing was
  // drawn elsewhere. This relies on rectangles that do not overlap, as a shared pixel would be
  // counted twice in visible.
  EXPECT_EQ(drawn, visible);
  // Without this, two empty pictures would pass as equal.
  EXPECT_GT(visible, 0);
}

// Even lines use runs of 1 to 4 pixels and odd lines runs of 1 to 40, so short and long run codes
// both occur. The last run is cut to the exact width.
std::vector<Line> random_lines(std::mt19937& rng, int count, int width, int depth) {
  std::vector<Line> lines;
  for (int i = 0; i < count; ++i) {
    Line line;
    while (static_cast<int>(line.size()) < width) {
      size_t run = 1 + rng() % (i % 2 ? 40 : 4);
      line.insert(line.end(), run, static_cast<uint8_t>(rng() % (1u << depth)));
    }
    line.resize(width);
    lines.push_back(line);
  }
  return lines;
}

// Reduced-range entries in between; the last one full range, since the reference decoder
// does not read a reduced-range entry that ends the segment.
std::vector<Entry> random_clut(std::mt19937& rng, int entries, uint8_t flags) {
  std::vector<Entry> out{{0, 0, 0, 0, 0, flags}};  // code 0 transparent
  for (int i = 1; i < entries; ++i) {
    // Multiples of 5 are tested before multiples of 3, so entry 15 gets 255 and not 0x80. Luma
    // starts at 16 because our renderer hides entries with y 0.
    uint8_t t = i % 5 == 0 ? 255 : i % 3 == 0 ? 0x80 : 0;
    out.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(16 + rng() % 220), static_cast<uint8_t>(16 + rng() % 225),
                   static_cast<uint8_t>(16 + rng() % 225), t, flags, i % 2 == 0 || i == entries - 1});
  }
  return out;
}

}  // namespace

TEST(SubtitleReference, FourBitRegionWithBothFields) {
  // The fixed seed makes the generator give the same pixels on every run.
  std::mt19937 rng(11);
  SegmentWriter w;
  w.page_composition(10, {{1, 120, 400}});
  w.region(1, 300, 60, 2, 5, {{1, 10, 4}});
  w.clut(5, random_clut(rng, 16, 0x40));
  // Two fields of 24 lines fill 48 rows, which fit in the region's 60 below the offset of 4.
  w.object(1, 4, random_lines(rng, 24, 280, 4), random_lines(rng, 24, 280, 4));
  w.end_of_display_set();
  expect_same(w, 1);
}

TEST(SubtitleReference, TwoBitRegionWithTopFieldOnly) {
  std::mt19937 rng(12);
  SegmentWriter w;
  w.page_composition(3, {{2, 40, 480}});
  w.region(2, 200, 40, 1, 0, {{3, 0, 0}});
  w.clut(0, random_clut(rng, 4, 0x80));
  // With no bottom lines, the 20 top lines must cover all 40 rows of the region.
  w.object(3, 2, random_lines(rng, 20, 200, 2), {});
  w.end_of_display_set();
  expect_same(w, 1);
}

TEST(SubtitleReference, EightBitRegionsWithSeveralObjects) {
  std::mt19937 rng(13);
  SegmentWriter w;
  w.page_composition(5, {{1, 60, 380}, {2, 360, 440}});
  // Two objects share this region side by side: the first is 120 wide and the second starts at
  // 130.
  w.region(1, 256, 50, 3, 1, {{10, 0, 0}, {11, 130, 10}});
  w.region(2, 300, 80, 3, 2, {{12, 20, 20}});
  w.clut(1, random_clut(rng, 256, 0x20));
  w.clut(2, random_clut(rng, 64, 0x20));
  w.object(10, 8, random_lines(rng, 20, 120, 8), random_lines(rng, 20, 120, 8));
  w.object(11, 8, random_lines(rng, 15, 100, 8), {});
  // Codes are drawn from 6 bits, so they stay below 64 and each has an entry in the second table.
  w.object(12, 8, random_lines(rng, 30, 250, 6), random_lines(rng, 30, 250, 6));
  w.end_of_display_set();
  expect_same(w, 2);
}
