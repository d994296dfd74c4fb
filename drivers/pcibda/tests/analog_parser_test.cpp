// The analog stream parser on BT.656 streams built here: the timing codes recomputed from the
// F, V and H bits with their protection bits, a whole frame's lines in their places (with the
// caption-line exceptions of each chip model) through rings that wrap inside lines, the VBI
// frame or drop after the blanking count, caption packets, ancillary audio packets, broken
// code sequences and the clock smoothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "bt656_stream.h"
#include "hw/kq4406.h"
#include "pcibda/analog_parser.h"

// After the platform headers: it defines TRUE and FALSE as macros.
#include <libzvbi.h>

using namespace pcibda;
using pcibda::bt656::Stream;

namespace {

// ITU-R BT.656's timing reference byte: 1 F V H P3 P2 P1 P0 with P3 = V^H, P2 = F^H, P1 = F^V,
// P0 = F^V^H.
uint8_t reference_byte(int f, int v, int h) {
  return uint8_t(0x80 | f << 6 | v << 5 | h << 4 | (v ^ h) << 3 | (f ^ h) << 2 | (f ^ v) << 1 | (f ^ v ^ h));
}

struct Outputs : AnalogOutputs {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<std::pair<int, std::vector<uint8_t>>> vbi;
  int drops = 0, steps = 0;
  std::vector<std::pair<uint8_t, uint8_t>> captions;
  std::vector<std::vector<uint8_t>> audio;
  ULONG frameBytes = 0;
  void VideoFrame(const uint8_t* f) override { frames.emplace_back(f, f + frameBytes); }
  void ClockStep() override { ++steps; }
  void VbiFrame(int field, const uint8_t* line) override { vbi.push_back({field, {line, line + kAnalogLine}}); }
  void VbiDropped() override { ++drops; }
  void Captions(uint8_t a, uint8_t b) override { captions.push_back({a, b}); }
  void AudioBlock(const uint8_t* block, ULONG length) override { audio.emplace_back(block, block + length); }
};

struct Rig {
  AnalogParserSettings settings;
  std::vector<uint8_t> frame, vbi = std::vector<uint8_t>(kVbiBufferBytes), audio;
  Outputs out;
  AnalogParser parser;
  explicit Rig(AnalogParserSettings s) : settings(s) {
    const ULONG l = s.halfWidth ? kAnalogHalfLine : kAnalogLine;
    frame.assign(size_t(l) * 2 * kAnalogFieldLines, 0);
    audio.assign(s.audioBlock, 0);
    out.frameBytes = ULONG(frame.size());
    parser.Init(s, frame.data(), vbi.data(), audio.data(), &out);
  }
  // Feeds the stream through a ring of `ringBytes` in pieces of `piece` bytes, as the DMA
  // channel's blocks arrive; what is left unread at the end.
  ULONG feed(const std::vector<uint8_t>& s, ULONG ringBytes, ULONG piece) {
    std::vector<uint8_t> ring(ringBytes);
    ULONG write = 0, read = 0, unread = 0;
    size_t at = 0;
    while (at < s.size()) {
      const ULONG n = ULONG(std::min<size_t>({piece, s.size() - at, size_t(ringBytes - unread)}));
      for (ULONG i = 0; i < n; ++i) ring[(write + i) % ringBytes] = s[at + i];
      write = (write + n) % ringBytes;
      unread += n;
      at += n;
      unread -= parser.Run(ring.data(), ringBytes, &read, unread);
    }
    return unread;
  }
};

AnalogParserSettings full(ULONG model) {
  AnalogParserSettings s;
  s.chipModel = model;
  return s;
}

}  // namespace

