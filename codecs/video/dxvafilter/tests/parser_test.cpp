// The MPEG-2 syntax layer on crafted streams: sequence values, coefficient saturation and
// mismatch control as ISO/IEC 13818-2 7.4.3-7.4.4 state them, and bad input that must drop
// its slice without reading or writing out of bounds.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "mpeg2/parser.h"
#include "stream_writer.h"

using namespace vantra;
using WBits = vantra::testing::BitWriter;
using vantra::testing::StreamWriter;
using vantra::testing::WriterPicture;

namespace {

// Records what the packer executes: control records and single raster-indexed coefficients.
struct RecordingSink final : dxvakit::BufferSink {
  std::vector<uint8_t> control = std::vector<uint8_t>(4096), residual = std::vector<uint8_t>(65536);
  std::vector<uint8_t> got_control, got_residual;
  int pairs() const override { return 1; }
  std::span<uint8_t> buffer(uint32_t type, int) override {
    return type == dxva::kBufferMacroblockControl ? std::span<uint8_t>(control) : std::span<uint8_t>(residual);
  }
  HRESULT relock(int) override { return S_OK; }
  HRESULT query_render_status(uint32_t, int) override { return S_OK; }
  HRESULT execute(uint32_t, std::span<const uint8_t> in, std::span<uint8_t>, std::span<const dxva::BufferInfo> b) override {
    if (b.size() != 2 || in.size() != 80) return E_INVALIDARG;
    got_control.insert(got_control.end(), control.begin(), control.begin() + b[0].size);
    got_residual.insert(got_residual.end(), residual.begin(), residual.begin() + b[1].size);
    return S_OK;
  }
};

// The coefficients of each block of the first macroblock: (raster index, value).
using Coefs = std::vector<std::pair<int, int>>;
std::vector<Coefs> BlocksOf(const RecordingSink& s) {
  std::vector<Coefs> blocks(1);
  for (size_t at = 0; at + 4 <= s.got_residual.size(); at += 4) {
    const int word = s.got_residual[at] | s.got_residual[at + 1] << 8;
    const int value = static_cast<int16_t>(s.got_residual[at + 2] | s.got_residual[at + 3] << 8);
    blocks.back().push_back({word >> 1, value});
    if (word & 1) blocks.emplace_back();
  }
  blocks.pop_back();
  return blocks;
}

constexpr dxvakit::PackConfig kSingleRaster{true, true, false, false, false};

// An intra picture of one macroblock row, 16 samples high; `mb` writes the slice's macroblocks.
struct Crafted {
  std::vector<uint8_t> bytes;
  mpeg2::Parser parser;
  RecordingSink sink;
  HRESULT hr = E_FAIL;
  Crafted(int width, int type, int qcode, int slice_code, const std::function<void(WBits&)>& mb, int f_code = 0,
          bool vectors_inside = false) {
    StreamWriter w(width, 32, 1);
    w.Sequence();
    w.Header(WriterPicture{type, 3, false, true, false, true, false, f_code});
    WBits& b = w.bits();
    b.start(static_cast<uint8_t>(slice_code));
    b.put(static_cast<uint32_t>(qcode), 5);
    b.put(0, 1);
    mb(b);
    w.End();
    bytes = w.bytes();
    const auto h = parser.ParseHeaders(bytes);
    EXPECT_TRUE(h.picture);
    dxvakit::Packer packer(sink, kSingleRaster);
    packer.ResetBufferRecords();
    parser.set_vectors_inside_picture(vectors_inside);
    hr = parser.DecodeSlices(packer, true);
  }
};

void Escape(WBits& b, int run, int level) {
  b.code("000001");
  b.put(static_cast<uint32_t>(run), 6);
  b.put(static_cast<uint32_t>(level) & 0xFFF, 12);
}

}  // namespace

