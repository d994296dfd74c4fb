// The decoder filter in graphs: push source -> "Tarn264 H.264 Decoder" -> capture sink, against
// ffmpeg's own decoding (yuyv422) and ffprobe's frame times; types, pins and interfaces.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>

#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "field_stream.h"
#include "h264_filter.h"
#include "tarn264/tarn264.h"
#include "vantra/testing.h"

using dshow::test::CapturedCall;
using dshow::test::CapturedSample;
using dshow::test::CaptureSink;
using dshow::test::PushSource;
using tarn264::CTestTarn264DecFilter;
using vantra::testing::run;
using vantra::testing::shell_quote;

namespace {

using dshow::test::Pin;
// The query takes the reference that the returned pointer holds, so the filter lives as long as
// the caller's pointer or the graph it is added to. A null result from CreateInstance would crash
// here, before any expectation could report it.
ComPtr<IBaseFilter> NewDecoder() {
  HRESULT hr = S_OK;
  CUnknown* u = CTestTarn264DecFilter::CreateInstance(nullptr, &hr);
  ComPtr<IBaseFilter> f;
  EXPECT_EQ(u->NonDelegatingQueryInterface(IID_IBaseFilter, f.put_void()), S_OK);
  return f;
}

// No format block is attached, so this type tells the decoder nothing of picture size or frame
// duration. Tests that use it rely on the stream's own headers for the size and on the filter's
// default for the times.
CMediaType H264Type(const GUID& subtype = MEDIASUBTYPE_H264) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_None);
  return mt;
}

// Byte-stream type with the picture size in a video info header.
CMediaType H264Info(int w, int h) {
  CMediaType mt = H264Type();
  mt.SetFormatType(&FORMAT_VideoInfo);
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  vih->bmiHeader.biWidth = w;
  vih->bmiHeader.biHeight = h;
  return mt;
}

// AVC1 type: MPEG-2 video info with the parameter sets as 16-bit length-prefixed entries.
CMediaType Avc1Type(const std::vector<std::vector<uint8_t>>& sets, int w, int h) {
  // Each entry is a 16-bit big-endian length and then the bytes of the set without a start code,
  // the layout ParameterSetsToStartCodes reads. A set of 300 bytes (0x012C) is written as 01 2C
  // followed by its 300 bytes, so a set must stay below 65536 bytes.
  std::vector<uint8_t> seq;
  for (const auto& s : sets) {
    seq.push_back(uint8_t(s.size() >> 8));
    seq.push_back(uint8_t(s.size()));
    seq.insert(seq.end(), s.begin(), s.end());
  }
  CMediaType mt = H264Type(MEDIASUBTYPE_AVC1);
  mt.SetFormatType(&FORMAT_MPEG2Video);
  // MPEG2VIDEOINFO ends in a placeholder array for the sequence header, so the fixed part is
  // measured up to that member. Using sizeof would count the placeholder too and make the block
  // longer than its contents.
  size_t head = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
  BYTE* f = mt.AllocFormatBuffer(ULONG(head + seq.size()));
  // Clearing the fixed part is enough, because the copy at the end fills the remainder of the
  // block exactly.
  std::memset(f, 0, head);
  auto* m2 = reinterpret_cast<MPEG2VIDEOINFO*>(f);
  m2->hdr.bmiHeader.biWidth = w;
  m2->hdr.bmiHeader.biHeight = h;
  // Reference time counts in units of 100 ns, so 400000 is 40 ms a picture, the 25 pictures a
  // second the test streams are encoded at.
  m2->hdr.AvgTimePerFrame = 400000;
  m2->cbSequenceHeader = DWORD(seq.size());
  // For AVC1 this field holds the size in bytes of the length before each NAL unit. It has to
  // agree with the four length bytes that the AVC1 test writes into its samples.
  m2->dwFlags = 4;
  std::memcpy(f + head, seq.data(), seq.size());
  return mt;
}

// What reached the sink in one run: the pictures in order of delivery, and the calls such as
// flushes and end of stream.
struct Output {
  std::vector<CapturedSample> samples;
  std::vector<CapturedCall> calls;
};

// One run's input and settings. Members left at their defaults switch their feature off: an empty
// `times` sends samples without times, and zero for `late` or `rate` sends no message and sets no
// value. A single entry in `sizes` serves for the whole stream, so {2048} cuts all of it into
// 2048-byte samples.
struct Feed {
  Feed(std::vector<uint8_t> d, std::vector<LONG> s) : data(std::move(d)), sizes(std::move(s)) {}
  std::vector<uint8_t> data;
  std::vector<LONG> sizes;  // in turn
  dshow::test::TimeFn times;
  CMediaType type = H264Type();
  DWORD decodingMode = 0x4000000;
  REFERENCE_TIME late = 0;  // a quality message before the first sample
  int32_t rate = 0;          // a playback rate through IVideoDec before the first sample
  std::set<size_t> discontinuities;
};

// Builds a fresh graph for each call, so no decoder state passes from one run to the next.
// Settings go in before the pins connect, the source is held at its gate until the graph runs and
// any quality message is in, and the results are read only after the graph has stopped.
Output Decode(const Feed& feed) {
  ComPtr<IGraphBuilder> g;
  EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  PushSource* src = nullptr;
  CaptureSink* sink = nullptr;
  auto fsrc = PushSource::Create(&src);
  auto fsink = CaptureSink::Create(&sink);
  auto dec = NewDecoder();
  // Both settings are given on every run, so the pictures compared do not depend on the decoder's
  // defaults.
  dec.as<IProp>()->SetDecodingMode(feed.decodingMode);
  dec.as<IProp>()->SetDeblockMode(3);
  if (feed.rate) {
    EXPECT_EQ(dec.as<IVideoDec>()->SetValue(kVideoDecPlaybackRate, &feed.rate), S_OK);
  }
  src->SetData(feed.data);
  src->SetSizes(feed.sizes);
  src->SetMediaType(feed.type);
  // A buffer must hold the largest sample, and gets at least 1 MiB. The sizes must not be empty,
  // since the largest element is dereferenced without a check.
  src->SetAllocator(2, std::max<LONG>(1 << 20, *std::max_element(feed.sizes.begin(), feed.sizes.end())));
  if (feed.times) src->SetTimeFunction(feed.times);
  src->SetDiscontinuities(feed.discontinuities);
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(dec.get(), u"Tarn264 H.264 Decoder");
  g->AddFilter(fsink.get(), u"sink");
  EXPECT_EQ(g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(dec.get(), u"In").get(), nullptr), S_OK);
  EXPECT_EQ(g->ConnectDirect(Pin(dec.get(), u"Out").get(), Pin(fsink.get(), u"In").get(), nullptr), S_OK);
  auto mc = g.as<IMediaControl>();
  auto ev = g.as<IMediaEventEx>();
  // Closing the gate before Run keeps the first sample back. Without it the source could deliver
  // pictures before the quality message below arrives, and the number of skipped pictures would
  // vary from run to run.
  src->Gate(true);
  EXPECT_TRUE(SUCCEEDED(mc->Run()));
  if (feed.late) {
    auto qc = Pin(dec.get(), u"Out").as<IQualityControl>();
    // Sent to the decoder's output pin as a renderer would send it: Famine means samples arrive
    // too late, 500 is a proportion in thousandths, and the lateness is in units of 100 ns.
    qc->Notify(fsink.get(), Quality{Famine, 500, feed.late, 0});
  }
  src->Gate(false);
  LONG code = 0;
  // The wait has no time limit, so a decoder that never passes on the end of the stream shows up
  // as a test that hangs.
  EXPECT_EQ(ev->WaitForCompletion(LONG(dshow::kInfinite), &code), S_OK);
  EXPECT_EQ(mc->Stop(), S_OK);
  return {sink->Samples(), sink->Calls()};
}

