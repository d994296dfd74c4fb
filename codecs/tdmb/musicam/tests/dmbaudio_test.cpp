// dmbaudio in a graph: a push source of layer II bytes, the filter and a capture sink that
// stands where the audio renderer stands.
#include <gtest/gtest.h>

#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "tdmb/dmbaudio_filter.h"
#include "tdmb/filter_testing.h"
#include "vantra/testing.h"

namespace {

namespace vt = vantra::testing;
using dshow::test::CaptureSink;
using dshow::test::Pin;
using dshow::test::PushSource;
using tdmb::testing::StreamType;
using Bytes = std::vector<uint8_t>;

ComPtr<IBaseFilter> NewFilter() {
  return tdmb::testing::AsFilter(tdmb::CMusicamDecoderFilter::Create(nullptr, nullptr));
}

struct Run {
  HRESULT connect = E_FAIL;
  std::vector<dshow::test::CapturedSample> samples;
  Bytes bytes;
};

Run RunGraph(const Bytes& data, const char16_t* sinkName) {
  Run r;
  ComPtr<IGraphBuilder> g;
  EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  PushSource* src = nullptr;
  CaptureSink* sink = nullptr;
  auto fsrc = PushSource::Create(&src);
  auto fsink = CaptureSink::Create(&sink);
  auto f = NewFilter();
  src->SetData(data);
  src->SetRandomSizes(100, 3000, 5);
  src->SetMediaType(StreamType(KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT));
  g->AddFilter(fsrc.get(), u"Source");
  g->AddFilter(f.get(), u"dmbaudio");
  g->AddFilter(fsink.get(), sinkName);
  EXPECT_EQ(g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(f.get(), u"In").get(), nullptr), S_OK);
  r.connect = g->ConnectDirect(Pin(f.get(), u"Out").get(), Pin(fsink.get(), u"In").get(), nullptr);
  if (FAILED(r.connect)) return r;
  auto mc = g.as<IMediaControl>();
  auto ev = g.as<IMediaEventEx>();
  EXPECT_TRUE(SUCCEEDED(mc->Run()));
  LONG code = 0;
  EXPECT_EQ(ev->WaitForCompletion(LONG(dshow::kInfinite), &code), S_OK);
  EXPECT_EQ(mc->Stop(), S_OK);
  r.samples = sink->Samples();
  for (const auto& s : r.samples) r.bytes.insert(r.bytes.end(), s.bytes.begin(), s.bytes.end());
  return r;
}

Bytes Mp2(const vt::TempDir& dir, int rate, const char* name) {
  auto path = dir / name;
  EXPECT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) +
                    " -t 0.5 -ac 2 -c:a mp2 -b:a 128k -f mp2 " + vt::shell_quote(path.string())),
            0);
  return vt::read_file(path);
}

TEST(TdmbDmbAudio, InputTypesAndTheFixedOutputType) {
  auto f = NewFilter();
  auto* m = dynamic_cast<tdmb::CMusicamDecoderFilter*>(f.get());
  ASSERT_NE(m, nullptr);
  CLSID id{};
  f->GetClassID(&id);
  EXPECT_EQ(id, CLSID_OskaMusicamDecoder);
  struct Case {
    GUID major, sub;
    HRESULT hr;
  } cases[] = {{MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT, S_OK},
               {MEDIATYPE_Stream, KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT, S_OK},
               {MEDIATYPE_Stream, MEDIASUBTYPE_PCM, VFW_E_TYPE_NOT_ACCEPTED},
               {MEDIATYPE_Audio, MEDIASUBTYPE_MPEG2_TRANSPORT, VFW_E_TYPE_NOT_ACCEPTED}};
  for (const auto& c : cases) {
    CMediaType mt;
    mt.SetType(&c.major);
    mt.SetSubtype(&c.sub);
    EXPECT_EQ(m->CheckInputType(&mt), c.hr);
  }
  CMediaType out;
  EXPECT_EQ(m->GetMediaType(-1, &out), E_INVALIDARG);
  EXPECT_EQ(m->GetMediaType(1, &out), VFW_S_NO_MORE_ITEMS);
  ASSERT_EQ(m->GetMediaType(0, &out), S_OK);
  WAVEFORMATEX w;
  std::memcpy(&w, out.Format(), sizeof w);
  EXPECT_EQ(w.nSamplesPerSec, 48000u);
  EXPECT_EQ(w.nChannels, 2);
  EXPECT_EQ(w.nAvgBytesPerSec, 192000u);
  EXPECT_EQ(out.lSampleSize, 4608u);
}

TEST(TdmbDmbAudio, DecodesOnlyBeforeAKnownRenderer) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  vt::TempDir dir;
  Bytes s = Mp2(dir, 48000, "a.mp2");
  EXPECT_TRUE(FAILED(RunGraph(s, u"Sink").connect));
  auto r = RunGraph(s, u"Default DirectSound Device");
  ASSERT_EQ(r.connect, S_OK);
  // The same PCM as the decode path gives, one sample per frame, untimed.
  tdmb::CMusicamDecoder dec;
  Bytes ref;
  dec.Receive(s.data(), s.size(), false, [&](const int16_t* pcm, size_t bytes, uint32_t) {
    auto* b = reinterpret_cast<const uint8_t*>(pcm);
    ref.insert(ref.end(), b, b + bytes);
  });
  EXPECT_EQ(r.samples.size(), dec.FramesDecoded());
  EXPECT_TRUE(r.bytes == ref);
  for (const auto& smp : r.samples) {
    EXPECT_FALSE(smp.hasTime);
    EXPECT_FALSE(smp.type.has_value());
  }
}

// A 24 kHz service: the first sample announces the 24 kHz type, so it does not play twice as
// fast on a 48 kHz connection.
TEST(TdmbDmbAudio, OutputTypeFollowsTheFrames) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  vt::TempDir dir;
  Bytes s = Mp2(dir, 24000, "b.mp2");
  auto r = RunGraph(s, u"Default WaveOut Device");
  ASSERT_EQ(r.connect, S_OK);
  ASSERT_FALSE(r.samples.empty());
  ASSERT_TRUE(r.samples[0].type.has_value());
  WAVEFORMATEX w;
  std::memcpy(&w, r.samples[0].type->Format(), sizeof w);
  EXPECT_EQ(w.nSamplesPerSec, 24000u);
  for (size_t i = 1; i < r.samples.size(); ++i) EXPECT_FALSE(r.samples[i].type.has_value());
}

}  // namespace