TEST(Mpeg2Parser, SequenceValues) {
  struct Case {
    int width, height;
    bool progressive;
    int mb_w, mb_h;
    const char* text;
  };
  const Case cases[] = {
      {1920, 1080, false, 120, 68, "1080i"}, {720, 480, true, 45, 30, "480p"}, {1280, 720, true, 80, 45, "720p"},
      {720, 576, false, 45, 36, "576i"},     {1920, 1088, false, 120, 68, "1080i"},
  };
  for (const auto& c : cases) {
    mpeg2::Sequence s;
    s.width = c.width;
    s.height = c.height;
    s.progressive_sequence = c.progressive;
    EXPECT_EQ(s.mb_width(), c.mb_w);
    EXPECT_EQ(s.mb_height(), c.mb_h);
    EXPECT_EQ(s.resolution_text(), c.text);
    EXPECT_TRUE(s.supported());
  }
  const std::map<int, int64_t> durations = {{1, 417083}, {3, 400000}, {4, 333667}, {8, 166666}, {0, 0}, {9, 0}, {15, 0}};
  for (auto [code, duration] : durations) {
    mpeg2::Sequence s;
    s.frame_rate_code = code;
    EXPECT_EQ(s.frame_duration(), duration) << code;
  }
  mpeg2::Sequence s;
  s.width = 720, s.height = 576, s.chroma_format = 2;
  EXPECT_FALSE(s.supported());
  s.chroma_format = 1, s.width = 8192;
  EXPECT_FALSE(s.supported());
}

TEST(Mpeg2Parser, HeadersOfAWrittenStream) {
  StreamWriter w(720, 576, 1);
  w.Sequence();
  w.Header(WriterPicture{2, 2, true, false, false, true, false});
  w.bits().start(0xB2);  // user data: the headers end
  mpeg2::Parser p;
  const auto h = p.ParseHeaders(w.bytes());
  EXPECT_TRUE(h.picture);
  EXPECT_TRUE(h.sequence);
  EXPECT_TRUE(h.gop);
  EXPECT_EQ(p.sequence().width, 720);
  EXPECT_EQ(p.sequence().height, 576);
  EXPECT_EQ(p.sequence().frame_duration(), 400000);
  EXPECT_EQ(p.sequence().aspect_ratio_information, 2);
  EXPECT_EQ(p.picture().coding_type, 2);
  EXPECT_EQ(p.picture().structure, 2);
  EXPECT_EQ(p.picture().intra_dc_precision, 1);
  EXPECT_EQ(p.picture().f_code[0][0], 1);
  EXPECT_EQ(p.picture().f_code[1][0], 15);
  // A sequence end before any picture: nothing.
  const uint8_t end[] = {0, 0, 1, 0xB7};
  EXPECT_FALSE(p.ParseHeaders(end).picture);
  EXPECT_FALSE(p.ParseHeaders({}).picture);
}

TEST(Mpeg2Parser, CoefficientsSaturateAndCarryMismatchControl) {
  Crafted c(16, 1, 31, 1, [](WBits& b) {
    b.code("1");  // address increment
    b.code("1");  // intra
    b.code("100");  // block 0: DC differential 0, then 2047 at raster 1, saturated
    Escape(b, 0, 2047);
    b.code("10");
    b.code("100");  // block 1: DC alone, an even sum: 1 at raster 63
    b.code("10");
    b.code("100");  // block 2: an even value at raster 63 becomes odd
    Escape(b, 62, 4);
    b.code("10");
    b.code("100");  // block 3: -2047 saturates to -2048, the even sum adds raster 63
    Escape(b, 0, -2047);
    b.code("10");
    b.code("00");  // chroma: DC alone
    b.code("10");
    b.code("00");
    b.code("10");
  });
  ASSERT_EQ(c.hr, S_OK);
  EXPECT_EQ(c.parser.macroblocks(), 1);
  EXPECT_EQ(c.parser.dropped_slices(), 0);
  const auto blocks = BlocksOf(c.sink);
  ASSERT_EQ(blocks.size(), 6u);
  // Weights: the default intra matrix gives 16 at raster 1 and 83 at raster 63; scale 62.
  EXPECT_EQ(blocks[0], (Coefs{{0, 0}, {1, 2047}}));
  EXPECT_EQ(blocks[1], (Coefs{{0, 0}, {63, 1}}));
  EXPECT_EQ(blocks[2], (Coefs{{0, 0}, {63, 4 * 83 * 62 / 16 + 1}}));
  EXPECT_EQ(blocks[3], (Coefs{{0, 0}, {1, -2048}, {63, 1}}));
  EXPECT_EQ(blocks[4], (Coefs{{0, 0}, {63, 1}}));
  EXPECT_EQ(blocks[5], (Coefs{{0, 0}, {63, 1}}));
  // The control record counts every coefficient, the mismatch entries included.
  ASSERT_GE(c.sink.got_control.size(), 16u);
  const int counts[6] = {2, 2, 2, 3, 2, 2};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.sink.got_control[10 + size_t(i)], counts[i]) << i;
}