// Joins the pictures from index `from` up to but not including `to`. The end is clamped to the
// list, so the default means everything to the end: with 15 pictures, from = 10 joins pictures 10
// to 14. A start past the end gives an empty result.
std::vector<uint8_t> Concat(const std::vector<CapturedSample>& s, size_t from = 0, size_t to = SIZE_MAX) {
  std::vector<uint8_t> out;
  for (size_t i = from; i < std::min(to, s.size()); ++i) out.insert(out.end(), s[i].bytes.begin(), s[i].bytes.end());
  return out;
}

// Access units of an elementary stream, as the decoder's splitter cuts them.
std::vector<std::vector<uint8_t>> AccessUnits(const std::vector<uint8_t>& es) {
  // The first pass hands the splitter the whole stream, then calls it with no data to fetch the
  // remaining units one by one. A unit is known to be complete only when the next one starts, so
  // the last would stay inside; the second pass feeds an access unit delimiter to push it out.
  void* h = TARN264_Open(0x4000000, nullptr, 0, 0);
  std::vector<std::vector<uint8_t>> units;
  static const uint8_t aud[] = {0, 0, 0, 1, 9, 0xF0};
  const uint8_t* au;
  int32_t len;
  for (int pass = 0; pass < 2; ++pass) {
    const uint8_t* src = pass == 0 ? es.data() : aud;
    int32_t n = pass == 0 ? int32_t(es.size()) : int32_t(sizeof aud);
    bool first = true;
    while (TARN264_CheckFrame(h, first ? src : nullptr, first ? n : 0, 0, 0, 0, &au, &len, nullptr, nullptr)) {
      first = false;
      // The unit is copied at once, because the pointer belongs to the splitter and the next call
      // sets it anew.
      units.emplace_back(au, au + len);
    }
  }
  TARN264_Close(h);
  return units;
}

// NAL units of a start-code stream (start codes removed).
std::vector<std::vector<uint8_t>> NalUnits(const std::vector<uint8_t>& s) {
  // Notes where each unit begins, just after 00 00 01, then ends it where the next start code
  // begins. With four-byte start codes the extra zero stays on the unit before: 00 00 00 01 67 AA
  // 00 00 00 01 68 has starts 4 and 10 and gives 67 AA 00 and 68. Two start codes in a row, or one
  // at the very end, give an empty unit, so callers test for empty before reading the header byte.
  std::vector<std::vector<uint8_t>> out;
  std::vector<size_t> starts;
  for (size_t p = 0; p + 3 <= s.size(); ++p)
    if (s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 1) starts.push_back(p + 3);
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t end = i + 1 < starts.size() ? starts[i + 1] - 3 : s.size();
    out.emplace_back(s.begin() + long(starts[i]), s.begin() + long(end));
  }
  return out;
}

// Keeps the lines that begin with a digit and reads each up to its first non-digit, so "3600,"
// gives 3600. Blank lines, "N/A" and negative values are left out; callers compare the count with
// the number of units or pictures before matching by index.
std::vector<int64_t> Numbers(const std::string& text) {
  std::vector<int64_t> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) out.push_back(std::stoll(line));
  return out;
}

