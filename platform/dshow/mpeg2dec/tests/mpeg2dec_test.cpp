// The MPEG-2 video decoder filter against ffmpeg's decoding of the same broadcast video:
// pictures bit-exact however the stream is cut, every output layout from the same picture,
// presentation times in display order through the demultiplexer, damaged input survived.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <thread>

#include "com/com.h"
#include "dshow/filters.h"
#include "dshow/graph.h"
#include "dshow/mpeg2demux.h"
#include "dshow/testfilters.h"
#include "mpeg2dec/mpeg2dec.h"
#include "vantra/testing.h"

namespace {

using dshow::test::CapturedCall;
using dshow::test::CaptureSink;
using dshow::test::PushSource;
namespace vt = vantra::testing;
using Bytes = std::vector<uint8_t>;

constexpr int kW = 720, kH = 576;  // the capture's picture size
constexpr size_t kFrame = kW * kH * 3 / 2;

using dshow::test::PinNamed;

CMediaType TypeOf(const GUID& major, const GUID& sub) {
  CMediaType mt(&major);
  mt.SetSubtype(&sub);
  mt.SetFormatType(&GUID_NULL);
  return mt;
}

std::filesystem::path Capture() { return vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"); }

// The video elementary stream and ffmpeg's decoded pictures of it (yuv420p, no frame-rate
// conversion), made once for all tests.
struct Reference {
  Bytes es;
  Bytes frames;
  int pid = 0;
};

const Reference& Ref() {
  static Reference* ref = [] {
    auto* r = new Reference;
    static vt::TempDir dir;
    auto es = dir / "video.m2v", raw = dir / "video.yuv";
    std::string q = vt::shell_quote(Capture().string());
    std::string cmd = "ffmpeg -v error -y -i " + q + " -map 0:v:0 -c copy -f mpeg2video " + vt::shell_quote(es.string());
    if (vt::run(cmd) != 0) return r;
    cmd = "ffmpeg -v error -y -i " + vt::shell_quote(es.string()) +
          " -vsync passthrough -f rawvideo -pix_fmt yuv420p " + vt::shell_quote(raw.string());
    if (vt::run(cmd) != 0) return r;
    r->es = vt::read_file(es);
    r->frames = vt::read_file(raw);
    std::string out;
    vt::run("ffprobe -v error -select_streams v:0 -show_entries stream=id -of csv=p=0 " + q, &out);
    r->pid = static_cast<int>(std::strtol(out.c_str(), nullptr, 0));
    return r;
  }();
  return *ref;
}

class Mpeg2Decoder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_FALSE(Ref().es.empty());
    ASSERT_EQ(Ref().frames.size() % kFrame, 0u);
    CoInitialize(nullptr);
  }
  void TearDown() override { CoUninitialize(); }

  // Push source (the elementary stream) -> decoder -> capture sink taking `out`.
  struct Chain {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> src, dec, sink;
    PushSource* push = nullptr;
    CaptureSink* cap = nullptr;
  };
  Chain Build(const GUID& out) {
    Chain c;
    EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, c.graph.put_void()), S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_CMPEG2VidDecoderDS, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               c.dec.put_void()),
              S_OK);
    c.src = PushSource::Create(&c.push);
    c.sink = CaptureSink::Create(&c.cap);
    c.push->SetMediaType(TypeOf(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO));
    c.cap->Accept(TypeOf(MEDIATYPE_Video, out));
    c.graph->AddFilter(c.src.get(), u"src");
    c.graph->AddFilter(c.dec.get(), u"Microsoft MPEG-2 Video Decoder");
    c.graph->AddFilter(c.sink.get(), u"sink");
    EXPECT_EQ(c.graph->ConnectDirect(PinNamed(c.src.get(), u"Out").get(), PinNamed(c.dec.get(), u"Video Input").get(),
                                     nullptr),
              S_OK);
    EXPECT_EQ(c.graph->ConnectDirect(PinNamed(c.dec.get(), u"Video Output 1").get(), PinNamed(c.sink.get(), u"In").get(),
                                     nullptr),
              S_OK);
    return c;
  }
  static void RunToEnd(Chain& c) {
    ASSERT_TRUE(SUCCEEDED(c.graph.as<IMediaControl>()->Run()));
    EXPECT_TRUE(c.cap->WaitForEndOfStream(120000));
    c.graph.as<IMediaControl>()->Stop();
  }
};

