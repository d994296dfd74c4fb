// tdmb_vdec's decoding path: pictures of the writer's T-DMB stream, as the parser assembles
// them, against ffmpeg's decode of the same transport stream, packed to YUY2.
#include <gtest/gtest.h>

#include <cstring>

#include "tdmb/dmb_video_decoder.h"
#include "tdmb/ensemble_writer.h"
#include "tdmb/systems.h"
#include "vantra/testing.h"

namespace {

namespace vt = vantra::testing;
using Bytes = std::vector<uint8_t>;
using tdmb::PackedPicture;

// The reference packing, written plainly: YUYV, chroma of row r from row r / 2.
Bytes ReferenceYuy2(const uint8_t* yuv, int w, int h) {
  // The input is one block with the Y, U and V planes in that order; chroma sides round up, so 5x3
  // has 3x2 chroma planes.
  int cw = (w + 1) / 2, ch = (h + 1) / 2;
  const uint8_t* y = yuv;
  const uint8_t* u = yuv + w * h;
  const uint8_t* v = u + cw * ch;
  Bytes out;
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; x += 2) {
      // In an odd width the last pair repeats its only luma sample: with w = 5, x = 4 gives x1 =
      // 4.
      int x1 = std::min(x + 1, w - 1);
      out.insert(out.end(), {y[r * w + x], u[(r / 2) * cw + x / 2], y[r * w + x1], v[(r / 2) * cw + x / 2]});
    }
  return out;
}