// The directory and the main stream are made once and shared by all tests of the suite, as
// encoding is slow. A null `dir_` also serves as the mark that ffmpeg is missing.
class DecoderFilter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vantra::testing::have_program("ffmpeg")) return;
    dir_ = new vantra::testing::TempDir;
    // CABAC, 4 slices, 3 B-frames with pyramid, weighted prediction, 8x8 transform.
    es_ = Make("a.264", "720x480", 50, "bframes=3:b-pyramid=normal:weightp=2:8x8dct=1:slices=4:keyint=25");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can use `dir_` and `es_`
    // without a check.
    if (!dir_) GTEST_SKIP() << "ffmpeg not installed";
  }
  // Encodes `frames` of the test pattern; returns the stream's path.
  static std::string Make(const std::string& name, const std::string& size, int frames, const std::string& params,
                          const std::string& extra = "") {
    // Files go into the directory shared by the suite and an existing one is overwritten. A test
    // must therefore not reuse "a.264", the stream the other tests read.
    std::string path = (*dir_ / name).string();
    EXPECT_EQ(run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " +
                  std::to_string(frames) + " -c:v libx264 -preset fast " + extra + " -x264-params " + params +
                  " -pix_fmt yuv420p -f h264 " + shell_quote(path)),
              0);
    return path;
  }
  // ffmpeg's own decoded pictures (yuv420p), packed as YUY2 the way the filter packs them:
  // each chroma row serves two luma rows. (ffmpeg's own yuyv422 output interpolates chroma
  // vertically; its luma is compared directly in the first test.)
  // `options` are decoder options (ffmpeg's -skip_frame ...).
  static std::vector<uint8_t> Reference(const std::string& es, const std::string& options = "") {
    std::string out = (*dir_ / "ref.yuv").string();
    // With passthrough ffmpeg writes each decoded picture once. Its usual timing logic may repeat
    // or drop pictures to hold a constant rate, which would break the picture-by-picture
    // comparison.
    EXPECT_EQ(run("ffmpeg -v error -y " + options + " -i " + shell_quote(es) +
                  " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + shell_quote(out)),
              0);
    // Read back at once, because the next call writes to the same file name.
    auto planar = vantra::testing::read_file(out);
    std::string dims;
    run("ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 " + shell_quote(es), &dims);
    // ffprobe prints "720,480": stoi stops at the comma and gives the width, and the text after
    // the comma gives the height.
    int w = std::stoi(dims);
    int h = std::stoi(dims.substr(dims.find(',') + 1));
    // A 4:2:0 picture has a full luma plane and two quarter-size chroma planes, one and a half
    // bytes a pixel, while YUY2 takes two. At 720x480 that is 518400 bytes in and 691200 out.
    size_t in = size_t(w) * h * 3 / 2, frames = planar.size() / in;
    std::vector<uint8_t> packed(frames * size_t(w) * h * 2);
    for (size_t f = 0; f < frames; ++f) {
      const uint8_t* y = planar.data() + f * in;
      const uint8_t* u = y + size_t(w) * h;
      const uint8_t* v = u + size_t(w) * h / 4;
      uint8_t* o = packed.data() + f * size_t(w) * h * 2;
      // Row r takes chroma row r / 2, so rows 2 and 3 both read chroma row 1. Each step writes two
      // pixels in four bytes; at r = 3, x = 2 these are luma 2 and 3 of row 3 with chroma sample 1
      // of row 1. Width and height must be even, as there is no handling of an odd last column or
      // row.
      for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; x += 2, o += 4) {
          o[0] = y[r * w + x];
          o[1] = u[(r / 2) * (w / 2) + x / 2];
          o[2] = y[r * w + x + 1];
          o[3] = v[(r / 2) * (w / 2) + x / 2];
        }
    }
    return packed;
  }
  static std::vector<uint8_t> Yuyv422(const std::string& es) {
    std::string out = (*dir_ / "ref422.yuv").string();
    EXPECT_EQ(run("ffmpeg -v error -y -i " + shell_quote(es) + " -f rawvideo -pix_fmt yuyv422 " + shell_quote(out)), 0);
    return vantra::testing::read_file(out);
  }
  // Made anew for each test, as the fixture object is. The settings test needs this: it expects
  // the settings file to hold its default bytes, whatever modes other tests have set.
  vantra::testing::TempHome home_;
  static inline vantra::testing::TempDir* dir_ = nullptr;
  // Path of the shared stream. Its 50 pictures with a key interval of 25 form two groups starting
  // at pictures 0 and 25, and many tests count on that: two intra pictures in all, and a second
  // group of exactly 25.
  static inline std::string es_;
};

}  // namespace

TEST_F(DecoderFilter, OutputIsFfmpegsPicturesWhateverTheChunkingAndThreads) {
  auto es = vantra::testing::read_file(es_);
  auto ref = Reference(es_);
  // Stops the test early if ffmpeg gave fewer than 50 pictures, since a short reference would make
  // the later comparisons misleading.
  ASSERT_EQ(ref.size(), 720u * 480 * 2 * 50);
  Output whole = Decode(Feed(es, {LONG(es.size())}));
  ASSERT_EQ(whole.samples.size(), 50u);
  EXPECT_TRUE(Concat(whole.samples) == ref);
  // Without input times the pictures follow each other at the format's (default) frame
  // duration from 0.
  for (size_t i = 0; i < whole.samples.size(); ++i) {
    const auto& s = whole.samples[i];
    EXPECT_TRUE(s.sync);
    EXPECT_TRUE(s.hasTime && s.hasStop);
    // 333667 units of 100 ns is about 29.97 pictures a second, although the stream was encoded at
    // 25, because the input type carries no frame duration. Picture 2 is expected at 667334.
    EXPECT_EQ(s.start, REFERENCE_TIME(i) * 333667);
    EXPECT_EQ(s.start, s.stop);
  }
  EXPECT_EQ(whole.calls.back().kind, CapturedCall::EndOfStream);
  // Luma is ffmpeg's yuyv422 output byte for byte.
  auto y422 = Yuyv422(es_);
  auto all = Concat(whole.samples);
  ASSERT_EQ(y422.size(), all.size());
  size_t lumaDiff = 0;
  // YUY2 has luma at the even bytes (Y0 Cb Y1 Cr), so a step of two compares luma and leaves out
  // the chroma, which ffmpeg interpolates differently. Counting the differences gives one readable
  // failure in place of millions.
  for (size_t i = 0; i < all.size(); i += 2) lumaDiff += all[i] != y422[i];
  EXPECT_EQ(lumaDiff, 0u);

  // Cuts at every 2048 bytes fall inside slices and may split start codes, so the filter has to
  // join units across samples.
  Output chunked = Decode(Feed(es, {2048}));
  EXPECT_TRUE(Concat(chunked.samples) == ref);
  Feed multi{es, {5000}};
  multi.decodingMode = 0x2000000;
  EXPECT_TRUE(Concat(Decode(multi).samples) == ref);
}

TEST_F(DecoderFilter, OneByteSamplesGiveTheSamePictures) {
  std::string es = Make("short.264", "352x288", 8, "bframes=2:slices=2:keyint=8");
  auto data = vantra::testing::read_file(es);
  auto ref = Reference(es);
  // The hardest cut: every start code arrives in pieces, and no sample holds more than one byte of
  // a unit.
  Output one = Decode(Feed(data, {1}));
  ASSERT_EQ(one.samples.size(), 8u);
  EXPECT_TRUE(Concat(one.samples) == ref);
}

TEST_F(DecoderFilter, CavlcMbaffAndOpenGopAtHd) {
  // CAVLC, MBAFF (interlaced), open GOP, 1440x1080.
  std::string es = Make("i.264", "1440x1080", 6, "bframes=2:cabac=0:interlaced=1:open-gop=1:keyint=4", "-flags +ildct");
  auto data = vantra::testing::read_file(es);
  auto ref = Reference(es);
  Output r = Decode(Feed(data, {2048}));
  // The picture count is checked through the total size, so it follows whatever number ffmpeg puts
  // out. A height of 1080 is not a multiple of 16, so equal sizes also show that the padding rows
  // of the coded picture are cropped away.
  ASSERT_EQ(r.samples.size() * 1440 * 1080 * 2, ref.size());
  EXPECT_TRUE(Concat(r.samples) == ref);
}

