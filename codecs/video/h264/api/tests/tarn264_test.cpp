/*
 * Tests the decoder through its C interface, largely by comparing its pictures byte for byte with
 * what ffmpeg makes of the same stream. A test cuts a stream into Chunks, DecodeAll sends them
 * through the splitter and decoder, and the Pictures come back in output order as plain copies.
 * The fixture encodes one clip for the whole suite and shares the paths of the stream and its
 * reference decode. Some tests run the splitter alone, since it can cut a stream into units
 * without decoding them.
 */
#include "tarn264/tarn264.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "field_stream.h"
#include "vantra/testing.h"
#include "win/debug.h"

using vantra::testing::run;
using vantra::testing::shell_quote;

namespace {

struct Picture {
  int w, h;
  bool hasTime;
  int64_t time;
  int type;
  std::vector<uint8_t> yuv;  // tightly packed 4:2:0
};

// Copies the decoder's current picture row by row and leaves out the stride padding, so the result
// has the layout of ffmpeg's rawvideo output and can be compared with memcmp. A 720x480 picture
// becomes 345600 luma bytes and two chroma planes of 86400, 518400 in all. Call it only when the
// decoder has a picture to show: after TARN264_Q_HAS_PICTURE reads nonzero or TARN264_Drain
// returns nonzero.
void TakePicture(void* h, std::vector<Picture>& out) {
  Picture p;
  p.w = *static_cast<int32_t*>(TARN264_QueryInfo(h, TARN264_Q_WIDTH));
  p.h = *static_cast<int32_t*>(TARN264_QueryInfo(h, TARN264_Q_HEIGHT));
  p.hasTime = *static_cast<int32_t*>(TARN264_QueryInfo(h, TARN264_Q_HAS_TIME)) != 0;
  p.time = *static_cast<int64_t*>(TARN264_QueryInfo(h, TARN264_Q_TIME));
  p.type = *static_cast<int32_t*>(TARN264_QueryInfo(h, TARN264_Q_CODING_TYPE));
  int stride = *static_cast<int32_t*>(TARN264_QueryInfo(h, TARN264_Q_STRIDE));
  auto* y = static_cast<uint8_t*>(TARN264_QueryInfo(h, TARN264_Q_Y));
  auto* cb = static_cast<uint8_t*>(TARN264_QueryInfo(h, TARN264_Q_CB));
  auto* cr = static_cast<uint8_t*>(TARN264_QueryInfo(h, TARN264_Q_CR));
  for (int r = 0; r < p.h; ++r) p.yuv.insert(p.yuv.end(), y + r * stride, y + r * stride + p.w);
  // Chroma rows lie half a luma stride apart, and Cb must go before Cr to match the yuv420p plane
  // order.
  for (auto* c : {cb, cr})
    for (int r = 0; r < p.h / 2; ++r) p.yuv.insert(p.yuv.end(), c + r * stride / 2, c + r * stride / 2 + p.w / 2);
  out.push_back(std::move(p));
}

struct Chunk {
  std::vector<uint8_t> data;
  bool hasTime = false;
  int64_t time = 0;
};

// Runs chunks through the splitter and decoder, then drains; returns every picture.
std::vector<Picture> DecodeAll(const std::vector<Chunk>& chunks, int32_t mode = TARN264_MODE_SINGLECORE,
                               uint32_t flags = TARN264_DEBLOCK_FULL, int* dropped = nullptr) {
  void* h = TARN264_Open(mode, nullptr, 0, 0);
  EXPECT_NE(h, nullptr);
  std::vector<Picture> out;
  // Hands the data over on the first call only, then keeps calling with null and length 0 until
  // the splitter has no further unit. Passing the data again would feed the same bytes twice, and
  // stopping after one unit would leave the others of a large chunk undecoded.
  auto decodeUnits = [&](const uint8_t* data, int32_t len, bool hasTime, int64_t t) {
    const uint8_t* au;
    int32_t auLen, auHasTime;
    uint32_t auTime[2];
    bool first = true;
    // The 64-bit time travels as two 32-bit halves, low word first. The cast to uint64_t keeps the
    // shift well defined for a negative time.
    while (TARN264_CheckFrame(h, first ? data : nullptr, first ? len : 0, hasTime, static_cast<uint32_t>(t),
                              static_cast<uint32_t>(static_cast<uint64_t>(t) >> 32), &au, &auLen, &auHasTime,
                              auTime)) {
      first = false;
      int r = TARN264_Decode(h, au, auLen, auHasTime, auTime[0], auTime[1], flags);
      // Only negative results count as drops. The counter is never cleared here, so a caller that
      // reuses it must set it to 0 before each run.
      if (r < 0 && dropped) ++*dropped;
      // A decoded unit need not give a picture at once, because B-frames make the output wait for
      // display order. Hence the query after each unit, whatever Decode returned.
      if (*static_cast<int32_t*>(TARN264_QueryInfo(h, TARN264_Q_HAS_PICTURE))) TakePicture(h, out);
    }
  };
  for (const auto& c : chunks) decodeUnits(c.data.data(), static_cast<int32_t>(c.data.size()), c.hasTime, c.time);
  // The last unit completes at end of stream: an access unit delimiter closes it.
  static const uint8_t aud[] = {0, 0, 0, 1, 9, 0xF0, 0, 0, 0, 1, 9, 0xF0};
  // This has to come before the drain, or the last picture would still be sitting in the splitter,
  // not yet decoded.
  decodeUnits(aud, sizeof aud, false, 0);
  while (TARN264_Drain(h)) TakePicture(h, out);
  TARN264_Close(h);
  return out;
}

// Splits a stream into chunks without times; the last one takes the remainder, so 5000 bytes at
// size 2048 give 2048, 2048 and 904. An empty stream gives no chunks. For any other stream the
// size must be above 0, or the loop would not advance.
std::vector<Chunk> Cut(const std::vector<uint8_t>& s, size_t size) {
  std::vector<Chunk> c;
  for (size_t p = 0; p < s.size(); p += size)
    c.push_back({std::vector<uint8_t>(s.begin() + static_cast<long>(p),
                                      s.begin() + static_cast<long>(std::min(s.size(), p + size)))});
  return c;
}

// Owns the clip that the tests share: 2 seconds at 25 frames per second, so 50 pictures, with a
// keyframe at least every 25. Tests only read es_ and ref_; the files they make themselves go into
// dir_ under other names.
class Tarn264 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vantra::testing::have_program("ffmpeg")) return;
    dir_ = new vantra::testing::TempDir;
    es_ = (*dir_ / "b.264").string();
    // CABAC, 3 B-frames with pyramid, weighted prediction, 8x8 transform, 4 slices.
    ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x480:rate=25 -t 2 -c:v libx264 -preset fast "
                  "-x264-params bframes=3:b-pyramid=normal:weightp=2:8x8dct=1:slices=4:keyint=25 -pix_fmt yuv420p "
                  "-f h264 " + shell_quote(es_)),
              0);
    ref_ = (*dir_ / "ref.yuv").string();
    // ffmpeg writes the frames in display order and tightly packed, so picture i of a decode
    // starts at byte i * frame of this file.
    ASSERT_EQ(run("ffmpeg -v error -y -i " + shell_quote(es_) + " -f rawvideo -pix_fmt yuv420p " + shell_quote(ref_)),
              0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, which is why the tests can dereference
    // dir_ without a check.
    if (!dir_) GTEST_SKIP() << "ffmpeg not installed";
  }
  // Stays null when ffmpeg isn't found, and so doubles as the flag that SetUp tests.
  static inline vantra::testing::TempDir* dir_ = nullptr;
  static inline std::string es_, ref_;
};

}  // namespace