TEST(AnalogParser, TimingCodesAreTheReferenceBytesOfTheirFieldAndBlankingBits) {
  const struct {
    uint8_t code;
    int f, v, h;
  } codes[] = {{kField1Start, 0, 0, 0}, {kField1End, 0, 0, 1}, {kBlank1Start, 0, 1, 0}, {kBlank1End, 0, 1, 1},
               {kField2Start, 1, 0, 0}, {kField2End, 1, 0, 1}, {kBlank2Start, 1, 1, 0}, {kBlank2End, 1, 1, 1}};
  for (const auto& c : codes) EXPECT_EQ(c.code, reference_byte(c.f, c.v, c.h)) << int(c.code);
}

TEST(AnalogParser, AFrameLandsLineByLineWithEachModelsCaptionLineRule) {
  struct Case {
    ULONG model;
    bool half;
    ULONG ring, piece;
    std::vector<ULONG> copied;  // field lines below 3 that are copied (line 3 and up always)
  };
  const Case cases[] = {{2, false, 1u << 22, 58656, {1}},
                        {2, false, 4096 + 7, 1000, {1}},  // lines wrap inside the ring
                        {1, false, 65536 + 3, 4096, {}},
                        {2, true, 8192 + 5, 777, {1}}};
  for (const auto& c : cases) {
    AnalogParserSettings s = full(c.model);
    s.halfWidth = c.half;
    Rig r(s);
    Stream st;
    st.half = c.half;
    // Field 2 first (the start of the stream), the blanking, field 1: the frame is whole.
    st.field(2).blanking(20).field(1).blanking(3);
    EXPECT_EQ(r.feed(st.bytes, c.ring, c.piece), 0u);
    ASSERT_EQ(r.out.frames.size(), 1u) << "model " << c.model;
    const ULONG l = st.line();
    const auto& f = r.out.frames[0];
    for (int field = 1; field <= 2; ++field)
      for (ULONG i = 0; i < kAnalogFieldLines; ++i) {
        Stream one;
        one.half = c.half;
        one.data(field, i);
        const bool copied = i >= 3 || std::count(c.copied.begin(), c.copied.end(), i);
        const size_t at = size_t(field == 1 ? 0 : l) + size_t(i) * 2 * l;
        const bool same = std::equal(one.bytes.begin(), one.bytes.end(), f.begin() + long(at));
        EXPECT_EQ(same, copied) << "model " << c.model << " field " << field << " line " << i;
        if (!copied) {
          EXPECT_TRUE(std::all_of(f.begin() + long(at), f.begin() + long(at + l), [](uint8_t b) { return b == 0; }));
        }
      }
    EXPECT_EQ(r.parser.Last(), 1);
  }
}

TEST(AnalogParser, VbiFrameNeedsTheBlankingCountOfTheChipModel) {
  struct Case {
    ULONG model;
    int blanking;
    bool delivered;
  };
  for (const Case c : {Case{2, 18, true}, Case{2, 17, false}, Case{1, 19, true}, Case{1, 18, false}}) {
    AnalogParserSettings s = full(c.model);
    s.vbiRunning = true;
    Rig r(s);
    Stream st;
    // To the blanking before field 1, then its caption line and two end codes: a missed start.
    st.code(kField2Start).data(2, 0).code(kBlank2End).blanking(c.blanking);
    st.code(kField1Start).data(1, 0);
    if (c.model == 1) st.code(kField1End).code(kField1Start).data(1, 1);  // model 1: line 1 carries it
    st.code(kField1End).code(kField1End);
    r.feed(st.bytes, 1u << 20, 1u << 20);
    ASSERT_EQ(r.out.vbi.size(), c.delivered ? 1u : 0u) << c.model << "/" << c.blanking;
    EXPECT_EQ(r.out.drops, c.delivered ? 0 : 1);
    if (c.delivered) {
      Stream want;
      want.data(1, c.model == 1 ? 1 : 0);
      EXPECT_EQ(r.out.vbi[0].first, 1);
      EXPECT_TRUE(std::equal(want.bytes.begin(), want.bytes.end(), r.out.vbi[0].second.begin()));
    }
    EXPECT_EQ(r.parser.Last(), kField1End);
  }
}