TEST_F(DecoderFilter, TimesAreFfprobesFrameTimes) {
  std::string ts = (*dir_ / "t.ts").string(), es = (*dir_ / "t.264").string();
  ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x480:rate=25 -t 2 -c:v libx264 -preset fast "
                "-x264-params bframes=3:b-pyramid=normal:keyint=25 -pix_fmt yuv420p -f mpegts " + shell_quote(ts)),
            0);
  ASSERT_EQ(run("ffmpeg -v error -y -i " + shell_quote(ts) + " -c copy -f h264 " + shell_quote(es)), 0);
  std::string packets, frames;
  run("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " + shell_quote(ts), &packets);
  run("ffprobe -v error -select_streams v -show_entries frame=pts -of csv=p=0 " + shell_quote(ts), &frames);
  // Packet times come in decoding order and frame times in display order. With B-frames the two
  // differ, so the test shows that each time travels with its picture through reordering.
  auto packetPts = Numbers(packets), framePts = Numbers(frames);
  auto data = vantra::testing::read_file(es);
  auto units = AccessUnits(data);
  // Sample i is stamped with the time of packet i, which is right only if the splitter cuts
  // exactly one unit for each packet.
  ASSERT_EQ(units.size(), packetPts.size());
  // One sample per access unit, stamped with its packet's time; the presentation time stamps
  // are 33-bit and start past the wrap-free range on purpose: add a wrap to cross 2^33.
  Feed feed{data, {}};
  for (const auto& u : units) feed.sizes.push_back(LONG(u.size()));
  const int64_t base = (int64_t{1} << 33) * 1000 / 9;  // a stream time past the first 26.5 hours
  // Transport stream times count at 90 kHz and reference time at 10 MHz, so the factor is 1000 /
  // 9: 3600 ticks become 400000, or 40 ms.
  feed.times = [&](size_t i, uint64_t, size_t, REFERENCE_TIME* s, REFERENCE_TIME* e) {
    if (i >= packetPts.size()) return false;
    *s = base + packetPts[i] * 1000 / 9;
    *e = *s + 1;
    return true;
  };
  Output r = Decode(feed);
  ASSERT_EQ(r.samples.size(), framePts.size());
  // Input and expectation use the same integer formula and the same base, so both round alike and
  // the times can be compared exactly.
  for (size_t i = 0; i < r.samples.size(); ++i) EXPECT_EQ(r.samples[i].start, base + framePts[i] * 1000 / 9) << i;
}

// A field-coded stream in a transport stream, one sample per field stamped with its packet's
// time: a picture per frame, ffmpeg's pictures of the transport stream, at ffprobe's frame
// times (the top field's).
TEST_F(DecoderFilter, FieldCodedStreamGivesFfmpegsFramesAtFfprobesTimes) {
  namespace fs = vantra::testing::fields;
  const fs::Stream s = fs::DefaultFieldStream();
  const std::string ts = (*dir_ / "fields.ts").string();
  vantra::testing::write_file(ts, fs::ToTransportStream(s));
  std::string packets, frames;
  run("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " + shell_quote(ts), &packets);
  run("ffprobe -v error -select_streams v -show_entries frame=pts -of csv=p=0 " + shell_quote(ts), &frames);
  const auto packetPts = Numbers(packets), framePts = Numbers(frames);
  ASSERT_EQ(packetPts.size(), s.units.size());
  ASSERT_EQ(framePts.size(), size_t(s.frames));
  const auto units = AccessUnits(s.es);
  // Each field must come out of the splitter as a unit of its own, or the packet times would be
  // given to the wrong fields.
  ASSERT_EQ(units.size(), s.units.size());
  Feed feed{s.es, {}};
  for (const auto& u : units) feed.sizes.push_back(LONG(u.size()));
  feed.times = [&](size_t i, uint64_t, size_t, REFERENCE_TIME* b, REFERENCE_TIME* e) {
    if (i >= packetPts.size()) return false;
    *b = packetPts[i] * 1000 / 9;
    *e = *b + 1;
    return true;
  };
  const auto ref = Reference(ts);
  ASSERT_EQ(ref.size(), size_t(s.frames) * size_t(s.width) * size_t(s.height) * 2);
  for (DWORD mode : {DWORD{0x4000000}, DWORD{0x2000000}}) {
    SCOPED_TRACE(mode);
    feed.decodingMode = mode;
    Output r = Decode(feed);
    // Two samples go in for each frame but one picture comes out, so a decoder that put out fields
    // separately would fail here on the count.
    ASSERT_EQ(r.samples.size(), framePts.size());
    EXPECT_TRUE(Concat(r.samples) == ref);
    for (size_t i = 0; i < r.samples.size(); ++i) EXPECT_EQ(r.samples[i].start, framePts[i] * 1000 / 9) << i;
  }
}

TEST_F(DecoderFilter, SamplesBeforeTheFirstSequenceParameterSetAreDropped) {
  auto data = vantra::testing::read_file(es_);
  auto units = AccessUnits(data);
  // Start at the second access unit: nothing decodes until the next IDR's parameter sets.
  std::vector<uint8_t> tail;
  // Zero can stand for "not found yet" because the search begins at unit 1.
  size_t firstWithSps = 0;
  for (size_t i = 1; i < units.size(); ++i) {
    bool sps = false;
    for (const auto& n : NalUnits(units[i])) sps = sps || (!n.empty() && (n[0] & 0x1F) == 7);
    if (sps && !firstWithSps) firstWithSps = i;
    tail.insert(tail.end(), units[i].begin(), units[i].end());
  }
  ASSERT_GT(firstWithSps, 0u);
  Feed feed{tail, {}};
  for (size_t i = 1; i < units.size(); ++i) feed.sizes.push_back(LONG(units[i].size()));
  Output r = Decode(feed);
  auto ref = Reference(es_);
  size_t frame = 720 * 480 * 2;
  // With a closed GOP the pictures from that IDR on are ffmpeg's last ones.
  ASSERT_EQ(r.samples.size(), units.size() - firstWithSps);
  // With 50 units and the next parameter sets at unit 25, 25 pictures are expected, and they must
  // equal the last 25 x 691200 bytes of ffmpeg's output for the whole stream.
  EXPECT_TRUE(Concat(r.samples) == std::vector<uint8_t>(ref.end() - long(r.samples.size() * frame), ref.end()));
}

TEST_F(DecoderFilter, DiscontinuityWaitsForTheNextSequenceParameterSet) {
  auto data = vantra::testing::read_file(es_);
  auto units = AccessUnits(data);
  ASSERT_EQ(units.size(), 50u);
  Feed feed(data, {});
  for (const auto& u : units) feed.sizes.push_back(LONG(u.size()));
  Output whole = Decode(feed);
  ASSERT_EQ(whole.samples.size(), 50u);
  // A break in the middle of the first GOP: its rest is dropped, the second GOP (from its IDR
  // with parameter sets) is whole.
  feed.discontinuities = {12};
  Output r = Decode(feed);
  // The second group alone gives 25 pictures, and those before the break add some more. How many
  // of the first group come out is left open, so only the bounds are checked, and the comparison
  // below counts from the end.
  EXPECT_GT(r.samples.size(), 25u);
  EXPECT_LT(r.samples.size(), 50u);
  EXPECT_TRUE(Concat(r.samples, r.samples.size() - 25) == Concat(whole.samples, 25));
  EXPECT_TRUE(r.samples[0].bytes == whole.samples[0].bytes);
}