TEST_F(Tarn264, FullDeblockingIsBitExactAndIndependentOfChunkingAndThreads) {
  auto es = vantra::testing::read_file(es_);
  auto ref = vantra::testing::read_file(ref_);
  auto whole = DecodeAll(Cut(es, es.size()));
  ASSERT_EQ(whole.size(), 50u);
  // Luma plus two quarter-size chroma planes: 518400 bytes, so the 50 pictures of the reference
  // take 25920000.
  size_t frame = 720 * 480 * 3 / 2;
  ASSERT_EQ(ref.size(), frame * 50);
  for (size_t i = 0; i < whole.size(); ++i) {
    ASSERT_EQ(whole[i].w, 720);
    ASSERT_EQ(whole[i].h, 480);
    EXPECT_EQ(0, std::memcmp(whole[i].yuv.data(), ref.data() + i * frame, frame)) << "picture " << i;
  }
  // These runs are compared with the whole-stream decode, which has just been matched with the
  // reference. One-byte chunks spread every start code and header over several calls, so the
  // splitter has to carry its state from call to call.
  for (size_t chunk : {size_t{1}, size_t{2048}}) {
    auto pics = DecodeAll(Cut(es, chunk));
    ASSERT_EQ(pics.size(), whole.size()) << chunk;
    for (size_t i = 0; i < pics.size(); ++i) EXPECT_EQ(pics[i].yuv, whole[i].yuv) << chunk << " " << i;
  }
  // Threads may finish in any order, but the pictures must still come out in the same sequence, as
  // they are compared by index.
  auto multi = DecodeAll(Cut(es, 4096), TARN264_MODE_MULTICORE);
  ASSERT_EQ(multi.size(), whole.size());
  for (size_t i = 0; i < multi.size(); ++i) EXPECT_EQ(multi[i].yuv, whole[i].yuv) << i;
}

