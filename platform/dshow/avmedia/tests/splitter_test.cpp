// The splitter core against ffprobe on files ffmpeg makes from a broadcast capture: pin names
// and types, every packet's bytes and time, the duration, key-frame seeks and their segments,
// and files of the wrong kind, damaged or empty, refused without a pin.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "avmedia/samples.h"
#include "avmedia/splitter.h"
#include "com/com.h"
#include "dshow/graph.h"
#include "dshow/guids.h"
#include "dshow/testfilters.h"
#include "mpeg2dec/mpeg2dec.h"
#include "vantra/testing.h"

namespace {

using dshow::test::CaptureSink;
using dshow::test::Pin;
namespace vt = vantra::testing;
namespace av = dshow::avmedia;

std::filesystem::path Capture() { return vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"); }

// Files made once for all tests: 5 s of the capture's programme in each kind.
struct Made {
  const char* name;
  const char* args;  // ffmpeg's output options
  const CLSID* clsid;
};
const Made kFiles[] = {
    {"ps-mp2.mpg", "-c:v copy -c:a mp2 -f vob", &CLSID_MPEG1Splitter},
    {"ps-ac3.mpg", "-c:v mpeg2video -b:v 3M -g 12 -c:a ac3 -f vob", &CLSID_MPEG1Splitter},
    {"system.mpg", "-vf scale=352:288 -c:v mpeg1video -b:v 1M -c:a mp2 -f mpeg", &CLSID_MPEG1Splitter},
    {"divx-pcm.avi", "-vf scale=640:352 -c:v mpeg4 -vtag DIVX -g 25 -c:a pcm_s16le -f avi", &CLSID_AviSplitter},
    {"divx-mp3.avi", "-vf scale=640:352 -c:v mpeg4 -vtag DIVX -g 25 -c:a libmp3lame -f avi", &CLSID_AviSplitter},
    {"divx-ac3.avi", "-vf scale=640:352 -c:v mpeg4 -vtag DIVX -g 25 -c:a ac3 -f avi", &CLSID_AviSplitter},
    {"xvid.avi", "-vf scale=640:352 -c:v mpeg4 -vtag XVID -g 25 -c:a mp2 -f avi", &CLSID_AviSplitter},
    {"wmv.asf", "-vf scale=320:240 -c:v wmv2 -g 25 -c:a wmav2 -b:a 64k -f asf", &CLSID_WMAsfReader},
};

const vt::TempDir& Dir() {
  static vt::TempDir dir;
  return dir;
}

std::filesystem::path Make(const Made& m) {
  static std::map<std::string, bool> made;
  const auto out = Dir() / m.name;
  if (!made.count(m.name)) {
    const std::string cmd = "ffmpeg -v error -y -i " + vt::shell_quote(Capture().string()) +
                            " -t 5 -map 0:v:0 -map 0:a:0 " + m.args + " " + vt::shell_quote(out.string());
    made[m.name] = vt::run(cmd) == 0;
  }
  return made[m.name] ? out : std::filesystem::path();
}

struct RefPacket {
  int64_t time = INT64_MIN;  // 100 ns from the file's start, INT64_MIN: none
  int64_t size = 0;
  bool key = false;
};
struct RefStream {
  std::string codec;
  int width = 0, height = 0;
  std::vector<RefPacket> packets;
};

double Number(const std::string& s) { return s.empty() || s == "N/A" ? NAN : std::strtod(s.c_str(), nullptr); }

// What ffprobe reads: the format's start and duration, and stream `index`'s packets.
struct Probe {
  double start = 0, duration = 0;
  RefStream stream;
};
Probe ProbeFile(const std::filesystem::path& f, const std::string& index) {
  Probe p;
  std::string out;
  vt::run("ffprobe -v error -show_entries format=start_time,duration -of csv=p=0 " + vt::shell_quote(f.string()), &out);
  std::sscanf(out.c_str(), "%lf,%lf", &p.start, &p.duration);
  out.clear();
  vt::run("ffprobe -v error -select_streams " + index +
              " -show_entries stream=codec_name,width,height -of csv=p=0 " + vt::shell_quote(f.string()),
          &out);
  std::stringstream head(out);
  std::string field;
  std::getline(head, p.stream.codec, ',');
  if (std::getline(head, field, ',')) p.stream.width = std::atoi(field.c_str());
  if (std::getline(head, field, ',')) p.stream.height = std::atoi(field.c_str());
  out.clear();
  vt::run("ffprobe -v error -select_streams " + index +
              " -show_entries packet=pts_time,dts_time,size,flags -of csv=p=0 " + vt::shell_quote(f.string()),
          &out);
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::stringstream ls(line);
    std::string pts, dts, size, flags;
    std::getline(ls, pts, ',');
    std::getline(ls, dts, ',');
    std::getline(ls, size, ',');
    std::getline(ls, flags, ',');
    RefPacket r;
    double t = Number(pts);
    if (std::isnan(t)) t = Number(dts);
    if (!std::isnan(t)) r.time = std::llround((t - p.start) * 1e7);
    r.size = std::atoll(size.c_str());
    r.key = flags.find('K') != std::string::npos;
    p.stream.packets.push_back(r);
  }
  return p;
}

class Splitter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::have_program("ffmpeg") || !vt::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    CoInitialize(nullptr);
  }
  void TearDown() override { CoUninitialize(); }

  struct Graph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> source, splitter;
    std::vector<ComPtr<IBaseFilter>> sinks;
    std::vector<CaptureSink*> caps;
    std::vector<std::u16string> names;
    std::vector<CMediaType> types;
  };

  // File -> splitter (through the async file source, or loaded by the ASF reader) -> one
  // capture sink per output pin. False when the splitter refuses the file.
  static bool Build(const std::filesystem::path& file, const CLSID& clsid, Graph* g) {
    EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g->graph.put_void()), S_OK);
    EXPECT_EQ(av::CreateSplitter(clsid, nullptr, IID_IBaseFilter, g->splitter.put_void()), S_OK);
    g->graph->AddFilter(g->splitter.get(), u"splitter");
    const std::u16string path = dshow::ToUtf16(file.string());
    if (clsid == CLSID_WMAsfReader) {
      if (FAILED(g->splitter.as<IFileSourceFilter>()->Load(path.c_str(), nullptr))) return false;
    } else {
      EXPECT_EQ(g->graph->AddSourceFilter(path.c_str(), u"source", g->source.put()), S_OK);
      if (FAILED(g->graph->ConnectDirect(Pin(g->source.get(), u"Output").get(), Pin(g->splitter.get(), u"Input").get(),
                                         nullptr)))
        return false;
    }
    ComPtr<IEnumPins> e;
    g->splitter->EnumPins(e.put());
    for (ComPtr<IPin> p; e->Next(1, p.put(), nullptr) == S_OK;) {
      PIN_DIRECTION dir{};
      p->QueryDirection(&dir);
      if (dir != PINDIR_OUTPUT) continue;
      PIN_INFO info{};
      p->QueryPinInfo(&info);
      if (info.pFilter) info.pFilter->Release();
      CaptureSink* cap = nullptr;
      auto sink = CaptureSink::Create(&cap);
      g->graph->AddFilter(sink.get(), info.achName);
      EXPECT_EQ(g->graph->ConnectDirect(p.get(), Pin(sink.get(), u"In").get(), nullptr), S_OK);
      AM_MEDIA_TYPE mt{};
      p->ConnectionMediaType(&mt);
      g->types.emplace_back(mt);
      FreeMediaType(mt);
      g->names.emplace_back(info.achName);
      g->sinks.push_back(sink);
      g->caps.push_back(cap);
    }
    return !g->caps.empty();
  }
  static void RunToEnd(Graph& g) {
    ASSERT_TRUE(SUCCEEDED(g.graph.as<IMediaControl>()->Run()));
    for (auto* c : g.caps) EXPECT_TRUE(c->WaitForEndOfStream(120000));
    g.graph.as<IMediaControl>()->Stop();
  }
};