TEST_F(DecoderFilter, FlushDropsThePicturesHeldFromBeforeIt) {
  auto data = vantra::testing::read_file(es_);
  auto units = AccessUnits(data);
  Feed feed(data, {});
  for (const auto& u : units) feed.sizes.push_back(LONG(u.size()));
  Output whole = Decode(feed);
  ASSERT_EQ(whole.samples.size(), 50u);

  // The source stays gated; the test thread streams access units into the decoder itself.
  ComPtr<IGraphBuilder> g;
  dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void());
  PushSource* src = nullptr;
  CaptureSink* sink = nullptr;
  auto fsrc = PushSource::Create(&src);
  auto fsink = CaptureSink::Create(&sink);
  auto dec = NewDecoder();
  dec.as<IProp>()->SetDeblockMode(3);
  // This source is given no data; it only supplies the media type and the connection, while the
  // samples come from the test thread.
  src->SetMediaType(H264Info(720, 480));
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(dec.get(), u"dec");
  g->AddFilter(fsink.get(), u"sink");
  ASSERT_EQ(g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(dec.get(), u"In").get(), nullptr), S_OK);
  ASSERT_EQ(g->ConnectDirect(Pin(dec.get(), u"Out").get(), Pin(fsink.get(), u"In").get(), nullptr), S_OK);
  src->Gate(true);
  auto mc = g.as<IMediaControl>();
  ASSERT_TRUE(SUCCEEDED(mc->Run()));
  ComPtr<IMemAllocator> alloc;
  ASSERT_EQ(CreateMemoryAllocator(alloc.put()), S_OK);
  // There is a single buffer of 1 MiB, so each access unit must fit in it. GetBuffer waits until
  // the buffer is free, so a decoder that kept a sample after Receive would block the next send.
  ALLOCATOR_PROPERTIES want{1, 1 << 20, 1, 0}, got{};
  alloc->SetProperties(&want, &got);
  alloc->Commit();
  auto in = Pin(dec.get(), u"In");
  auto mem = in.as<IMemInputPin>();
  // Sends units `from` up to but not including `to`, one sample each. An ASSERT inside a lambda
  // leaves only the lambda, so after a failure the test itself goes on.
  auto send = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      IMediaSample* s = nullptr;
      ASSERT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
      BYTE* p = nullptr;
      s->GetPointer(&p);
      std::memcpy(p, units[i].data(), units[i].size());
      s->SetActualDataLength(LONG(units[i].size()));
      EXPECT_EQ(mem->Receive(s), S_OK);
      s->Release();
    }
  };
  send(0, 20);
  // Some of the first 20 pictures are still held for reordering at this point. The ones already
  // delivered are counted, so any held picture that slipped out after the flush would make the
  // final total too large.
  size_t before = sink->SampleCount();
  EXPECT_EQ(in->BeginFlush(), S_OK);
  EXPECT_EQ(in->EndFlush(), S_OK);
  send(25, 50);  // from the second IDR on
  // Makes the decoder put out the pictures it still holds; without it the last of the 25 could be
  // missing.
  EXPECT_EQ(in->EndOfStream(), S_OK);
  src->Gate(false);
  EXPECT_EQ(mc->Stop(), S_OK);
  alloc->Decommit();

  auto samples = sink->Samples();
  // Exactly the pictures delivered before the flush plus the 25 of the second group. Units 20 to
  // 24 were never sent.
  ASSERT_EQ(samples.size(), before + 25);
  for (size_t i = 0; i < before; ++i) EXPECT_TRUE(samples[i].bytes == whole.samples[i].bytes) << i;
  EXPECT_TRUE(Concat(samples, before) == Concat(whole.samples, 25));
}

TEST_F(DecoderFilter, Avc1SamplesDecodeLikeTheByteStream) {
  auto data = vantra::testing::read_file(es_);
  auto units = AccessUnits(data);
  std::vector<std::vector<uint8_t>> sets;
  Feed feed{{}, {}};
  for (const auto& u : units) {
    std::vector<uint8_t> sample;
    for (const auto& n : NalUnits(u)) {
      int t = n.empty() ? 0 : n[0] & 0x1F;
      // Parameter sets are taken out of the samples, so the decoder can learn them only from the
      // media type. The first two found are kept and the repeats at later IDR pictures are
      // dropped.
      if (t == 7 || t == 8) {
        if (sets.size() < 2) sets.push_back(n);
        continue;
      }
      // Writes the length in four bytes, highest first: 300 becomes 00 00 01 2C.
      for (int b = 3; b >= 0; --b) sample.push_back(uint8_t(n.size() >> (8 * b)));
      sample.insert(sample.end(), n.begin(), n.end());
    }
    feed.data.insert(feed.data.end(), sample.begin(), sample.end());
    feed.sizes.push_back(LONG(sample.size()));
  }
  ASSERT_EQ(sets.size(), 2u);
  feed.type = Avc1Type(sets, 720, 480);
  Output r = Decode(feed);
  ASSERT_EQ(r.samples.size(), 50u);
  EXPECT_TRUE(Concat(r.samples) == Reference(es_));

  // A length running far past its sample cuts that sample short; decoding goes on.
  size_t at = 0;
  // Adding up the sizes of samples 0 to 9 gives the offset of sample 10, whose first byte is the
  // top byte of its first length.
  for (size_t i = 0; i < 10; ++i) at += size_t(feed.sizes[i]);
  // The length becomes at least 0x7F000000, about two billion, far more than the sample holds.
  feed.data[at] = 0x7F;
  Output damaged = Decode(feed);
  // Pictures that depend on the damaged one may be lost or wrong, so neither the content nor the
  // exact count is checked, only that at most five are missing and the stream still ends properly.
  EXPECT_GE(damaged.samples.size(), 45u);
  EXPECT_EQ(damaged.calls.back().kind, CapturedCall::EndOfStream);
}