TEST(AnalogParser, CaptionPacketAfterTheNineteenthBlankingLine) {
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    bool found;
  };
  const Case cases[] = {
      {"packet", {0x00, 0xFF, 0xFF, 0x94, 0x80, 0x41, 0x15, 0x08, 0x14, 0x2C, 0x10}, true},
      {"without the leading 0x00", {0x10, 0xFF, 0xFF, 0x94, 0x80, 0x41, 0x15, 0x08, 0x14, 0x2C, 0x10}, false},
      {"marker too late", {0x00, 0xFF, 0xFF, 0x94, 0x33, 0x80, 0x41, 0x15, 0x08, 0x14, 0x2C, 0x10}, false},
  };
  for (const auto& c : cases) {
    AnalogParserSettings s = full(2);
    s.captionsRunning = true;
    Rig r(s);
    Stream st;
    st.code(kField2Start).code(kBlank2End).blanking(19).code(kBlank1End);
    st.bytes.insert(st.bytes.end(), c.packet.begin(), c.packet.end());
    r.feed(st.bytes, 1u << 20, 1u << 20);
    ASSERT_EQ(r.out.captions.size(), c.found ? 1u : 0u) << c.what;
    if (c.found) {
      EXPECT_EQ(r.out.captions[0], (std::pair<uint8_t, uint8_t>{0x14, 0x2C}));
    }
  }
  // On the S-video input the caption state starts elsewhere: the same stream finds nothing.
  AnalogParserSettings s = full(2);
  s.captionsRunning = s.sVideo = true;
  Rig r(s);
  Stream st;
  st.code(kField2Start).code(kBlank2End).blanking(19).code(kBlank1End).raw(
      {0x00, 0xFF, 0xFF, 0x94, 0x80, 0x41, 0x15, 0x08, 0x14, 0x2C, 0x10});
  r.feed(st.bytes, 1u << 20, 1u << 20);
  EXPECT_TRUE(r.out.captions.empty());
}

TEST(AnalogParser, AncillaryAudioPacketsInHalfWidth) {
  struct Case {
    ULONG between;
    ULONG fill;
  };
  for (const Case c : {Case{28, 28}, Case{29, 0}, Case{33, 0}, Case{2, 2}}) {
    AnalogParserSettings s = full(2);
    s.halfWidth = true;
    Rig r(s);
    Stream st;
    st.half = true;
    st.raw({0x00, 0xFF, 0xFF, 0x99});
    for (ULONG i = 0; i < c.between; ++i) st.bytes.push_back(uint8_t(1 + i));
    st.raw({0x00, 0xFF, 0xFF, 0x93});
    r.feed(st.bytes, 4096, 4096);
    EXPECT_EQ(r.parser.AudioFill(), c.fill) << c.between;
    for (ULONG i = 0; i < c.fill; ++i) EXPECT_EQ(r.audio[i], uint8_t(1 + i));
  }
  // Whole blocks go on as they fill; the packet that crosses a block starts the next one.
  AnalogParserSettings s = full(2);
  s.halfWidth = true;
  s.audioBlock = 1280;
  Rig r(s);
  Stream st;
  st.half = true;
  std::vector<uint8_t> sent;
  for (int p = 0; p < 50; ++p) {  // 50 x 28 = 1,400 bytes
    st.raw({0x00, 0xFF, 0xFF, 0x99});
    for (int i = 0; i < 28; ++i) {
      const uint8_t b = uint8_t(1 + (p * 28 + i) % 200);
      st.bytes.push_back(b);
      sent.push_back(b);
    }
    st.raw({0x00, 0xFF, 0xFF, 0x93});
  }
  r.feed(st.bytes, 4096 + 1, 333);
  ASSERT_EQ(r.out.audio.size(), 1u);
  EXPECT_TRUE(std::equal(r.out.audio[0].begin(), r.out.audio[0].end(), sent.begin()));
  EXPECT_EQ(r.parser.AudioFill(), 1400u - 1280u);
  std::vector<uint8_t> swapped(4);
  SwapSampleBytes(sent.data(), swapped.data(), 4);
  EXPECT_EQ(swapped, (std::vector<uint8_t>{sent[1], sent[0], sent[3], sent[2]}));
}