// Every picture equals ffmpeg's, whether the stream comes whole, in random pieces or a byte
// at a time at the start.
TEST_F(Mpeg2Decoder, PicturesEqualTheReferenceHoweverTheStreamIsCut) {
  const Reference& ref = Ref();
  struct Cut {
    const char* name;
    LONG min, max;
  } cuts[] = {{"whole 1 MiB samples", 1 << 20, 1 << 20}, {"random 1..70000", 1, 70000}, {"random 1..300", 1, 300}};
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    Chain c = Build(MEDIASUBTYPE_I420);
    c.push->SetData(ref.es);
    if (cut.min == cut.max)
      c.push->SetSizes({cut.max});
    else
      c.push->SetRandomSizes(cut.min, cut.max, 7);
    RunToEnd(c);
    auto got = c.cap->Samples();
    size_t n = ref.frames.size() / kFrame;
    ASSERT_EQ(got.size(), n);
    ASSERT_GT(n, 10u);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(got[i].bytes.size(), kFrame) << "picture " << i;
      ASSERT_TRUE(std::equal(got[i].bytes.begin(), got[i].bytes.end(), ref.frames.begin() + i * kFrame))
          << "picture " << i;
    }
  }
}

// The other layouts hold the same picture: YV12 with the chroma planes swapped, NV12 with them
// interleaved, YUY2 with the chroma rows of the 4:2:0 picture repeated.
TEST_F(Mpeg2Decoder, EveryOutputLayoutCarriesTheSamePicture) {
  const Reference& ref = Ref();
  Bytes es(ref.es.begin(), ref.es.begin() + std::min<size_t>(ref.es.size(), 600000));
  const uint8_t* y = ref.frames.data();
  const uint8_t* u = y + kW * kH;
  const uint8_t* v = u + kW * kH / 4;
  for (const GUID* sub : {&MEDIASUBTYPE_YV12, &MEDIASUBTYPE_NV12, &MEDIASUBTYPE_YUY2}) {
    Chain c = Build(*sub);
    c.push->SetData(es);
    c.push->SetRandomSizes(100, 20000, 3);
    RunToEnd(c);
    auto got = c.cap->Samples();
    ASSERT_FALSE(got.empty());
    const Bytes& f = got[0].bytes;
    bool same = true;
    if (*sub == MEDIASUBTYPE_YUY2) {
      ASSERT_EQ(f.size(), size_t{kW} * 2 * kH);
      for (int r = 0; r < kH && same; ++r)
        for (int x = 0; x < kW; x += 2) {
          const uint8_t* o = &f[size_t(r) * kW * 2 + size_t(x) * 2];
          size_t ci = size_t(r / 2) * (kW / 2) + size_t(x / 2);
          same = same && o[0] == y[r * kW + x] && o[2] == y[r * kW + x + 1] && o[1] == u[ci] && o[3] == v[ci];
        }
    } else {
      ASSERT_EQ(f.size(), kFrame);
      same = std::equal(y, y + kW * kH, f.begin());
      const uint8_t* c0 = f.data() + kW * kH;
      for (size_t i = 0; i < size_t{kW} * kH / 4 && same; ++i) {
        if (*sub == MEDIASUBTYPE_YV12)
          same = c0[i] == v[i] && c0[kW * kH / 4 + i] == u[i];
        else {
          size_t r = i / (kW / 2), x = i % (kW / 2);
          same = c0[r * kW + 2 * x] == u[i] && c0[r * kW + 2 * x + 1] == v[i];
        }
      }
    }
    EXPECT_TRUE(same);
  }
}