// Gives each access unit the time of its packet, in decode order, and expects the pictures to come
// out with the frame times that ffprobe lists in display order. A time that stayed behind while
// its picture was reordered would show up as a mismatch.
TEST_F(Tarn264, TimesFollowTheirAccessUnitsIntoDisplayOrder) {
  // A transport stream of the same pictures gives decode-order packet times and display-order
  // frame times from an independent demuxer.
  std::string ts = (*dir_ / "t.ts").string(), es = (*dir_ / "t.264").string();
  ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x480:rate=25 -t 2 -c:v libx264 -preset fast "
                "-x264-params bframes=3:b-pyramid=normal:keyint=25 -pix_fmt yuv420p -f mpegts " + shell_quote(ts)),
            0);
  // Copying the stream without encoding it again keeps the coded pictures the same, so the packet
  // times of the transport stream still fit the units cut from this file.
  ASSERT_EQ(run("ffmpeg -v error -y -i " + shell_quote(ts) + " -c copy -f h264 " + shell_quote(es)), 0);
  std::string packets, frames;
  run("ffprobe -v error -select_streams v -show_entries packet=pts,pos,size -of csv=p=0 " + shell_quote(ts), &packets);
  run("ffprobe -v error -select_streams v -show_entries frame=pts -of csv=p=0 " + shell_quote(ts), &frames);
  std::vector<int64_t> packetPts, framePts;
  // Collects the number at the start of each line and skips lines that are blank or don't begin
  // with a digit. std::stoll stops at the comma, so "133200,4512,564" gives 133200.
  auto numbers = [](const std::string& text, std::vector<int64_t>& out) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) out.push_back(std::stoll(line));
  };
  numbers(packets, packetPts);
  numbers(frames, framePts);
  ASSERT_EQ(packetPts.size(), 50u);

  // Cut the elementary stream into its access units (one per chunk, each with its packet's
  // time) by decoding once without times.
  auto data = vantra::testing::read_file(es);
  // This handle serves only as a splitter; nothing is decoded with it.
  void* h = TARN264_Open(TARN264_MODE_SINGLECORE, nullptr, 0, 0);
  std::vector<Chunk> units;
  const uint8_t* au;
  int32_t len;
  bool first = true;
  static const uint8_t aud[] = {0, 0, 0, 1, 9, 0xF0};
  // The first pass sends the whole stream; the second sends a delimiter, which closes the last
  // unit that the first pass left open.
  for (int pass = 0; pass < 2; ++pass) {
    const uint8_t* src = pass == 0 ? data.data() : aud;
    int32_t n = pass == 0 ? static_cast<int32_t>(data.size()) : static_cast<int32_t>(sizeof aud);
    first = true;
    while (TARN264_CheckFrame(h, first ? src : nullptr, first ? n : 0, 0, 0, 0, &au, &len, nullptr, nullptr)) {
      first = false;
      // The bytes are copied at once, so the unit doesn't depend on how long the splitter keeps au
      // valid.
      units.push_back({std::vector<uint8_t>(au, au + len)});
    }
  }
  TARN264_Close(h);
  // Units and packet times are paired by index below, which holds only if the splitter finds
  // exactly one unit per packet.
  ASSERT_EQ(units.size(), packetPts.size());
  for (size_t i = 0; i < units.size(); ++i) {
    units[i].hasTime = true;
    // One frame at 25 per second is 3600 ticks, which gives 400000 units or 40 ms. The division
    // truncates, so the check below uses the same formula on the frame times to round alike.
    units[i].time = packetPts[i] * 1000 / 9;  // 90 kHz to 100 ns
  }
  auto pics = DecodeAll(units);
  ASSERT_EQ(pics.size(), framePts.size());
  for (size_t i = 0; i < pics.size(); ++i) {
    EXPECT_TRUE(pics[i].hasTime);
    EXPECT_EQ(pics[i].time, framePts[i] * 1000 / 9) << i;
  }
}