// Every file kind: the pins the class names, typed from the codec, each delivering exactly
// ffprobe's packets (bytes and presentation times), and the duration ffprobe reads.
TEST_F(Splitter, DeliversFfprobesPacketsAndDuration) {
  struct Expect {
    std::vector<std::u16string> names;
    GUID video, audio;
  };
  const GUID divx = fourcc_guid(make_fourcc('D', 'I', 'V', 'X'));
  const Expect expect[] = {
      {{u"Video", u"Audio"}, MEDIASUBTYPE_MPEG2_VIDEO, MEDIASUBTYPE_MPEG2_AUDIO},
      {{u"Video", u"Audio"}, MEDIASUBTYPE_MPEG2_VIDEO, MEDIASUBTYPE_DOLBY_AC3},
      {{u"Video", u"Audio"}, MEDIASUBTYPE_MPEG1Payload, MEDIASUBTYPE_MPEG1AudioPayload},
      {{u"Stream 00", u"Stream 01"}, divx, MEDIASUBTYPE_PCM},
      {{u"Stream 00", u"Stream 01"}, divx, fourcc_guid(0x55)},
      {{u"Stream 00", u"Stream 01"}, divx, MEDIASUBTYPE_DOLBY_AC3},
      {{u"Stream 00", u"Stream 01"}, fourcc_guid(make_fourcc('X', 'V', 'I', 'D')), MEDIASUBTYPE_MPEG1AudioPayload},
      {{u"Video", u"Audio"}, fourcc_guid(make_fourcc('W', 'M', 'V', '2')), fourcc_guid(0x161)},
  };
  static_assert(std::size(expect) == std::size(kFiles));
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    SCOPED_TRACE(kFiles[i].name);
    const auto file = Make(kFiles[i]);
    ASSERT_FALSE(file.empty());
    Graph g;
    ASSERT_TRUE(Build(file, *kFiles[i].clsid, &g));
    ASSERT_EQ(g.names, expect[i].names);
    EXPECT_EQ(g.types[0].majortype, MEDIATYPE_Video);
    EXPECT_EQ(g.types[0].subtype, expect[i].video);
    EXPECT_EQ(g.types[1].majortype, MEDIATYPE_Audio);
    EXPECT_EQ(g.types[1].subtype, expect[i].audio);

    LONGLONG duration = 0;
    ASSERT_EQ(g.graph.as<IMediaSeeking>()->GetDuration(&duration), S_OK);
    const Probe video = ProbeFile(file, "v:0");
    EXPECT_NEAR(double(duration) / 1e7, video.duration, 1e-5);
    // The picture size in the format block is the stream's.
    const auto* bmi = g.types[0].formattype == FORMAT_VideoInfo
                          ? &reinterpret_cast<const VIDEOINFOHEADER*>(g.types[0].pbFormat)->bmiHeader
                      : g.types[0].formattype == FORMAT_MPEGVideo
                          ? &reinterpret_cast<const VIDEOINFOHEADER*>(g.types[0].pbFormat)->bmiHeader
                          : &reinterpret_cast<const VIDEOINFOHEADER2*>(g.types[0].pbFormat)->bmiHeader;
    EXPECT_EQ(bmi->biWidth, video.stream.width);
    EXPECT_EQ(bmi->biHeight, video.stream.height);

    RunToEnd(g);
    for (int s = 0; s < 2; ++s) {
      SCOPED_TRACE(s);
      const RefStream ref = s == 0 ? video.stream : ProbeFile(file, "a:0").stream;
      const auto samples = g.caps[size_t(s)]->Samples();
      // Samples carry whole packets (none here is larger than a buffer), in file order.
      ASSERT_EQ(samples.size(), ref.packets.size());
      for (size_t k = 0; k < samples.size(); ++k) {
        ASSERT_EQ(int64_t(samples[k].bytes.size()), ref.packets[k].size) << k;
        EXPECT_EQ(samples[k].sync, ref.packets[k].key) << k;
        ASSERT_EQ(samples[k].hasTime, ref.packets[k].time != INT64_MIN) << k;
        if (samples[k].hasTime) {
          EXPECT_NEAR(double(samples[k].start), double(ref.packets[k].time), 10.0) << k;
        }
      }
      ASSERT_FALSE(samples.empty());
      EXPECT_TRUE(samples.front().discontinuity);
    }
  }
}