TEST(AnalogParser, BrokenCodeSequenceResetsAndKeepsTheFrame) {
  Rig r(full(2));
  Stream st;
  st.field(2).blanking(20).field(1);
  r.feed(st.bytes, 1u << 22, 1u << 22);
  ASSERT_EQ(r.out.frames.size(), 1u);
  const std::vector<uint8_t> before = r.frame;
  const int steps = r.out.steps;
  Stream bad;
  bad.code(kField1End);  // after field 1 only blanking or field 2 may follow
  r.feed(bad.bytes, 4096, 4096);
  EXPECT_EQ(r.parser.Last(), 0);
  EXPECT_GT(r.out.steps, steps);
  EXPECT_EQ(r.frame, before);
}

TEST(AnalogParser, CaptionSlotFromTheCapturedLine) {
  std::vector<uint8_t> half(kAnalogHalfLine), full(kAnalogLine), slot(kAnalogLine);
  for (ULONG i = 0; i < kAnalogHalfLine; ++i) half[i] = uint8_t(i);
  CaptionSlotFromLine(half.data(), true, slot.data());
  for (ULONG i = 0; i < kAnalogLine; ++i) ASSERT_EQ(slot[i], uint8_t(2 * (i / 4) + 1)) << i;
  for (ULONG i = 0; i < kAnalogLine; ++i) full[i] = uint8_t(i % 2 ? 100 + i % 50 : 7);
  CaptionSlotFromLine(full.data(), false, slot.data());
  // The odd bytes stay, each even byte is the mean of its neighbours, shifted down one.
  EXPECT_EQ(slot[0], full[1]);
  EXPECT_EQ(slot[1], uint8_t((full[1] + full[3]) / 2));
  EXPECT_EQ(slot[2], full[3]);
}

TEST(AnalogParser, ClockSmoothingFollowsSmallDriftAndResetsOnAJump) {
  struct Case {
    int64_t clock;
    int64_t time, step;
  };
  FrameClock k;
  const Case steps[] = {
      {330000, 330000, 0},                   // on time
      {660000 + 25600, 660000 + 100, 0},     // 2.56 ms late: 1/256 of it
      {990100 + 131072, 990100 + 512, 2},    // later still: the step grows by 1/65536
      {990100 + 512 + 330002 + 700000, 990100 + 512 + 330002 + 700000, 2},  // more than 66 ms: the clock
  };
  for (const auto& s : steps) {
    EXPECT_EQ(k.Tick(s.clock), s.time) << s.clock;
    EXPECT_EQ(k.step, s.step) << s.clock;
  }
}