TEST(Mpeg2Parser, BadSlicesAreDroppedWithinTheData) {
  auto intra_dc_only = [](WBits& b) {
    for (int i = 0; i < 4; ++i) b.code("10010");
    for (int i = 0; i < 2; ++i) b.code("0010");
  };
  struct Case {
    const char* name;
    int width, type, qcode, slice_code;
    std::function<void(WBits&)> mb;
    int macroblocks;
    int f_code = 0;
  };
  const Case cases[] = {
      {"a good macroblock", 16, 1, 8, 1, [&](WBits& b) { b.code("11"); intra_dc_only(b); }, 1},
      {"quantiser scale code 0", 16, 1, 0, 1, [&](WBits& b) { b.code("11"); intra_dc_only(b); }, 0},
      {"slice row past the height", 16, 1, 8, 3, [&](WBits& b) { b.code("11"); intra_dc_only(b); }, 0},
      {"address past the picture", 16, 1, 8, 1, [&](WBits& b) { b.code("0011"); b.code("1"); intra_dc_only(b); }, 0},
      {"invalid macroblock type", 16, 1, 8, 1, [](WBits& b) { b.code("100"); b.put(0, 20); }, 0},
      {"a 65th coefficient", 16, 1, 8, 1,
       [](WBits& b) {
         b.code("11100");
         for (int i = 0; i < 64; ++i) Escape(b, 0, 1);
         b.code("10");
       },
       0},
      {"escape level 0", 16, 1, 8, 1, [](WBits& b) { b.code("11100"); Escape(b, 0, 0); b.code("10"); }, 0},
      {"f_code 15 used by a vector", 16, 2, 8, 1, [](WBits& b) { b.code("11"); b.code("1"); b.code("1"); }, 0, 15},
      {"f_code 0 used by a vector", 16, 2, 8, 1, [](WBits& b) { b.code("11"); b.code("1"); b.code("1"); }, 0, 16 /* written as 4 bits: 0 */},
      {"data ending inside a block", 32, 1, 8, 1, [](WBits& b) { b.code("11100"); Escape(b, 3, 5); }, 0},
      // Nothing to predict a skipped macroblock from.
      {"a skipped macroblock in an I picture", 32, 1, 8, 1,
       [&](WBits& b) {
         b.code("11");
         intra_dc_only(b);
         b.code("011");
         b.code("1");
         intra_dc_only(b);
       },
       1},
      {"the second of two macroblocks invalid", 32, 1, 8, 1,
       [&](WBits& b) {
         b.code("11");
         intra_dc_only(b);
         b.code("1");
         b.code("00");
         b.put(0, 3);
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Crafted r(c.width, c.type, c.qcode, c.slice_code, c.mb, c.f_code);
    EXPECT_EQ(r.parser.macroblocks(), c.macroblocks);
    EXPECT_EQ(r.parser.dropped_slices(), c.macroblocks ? (c.width == 32 ? 1 : 0) : 1);
    EXPECT_EQ(r.parser.slices_past_picture(), std::string(c.name).find(" past the ") != std::string::npos ? 1 : 0);
  }
}

// With the rule on, a vector component whose prediction would start left of the picture
// becomes 0, and so does its predictor (the next macroblock's vector follows it); without it the
// vectors stay as coded.
TEST(Mpeg2Parser, VectorsInsideThePictureOnRequest) {
  auto two_moved = [](WBits& b) {
    b.code("1001");                // increment 1, motion compensated, not coded
    b.code("0000001100"), b.put(1, 1);  // horizontal -16 half samples: 8 samples left of column 0
    b.code("1");                   // vertical 0
    b.code("1001");                // the next macroblock: both deltas 0
    b.code("1"), b.code("1");
  };
  for (bool inside : {false, true}) {
    SCOPED_TRACE(inside);
    Crafted c(32, 2, 8, 1, two_moved, 1, inside);
    ASSERT_EQ(c.hr, S_OK);
    ASSERT_EQ(c.parser.macroblocks(), 2);
    ASSERT_EQ(c.sink.got_control.size(), 64u);
    for (size_t mb = 0; mb < 2; ++mb) {
      const auto x = static_cast<int16_t>(c.sink.got_control[32 * mb + 16] | c.sink.got_control[32 * mb + 17] << 8);
      EXPECT_EQ(x, inside ? 0 : -16) << mb;
    }
  }
}