// A key-frame seek lands on the last key picture at or before the time ffprobe lists, the
// segment begins there, and the first picture delivered is that key picture; a plain seek
// keeps the asked time as the segment's start.
TEST_F(Splitter, SeeksToTheKeyPictureBeforeTheTime) {
  for (const size_t i : {size_t(0), size_t(3), size_t(7)}) {
    SCOPED_TRACE(kFiles[i].name);
    const auto file = Make(kFiles[i]);
    ASSERT_FALSE(file.empty());
    const Probe video = ProbeFile(file, "v:0");
    Graph g;
    ASSERT_TRUE(Build(file, *kFiles[i].clsid, &g));
    auto seeking = g.graph.as<IMediaSeeking>();
    auto control = g.graph.as<IMediaControl>();
    ASSERT_TRUE(SUCCEEDED(control->Pause()));
    for (const double at : {2.5, 1.2, 3.7}) {
      SCOPED_TRACE(at);
      const int64_t target = int64_t(at * 1e7);
      int64_t key = INT64_MIN;
      for (auto& p : video.stream.packets) {
        if (p.key && p.time != INT64_MIN && p.time <= target) key = std::max(key, p.time);
      }
      ASSERT_NE(key, INT64_MIN);
      // What the last start or seek delivers is all in before the next seek.
      for (auto* c : g.caps) ASSERT_TRUE(c->WaitForEndOfStream(60000));
      for (auto* c : g.caps) c->Clear();
      LONGLONG pos = target;
      ASSERT_EQ(seeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning | AM_SEEKING_SeekToKeyFrame |
                                                AM_SEEKING_ReturnTime,
                                      nullptr, AM_SEEKING_NoPositioning),
                S_OK);
      EXPECT_NEAR(double(pos), double(key), 10.0);
      ASSERT_TRUE(g.caps[0]->WaitForEndOfStream(60000));
      const auto calls = g.caps[0]->Calls();
      const auto samples = g.caps[0]->Samples();
      auto seg = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.kind == c.NewSegment; });
      ASSERT_NE(seg, calls.end());
      EXPECT_NEAR(double(seg->start), double(key), 10.0);
      EXPECT_TRUE(samples.front().sync);
      EXPECT_TRUE(samples.front().discontinuity);
      EXPECT_NEAR(double(samples.front().start), 0.0, 10.0);
    }
    // Without the key-frame flag the segment starts at the time asked: earlier pictures
    // come with negative times (preroll).
    for (auto* c : g.caps) ASSERT_TRUE(c->WaitForEndOfStream(60000));
    for (auto* c : g.caps) c->Clear();
    LONGLONG pos = 25000000;
    ASSERT_EQ(seeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    ASSERT_TRUE(g.caps[0]->WaitForEndOfStream(60000));
    const auto samples = g.caps[0]->Samples();
    EXPECT_TRUE(samples.front().sync);
    EXPECT_LE(samples.front().start, 0);
    EXPECT_TRUE(samples.front().preroll || samples.front().start == 0);
    control->Stop();
  }
}