// Through the demultiplexer the pictures come in display order with the capture's own
// presentation times, as many as ffmpeg decodes from it.
TEST_F(Mpeg2Decoder, TimesFromTheDemultiplexerComeInDisplayOrder) {
  const Reference& ref = Ref();
  ASSERT_GT(ref.pid, 0);
  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph.put_void()), S_OK);
  ComPtr<IBaseFilter> src, demux, dec;
  ASSERT_EQ(dshow::CreateAsyncFileSource(nullptr, IID_IBaseFilter, src.put_void()), S_OK);
  ASSERT_EQ(dshow::CreateMpeg2Demultiplexer(nullptr, IID_IBaseFilter, demux.put_void()), S_OK);
  ASSERT_EQ(dshow::CreateMpeg2VideoDecoder(nullptr, IID_IBaseFilter, dec.put_void()), S_OK);
  std::u16string name = dshow::ToUtf16(Capture().string());
  ASSERT_EQ(src.as<IFileSourceFilter>()->Load(name.c_str(), nullptr), S_OK);
  CaptureSink* cap = nullptr;
  auto sink = CaptureSink::Create(&cap);
  graph->AddFilter(src.get(), u"src");
  graph->AddFilter(demux.get(), u"demux");
  graph->AddFilter(dec.get(), u"dec");
  graph->AddFilter(sink.get(), u"sink");
  ASSERT_EQ(graph->ConnectDirect(PinNamed(src.get(), u"Output").get(), PinNamed(demux.get(), u"MPEG-2 Stream").get(), nullptr),
            S_OK);
  CMediaType mt = TypeOf(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO);
  ComPtr<IPin> pin;
  ASSERT_EQ(demux.as<IMpeg2Demultiplexer>()->CreateOutputPin(&mt, const_cast<LPWSTR>(u"Video Out"), pin.put()), S_OK);
  ULONG pid = static_cast<ULONG>(ref.pid);
  pin.as<IMPEG2PIDMap>()->MapPID(1, &pid, MEDIA_ELEMENTARY_STREAM);
  ASSERT_EQ(graph->ConnectDirect(pin.get(), PinNamed(dec.get(), u"Video Input").get(), nullptr), S_OK);
  ASSERT_EQ(graph->ConnectDirect(PinNamed(dec.get(), u"Video Output 1").get(), PinNamed(sink.get(), u"In").get(), nullptr),
            S_OK);
  ASSERT_TRUE(SUCCEEDED(graph.as<IMediaControl>()->Run()));
  EXPECT_TRUE(cap->WaitForEndOfStream(120000));
  graph.as<IMediaControl>()->Stop();
  auto got = cap->Samples();
  ASSERT_GT(got.size(), 10u);
  EXPECT_EQ(got.size(), ref.frames.size() / kFrame);
  // ffprobe's presentation times of the capture's pictures (display order; the capture ends
  // inside a GOP, so the last ones are not evenly spaced). Ours, relative to our first, are
  // the same as the tail of ffprobe's relative to the matching picture.
  std::string out;
  vt::run("ffprobe -v quiet -select_streams v:0 -show_entries frame=pts -of csv=p=0 " +
              vt::shell_quote(Capture().string()),
          &out);
  std::vector<int64_t> ff;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (end > at && std::isdigit(static_cast<unsigned char>(out[at]))) ff.push_back(std::stoll(out.substr(at, end - at)));
    at = end + 1;
  }
  ASSERT_GE(ff.size(), got.size());
  size_t k = ff.size() - got.size();
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i].hasTime);
    EXPECT_EQ((got[i].start - got[0].start) * 9 / 1000, ff[k + i] - ff[k]) << "picture " << i;
    EXPECT_EQ(got[i].stop - got[i].start, 400000);
  }
}

// Damage anywhere in the stream: the decoder goes on, never writes past a buffer, and after a
// discontinuity starts cleanly from the next sequence.
TEST_F(Mpeg2Decoder, DamagedInputIsSurvived) {
  Bytes es(Ref().es.begin(), Ref().es.begin() + std::min<size_t>(Ref().es.size(), 800000));
  std::mt19937 rng(11);
  for (int i = 0; i < 400; ++i) es[rng() % es.size()] = static_cast<uint8_t>(rng());
  Chain c = Build(MEDIASUBTYPE_I420);
  c.push->SetData(es);
  c.push->SetRandomSizes(1, 40000, 5);
  c.push->SetDiscontinuities({10, 40});
  RunToEnd(c);
  auto got = c.cap->Samples();
  EXPECT_GT(got.size(), 5u);
  for (auto& s : got) EXPECT_EQ(s.bytes.size(), kFrame);
}

