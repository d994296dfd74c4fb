// The picture cutter: resynchronisation at sequence headers, picture boundaries, the time rule
// and the bounded buffer.
#include <gtest/gtest.h>

#include "dxvafilter/assembler.h"

using namespace vantra::dxvafilter;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes Code(uint8_t c, size_t payload = 6, uint8_t fill = 0x55) {
  Bytes b = {0, 0, 1, c};
  b.insert(b.end(), payload, fill);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A picture: picture start code and two slices.
Bytes Picture() { return Cat({Code(0x00), Code(0x01), Code(0x02)}); }

}  // namespace

TEST(PictureAssembler, WaitsForASequenceHeader) {
  PictureAssembler a;
  EXPECT_TRUE(a.Append(Cat({Picture(), Picture()}), 1));
  EXPECT_EQ(a.buffered(), 0u);
  EXPECT_TRUE(a.waiting());
  a.Append(Bytes{0, 0, 1, 0xB3}, 2);  // exactly four bytes: a header start, taken
  EXPECT_FALSE(a.waiting());
  a.Clear(true);
  Bytes junk(100, 0x77);
  const Bytes stream = Cat({junk, Code(0xB3), Picture(), Picture()});
  a.Append(stream, 5);
  EXPECT_EQ(a.buffered(), stream.size() - 100);
  auto cut = a.Next();
  ASSERT_TRUE(cut);
  EXPECT_EQ(Bytes(cut->data.begin(), cut->data.end()), Cat({Code(0xB3), Picture()}));
  EXPECT_EQ(cut->time, 5);
  EXPECT_FALSE(a.Next());
  cut = a.Finish();
  ASSERT_TRUE(cut);
  EXPECT_EQ(Bytes(cut->data.begin(), cut->data.end()), Picture());
  EXPECT_FALSE(cut->time);
}

TEST(PictureAssembler, CutsAtTheStartCodeAfterTheSlices) {
  // A group header and user data after the slices end the picture and open the next one.
  const Bytes p1 = Cat({Code(0xB3), Code(0xB5), Picture()});
  const Bytes p2 = Cat({Code(0xB8), Code(0xB2), Picture()});
  const Bytes p3 = Picture();
  const Bytes stream = Cat({p1, p2, p3, Code(0xB7, 0)});
  for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
    SCOPED_TRACE(piece);
    PictureAssembler a;
    std::vector<Bytes> cuts;
    for (size_t at = 0; at < stream.size(); at += piece) {
      a.Append(std::span<const uint8_t>(stream).subspan(at, std::min(piece, stream.size() - at)), std::nullopt);
      while (auto c = a.Next()) cuts.emplace_back(c->data.begin(), c->data.end());
    }
    EXPECT_FALSE(a.Finish());  // the sequence end holds no picture
    EXPECT_EQ(cuts, (std::vector<Bytes>{p1, p2, p3}));
  }
}

TEST(PictureAssembler, ATimeBelongsToTheFirstPictureStartingAtOrAfterItsSample) {
  PictureAssembler a;
  const Bytes p1 = Cat({Code(0xB3), Picture()});
  const Bytes p2 = Picture(), p3 = Picture(), p4 = Picture();
  // Sample 1: the sequence header and the first picture; sample 2 starts inside the first
  // picture's last slice and holds the second picture's start; sample 3 starts exactly at the
  // third picture; the fourth picture comes without a time.
  a.Append(Bytes(p1.begin(), p1.end() - 3), 100);
  a.Append(Cat({Bytes(p1.end() - 3, p1.end()), p2}), 200);
  a.Append(p3, 300);
  a.Append(Cat({p4, Code(0xB7, 0)}), std::nullopt);
  std::vector<std::optional<int64_t>> times;
  while (auto c = a.Next()) times.push_back(c->time);
  EXPECT_EQ(times, (std::vector<std::optional<int64_t>>{100, 200, 300, std::nullopt}));
}

TEST(PictureAssembler, OverflowDropsAndResynchronises) {
  PictureAssembler a(256);
  a.Append(Code(0xB3), 1);
  // Slice data that never ends in a picture boundary fills the buffer.
  EXPECT_TRUE(a.Append(Cat({Code(0x00), Code(0x01, 100)}), 2));
  EXPECT_FALSE(a.Append(Code(0x01, 200), 3));
  EXPECT_EQ(a.buffered(), 0u);
  EXPECT_TRUE(a.waiting());
  EXPECT_FALSE(a.Next());
  // Decoding starts again at the next sequence header.
  a.Append(Cat({Picture(), Code(0xB3), Picture(), Code(0xB7, 0)}), 4);
  auto c = a.Next();
  ASSERT_TRUE(c);
  EXPECT_EQ(Bytes(c->data.begin(), c->data.end()), Cat({Code(0xB3), Picture()}));
}