TEST_F(DecoderFilter, SizeChangeReconnectsDownstream) {
  std::string a = Make("sa.264", "720x480", 10, "bframes=2:keyint=10");
  std::string b = Make("sb.264", "1280x720", 5, "bframes=0:keyint=5");
  auto data = vantra::testing::read_file(a);
  auto second = vantra::testing::read_file(b);
  data.insert(data.end(), second.begin(), second.end());
  Feed feed(data, {2048});
  feed.type = H264Info(720, 480);
  Output r = Decode(feed);
  // Ten pictures of the first size and five of the second. None may be lost at the change,
  // including those still held for reordering when the new size arrives.
  ASSERT_EQ(r.samples.size(), 15u);
  EXPECT_TRUE(Concat(r.samples, 0, 10) == Reference(a));
  EXPECT_TRUE(Concat(r.samples, 10) == Reference(b));
  // The first larger picture carries the new type; downstream was flushed before it.
  ASSERT_TRUE(r.samples[10].type.has_value());
  auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(r.samples[10].type->Format());
  EXPECT_EQ(vih->bmiHeader.biWidth, 1280);
  EXPECT_EQ(vih->bmiHeader.biHeight, 720);
  EXPECT_EQ(vih->rcTarget.right, 1280);
  // A type on a sample announces a format change to the sink, so the pictures of the size already
  // agreed on must carry none.
  for (size_t i = 0; i < 10; ++i) EXPECT_FALSE(r.samples[i].type.has_value()) << i;
  int flushes = 0;
  for (const auto& c : r.calls) flushes += c.kind == CapturedCall::BeginFlush;
  EXPECT_EQ(flushes, 1);
}

TEST_F(DecoderFilter, BroadcastCaptureMatchesFfmpeg) {
  std::string es = (*dir_ / "bc.264").string();
  ASSERT_EQ(run("ffmpeg -v error -y -i " + shell_quote(vantra::testing::testdata("broadcast/dvb-h264-mp2.ts").string()) +
                " -map 0:v:0 -c copy -frames:v 30 -f h264 " + shell_quote(es)),
            0);
  auto data = vantra::testing::read_file(es);
  auto ref = Reference(es);
  Output r = Decode(Feed(data, {2048}));
  // Two empty outputs would compare equal, so this makes sure that something was decoded.
  ASSERT_GT(r.samples.size(), 0u);
  EXPECT_EQ(r.samples.size() * 1920 * 1080 * 2, ref.size());
  EXPECT_TRUE(Concat(r.samples) == ref);
}

// Streams cut in the middle of a sequence: the capture at frame 100 (its IDR pictures are
// frames 0 and 250), and an open-GOP stream with headers at every I picture cut inside a GOP
// (its first slices name a parameter set not yet seen). The filter shows the pictures
// libavcodec shows by default, equal, in one and in several threads.
TEST_F(DecoderFilter, MidSequenceStartsShowWhatFfmpegShows) {
  std::string es = (*dir_ / "bcall.264").string(), mid = (*dir_ / "bcmid.264").string();
  ASSERT_EQ(run("ffmpeg -v error -y -i " + shell_quote(vantra::testing::testdata("broadcast/dvb-h264-mp2.ts").string()) +
                " -map 0:v:0 -c copy -f h264 " + shell_quote(es)),
            0);
  std::string open = Make("opengop.264", "720x480", 75, "keyint=25:open-gop=1:repeat-headers=1:bframes=2");
  struct Case {
    std::string file;
    size_t from;
    size_t size;  // of a picture, packed
    bool noSei = false;  // without SEI units (no recovery points): I pictures alone start it
  };
  for (const Case& c : {Case{es, 100, 1920 * 1080 * 2}, Case{open, 33, 720 * 480 * 2},
                        Case{open, 33, 720 * 480 * 2, true}, Case{es, 100, 1920 * 1080 * 2, true}}) {
    auto units = AccessUnits(vantra::testing::read_file(c.file));
    // Leaves more than 30 units after the cut, so that each case has enough stream to reach a
    // usable starting picture.
    ASSERT_GT(units.size(), c.from + 30);
    std::vector<uint8_t> tail;
    for (size_t i = c.from; i < units.size(); ++i) {
      if (!c.noSei) {
        tail.insert(tail.end(), units[i].begin(), units[i].end());
        continue;
      }
      // Rebuilds the stream without NAL type 6 (SEI), giving each remaining unit a four-byte start
      // code since NalUnits removed the original one.
      for (const auto& nal : NalUnits(units[i])) {
        if (nal.empty() || (nal[0] & 0x1F) == 6) continue;
        tail.insert(tail.end(), {0, 0, 0, 1});
        tail.insert(tail.end(), nal.begin(), nal.end());
      }
    }
    vantra::testing::write_file(mid, tail);
    // ffmpeg decodes the very bytes given to the filter, so both face the same missing references.
    // The file is rewritten for each case, and the reference is read before the next one.
    auto ref = Reference(mid);
    for (DWORD mode : {DWORD{0x4000000}, DWORD{0x2000000}}) {
      Feed feed(tail, {2048});
      feed.decodingMode = mode;
      Output r = Decode(feed);
      EXPECT_EQ(r.samples.size() * c.size, ref.size()) << c.file << " " << mode;
      EXPECT_TRUE(Concat(r.samples) == ref) << c.file << " " << mode;
    }
  }
}

TEST_F(DecoderFilter, LateRendererGetsFfmpegsSkippedFrameOutput) {
  auto data = vantra::testing::read_file(es_);
  Feed feed{data, {4096}};
  feed.late = 20 * 400000;  // twenty frames behind: intra pictures only
  Output r = Decode(feed);
  EXPECT_EQ(r.samples.size(), 2u);  // the two IDR pictures
  EXPECT_TRUE(Concat(r.samples) == Reference(es_, "-skip_frame nointra"));
  // Only the lateness changes between the two runs: 8000000 units (0.8 s) must leave just the
  // intra pictures, and 2000000 (0.2 s) must take the milder step. The bounds below show that the
  // second run dropped some pictures, but fewer than the first.
  feed.late = 5 * 400000;  // a few frames behind: the non-reference pictures go
  Output some = Decode(feed);
  EXPECT_GT(some.samples.size(), 2u);
  EXPECT_LT(some.samples.size(), 50u);
  EXPECT_TRUE(Concat(some.samples) == Reference(es_, "-skip_frame noref"));
}

