// The splitter's units against ffprobe's packets of the same elementary streams, whatever the
// sizes of the pieces the stream arrives in.
#include "splitter/es_splitter.h"

#include <gtest/gtest.h>

#include <sstream>

#include "vantra/testing.h"

using vantra::splitter::Codec;
using vantra::splitter::EsSplitter;

namespace {

TEST(EsSplitterReference, UnitsAreFfprobesPackets) {
  struct Case {
    const char* capture;
    const char* format;
    Codec codec;
  };
  vantra::testing::TempDir dir;
  for (const Case& c : {Case{"dvb-mpeg2-sd-mp2.ts", "mpeg2video", Codec::kMpeg2}, Case{"dvb-h264-mp2.ts", "h264", Codec::kH264}}) {
    SCOPED_TRACE(c.capture);
    const auto es = dir / (std::string("es.") + c.format);
    ASSERT_EQ(vantra::testing::run("ffmpeg -nostdin -v error -y -i " +
                                   vantra::testing::shell_quote(vantra::testing::testdata(std::string("broadcast/") + c.capture).string()) +
                                   " -map 0:v:0 -c copy -f " + c.format + " " + vantra::testing::shell_quote(es.string())),
              0);
    std::string listing;
    ASSERT_EQ(vantra::testing::run("ffprobe -v error -show_packets -show_entries packet=size -of csv=p=0 " +
                                       vantra::testing::shell_quote(es.string()),
                                   &listing),
              0);
    std::vector<size_t> want;
    std::istringstream in(listing);
    for (size_t n; in >> n;) want.push_back(n);
    ASSERT_GT(want.size(), 20u);

    for (size_t piece : {size_t{188}, size_t{4096}, size_t{65536}}) {
      SCOPED_TRACE(piece);
      const std::vector<uint8_t> data = vantra::testing::read_file(es);
      EsSplitter s;
      s.SetCodec(c.codec);
      std::vector<size_t> got;
      std::vector<uint8_t> unit(EsSplitter::kMaxUnit);
      for (size_t at = 0; at < data.size(); at += piece) {
        s.Put(data.data() + at, std::min(piece, data.size() - at), false, 0);
        EsSplitter::Unit u;
        while (s.Next(unit.data(), u)) got.push_back(u.length);
      }
      // The last unit has no end until the stream ends; the drain hands it over.
      ASSERT_EQ(got.size() + 1, want.size());
      EsSplitter::Unit u;
      while (s.Drain(unit.data(), u)) got.push_back(u.length);
      EXPECT_EQ(s.fill(), 0u);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "unit " << i;
    }
  }
}

// At the end of the stream the rest is a unit only when it holds a picture, with the time of
// its piece; what holds none is dropped with the buffer.
TEST(EsSplitter, DrainHandsOverOnlyAPictureTail) {
  struct Case {
    const char* name;
    Codec codec;
    std::vector<uint8_t> tail;
    bool unit;
  };
  const std::vector<Case> cases = {
      {"mpeg2 picture and slice", Codec::kMpeg2, {0, 0, 1, 0x00, 0x11, 0x22, 0, 0, 1, 0x01, 0x33, 0x44, 0x55}, true},
      {"mpeg2 picture without slice", Codec::kMpeg2, {0, 0, 1, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, false},
      {"mpeg2 sequence header only", Codec::kMpeg2, {0, 0, 1, 0xB3, 0x11, 0x22, 0x33, 0x44, 0x55}, false},
      {"h264 idr slice", Codec::kH264, {0, 0, 0, 1, 0x65, 0x88, 0x11, 0x22, 0x33}, true},
      {"h264 parameter sets only", Codec::kH264, {0, 0, 0, 1, 0x67, 0x42, 0x11, 0, 0, 1, 0x68, 0xCE, 0x33}, false},
  };
  std::vector<uint8_t> out(EsSplitter::kMaxUnit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EsSplitter s;
    s.SetCodec(c.codec);
    s.Put(c.tail.data(), c.tail.size(), true, 2000);
    EsSplitter::Unit u;
    EXPECT_FALSE(s.Next(out.data(), u));
    ASSERT_EQ(s.Drain(out.data(), u), c.unit);
    if (c.unit) {
      EXPECT_EQ(u.length, c.tail.size());
      EXPECT_TRUE(std::equal(c.tail.begin(), c.tail.end(), out.begin()));
      EXPECT_TRUE(u.has_time);
      EXPECT_EQ(u.time, 2000);
    }
    EXPECT_FALSE(s.Drain(out.data(), u));
    EXPECT_EQ(s.fill(), 0u);
  }
}

// A long stream of small units, more than the buffer holds in all: every unit comes out whole,
// byte for byte, with the time of its piece, however the pieces fall.
TEST(EsSplitter, ManySmallUnitsComeOutWholeWithTheirTimes) {
  // H.264 units: a slice of a new picture (first_mb_in_slice 0) and a numbered payload.
  constexpr size_t kUnits = 60'000;
  std::vector<uint8_t> stream;
  std::vector<size_t> starts;
  for (size_t i = 0; i < kUnits; ++i) {
    starts.push_back(stream.size());
    const uint8_t head[] = {0, 0, 0, 1, 0x41, 0x88};
    stream.insert(stream.end(), head, head + sizeof head);
    for (int k = 0; k < 4 + static_cast<int>(i % 29); ++k) stream.push_back(static_cast<uint8_t>(0x80 | ((i + k) & 0x7F)));
  }
  ASSERT_GT(stream.size(), EsSplitter::kCapacity);
  std::vector<uint8_t> out(EsSplitter::kMaxUnit);
  for (size_t piece : {size_t{7}, size_t{1000}, size_t{65'537}}) {
    SCOPED_TRACE(piece);
    EsSplitter s;
    s.SetCodec(Codec::kH264);
    size_t next = 0, first_free = 0;
    auto check = [&](const EsSplitter::Unit& u) {
      ASSERT_LT(next, kUnits);
      const size_t end = next + 1 < kUnits ? starts[next + 1] : stream.size();
      ASSERT_EQ(u.length, end - starts[next]);
      ASSERT_TRUE(std::equal(out.begin(), out.begin() + u.length, stream.begin() + starts[next])) << "unit " << next;
      // The oldest time not yet given whose piece still reaches the unit and began at or
      // before its start code (one byte after the unit's zero_byte).
      const size_t k = std::max(first_free, starts[next] / piece);
      const bool timed = k * piece <= starts[next] + 1;
      ASSERT_EQ(u.has_time, timed) << "unit " << next;
      if (timed) {
        ASSERT_EQ(u.time, static_cast<int64_t>(k)) << "unit " << next;
        first_free = k + 1;
      }
      ++next;
    };
    for (size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(s.Put(stream.data() + at, std::min(piece, stream.size() - at), true, static_cast<int64_t>(at / piece)));
      EsSplitter::Unit u;
      while (s.Next(out.data(), u)) check(u);
    }
    EsSplitter::Unit u;
    while (s.Drain(out.data(), u)) check(u);
    EXPECT_EQ(next, kUnits);
    EXPECT_EQ(s.overflows(), 0u);
  }
}

}  // namespace
