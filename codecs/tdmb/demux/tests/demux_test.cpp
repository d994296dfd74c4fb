// tdmb_demux in file mode: the ensemble writer's service from a push source, access units into
// two capture sinks, IDMBSystem's record while it plays and an AVI file beside it.
#include <gtest/gtest.h>

#include <utility>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "tdmb/dmb_system.h"
#include "tdmb/ensemble_writer.h"
#include "tdmb/filter_testing.h"
#include "tdmb/tdmb_demux_filter.h"
#include "vantra/testing.h"

namespace {

namespace vt = vantra::testing;
using dshow::test::CaptureSink;
using dshow::test::Pin;
using dshow::test::PushSource;
using tdmb::testing::StreamType;
using Bytes = std::vector<uint8_t>;

ComPtr<IBaseFilter> NewFilter() { return tdmb::testing::AsFilter(tdmb::CDmbDemuxFilter::Create(nullptr, nullptr)); }

TEST(TdmbDemux, PinsFollowTheInputType) {
  auto f = NewFilter();
  auto* d = dynamic_cast<tdmb::CDmbDemuxFilter*>(f.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->GetPinCount(), 1);
  ComPtr<IPin> pin;
  EXPECT_EQ(f->FindPin(u"Video Out", pin.put()), VFW_E_NOT_FOUND);
  EXPECT_EQ(f->FindPin(u"Other", pin.put()), VFW_E_NOT_FOUND);
  ASSERT_EQ(f->FindPin(u"DMB In", pin.put()), S_OK);
  auto* in = static_cast<tdmb::CDmbInputPin*>(d->GetPin(0));
  CMediaType live = StreamType(KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT), other = StreamType(MEDIASUBTYPE_PCM);
  CMediaType file = StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT);
  EXPECT_EQ(in->CheckMediaType(&other), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_EQ(in->CheckMediaType(&live), S_OK);
  EXPECT_EQ(d->GetPinCount(), 1);
  EXPECT_EQ(in->SetMediaType(&file), S_OK);
  EXPECT_EQ(d->GetPinCount(), 3);
  EXPECT_FALSE(d->Live());
  EXPECT_EQ(in->CheckMediaType(&live), VFW_E_TYPE_NOT_ACCEPTED);  // the pins belong to file mode now
  EXPECT_EQ(f->FindPin(u"Audio Out", pin.put()), S_OK);
  // The rate-change property set on the input pin: taken and ignored; others refused.
  ComPtr<IKsPropertySet> props;
  ASSERT_EQ(Pin(f.get(), u"DMB In")->QueryInterface(IID_IKsPropertySet, props.put_void()), S_OK);
  const GUID rate = guid("A503C5C0-1D1D-11D1-AD80-444553540000");
  const GUID rate2 = guid("C830ACBD-AB07-492F-8852-45B6987C2979");
  const HRESULT notFound = hr_from_u32(0x80070492);
  DWORD support = 0, returned = 9;
  EXPECT_EQ(props->Set(rate, 1, nullptr, 0, nullptr, 0), S_OK);
  EXPECT_EQ(props->Get(rate, 1, nullptr, 0, nullptr, 0, &returned), S_OK);
  EXPECT_EQ(props->Set(rate2, 1, nullptr, 0, nullptr, 0), notFound);
  EXPECT_EQ(props->QuerySupported(rate2, 1, &support), S_OK);
  EXPECT_EQ(support, 3u);
  EXPECT_EQ(props->QuerySupported(IID_IKsPropertySet, 1, &support), notFound);

  ComPtr<IDMBSystem> system;
  ASSERT_EQ(f->QueryInterface(IID_IDMBSystem, system.put_void()), S_OK);
  std::vector<uint8_t> buffer(1096, 0xAB);
  EXPECT_EQ(system->GetInfo(tdmb::IDMB_GET_STREAM_INFO, buffer.data()), S_OK);
  EXPECT_EQ(buffer[0], 0xAB);  // nothing parsed yet
}

// The writer's service from real media, pushed through source -> parser -> two capture sinks.
struct ServiceGraph {
  tdmb::testing::EncodedMedia m;
  ComPtr<IGraphBuilder> g;
  PushSource* src = nullptr;
  CaptureSink *vsink = nullptr, *asink = nullptr;
  ComPtr<IBaseFilter> fsrc, fv, fa, f;
  tdmb::CDmbDemuxFilter* d = nullptr;
  size_t bytes = 0;  // the stream's length