// Files the class does not read: other containers, garbage, an empty file and a truncated
// head are refused; no output pin is left.
TEST_F(Splitter, RefusesFilesItCannotRead) {
  const auto ps = Make(kFiles[0]), avi = Make(kFiles[3]), asf = Make(kFiles[7]);
  ASSERT_FALSE(ps.empty());
  ASSERT_FALSE(avi.empty());
  ASSERT_FALSE(asf.empty());
  std::vector<uint8_t> garbage(200000);
  uint32_t x = 12345;
  for (auto& b : garbage) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
  vt::write_file(Dir() / "garbage.bin", garbage);
  vt::write_file(Dir() / "empty.bin", {});
  auto head = vt::read_file(avi);
  head.resize(100);
  vt::write_file(Dir() / "short.avi", head);
  struct Case {
    std::filesystem::path file;
    const CLSID* clsid;
  };
  const Case cases[] = {
      {avi, &CLSID_MPEG1Splitter}, {asf, &CLSID_MPEG1Splitter}, {ps, &CLSID_AviSplitter},
      {asf, &CLSID_AviSplitter},   {ps, &CLSID_WMAsfReader},    {avi, &CLSID_WMAsfReader},
      {Dir() / "garbage.bin", &CLSID_MPEG1Splitter}, {Dir() / "garbage.bin", &CLSID_AviSplitter},
      {Dir() / "garbage.bin", &CLSID_WMAsfReader},   {Dir() / "empty.bin", &CLSID_AviSplitter},
      {Dir() / "empty.bin", &CLSID_WMAsfReader},     {Dir() / "short.avi", &CLSID_AviSplitter},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    Graph g;
    EXPECT_FALSE(Build(c.file, *c.clsid, &g));
    ComPtr<IEnumPins> e;
    g.splitter->EnumPins(e.put());
    int outputs = 0;
    for (ComPtr<IPin> p; e->Next(1, p.put(), nullptr) == S_OK;) {
      PIN_DIRECTION dir{};
      p->QueryDirection(&dir);
      outputs += dir == PINDIR_OUTPUT;
    }
    EXPECT_EQ(outputs, 0);
  }
}