// Fast forward: a playback rate above normal decodes only the intra pictures, which equal
// ffmpeg's; back at the normal rate every picture is decoded again.
TEST_F(DecoderFilter, PlaybackRateAboveNormalDecodesTheIntraPicturesOnly) {
  auto data = vantra::testing::read_file(es_);
  // Two rates show that any speed-up, not just one particular value, leads to the same result.
  for (int32_t rate : {2, 8}) {
    Feed feed{data, {4096}};
    feed.rate = rate;
    Output r = Decode(feed);
    EXPECT_EQ(r.samples.size(), 2u) << rate;  // the two IDR pictures
    EXPECT_TRUE(Concat(r.samples) == Reference(es_, "-skip_frame nointra")) << rate;
  }
  Feed normal{data, {4096}};
  // A rate of 1 is set explicitly; the default of 0 would make Decode skip the call, and the
  // normal rate would never be tested.
  normal.rate = 1;
  EXPECT_TRUE(Concat(Decode(normal).samples) == Reference(es_));
  auto dec = NewDecoder();
  auto vd = dec.as<IVideoDec>();
  ASSERT_TRUE(vd);
  // Starts at a value that no expected answer has, so a call that succeeds without writing is
  // noticed.
  int32_t v = -1;
  EXPECT_EQ(vd->GetValue(kVideoDecCodecType, &v), S_OK);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(vd->GetValue(kVideoDecUseDxva, &v), S_OK);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(vd->GetValue(0, nullptr), E_POINTER);
  EXPECT_EQ(vd->SetValue(kVideoDecPlaybackRate, nullptr), E_POINTER);
}

TEST_F(DecoderFilter, HdStreamsMatchFfmpeg) {
  struct Case {
    const char* size;
    const char* params;
  };
  for (Case c : {Case{"1280x720", "bframes=3:b-pyramid=normal:weightp=2:8x8dct=1:keyint=6"},
                 Case{"1920x1080", "bframes=3:b-pyramid=normal:slices=4:keyint=6"}}) {
    std::string es = Make("hd.264", c.size, 8, c.params);
    auto ref = Reference(es);
    // Eight pictures with a key interval of 6 put a second IDR picture at index 6, so the several
    // decoding threads also cross from one group into the next.
    Feed feed(vantra::testing::read_file(es), {2048});
    feed.decodingMode = 0x2000000;
    Output r = Decode(feed);
    EXPECT_EQ(r.samples.size(), 8u) << c.size;
    EXPECT_TRUE(Concat(r.samples) == ref) << c.size;
  }
}

// ---- types, pins and interfaces ----

TEST_F(DecoderFilter, InputTypesOutputTypeAndPitch) {
  HRESULT hr = S_OK;
  auto* f = static_cast<CTestTarn264DecFilter*>(CTestTarn264DecFilter::CreateInstance(nullptr, &hr));
  // Holds the filter for the whole test; `f` is a plain pointer to the same object and takes no
  // reference.
  ComPtr<IBaseFilter> keep(static_cast<IBaseFilter*>(f));
  struct Case {
    GUID major, sub;
    HRESULT want;
  };
  // A wrong major type and a wrong subtype give different errors, and the audio row shows that the
  // major type counts even when the subtype would be accepted.
  const Case cases[] = {
      {MEDIATYPE_Audio, MEDIASUBTYPE_H264, E_INVALIDARG}, {MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, E_FAIL},
      {MEDIATYPE_Video, MEDIASUBTYPE_YUY2, E_FAIL},       {MEDIATYPE_Video, MEDIASUBTYPE_H264, S_OK},
      {MEDIATYPE_Video, MEDIASUBTYPE_AVC1, S_OK},         {MEDIATYPE_Video, MEDIASUBTYPE_H264_DEMUX, S_OK},
      {MEDIATYPE_Video, fourcc_guid(make_fourcc('x', '2', '6', '4')), S_OK},
  };
  for (const Case& c : cases) {
    CMediaType mt;
    mt.SetType(&c.major);
    mt.SetSubtype(&c.sub);
    EXPECT_EQ(f->CheckInputType(&mt), c.want);
  }
  EXPECT_EQ(f->GetPinCount(), 2);
  PIN_INFO info{};
  f->GetPin(0)->QueryPinInfo(&info);
  EXPECT_EQ(std::u16string(info.achName), u"In");
  // QueryPinInfo returns the filter with a reference added, which the caller must release or the
  // filter is never destroyed.
  info.pFilter->Release();
  f->GetPin(1)->QueryPinInfo(&info);
  EXPECT_EQ(std::u16string(info.achName), u"Out");
  info.pFilter->Release();

  // The default output type: YUY2 in a 112-byte video info 2 at 704 x 480.
  CMediaType out;
  ASSERT_EQ(f->GetMediaType(0, &out), S_OK);
  // The filter offers a single output type: an index past it ends the list, while a negative one
  // is an invalid argument.
  EXPECT_EQ(f->GetMediaType(1, &out), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(f->GetMediaType(-1, &out), E_INVALIDARG);
  // 112 bytes is the size of VIDEOINFOHEADER2, 72 bytes of its own fields and a 40-byte bitmap
  // header.
  ASSERT_EQ(out.FormatLength(), 112u);
  auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(out.Format());
  EXPECT_EQ(vih->bmiHeader.biWidth, 704);
  EXPECT_EQ(vih->dwInterlaceFlags, 0x81u);
  EXPECT_EQ(vih->bmiHeader.biSizeImage, 704u * 480 * 2);
  EXPECT_EQ(f->CheckTransform(nullptr, &out), S_OK);
  CMediaType rgb = out;
  rgb.SetSubtype(&MEDIASUBTYPE_RGB32);
  EXPECT_EQ(f->CheckTransform(nullptr, &rgb), VFW_E_TYPE_NOT_ACCEPTED);

  // The pitch is read where each format keeps its bitmap header, and never past the block.
  EXPECT_EQ(CTestTarn264DecFilter::PitchOf(out), 1408);
  reinterpret_cast<VIDEOINFOHEADER2*>(out.Format())->bmiHeader.biWidth = 2048;
  // The pitch follows the width in the bitmap header at two bytes a pixel: 704 gives 1408 and 2048
  // gives 4096.
  EXPECT_EQ(CTestTarn264DecFilter::PitchOf(out), 4096);
  CMediaType v1;
  v1.SetType(&MEDIATYPE_Video);
  v1.SetSubtype(&MEDIASUBTYPE_YUY2);
  v1.SetFormatType(&FORMAT_VideoInfo);
  auto* vi = reinterpret_cast<VIDEOINFOHEADER*>(v1.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  vi->bmiHeader.biWidth = 721;
  vi->bmiHeader.biBitCount = 16;
  // Rows are padded to a multiple of four bytes: 721 pixels at 16 bits take 1442 bytes, which
  // rounds up to 1444.
  EXPECT_EQ(CTestTarn264DecFilter::PitchOf(v1), 1444);
  // The bitmap header starts at byte 48 of this format, so 60 bytes still contain the width but
  // end before the bit count at byte 62. The result must be 0, not a pitch worked out from part of
  // a header.
  v1.ReallocFormatBuffer(60);  // too short for its type
  EXPECT_EQ(CTestTarn264DecFilter::PitchOf(v1), 0);
}

TEST_F(DecoderFilter, RendererStrideThroughQueryAccept) {
  auto data = vantra::testing::read_file(es_);
  auto dec = NewDecoder();
  PushSource* src = nullptr;
  auto fsrc = PushSource::Create(&src);
  src->SetMediaType(H264Type());
  ComPtr<IGraphBuilder> g;
  dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void());
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(dec.get(), u"dec");
  ASSERT_EQ(g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(dec.get(), u"In").get(), nullptr), S_OK);
  CMediaType wide;
  auto* f = static_cast<CTestTarn264DecFilter*>(static_cast<CTransformFilter*>(dec.get()));
  ASSERT_EQ(f->GetMediaType(0, &wide), S_OK);
  // A renderer asks for longer rows by proposing a larger width for the same picture. Here the
  // rows grow from 704 to 2048 pixels.
  reinterpret_cast<VIDEOINFOHEADER2*>(wide.Format())->bmiHeader.biWidth = 2048;
  EXPECT_EQ(Pin(dec.get(), u"Out")->QueryAccept(&wide), S_OK);
  // Accepting the type also has an effect: from then on the filter uses its pitch, 2048 x 2 = 4096
  // bytes.
  EXPECT_EQ(f->OutputPitch(), 4096);
}