// The card model's analog stream of the source's frames: each parsed frame equals the source
// picture (as Cb Y Cr Y, every other pixel in half width) on every line the chip's window
// carries, each frame's caption pair arrives with CEA-608's odd parity, and the caption line
// reaches the VBI frame.
TEST(AnalogParser, TheCardsAnalogStreamGivesTheSourcesFramesAndCaptions) {
  for (bool half : {false, true}) {
    AnalogParserSettings s = full(2);
    s.halfWidth = half;
    s.vbiRunning = s.captionsRunning = true;
    Rig r(s);
    const hw::AnalogProgramme p;
    constexpr int kFrames = 3;
    std::vector<uint8_t> stream;
    for (int k = 0; k < kFrames; ++k) {
      const auto f = hw::Kq4406Card::analog_frame_stream(p, uint64_t(k), half);
      stream.insert(stream.end(), f.begin(), f.end());
    }
    r.feed(stream, 1u << 20, 58656);
    ASSERT_EQ(r.out.frames.size(), size_t(kFrames)) << half;
    ASSERT_EQ(r.out.captions.size(), size_t(kFrames));
    ASSERT_EQ(r.out.vbi.size(), size_t(kFrames));
    const size_t l = half ? kAnalogHalfLine : kAnalogLine;
    for (int k = 0; k < kFrames; ++k) {
      const auto src = hw::AnalogSource::render_frame(p, uint64_t(k));
      for (int line = 3; line < 480; ++line) {
        if (line == 4 || line == 5) continue;  // the window's skipped lines
        std::vector<uint8_t> want;
        for (size_t pair = 0; pair < l / 4; ++pair) {
          const uint8_t* a = src.data() + size_t(line) * 1440 + (half ? pair * 8 : pair * 4);
          if (half)
            want.insert(want.end(), {a[1], a[0], a[3], a[4]});
          else
            want.insert(want.end(), {a[1], a[0], a[3], a[2]});
        }
        ASSERT_TRUE(std::equal(want.begin(), want.end(), r.out.frames[size_t(k)].begin() + long(size_t(line) * l)))
            << "half " << half << " frame " << k << " line " << line;
      }
      const auto [b1, b2] = hw::AnalogSource::caption_bytes(p, uint64_t(k));
      EXPECT_EQ(r.out.captions[size_t(k)], (std::pair<uint8_t, uint8_t>{b1, b2}));
      EXPECT_EQ(__builtin_popcount(r.out.captions[size_t(k)].first) % 2, 1);
      EXPECT_EQ(__builtin_popcount(r.out.captions[size_t(k)].second) % 2, 1);
      EXPECT_EQ(r.out.vbi[size_t(k)].first, 1);
      std::vector<uint8_t> slot(kAnalogLine);
      CaptionSlotFromLine(r.out.vbi[size_t(k)].second.data(), half, slot.data());
      EXPECT_GE(*std::max_element(slot.begin(), slot.end()), hw::AnalogSource::kVbiHigh - 10);
    }
    EXPECT_EQ(r.out.drops, 0);
  }
}

// Chip model 1's window and the half-width sound at each rate: the card's stream parsed with
// the model's line rule gives the source's lines from frame line 6 on, the VBI frame of the
// caption line, and audio blocks of the rate's size that are the source's sound (0xFF bytes
// arrive as 0xFE, as the chip sends them).
TEST(AnalogParser, ModelOneWindowAndHalfWidthSoundAtEachRate) {
  struct Case {
    ULONG model;
    bool half;
    uint32_t rate;
    ULONG block;
  };
  for (const Case c : {Case{1, false, 0, 0}, Case{1, true, 32000, 1280}, Case{2, true, 44100, 1764},
                       Case{2, true, 48000, 1920}}) {
    SCOPED_TRACE(testing::Message() << "model " << c.model << " half " << c.half << " rate " << c.rate);
    AnalogParserSettings s = full(c.model);
    s.halfWidth = c.half;
    s.vbiRunning = true;
    s.audioBlock = c.block;
    Rig r(s);
    const hw::AnalogProgramme p;
    constexpr int kFrames = 3;
    std::vector<uint8_t> stream, pcm;
    hw::Kq4406Card::AnalogLayout layout;
    layout.chip_model = int(c.model);
    layout.half_width = c.half;
    for (int k = 0; k < kFrames; ++k) {
      if (c.half) {
        const size_t n = hw::Kq4406Card::pcm_frames_of(hw::timing(p.standard), c.rate, uint64_t(k));
        layout.audio = hw::Kq4406Card::analog_pcm(p, hw::AnalogSource::Listen::Stereo, c.rate, pcm.size() / 4, n);
        pcm.insert(pcm.end(), layout.audio.begin(), layout.audio.end());
      }
      const auto f = hw::Kq4406Card::analog_frame_stream(p, uint64_t(k), layout);
      stream.insert(stream.end(), f.begin(), f.end());
    }
    r.feed(stream, 1u << 20, 65536);
    ASSERT_EQ(r.out.frames.size(), size_t(kFrames));
    ASSERT_EQ(r.out.vbi.size(), size_t(kFrames));
    EXPECT_EQ(r.out.drops, 0);
    const size_t l = c.half ? kAnalogHalfLine : kAnalogLine;
    for (int k = 0; k < kFrames; ++k)
      for (int line = 6; line < 480; ++line) {
        // Back to YUY2 for the marks (every other pixel in half width still reads).
        const uint8_t* u = r.out.frames[size_t(k)].data() + size_t(line) * l;
        std::vector<uint8_t> yuy2(l);
        for (size_t x = 0; x + 3 < l; x += 4) yuy2[x] = u[x + 1], yuy2[x + 1] = u[x], yuy2[x + 2] = u[x + 3], yuy2[x + 3] = u[x + 2];
        const auto m = hw::AnalogSource::read_marks(yuy2.data(), int(l / 2));
        ASSERT_TRUE(m) << k << "/" << line;
        ASSERT_EQ(m->line, line);
        ASSERT_EQ(m->frame, uint32_t(k));
      }
    if (!c.half) continue;
    ASSERT_EQ(r.out.audio.size(), pcm.size() / c.block);
    for (size_t b = 0; b < r.out.audio.size(); ++b) {
      std::vector<uint8_t> delivered(c.block);
      SwapSampleBytes(r.out.audio[b].data(), delivered.data(), c.block);
      for (size_t i = 0; i < c.block; ++i) {
        const uint8_t want = pcm[b * c.block + i] == 0xFF ? 0xFE : pcm[b * c.block + i];
        ASSERT_EQ(delivered[i], want) << "block " << b << " byte " << i;
      }
    }
    EXPECT_EQ(r.parser.AudioFill(), pcm.size() % c.block);
  }
}