TEST_F(Tarn264, SplitterReturnsOneUnitPerCallAndKeepsLeadingBytes) {
  auto es = vantra::testing::read_file(es_);
  void* h = TARN264_Open(TARN264_MODE_SINGLECORE, nullptr, 0, 0);
  // Bytes before the first start code belong to the first unit.
  std::vector<uint8_t> junk = {0xAA, 0xBB};
  junk.insert(junk.end(), es.begin(), es.end());
  const uint8_t* au;
  int32_t len, hasTime;
  uint32_t t[2];
  ASSERT_EQ(TARN264_CheckFrame(h, junk.data(), static_cast<int32_t>(junk.size()), 1, 1234, 0, &au, &len, &hasTime, t), 1);
  EXPECT_EQ(au[0], 0xAA);
  EXPECT_EQ(hasTime, 1);
  EXPECT_EQ(t[0], 1234u);
  // The same chunk held more units: each comes with a call that brings no data, without a time.
  ASSERT_EQ(TARN264_CheckFrame(h, nullptr, 0, 0, 0, 0, &au, &len, &hasTime, t), 1);
  EXPECT_EQ(hasTime, 0);
  // The chunk held the whole stream, so units were still waiting. After the reset a call without
  // data finds none, which shows that the buffered bytes are gone.
  EXPECT_EQ(TARN264_Reset(h), 1);
  EXPECT_EQ(TARN264_CheckFrame(h, nullptr, 0, 0, 0, 0, &au, &len, &hasTime, t), 0);
  // Query ids 0 and 15 must give null rather than a pointer to something.
  EXPECT_EQ(TARN264_QueryInfo(h, 0), nullptr);
  EXPECT_EQ(TARN264_QueryInfo(h, 15), nullptr);
  // Null data with a length and real data with a negative length are both turned away with 0, not
  // with a negative result.
  EXPECT_EQ(TARN264_Decode(h, nullptr, 10, 0, 0, 0, 0), 0);
  EXPECT_EQ(TARN264_Decode(h, es.data(), -1, 0, 0, 0, 0), 0);
  TARN264_Close(h);
}