TEST(TdmbVideo, PlanesToYuy2Sizes) {
  // A 5-pixel row packs to 12 bytes, so pitch 10 is refused although 5 * 2 = 10. Pitches 14 and 20
  // leave padding after the row, and 15 is one byte short of the 16 that 8 pixels need.
  struct Case {
    int w, h;
    size_t pitch;
    bool ok;
  } cases[] = {{16, 2, 32, true}, {6, 3, 12, true}, {5, 3, 12, true}, {5, 3, 14, true},
               {5, 3, 10, false}, {8, 4, 20, true}, {8, 4, 15, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    PackedPicture p;
    p.width = c.w;
    p.height = c.h;
    int cw = (c.w + 1) / 2, ch = (c.h + 1) / 2;
    Bytes yuv;
    // Since 13 is odd, the values repeat only after 256 steps, and the largest case has 48
    // samples. Every sample is thus distinct, and a swapped plane or row shows up.
    for (int i = 0; i < c.w * c.h + 2 * cw * ch; ++i) yuv.push_back(static_cast<uint8_t>(i * 13 + 7));
    p.y.assign(yuv.begin(), yuv.begin() + c.w * c.h);
    p.u.assign(yuv.begin() + c.w * c.h, yuv.begin() + c.w * c.h + cw * ch);
    p.v.assign(yuv.begin() + c.w * c.h + cw * ch, yuv.end());
    // The fill value makes a write beyond the packed row visible in the padding.
    Bytes out(c.pitch * c.h, 0xEE);
    ASSERT_EQ(tdmb::PlanesToYuy2(p, out.data(), c.pitch, out.size()), c.ok);
    if (!c.ok) continue;
    Bytes ref = ReferenceYuy2(yuv.data(), c.w, c.h);
    size_t row = static_cast<size_t>((c.w + 1) / 2) * 4;
    for (int r = 0; r < c.h; ++r) {
      EXPECT_EQ(0, std::memcmp(out.data() + r * c.pitch, ref.data() + r * row, row)) << r;
      if (c.pitch > row) {
        EXPECT_EQ(out[r * c.pitch + row], 0xEE);  // padding untouched
      }
    }
  }
  // A destination too small for the rows is refused.
  PackedPicture p;
  p.width = 16;
  p.height = 16;
  p.y.resize(256);
  p.u.resize(64);
  p.v.resize(64);
  // Room for 15 rows of 32 bytes, 480 in all, where 16 rows need 512.
  Bytes small(16 * 2 * 15);
  EXPECT_FALSE(tdmb::PlanesToYuy2(p, small.data(), 32, small.size()));
}

// The writer's stream through the parser and the decoding path; every picture equals ffmpeg's
// decode of the same transport stream, packed to YUY2. Sizes that are and are not multiples of
// 16 (the SPS crops those).
TEST(TdmbVideoReference, PicturesEqualFfmpegDecodeOfTheStream) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  // 250x142 also gives chroma planes of 125x71, so odd chroma sides are covered.
  for (auto [w, h] : {std::pair{320, 240}, std::pair{250, 142}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    vt::TempDir dir;
    tdmb::testing::EncodedMedia m;
    ASSERT_TRUE(tdmb::testing::EncodeMedia(dir.path(), 1, m, 48000, 15, w, h));
    tdmb::testing::Description d;
    d.sps = m.sps;
    d.pps = m.pps;
    d.withAudio = false;
    tdmb::testing::EnsembleWriter writer(d);
    Bytes ts = writer.Mux(m, 90000);
    // Two null packets (PID 0x1FFF, payload only) extend the input past the last real packet
    // without adding data to any stream.
    Bytes flush(188, 0xFF);
    flush[0] = 0x47;
    flush[1] = 0x1F;
    flush[2] = 0xFF;
    flush[3] = 0x10;
    for (int i = 0; i < 2; ++i) ts.insert(ts.end(), flush.begin(), flush.end());
    auto tsPath = dir / "v.ts";
    vt::write_file(tsPath, ts);

    tdmb::CDmbParser parser;
    parser.PutBytes(ts.data(), ts.size());
    tdmb::CDmbVideoDecoder dec;
    ASSERT_TRUE(dec.Open());
    std::vector<Bytes> ours;
    bool complete = false;
    uint8_t packet[188];
    while (parser.NextPacket(packet)) {
      tdmb::TsHeader th;
      if (!tdmb::ParseTsHeader(packet, th)) continue;
      // The call stands before the || so that it runs for every packet; with the operands swapped
      // it would stop once complete is true. Video packets are passed on only from that point.
      complete = parser.ParseStreamDescription(th) || complete;
      if (complete) parser.AddVideoPacket(th, false);
    }
    EXPECT_EQ(parser.StreamInfo().width, static_cast<uint32_t>(w));
    EXPECT_EQ(parser.StreamInfo().height, static_cast<uint32_t>(h));
    tdmb::DmbFrame f;
    while (parser.Queues().PopVideoFile(f, true)) {
      // An ASSERT inside the lambda leaves only the lambda, not the test, so a picture that fails
      // there is missing from ours and the count below fails too.
      ASSERT_TRUE(dec.Decode(f.data.data(), f.data.size(), [&](const PackedPicture& p) {
        ASSERT_EQ(p.width, w);
        ASSERT_EQ(p.height, h);
        size_t pitch = static_cast<size_t>((w + 1) / 2) * 4;
        Bytes out(pitch * h);
        ASSERT_TRUE(tdmb::PlanesToYuy2(p, out.data(), pitch, out.size()));
        ours.push_back(out);
      }));
    }
    // One picture fewer than the units written is expected; ffmpeg is asked for just as many
    // frames, so both sides have the same length.
    ASSERT_EQ(ours.size(), m.videoUnits.size() - 1);

    std::string raw;
    ASSERT_EQ(vt::run("ffmpeg -v error -i " + vt::shell_quote(tsPath.string()) + " -frames:v " +
                          std::to_string(ours.size()) + " -f rawvideo -pix_fmt yuv420p -",
                      &raw),
              0);
    // Bytes of one planar picture: 250x142 gives 35500 + 2 * 125 * 71 = 53250.
    size_t pictureBytes = static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
    ASSERT_EQ(raw.size(), pictureBytes * ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
      Bytes ref = ReferenceYuy2(reinterpret_cast<const uint8_t*>(raw.data()) + i * pictureBytes, w, h);
      ASSERT_EQ(ours[i], ref) << "picture " << i;
    }
  }
}

}  // namespace