// A truncated file plays what it holds and ends every pin.
TEST_F(Splitter, TruncatedFileEndsEveryPin) {
  const auto ps = Make(kFiles[0]);
  ASSERT_FALSE(ps.empty());
  auto bytes = vt::read_file(ps);
  bytes.resize(bytes.size() / 2 + 1234);
  const auto cut = Dir() / "cut.mpg";
  vt::write_file(cut, bytes);
  Graph g;
  ASSERT_TRUE(Build(cut, CLSID_MPEG1Splitter, &g));
  RunToEnd(g);
  EXPECT_GT(g.caps[0]->SampleCount(), 10u);
}

// Pictures of a file's video through the splitter class and a decoder of the core equal
// ffmpeg's decoding of the same file (libavcodec on both sides: bit-exact), frame for frame.
void ExpectPicturesEqualFfmpegs(const std::filesystem::path& file, const CLSID& splitter, const CLSID& decoder,
                                const char16_t* videoPin, const char16_t* decoderIn, const char16_t* decoderOut,
                                size_t frame) {
  const auto raw = Dir() / "frames.yuv";
  ASSERT_EQ(vt::run("ffmpeg -v error -y -i " + vt::shell_quote(file.string()) +
                    " -map 0:v:0 -vsync passthrough -f rawvideo -pix_fmt yuv420p " + vt::shell_quote(raw.string())),
            0);
  const auto ref = vt::read_file(raw);
  ComPtr<IGraphBuilder> graph;
  ComPtr<IBaseFilter> split, source, dec;
  ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph.put_void()), S_OK);
  ASSERT_EQ(av::CreateSplitter(splitter, nullptr, IID_IBaseFilter, split.put_void()), S_OK);
  ASSERT_EQ(CoCreateInstance(decoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, dec.put_void()), S_OK);
  CaptureSink* cap = nullptr;
  auto sink = CaptureSink::Create(&cap);
  CMediaType i420(&MEDIATYPE_Video);
  i420.SetSubtype(&MEDIASUBTYPE_I420);
  cap->Accept(i420);
  graph->AddFilter(split.get(), u"splitter");
  graph->AddFilter(dec.get(), u"decoder");
  graph->AddFilter(sink.get(), u"sink");
  const std::u16string path = dshow::ToUtf16(file.string());
  if (splitter == CLSID_WMAsfReader) {
    ASSERT_EQ(split.as<IFileSourceFilter>()->Load(path.c_str(), nullptr), S_OK);
  } else {
    ASSERT_EQ(graph->AddSourceFilter(path.c_str(), u"source", source.put()), S_OK);
    ASSERT_EQ(graph->ConnectDirect(Pin(source.get(), u"Output").get(), Pin(split.get(), u"Input").get(), nullptr), S_OK);
  }
  ASSERT_EQ(graph->ConnectDirect(Pin(split.get(), videoPin).get(), dshow::test::PinNamed(dec.get(), decoderIn).get(),
                                 nullptr),
            S_OK);
  ASSERT_EQ(graph->ConnectDirect(dshow::test::PinNamed(dec.get(), decoderOut).get(), Pin(sink.get(), u"In").get(),
                                 nullptr),
            S_OK);
  ASSERT_TRUE(SUCCEEDED(graph.as<IMediaControl>()->Run()));
  EXPECT_TRUE(cap->WaitForEndOfStream(120000));
  graph.as<IMediaControl>()->Stop();
  ASSERT_EQ(ref.size() % frame, 0u);
  const auto samples = cap->Samples();
  ASSERT_EQ(samples.size(), ref.size() / frame);
  for (size_t k = 0; k < samples.size(); ++k)
    ASSERT_TRUE(samples[k].bytes.size() == frame &&
                std::equal(samples[k].bytes.begin(), samples[k].bytes.end(), ref.begin() + ptrdiff_t(k * frame)))
        << k;
}

// DivX and XviD through the AVI splitter and the MPEG-4 part 2 decoder; WMV through the ASF
// reader and the WMV decoder.
TEST_F(Splitter, DecodedPicturesEqualFfmpegs) {
  struct Case {
    size_t file;
    const CLSID* decoder;
    const char16_t *pin, *in, *out;
    size_t frame;
  };
  const Case cases[] = {
      {3, &CLSID_VelmoDivxDecoder, u"Stream 00", u"XForm In", u"XForm Out", 640 * 352 * 3 / 2},
      {6, &CLSID_VelmoDivxDecoder, u"Stream 00", u"XForm In", u"XForm Out", 640 * 352 * 3 / 2},
      {7, &CLSID_WmvVideoDecoder, u"Video", u"Video Input", u"Video Output", 320 * 240 * 3 / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kFiles[c.file].name);
    const auto file = Make(kFiles[c.file]);
    ASSERT_FALSE(file.empty());
    ExpectPicturesEqualFfmpegs(file, *kFiles[c.file].clsid, *c.decoder, c.pin, c.in, c.out, c.frame);
  }
}