  // False (with a failure recorded) when a step fails.
  bool Build(const vt::TempDir& dir, double seconds, const GUID& subtype) {
    if (!tdmb::testing::EncodeMedia(dir.path(), seconds, m, 48000, 15)) return false;
    tdmb::testing::Description desc;
    desc.sps = m.sps;
    desc.pps = m.pps;
    tdmb::testing::EnsembleWriter w(desc);
    if (dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()) != S_OK) return false;
    fsrc = PushSource::Create(&src);
    fv = CaptureSink::Create(&vsink);
    fa = CaptureSink::Create(&asink);
    f = NewFilter();
    d = dynamic_cast<tdmb::CDmbDemuxFilter*>(f.get());
    Bytes data = w.Mux(m, 900000);
    bytes = data.size();
    src->SetData(std::move(data));
    src->SetRandomSizes(188, 188 * 40, 3);
    src->SetMediaType(StreamType(subtype));
    g->AddFilter(fsrc.get(), u"Source");
    g->AddFilter(f.get(), u"Parser");
    g->AddFilter(fv.get(), u"Video");
    g->AddFilter(fa.get(), u"Audio");
    return g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(f.get(), u"DMB In").get(), nullptr) == S_OK &&
           g->ConnectDirect(Pin(f.get(), u"Video Out").get(), Pin(fv.get(), u"In").get(), nullptr) == S_OK &&
           g->ConnectDirect(Pin(f.get(), u"Audio Out").get(), Pin(fa.get(), u"In").get(), nullptr) == S_OK;
  }
};

TEST(TdmbDemuxReference, FileServiceToBothOutputsAndAvi) {
  if (!vt::have_program("ffmpeg") || !vt::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg missing";
  vt::TempDir dir;
  ServiceGraph sg;
  ASSERT_TRUE(sg.Build(dir, 3, MEDIASUBTYPE_MPEG2_TRANSPORT));
  auto& m = sg.m;
  auto& f = sg.f;
  auto& g = sg.g;

  ComPtr<IDMBSystem> system;
  ASSERT_EQ(f->QueryInterface(IID_IDMBSystem, system.put_void()), S_OK);
  char name[1024] = {};
  auto avi = dir / "svc.avi";
  std::snprintf(name, sizeof name, "%s", avi.string().c_str());
  ASSERT_EQ(system->SetInfo(tdmb::IDMB_ENABLE_CONVERT, name), S_OK);

  auto mc = g.as<IMediaControl>();
  auto ev = g.as<IMediaEventEx>();
  ASSERT_TRUE(SUCCEEDED(mc->Run()));
  LONG code = 0;
  EXPECT_EQ(ev->WaitForCompletion(LONG(dshow::kInfinite), &code), S_OK);
  tdmb::DmbStreamInfo info{};
  EXPECT_EQ(system->GetInfo(tdmb::IDMB_GET_STREAM_INFO, &info), S_OK);
  EXPECT_EQ(info.valid, 1u);
  EXPECT_EQ(info.width, 320u);
  EXPECT_EQ(info.audio[0].sampleRate, 48000u);
  EXPECT_EQ(info.convertEnabled, 1u);
  EXPECT_EQ(mc->Stop(), S_OK);

  auto video = sg.vsink->Samples(), audio = sg.asink->Samples();
  // The rings keep the last few units back for pacing (about 0.3 s, not drained at the end);
  // the rest goes out in order.
  EXPECT_GT(video.size(), m.videoUnits.size() - 8);
  EXPECT_GT(audio.size(), m.audioFrames.size() - 16);
  ASSERT_FALSE(video.empty());
  EXPECT_TRUE(video[0].discontinuity);
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_TRUE(video[i].sync);
    EXPECT_EQ(video[i].start, video[i].stop);
    if (i) {
      EXPECT_GT(video[i].start, video[i - 1].start);
    }
  }
  EXPECT_EQ(video[0].start, 0);
  EXPECT_EQ(video[1].start, 666667);
  const Bytes& first = video[0].bytes;
  ASSERT_GT(first.size(), 5u);
  EXPECT_EQ(first[4] & 0x1F, 7);  // the SPS leads the IDR picture
  for (const auto& a : audio) {
    ASSERT_GT(a.bytes.size(), 40u);
    EXPECT_EQ(a.bytes[0], 2);  // AAC LC in the configuration prefix
    EXPECT_EQ(a.bytes[1], 3);  // 48 kHz
  }
  // The AVI written beside the delivery holds what was delivered.
  std::string out;
  ASSERT_EQ(vt::run("ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of csv=p=0 " +
                        vt::shell_quote(avi.string()),
                    &out),
            0);
  EXPECT_NE(out.find("h264"), std::string::npos) << out;
  EXPECT_NE(out.find("mp3"), std::string::npos) << out;
  std::string errors;
  ASSERT_EQ(vt::run("ffmpeg -v error -i " + vt::shell_quote(avi.string()) + " -f null - 2>&1", &errors), 0);
  EXPECT_EQ(errors, "");
}