TEST_F(Tarn264, DropModesSkipTheirPictures) {
  auto es = vantra::testing::read_file(es_);
  auto all = DecodeAll(Cut(es, 8192));
  // The full decode supplies the expected counts, so the test doesn't depend on how the encoder
  // chose its picture types.
  size_t i = 0, b = 0;
  for (const auto& p : all) {
    if (p.type == 1) ++i;
    if (p.type == 3) ++b;
  }
  int dropped = 0;
  auto onlyI = DecodeAll(Cut(es, 8192), TARN264_MODE_SINGLECORE, TARN264_DROP_NON_I | TARN264_DEBLOCK_FULL, &dropped);
  EXPECT_EQ(onlyI.size(), i);
  for (const auto& p : onlyI) EXPECT_EQ(p.type, 1);
  dropped = 0;
  auto noNonRefB = DecodeAll(Cut(es, 8192), TARN264_MODE_SINGLECORE, TARN264_DROP_NONREF_B | TARN264_DEBLOCK_FULL,
                             &dropped);
  EXPECT_GT(dropped, 0);
  // Each refused unit must cost exactly one picture: those shown and those dropped add up to the
  // full decode.
  EXPECT_EQ(noNonRefB.size() + static_cast<size_t>(dropped), all.size());
  dropped = 0;
  auto half = DecodeAll(Cut(es, 8192), TARN264_MODE_SINGLECORE, TARN264_DROP_HALF_NONREF_B | TARN264_DEBLOCK_FULL,
                        &dropped);
  // Dropping half must land strictly between dropping all non-reference B pictures and dropping
  // none.
  EXPECT_GT(half.size(), noNonRefB.size());
  EXPECT_LT(half.size(), all.size());
  EXPECT_GT(b, 0u);
}

TEST_F(Tarn264, StreamChangingSizeGoesOnAtTheNewSize) {
  std::string big = (*dir_ / "big.264").string();
  ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 0.4 -c:v libx264 -preset "
                "ultrafast -x264-params bframes=0 -pix_fmt yuv420p -f h264 " + shell_quote(big)),
            0);
  auto a = vantra::testing::read_file(es_);
  auto b = vantra::testing::read_file(big);
  // The streams can simply be joined, since each begins with its own parameter sets and IDR
  // picture.
  a.insert(a.end(), b.begin(), b.end());
  auto pics = DecodeAll(Cut(a, 2048));
  // The parts hold 50 and 10 pictures (0.4 s at 25 per second). The bound of 55 can't be met by
  // the first part alone, so pictures of the new size must have come out.
  ASSERT_GE(pics.size(), 55u);
  EXPECT_EQ(pics.front().w, 720);
  EXPECT_EQ(pics.back().w, 1280);
  EXPECT_EQ(pics.back().h, 720);
}

TEST_F(Tarn264, CorruptUnitsAreSurvived) {
  auto es = vantra::testing::read_file(es_);
  // Flip bytes in the middle of the stream: decoding goes on and later pictures come out.
  for (size_t p = es.size() / 3; p < es.size() / 3 + 3000; p += 7) es[p] ^= 0x5A;
  auto pics = DecodeAll(Cut(es, 2048));
  // More than half of the 50 pictures must survive the 429 changed bytes (every 7th of 3000).
  EXPECT_GT(pics.size(), 25u);
}

