// The video buffer: MPEG-2 pictures and H.264 access units cut from pieces of any size, the
// terminator after MPEG-2 pictures, times by stream position, overflow and oversize units.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "container.h"

namespace vc = vantra::vcwrap;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Code(uint8_t c, size_t payload = 6, uint8_t fill = 0x55) {
  Bytes b{0, 0, 1, c};
  b.insert(b.end(), payload, fill);
  return b;
}
// An H.264 NAL unit; for slices the first payload byte's top bit is first_mb_in_slice == 0.
Bytes Nal(uint8_t type, bool first_in_picture = true, size_t payload = 6) {
  Bytes b{0, 0, 1, static_cast<uint8_t>(0x60 | type), static_cast<uint8_t>(first_in_picture ? 0x88 : 0x48)};
  b.insert(b.end(), payload, 0x55);
  return b;
}
const Bytes kSeq = Code(0xB3), kPic = Code(0x00), kSlice = Code(0x01), kSlice2 = Code(0x02), kUser = Code(0xB2);

struct Buffer {
  std::unique_ptr<vc::CVideoBuffer> b = std::make_unique<vc::CVideoBuffer>();
  explicit Buffer(int kind) { EXPECT_EQ(b->SetCodecType(kind), 1); }
  void Put(const Bytes& d, int64_t t = -1) {
    b->PutData(d.data(), static_cast<int32_t>(d.size()), t >= 0, static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32));
  }
  // Units as (bytes, time or -1).
  std::vector<std::pair<Bytes, int64_t>> Units() {
    std::vector<std::pair<Bytes, int64_t>> v;
    while (vc::AccessUnit* u = b->GetAccessUnit())
      v.emplace_back(Bytes(u->data, u->data + u->length), u->time_valid ? u->time : -1);
    return v;
  }
};

const Bytes kTerm{0, 0, 1, 0xB2, 0xFF, 0xFF, 0xFF, 0xFF};

TEST(VideoBuffer, Mpeg2PicturesEndAfterTheirSlices) {
  Buffer buf(vc::kCodecMpeg2);
  const Bytes first = Cat({kSeq, kPic, kUser, kSlice, kSlice2});
  buf.Put(Cat({first, kPic, kSlice}));
  auto units = buf.Units();
  ASSERT_EQ(units.size(), 1u);
  // Headers before the picture travel with it; user data before the first slice ends nothing.
  EXPECT_EQ(units[0].first, Cat({first, kTerm}));
  EXPECT_EQ(buf.b->GetFill(), static_cast<int32_t>(kPic.size() + kSlice.size()));
  EXPECT_EQ(buf.b->GetLastAccessUnit()->length, static_cast<int32_t>(first.size() + 8));
  // At the end of the stream the rest is the last picture, closed by the terminator too.
  vc::AccessUnit* last = buf.b->GetFinalAccessUnit();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(Bytes(last->data, last->data + last->length), Cat({kPic, kSlice, kTerm}));
  EXPECT_EQ(buf.b->GetFinalAccessUnit(), nullptr);
  EXPECT_EQ(buf.b->GetFill(), 0);

  // A picture start code split over two pieces is found after the second.
  Buffer split(vc::kCodecMpeg2);
  const Bytes stream = Cat({kPic, kSlice, kPic, kSlice, kSeq});
  split.Put(Bytes(stream.begin(), stream.begin() + 2));
  EXPECT_TRUE(split.Units().empty());
  split.Put(Bytes(stream.begin() + 2, stream.end()));
  EXPECT_EQ(split.Units().size(), 2u);
}

TEST(VideoBuffer, H264UnitsEndAtTheNextPictureOrParameterSet) {
  struct Case {
    const char* name;
    Bytes stream;
    size_t units;  // complete units
    size_t first_length;
  };
  const Bytes s1 = Nal(1), s1b = Nal(1, false), sei = Nal(6), aud = Nal(9), sps = Nal(7), idr = Nal(5);
  const Case cases[] = {
      {"second slice of the picture stays", Cat({s1, s1b, s1, Nal(1)}), 2, s1.size() + s1b.size()},
      {"delimiter after a slice ends the unit", Cat({aud, idr, aud, s1, aud}), 2, aud.size() + idr.size()},
      {"SEI after a slice does not", Cat({s1, sei, s1b, sps, s1}), 1, s1.size() + sei.size() + s1b.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buf(vc::kCodecH264);
    buf.Put(c.stream);
    auto units = buf.Units();
    ASSERT_EQ(units.size(), c.units);
    EXPECT_EQ(units[0].first.size(), c.first_length);  // no terminator for H.264
  }
}

TEST(VideoBuffer, TimesGoWithThePictureThatStartsInTheirPiece) {
  Buffer buf(vc::kCodecMpeg2);
  const Bytes pic = Cat({kPic, kSlice});
  // Three timed pieces with a picture each, then a piece with two pictures and one time, then
  // a timed piece that holds only slice data (its time belongs to no picture), then pictures.
  buf.Put(pic, 100);
  buf.Put(pic, 200);
  buf.Put(pic, 300);
  buf.Put(Cat({pic, pic}), 400);
  buf.Put(Code(0x03, 20), 500);
  buf.Put(pic);
  buf.Put(pic, 600);
  buf.Put(kPic);
  std::vector<int64_t> times;
  for (auto& u : buf.Units()) times.push_back(u.second);
  EXPECT_EQ(times, (std::vector<int64_t>{100, 200, 300, 400, -1, -1, 600}));
}

TEST(VideoBuffer, OverflowAndOversizeUnits) {
  // Filling the buffer exactly takes the overflow path: the buffered bytes and their times go.
  Buffer buf(vc::kCodecMpeg2);
  Bytes big(1'000'000, 0x11);
  buf.Put(big, 5);
  buf.Put(Bytes(48'575, 0x22), 6);
  EXPECT_EQ(buf.b->GetFill(), 48'575);
  EXPECT_EQ(buf.b->GetFreeSpace(), 1'048'575 - 48'575);
  EXPECT_EQ(buf.b->GetCapacity(), 1'048'575);
  buf.b->Reset();
  EXPECT_EQ(buf.b->GetFill(), 0);

  // A picture longer than the record can hold with its terminator is dropped whole.
  Buffer h(vc::kCodecMpeg2);
  Bytes huge = Cat({kPic, kSlice});
  huge.resize(1'048'569, 0x33);
  huge.insert(huge.end(), {0, 0, 1, 0, 0x55});  // the next picture's start, still within the buffer
  h.Put(huge, 7);
  EXPECT_TRUE(h.Units().empty());
  EXPECT_EQ(h.b->splitter().dropped_units(), 1u);
  EXPECT_EQ(h.b->GetFill(), 5);
  // The picture whose start came with the dropped one's piece has no time of its own.
  h.Put(Cat({kSlice, kPic, kSlice}), 8);
  h.Put(kPic);
  auto units = h.Units();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].second, -1);
  EXPECT_EQ(units[1].second, 8);
  EXPECT_EQ(h.b->splitter().overflows(), 0u);

  // Kinds other than MPEG-2 and H.264 are refused.
  EXPECT_EQ(h.b->SetCodecType(1), 0);
  EXPECT_EQ(h.b->PutData(nullptr, 5, 0, 0, 0), 0);
  EXPECT_EQ(h.b->PutData(kPic.data(), 0, 0, 0, 0), 0);
}

}  // namespace