// Live mode: the input thread parses; each output pin's thread delivers the units stamped on
// the wall clock (half a second ahead of it at the first unit).
TEST(TdmbDemuxReference, LiveServiceThroughThePinThreads) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  vt::TempDir dir;
  ServiceGraph sg;
  ASSERT_TRUE(sg.Build(dir, 2, KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT));
  ASSERT_TRUE(sg.d->Live());
  auto& m = sg.m;
  auto& g = sg.g;
  auto* d = sg.d;
  // Position requests on a live pin reach the source through the parser's input.
  ComPtr<IMediaSeeking> up, pass;
  ComPtr<IMediaPosition> position;
  ASSERT_EQ(Pin(sg.fsrc.get(), u"Out")->QueryInterface(IID_IMediaSeeking, up.put_void()), S_OK);
  ASSERT_EQ(Pin(sg.f.get(), u"Video Out")->QueryInterface(IID_IMediaSeeking, pass.put_void()), S_OK);
  EXPECT_EQ(Pin(sg.f.get(), u"Audio Out")->QueryInterface(IID_IMediaPosition, position.put_void()), S_OK);
  DWORD capsUp = 0, capsPass = 0;
  EXPECT_EQ(pass->GetCapabilities(&capsPass), up->GetCapabilities(&capsUp));
  EXPECT_EQ(capsPass, capsUp);
  LONGLONG durUp = -1, durPass = -1;
  EXPECT_EQ(pass->GetDuration(&durPass), up->GetDuration(&durUp));
  EXPECT_EQ(durPass, durUp);

  auto mc = g.as<IMediaControl>();
  ASSERT_TRUE(SUCCEEDED(mc->Run()));
  // Every unit but the last of each stream (held until the next starts) comes out.
  size_t wantVideo = m.videoUnits.size() - 1, wantAudio = m.audioFrames.size() - 1;
  for (int i = 0; i < 1000 && (d->Delivered(true) < wantVideo || d->Delivered(false) < wantAudio); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(mc->Stop(), S_OK);  // joins both pin threads
  EXPECT_EQ(d->Delivered(true), wantVideo);
  EXPECT_EQ(d->Delivered(false), wantAudio);

  std::vector<dshow::test::CapturedSample> video;
  for (auto& s : sg.vsink->Samples())
    if (!s.bytes.empty()) video.push_back(s);
  ASSERT_EQ(video.size(), wantVideo);
  EXPECT_TRUE(video[0].discontinuity);
  EXPECT_GE(video[0].start, 5000000);  // the base opens 0.5 s ahead of the clock
  // Times follow the stream's own steps of 1/15 s; the first audio unit (a discontinuity)
  // re-bases both pins on the clock once, wherever the video pin then is.
  size_t rebases = 0;
  for (size_t i = 1; i < video.size(); ++i) {
    int64_t step = video[i].start - video[i - 1].start;
    EXPECT_GE(step, 0) << i;
    if (step < 666666 || step > 666667) ++rebases;
  }
  EXPECT_LE(rebases, 1u);
  EXPECT_EQ(video[0].bytes[4] & 0x1F, 7);  // the first unit is an IDR picture with its SPS first
}

// A stop while the live input waits for held output pins to drain (the renderers behind them
// no longer take samples): the stop ends the wait instead of waiting for it for ever.
TEST(TdmbDemuxReference, StopEndsALiveReceiveWaitingForHeldPins) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  vt::TempDir dir;
  ServiceGraph sg;
  ASSERT_TRUE(sg.Build(dir, 8, KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT));
  sg.vsink->Hold(true);
  sg.asink->Hold(true);
  auto mc = sg.g.as<IMediaControl>();
  ASSERT_TRUE(SUCCEEDED(mc->Run()));
  ASSERT_TRUE(sg.vsink->WaitUntilHeld(20000));
  ASSERT_TRUE(sg.asink->WaitUntilHeld(20000));
  // The source pushes until the parser's queues are full and its input waits (eight seconds
  // are more than the queues hold).
  size_t last = sg.src->Delivered();
  ASSERT_TRUE(vt::poll_until(
      [&] {
        const size_t now = sg.src->Delivered();
        return std::exchange(last, now) == now && now > 0;
      },
      std::chrono::milliseconds(300), 60));
  EXPECT_EQ(mc->Stop(), S_OK);
}