// Offsets of the sequence headers in an elementary stream.
std::vector<size_t> SequenceHeaders(const Bytes& es) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 4 <= es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB3) at.push_back(i);
  return at;
}

// Feeds bytes to the decoder's input as upstream would, in pieces of the connection's buffers;
// the first result that is not S_OK (a flush) ends it.
HRESULT Feed(IPin* in, const uint8_t* p, size_t n) {
  auto mem = ComPtr<IPin>(in).as<IMemInputPin>();
  ComPtr<IMemAllocator> alloc;
  if (!mem || FAILED(mem->GetAllocator(alloc.put()))) return E_FAIL;
  while (n > 0) {
    IMediaSample* s = nullptr;
    HRESULT hr = alloc->GetBuffer(&s, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* buf = nullptr;
    s->GetPointer(&buf);
    const size_t len = std::min<size_t>(n, size_t(s->GetSize()));
    std::memcpy(buf, p, len);
    s->SetActualDataLength(LONG(len));
    s->SetTime(nullptr, nullptr);
    hr = mem->Receive(s);
    s->Release();
    if (hr != S_OK) return hr;
    p += len;
    n -= len;
  }
  return S_OK;
}

// Pictures decoded while downstream holds one, then a flush: none of them arrives after it;
// the stream fed after the flush gives its new segment first, then exactly its own pictures
// (ffmpeg's from the start), then the end.
TEST_F(Mpeg2Decoder, NothingDecodedBeforeAFlushArrivesAfterIt) {
  const Bytes& es = Ref().es;
  const auto heads = SequenceHeaders(es);
  ASSERT_GE(heads.size(), 4u);
  Chain c = Build(MEDIASUBTYPE_I420);
  c.push->SetData({});
  c.push->Gate(true);  // the test feeds the decoder itself
  c.cap->Hold(true);
  ASSERT_TRUE(SUCCEEDED(c.graph.as<IMediaControl>()->Run()));
  ComPtr<IPin> in = PinNamed(c.dec.get(), u"Video Input");
  // From the middle of the stream, so that a picture left over would not look like a new one.
  std::thread feeder([&] { Feed(in.get(), es.data() + heads[3], es.size() - heads[3]); });
  EXPECT_TRUE(c.cap->WaitUntilHeld(20000));
  EXPECT_EQ(in->BeginFlush(), S_OK);
  feeder.join();
  EXPECT_EQ(in->EndFlush(), S_OK);
  c.cap->Hold(false);
  EXPECT_EQ(in->NewSegment(0, 10000000, 1.0), S_OK);
  EXPECT_EQ(Feed(in.get(), es.data(), heads[2]), S_OK);
  EXPECT_EQ(in->EndOfStream(), S_OK);
  EXPECT_TRUE(c.cap->WaitForEndOfStream(20000));
  const auto calls = c.cap->Calls();
  const auto samples = c.cap->Samples();
  c.push->Gate(false);
  c.graph.as<IMediaControl>()->Stop();

  const auto flushEnd = std::find_if(calls.begin(), calls.end(), [](auto& k) { return k.kind == CapturedCall::EndFlush; });
  ASSERT_NE(flushEnd, calls.end());
  ASSERT_GT(calls.end() - flushEnd, 2);
  EXPECT_EQ(flushEnd[1].kind, CapturedCall::NewSegment);
  size_t pictures = 0;
  for (auto k = flushEnd + 2; k != calls.end(); ++k) {
    if (k->kind != CapturedCall::Sample) {
      EXPECT_EQ(k->kind, CapturedCall::EndOfStream);
      EXPECT_EQ(k + 1, calls.end()) << "calls after the end";
      break;
    }
    ASSERT_LT(k->sample, samples.size());
    ASSERT_LT((pictures + 1) * kFrame, Ref().frames.size());
    EXPECT_TRUE(std::equal(samples[k->sample].bytes.begin(), samples[k->sample].bytes.end(),
                           Ref().frames.begin() + std::ptrdiff_t(pictures * kFrame)))
        << "picture " << pictures << " after the flush";
    ++pictures;
  }
  EXPECT_GT(pictures, 12u);  // two groups of pictures
}

}  // namespace