TEST_F(DecoderFilter, SettingsInterfacesPagesAndPropertySets) {
  auto dec = NewDecoder();
  auto prop = dec.as<IProp>();
  ASSERT_TRUE(prop);
  auto file = tarn264::DecoderSettings::DefaultFile();
  // The file holds two little-endian 32-bit values, the decoding mode 0x2000000 and then the
  // deblock mode 2. It exists with these defaults before any setting has been changed.
  EXPECT_EQ(vantra::testing::read_file(file), (std::vector<uint8_t>{0, 0, 0, 2, 2, 0, 0, 0}));
  EXPECT_EQ(prop->GetDecodingMode(nullptr), E_POINTER);
  // A value outside the accepted range is not an error for the caller: the call succeeds and the
  // old value 2 stays.
  EXPECT_EQ(prop->SetDeblockMode(9), S_OK);
  DWORD v = 0;
  prop->GetDeblockMode(&v);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(prop->SetDecodingMode(0x4000000), S_OK);
  EXPECT_EQ(prop->SetDeblockMode(1), S_OK);
  // The file shows both new values without a separate save, so the setters themselves write it.
  EXPECT_EQ(vantra::testing::read_file(file), (std::vector<uint8_t>{0, 0, 0, 4, 1, 0, 0, 0}));

  // Saved graphs: version 0 and both settings as 12-character decimal text in UTF-16;
  // loading takes the file.
  auto ps = dec.as<IPersistStream>();
  EXPECT_EQ(ps->IsDirty(), S_OK);
  ComPtr<IStream> stream;
  ASSERT_EQ(com::CreateMemoryStream(stream.put()), S_OK);
  ASSERT_EQ(ps->Save(stream.get(), TRUE), S_OK);
  // Saving with TRUE clears the dirty mark; S_FALSE is the answer for "nothing to save".
  EXPECT_EQ(ps->IsDirty(), S_FALSE);
  std::vector<uint8_t> bytes;
  com::MemoryStreamData(stream.get(), bytes);
  ULONGLONG max = 0;
  ps->GetSizeMax(&max);
  // Three fields of 12 characters at two bytes each make 72 bytes.
  EXPECT_EQ(max, 72u);
  ASSERT_EQ(bytes.size(), 72u);
  std::string text;
  // Takes the low byte of each UTF-16 unit, which is enough because the text holds only digits and
  // spaces.
  for (size_t i = 0; i < bytes.size(); i += 2) text += char(bytes[i]);
  // Each field is 11 digits and a space. The middle one is the mode 0x4000000, 67108864 in
  // decimal, and the last is deblock mode 1.
  EXPECT_EQ(text, "00000000000 00067108864 00000000001 ");
  auto other = NewDecoder();
  // The file now says deblock mode 3 while the saved stream says 1, so the value read after Load
  // shows which of the two wins.
  vantra::testing::write_file(file, {0, 0, 0, 2, 3, 0, 0, 0});
  // Saving left the position at the end of the stream, so Load would find nothing to read without
  // going back to the start.
  stream->Seek(0, STREAM_SEEK_SET, nullptr);
  ASSERT_EQ(other.as<IPersistStream>()->Load(stream.get()), S_OK);
  other.as<IProp>()->GetDeblockMode(&v);
  EXPECT_EQ(v, 3u);
  CLSID clsid{};
  ps->GetClassID(&clsid);
  EXPECT_EQ(clsid, CLSID_Tarn264Decoder);

  CAUUID pages{};
  ASSERT_EQ(dec.as<ISpecifyPropertyPages>()->GetPages(&pages), S_OK);
  ASSERT_EQ(pages.cElems, 1u);
  EXPECT_EQ(pages.pElems[0], CLSID_H264PropertyPage);
  // The array of page identifiers is allocated for the caller, who has to free it.
  dshow::TaskMemFree(pages.pElems);
  EXPECT_EQ(dec.as<ISpecifyPropertyPages>()->GetPages(nullptr), E_POINTER);

  auto ks = dec.as<IKsPropertySet>();
  DWORD support = 0;
  EXPECT_EQ(ks->QuerySupported(AM_KSPROPSETID_DVD_RateChange, 1, &support), S_OK);
  // The value 3 combines the flags for reading (1) and writing (2) a property.
  EXPECT_EQ(support, 3u);
  EXPECT_EQ(ks->Set(AM_KSPROPSETID_TSRateChange, 1, nullptr, 0, nullptr, 0), S_OK);
  // The two rate property sets are treated differently: setting this one is refused although the
  // query above reports it as writable, while the other accepts the call even with no data.
  EXPECT_EQ(ks->Set(AM_KSPROPSETID_DVD_RateChange, 1, nullptr, 0, nullptr, 0), E_PROP_SET_UNSUPPORTED);
  EXPECT_EQ(ks->QuerySupported(GUID_NULL, 1, &support), E_PROP_SET_UNSUPPORTED);
}