// The AVI's PCM sound comes out of "Stream 01" as ffmpeg's s16le decoding of it, byte for byte.
TEST_F(Splitter, PcmEqualsFfmpegsS16le) {
  const auto file = Make(kFiles[3]);
  ASSERT_FALSE(file.empty());
  const auto raw = Dir() / "sound.pcm";
  ASSERT_EQ(vt::run("ffmpeg -v error -y -i " + vt::shell_quote(file.string()) + " -map 0:a:0 -f s16le " +
                    vt::shell_quote(raw.string())),
            0);
  Graph g;
  ASSERT_TRUE(Build(file, CLSID_AviSplitter, &g));
  ASSERT_EQ(g.names[1], u"Stream 01");
  RunToEnd(g);
  EXPECT_EQ(g.caps[1]->Bytes(), vt::read_file(raw));
}

// Packets cut into samples: pieces cover the packet, only the first is timed and marked, the
// times follow the segment and the rate, and times that cannot be held are left out.
TEST(SplitterPackets, MapsPacketsToSamples) {
  av::PacketFacts p;
  p.pts = 90000 * 3;  // 3 s at 90 kHz
  p.duration = 3600;  // 40 ms
  p.timeBase = {1, 90000};
  p.size = 2500;
  p.key = true;
  av::SegmentFacts s{10000000, 5000000, 2.0};  // file starts at 1 s, segment at 0.5 s, twice the speed
  auto pieces = av::MapPacket(p, s, 1000);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].offset, 0);
  EXPECT_EQ(pieces[2].offset, 2000);
  EXPECT_EQ(pieces[2].length, 500);
  ASSERT_TRUE(pieces[0].hasTime);
  EXPECT_EQ(pieces[0].start, (30000000 - 10000000 - 5000000) / 2);
  EXPECT_EQ(pieces[0].stop, (30000000 - 10000000 - 5000000 + 400000) / 2);
  EXPECT_TRUE(pieces[0].sync);
  EXPECT_FALSE(pieces[1].hasTime);
  EXPECT_FALSE(pieces[1].sync);

  // No time, overflowing times, bad time bases: no time; no bytes or no buffer: no sample.
  struct Case {
    int64_t pts, dts;
    AVRational tb;
    int64_t fileStart;
  };
  const Case untimed[] = {{INT64_MIN, INT64_MIN, {1, 90000}, 0},
                          {INT64_MAX, INT64_MIN, {1, 90000}, 0},
                          {INT64_MIN + 1, INT64_MIN, {1, 1}, 0},
                          {100, INT64_MIN, {0, 90000}, 0},
                          {100, INT64_MIN, {1, 0}, 0},
                          {0, INT64_MIN, {1, 90000}, INT64_MIN + 5}};
  for (auto& c : untimed) {
    av::PacketFacts q = p;
    q.pts = c.pts;
    q.dts = c.dts;
    q.timeBase = c.tb;
    auto r = av::MapPacket(q, {c.fileStart, 0, 1.0}, 4096);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].hasTime) << c.pts;
  }
  av::PacketFacts dtsOnly = p;
  dtsOnly.pts = INT64_MIN;
  dtsOnly.dts = 90000;
  EXPECT_EQ(av::MapPacket(dtsOnly, {}, 4096)[0].start, 10000000);
  av::PacketFacts empty = p;
  empty.size = 0;
  EXPECT_TRUE(av::MapPacket(empty, {}, 4096).empty());
  EXPECT_TRUE(av::MapPacket(p, {}, 0).empty());
  // A size that would cut into more samples than any real buffer needs gives none (it once
  // asked for gigabytes of pieces); the largest count still cuts whole.
  av::PacketFacts huge = p;
  huge.size = 64 << 20;
  EXPECT_TRUE(av::MapPacket(huge, {}, 1).empty());
  EXPECT_EQ(av::MapPacket(huge, {}, (64 << 20) / av::kMaxPiecesPerPacket).size(), size_t(av::kMaxPiecesPerPacket));
}

}  // namespace