// A recorder beside the live input (the tee hands it each capture sample after the parser, on
// the same thread): held pins hold the input only a bounded time, the capture's thread passes
// every sample on and the preview drops what its pins cannot take. Without the recorder the
// input waits for the pins (the stop test above).
TEST(TdmbDemuxReference, BesideARecordingHeldPinsDoNotHoldTheCapturesThread) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  vt::TempDir dir;
  ServiceGraph sg;
  ASSERT_TRUE(sg.Build(dir, 8, KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT));
  constexpr LONG kSample = 188 * 20;
  sg.src->SetSizes({kSample});
  const size_t samples = (sg.bytes + kSample - 1) / kSample;
  ComPtr<IDMBSystem> system;
  ASSERT_EQ(sg.f->QueryInterface(IID_IDMBSystem, system.put_void()), S_OK);
  uint32_t on = 1;
  ASSERT_EQ(system->SetInfo(tdmb::IDMB_SET_RECORDING, &on), S_OK);
  sg.vsink->Hold(true);
  sg.asink->Hold(true);
  auto mc = sg.g.as<IMediaControl>();
  ASSERT_TRUE(SUCCEEDED(mc->Run()));
  EXPECT_TRUE(vt::poll_until([&] { return sg.src->Delivered() >= samples; }, std::chrono::milliseconds(50), 600))
      << sg.src->Delivered() << " of " << samples << " samples passed the parser";
  EXPECT_TRUE(sg.vsink->WaitUntilHeld(5000)) << "the preview had its first picture";
  sg.vsink->Hold(false);
  sg.asink->Hold(false);
  EXPECT_EQ(mc->Stop(), S_OK);
}

}  // namespace

namespace {

// Live pins with the input unconnected serve the DAB graph: the audio pin takes any type and
// (without a receiver) any peer, the video pin refuses; they say they are not live sources.
TEST(TdmbDemux, LivePinsPushSourceAndDabHooks) {
  auto f = NewFilter();
  auto* d = dynamic_cast<tdmb::CDmbDemuxFilter*>(f.get());
  auto* in = static_cast<tdmb::CDmbInputPin*>(d->GetPin(0));
  CMediaType live = StreamType(KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT), any = StreamType(MEDIASUBTYPE_PCM);
  ASSERT_EQ(in->SetMediaType(&live), S_OK);
  auto* video = static_cast<tdmb::CDmbFileOutputPin*>(d->GetPin(1));
  auto* audio = static_cast<tdmb::CDmbFileOutputPin*>(d->GetPin(2));
  EXPECT_EQ(audio->CheckMediaType(&any), S_OK);
  EXPECT_EQ(video->CheckMediaType(&any), E_INVALIDARG);
  EXPECT_EQ(video->CheckConnect(nullptr), E_UNEXPECTED);
  EXPECT_EQ(audio->CheckConnect(nullptr), S_OK);
  ComPtr<IAMPushSource> push;
  ASSERT_EQ(Pin(f.get(), u"Video Out")->QueryInterface(IID_IAMPushSource, push.put_void()), S_OK);
  ULONG flags = 0;
  EXPECT_EQ(push->GetPushSourceFlags(&flags), S_OK);
  EXPECT_EQ(flags, AM_PUSHSOURCECAPS_NOT_LIVE);
  REFERENCE_TIME t = 0;
  EXPECT_EQ(push->GetLatency(&t), E_POINTER);
  EXPECT_EQ(push->SetStreamOffset(0), E_POINTER);
  // File-mode pins are not push sources.
  auto file = NewFilter();
  auto* fd = dynamic_cast<tdmb::CDmbDemuxFilter*>(file.get());
  CMediaType ts = StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT);
  ASSERT_EQ(static_cast<tdmb::CDmbInputPin*>(fd->GetPin(0))->SetMediaType(&ts), S_OK);
  EXPECT_EQ(Pin(file.get(), u"Video Out")->QueryInterface(IID_IAMPushSource, push.put_void()), E_NOINTERFACE);
}


// The DAB graph's parser: its input stays unconnected and its audio pin's connection only
// attaches the back end, without an allocator; the graph around it still runs and stops.
TEST(TdmbDemux, AGraphWithTheDabAudioPinConnectedRuns) {
  ComPtr<IGraphBuilder> g;
  ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  auto f = NewFilter();
  auto* d = dynamic_cast<tdmb::CDmbDemuxFilter*>(f.get());
  CMediaType live = StreamType(KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT);
  ASSERT_EQ(static_cast<tdmb::CDmbInputPin*>(d->GetPin(0))->SetMediaType(&live), S_OK);
  CaptureSink* sink = nullptr;
  auto fs = CaptureSink::Create(&sink);
  ASSERT_EQ(g->AddFilter(f.get(), u"Parser"), S_OK);
  ASSERT_EQ(g->AddFilter(fs.get(), u"Sink"), S_OK);
  // A whole type: the pin offers none of its own here.
  CMediaType pcm = tdmb::testing::PcmType();
  ASSERT_EQ(g->ConnectDirect(Pin(f.get(), u"Audio Out").get(), Pin(fs.get(), u"In").get(), &pcm), S_OK);
  auto mc = g.as<IMediaControl>();
  EXPECT_EQ(mc->Run(), S_OK);
  EXPECT_EQ(mc->Stop(), S_OK);
  EXPECT_EQ(sink->SampleCount(), 0u);
}

}  // namespace