// Input of any size decodes: a whole capture's elementary stream (over 1 MiB) handed over in
// one call gives the pictures of 2,048-byte chunks. Only one unit too large to hold is
// dropped, counted, and the stream goes on after it.
TEST_F(Tarn264, InputOfAnySizeDecodesAndOnlyAnOversizedUnitIsDropped) {
  std::string es = (*dir_ / "capture.264").string();
  ASSERT_EQ(run("ffmpeg -v error -y -i " + shell_quote(vantra::testing::testdata("broadcast/dvb-h264-mp2.ts").string()) +
                " -map 0:v -c copy -f h264 " + shell_quote(es)),
            0);
  auto data = vantra::testing::read_file(es);
  // Makes sure the capture is larger than the 1048576 bytes that one unit may take, or the single
  // call below would prove nothing about large input.
  ASSERT_GT(data.size(), size_t{1} << 20);
  auto chunked = DecodeAll(Cut(data, 2048));
  ASSERT_GT(chunked.size(), 200u);
  auto whole = DecodeAll(Cut(data, data.size()));
  ASSERT_EQ(whole.size(), chunked.size());
  for (size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(whole[i].yuv, chunked[i].yuv) << i;

  // A picture's slice of 1.5 MiB between two copies of the synthetic stream.
  auto small = vantra::testing::read_file(es_);
  std::vector<uint8_t> s(small);
  const uint8_t slice[] = {0, 0, 0, 1, 0x01, 0x88};
  s.insert(s.end(), slice, slice + sizeof slice);
  // 3 << 19 is 1572864 bytes, above the limit of 1048576. The filler has no zero bytes, so no
  // start code can occur in it and the slice stays one unit.
  s.insert(s.end(), 3 << 19, 0x5A);
  s.insert(s.end(), small.begin(), small.end());
  // In 4096-byte chunks the unit outgrows the limit over many calls; in the second round it
  // arrives complete in one.
  for (size_t chunk : {size_t{4096}, s.size()}) {
    // Captures the debug output of this round only, so exactly one line is expected each time,
    // however many calls the oversized unit spans.
    win::DebugCapture trace;
    void* h = TARN264_Open(TARN264_MODE_SINGLECORE, nullptr, 0, 0);
    const uint8_t* au;
    int32_t len;
    size_t units = 0, largest = 0;
    for (size_t p = 0; p < s.size(); p += chunk) {
      bool first = true;
      int32_t n = static_cast<int32_t>(std::min(chunk, s.size() - p));
      while (TARN264_CheckFrame(h, first ? s.data() + p : nullptr, first ? n : 0, 0, 0, 0, &au, &len, nullptr, nullptr)) {
        first = false;
        ++units;
        largest = std::max(largest, static_cast<size_t>(len));
      }
    }
    // The count goes up in the splitter, as this loop never calls TARN264_Decode.
    EXPECT_EQ(*static_cast<int32_t*>(TARN264_QueryInfo(h, TARN264_Q_DROPPED_UNITS)), 1) << chunk;
    ASSERT_EQ(trace.lines().size(), 1u) << chunk;
    EXPECT_NE(trace.lines()[0].find("access unit larger than 1048576 bytes dropped"), std::string::npos);
    EXPECT_LT(largest, size_t{1} << 20) << chunk;
    EXPECT_GE(units, 99u) << chunk;  // both copies' 50 pictures but the very last, still open
    TARN264_Close(h);
  }
}

// A stream cut in the middle of a sequence (no parameter sets until the next IDR picture):
// the pictures shown are libavcodec's default output (ffmpeg without +showall), equal.
TEST_F(Tarn264, MidSequenceStartShowsWhatLibavcodecShows) {
  std::string es = (*dir_ / "whole.264").string(), mid = (*dir_ / "mid.264").string();
  std::string ref = (*dir_ / "mid.yuv").string();
  ASSERT_EQ(run("ffmpeg -v error -y -i " + shell_quote(vantra::testing::testdata("broadcast/dvb-h264-mp2.ts").string()) +
                " -map 0:v -c copy -f h264 " + shell_quote(es)),
            0);
  std::string positions;
  ASSERT_EQ(run("ffprobe -v error -show_entries packet=pos -of csv=p=0 " + shell_quote(es), &positions), 0);
  std::istringstream in(positions);
  std::string line;
  // i counts only lines with text, so the loop ends right after reading the 101st of them, and
  // line still holds the position of frame 100, counted from 0.
  for (int i = 0; i <= 100 && std::getline(in, line);) i += !line.empty();
  auto data = vantra::testing::read_file(es);
  // In a raw elementary stream the packet position is a byte offset into the file, so it can be
  // used directly as an index into data.
  const size_t cut = std::stoul(line);  // frame 100's access unit
  ASSERT_LT(cut, data.size());
  vantra::testing::write_file(mid, std::vector<uint8_t>(data.begin() + static_cast<long>(cut), data.end()));
  // Passthrough stops ffmpeg from repeating or dropping frames to keep a steady rate, which would
  // upset the picture count.
  ASSERT_EQ(run("ffmpeg -v quiet -y -i " + shell_quote(mid) + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " +
                shell_quote(ref)),
            0);
  auto expected = vantra::testing::read_file(ref);
  std::vector<uint8_t> cutData(data.begin() + static_cast<long>(cut), data.end());
  for (int32_t mode : {TARN264_MODE_SINGLECORE, TARN264_MODE_MULTICORE}) {
    auto pics = DecodeAll(Cut(cutData, 2048), mode);
    ASSERT_FALSE(pics.empty());
    const size_t frame = pics[0].yuv.size();
    // With a fixed picture size, equal byte totals mean equal picture counts, and the memcmp below
    // can't read past the end of expected.
    ASSERT_EQ(pics.size() * frame, expected.size()) << pics.size() << " pictures, mode " << mode;
    for (size_t i = 0; i < pics.size(); ++i)
      EXPECT_EQ(0, std::memcmp(pics[i].yuv.data(), expected.data() + i * frame, frame)) << "picture " << i;
  }
}

// Field-coded streams (each field a picture of its own): the whole stream, and the stream joined
// at the intra frame behind a recovery point and at a plain intra frame, give libavcodec's own
// pictures of the same bytes, whatever the threading.
TEST(Tarn264Fields, WholeAndJoinedStreamsShowWhatLibavcodecShows) {
  if (!vantra::testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  namespace fs = vantra::testing::fields;
  const fs::Stream s = fs::DefaultFieldStream();
  vantra::testing::TempDir dir;
  for (const char kind : {'I', 'R', 'J'}) {
    SCOPED_TRACE(kind);
    const int at = s.first_unit_of(kind);
    // Stops here if the stream has no unit of this kind, before a negative index reaches
    // from_unit.
    ASSERT_GE(at, 0);
    const auto es = s.from_unit(at);
    const std::string file = (dir / "fields.264").string(), ref = (dir / "fields.yuv").string();
    vantra::testing::write_file(file, es);
    ASSERT_EQ(run("ffmpeg -v quiet -y -i " + shell_quote(file) + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " +
                  shell_quote(ref)),
              0);
    const auto expected = vantra::testing::read_file(ref);
    const size_t frame = static_cast<size_t>(s.width * s.height) * 3 / 2;
    // Guards against an empty or very short reference, with which the comparisons below would show
    // little.
    ASSERT_GT(expected.size(), 10 * frame);
    for (int32_t mode : {TARN264_MODE_SINGLECORE, TARN264_MODE_MULTICORE}) {
      const auto pics = DecodeAll(Cut(es, 1000), mode);
      ASSERT_EQ(pics.size() * frame, expected.size()) << pics.size() << " pictures, mode " << mode;
      for (size_t i = 0; i < pics.size(); ++i) {
        ASSERT_EQ(pics[i].w, s.width);
        // Pictures come out at the full frame height even though each field is coded on its own.
        ASSERT_EQ(pics[i].h, s.height);
        EXPECT_EQ(0, std::memcmp(pics[i].yuv.data(), expected.data() + i * frame, frame)) << "picture " << i;
      }
    }
  }
}