// Captions: pop-on commands and text in the programme's caption bytes, carried frame by frame
// in the caption packets, found by the parser and fed to libzvbi's caption decoder as sliced
// line-21 data: its caption page shows the text.
TEST(AnalogParser, CaptionPairsDecodeThroughLibzvbi) {
  AnalogParserSettings s = full(2);
  s.captionsRunning = true;
  Rig r(s);
  hw::AnalogProgramme p;
  // Resume caption loading, row 15, the text, end of caption (each command once).
  p.captions = std::string("\x14\x20\x14\x70", 4) + "VANTRA" + std::string("\x14\x2F", 2);
  constexpr int kFrames = 6;
  std::vector<uint8_t> stream;
  for (int k = 0; k < kFrames; ++k) {
    const auto f = hw::Kq4406Card::analog_frame_stream(p, uint64_t(k), false);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  r.feed(stream, 1u << 20, 58656);
  ASSERT_EQ(r.out.captions.size(), size_t(kFrames));
  vbi_decoder* dec = vbi_decoder_new();
  ASSERT_NE(dec, nullptr);
  for (int k = 0; k < kFrames; ++k) {
    vbi_sliced sliced{};
    sliced.id = VBI_SLICED_CAPTION_525_F1;
    sliced.line = 21;
    sliced.data[0] = r.out.captions[size_t(k)].first;
    sliced.data[1] = r.out.captions[size_t(k)].second;
    EXPECT_GE(vbi_unpar8(sliced.data[0]), 0) << "odd parity";
    EXPECT_GE(vbi_unpar8(sliced.data[1]), 0) << "odd parity";
    vbi_decode(dec, &sliced, 1, k / 29.97);
  }
  vbi_page page{};
  ASSERT_TRUE(vbi_fetch_cc_page(dec, &page, 1, 1));
  char text[4096] = {};
  const int n = vbi_print_page(&page, text, sizeof text - 1, "UTF-8", 0, 1);
  EXPECT_NE(std::string(text, size_t(std::max(n, 0))).find("VANTRA"), std::string::npos) << text;
  vbi_unref_page(&page);
  vbi_decoder_delete(dec);
}
