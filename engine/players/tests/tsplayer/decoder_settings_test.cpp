// The player's settings calls on the decoders that play as the DTV decoder: "Oska DTV Video
// Decoder" itself and the platform's MPEG-2 decoder standing in for it. Both take the same
// settings interface, so the playback rate, DXVA use and display size the player writes must
// arrive as those settings on each of them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "dshow/video_renderers.h"
#include "dtv/filter.h"
#include "h264_filter.h"
#include "mpeg2dec/mpeg2dec.h"
#include "players/multiview.h"
#include "players/ts_player.h"
#include "vantra/testing.h"
#include "vdf/vdf.h"
#include "win/module.h"

namespace vt = vantra::testing;
using dshow::test::CaptureSink;
using dshow::test::PushSource;
using Bytes = std::vector<uint8_t>;

namespace {

// The player with its decoder slot opened to the test.
class DecoderPlayer : public players::CTsPlayer {
 public:
  void UseDecoder(IBaseFilter* f) { videoDecoder_ = ComPtr<IBaseFilter>(f); }
  int32_t Rate(int32_t rate) { return SetDecoderRate(rate); }
  using CTsPlayer::SetDecoderDxva;
  using CTsPlayer::SetUnifiedDecoder;
};

ComPtr<IBaseFilter> NewDtvDecoder() {
  ComPtr<IBaseFilter> f;
  EXPECT_EQ(dtv::CreateDtvDecoder(IID_IBaseFilter, f.put_void()), S_OK);
  return f;
}

ComPtr<IPin> PinOf(IBaseFilter* f, const char16_t* name) {
  ComPtr<IPin> p;
  f->FindPin(name, p.put());
  return p;
}

class PlayerDecoderCalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The DTV decoder loads its codec libraries from the build's library folder.
    win::seams::module_folders().set([] { return std::vector<std::filesystem::path>{KX_BIN_DIR}; });
    setenv("VANTRA_PLUGIN_DIR", KX_BIN_DIR, 1);
  }
  static void TearDownTestSuite() { win::seams::module_folders().reset(); }
  void SetUp() override { CoInitialize(nullptr); }
  void TearDown() override { CoUninitialize(); }
};

// The DTV decoder takes the rate in whole multiples of normal speed, as the player's rate
// (thousandths) divided down.
TEST_F(PlayerDecoderCalls, PlayerRateReachesTheDtvDecoder) {
  ComPtr<IBaseFilter> dec = NewDtvDecoder();
  ASSERT_TRUE(dec);
  DecoderPlayer p;
  p.UseDecoder(dec.get());
  const std::pair<int32_t, int32_t> rates[] = {{2000, 2}, {16000, 16}, {4000, 4}, {1000, 1}};
  for (auto [rate, speed] : rates) {
    ASSERT_EQ(p.Rate(rate), 0) << rate;
    dtv::DtvDecoderState s{};
    ASSERT_EQ(dtv::GetDtvDecoderState(dec.get(), &s), S_OK);
    EXPECT_EQ(s.playback_rate, speed) << rate;
  }
  p.UseDecoder(nullptr);
}

// DXVA use and display size from the player and from the multiviewer land in those settings,
// leaving the others as they were.
TEST_F(PlayerDecoderCalls, DxvaAndDisplayCallsSetThoseSettings) {
  ComPtr<IBaseFilter> dec = NewDtvDecoder();
  ASSERT_TRUE(dec);
  ComPtr<IVideoDec> settings = dec.as<IVideoDec>();
  ASSERT_TRUE(settings);
  auto value = [&](int32_t index) {
    int32_t v = -7;
    settings->GetValue(index, &v);
    return v;
  };
  const int32_t format = 2, display = 1;
  settings->SetValue(kVideoDecOutputFormat, &format);
  settings->SetValue(kVideoDecDisplaySize, &display);

  DecoderPlayer p;
  p.UseDecoder(dec.get());
  ASSERT_EQ(p.SetDecoderDxva(0), 0);
  EXPECT_EQ(value(kVideoDecUseDxva), 0);
  ASSERT_EQ(p.SetDecoderDxva(1), 0);
  EXPECT_EQ(value(kVideoDecUseDxva), 1);
  ASSERT_EQ(p.SetUnifiedDecoder(2), 0);
  EXPECT_EQ(value(kVideoDecDisplaySize), 0);  // always the full size
  EXPECT_EQ(value(kVideoDecOutputFormat), 2);
  EXPECT_EQ(value(kVideoDecCodecType), 0);
  p.UseDecoder(nullptr);

  // The mosaic's small pictures: software, quarter size.
  players::CTsMultiviewer mv(nullptr);
  ASSERT_EQ(mv.SetDecoderOptions(dec.get(), players::kDecoderDtv), 1);
  EXPECT_EQ(value(kVideoDecUseDxva), 0);
  EXPECT_EQ(value(kVideoDecDisplaySize), 2);
  EXPECT_EQ(value(kVideoDecOutputFormat), 2);
}

// The platform's decoder standing in: from twice normal speed the pictures nothing refers to
// are skipped, from sixteen times all but the intra ones, as ffmpeg skips them.
TEST_F(PlayerDecoderCalls, PlayerRateReachesThePlatformDecoder) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  vt::TempDir dir;
  const auto es = dir / "video.m2v";
  const std::string capture = vt::shell_quote(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string());
  ASSERT_EQ(vt::run("ffmpeg -v error -y -i " + capture + " -map 0:v:0 -c copy -f mpeg2video " +
                    vt::shell_quote(es.string())),
            0);
  const Bytes stream = vt::read_file(es);
  ASSERT_FALSE(stream.empty());
  // ffmpeg's count of the pictures it gives with a skip level.
  auto reference = [&](const char* skip) {
    std::string out;
    vt::run(std::string("ffmpeg -v error -skip_frame ") + skip + " -i " + vt::shell_quote(es.string()) +
                " -vsync passthrough -f framecrc -",
            &out);
    size_t n = 0;
    for (size_t at = 0; (at = out.find("\n0,", at)) != std::string::npos; ++at) ++n;
    return n;
  };

  struct Case {
    int32_t rate;
    const char* skip;
  } cases[] = {{1000, "default"}, {2000, "noref"}, {16000, "nokey"}};
  size_t previous = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph.put_void()), S_OK);
    ComPtr<IBaseFilter> dec;
    ASSERT_EQ(dshow::CreateMpeg2VideoDecoder(nullptr, IID_IBaseFilter, dec.put_void()), S_OK);
    PushSource* push = nullptr;
    CaptureSink* cap = nullptr;
    ComPtr<IBaseFilter> src = PushSource::Create(&push), sink = CaptureSink::Create(&cap);
    CMediaType in, out;
    in.SetType(&MEDIATYPE_Video);
    in.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
    out.SetType(&MEDIATYPE_Video);
    out.SetSubtype(&MEDIASUBTYPE_I420);
    push->SetMediaType(in);
    cap->Accept(out);
    push->SetData(stream);
    graph->AddFilter(src.get(), u"src");
    graph->AddFilter(dec.get(), u"dec");
    graph->AddFilter(sink.get(), u"sink");
    ASSERT_EQ(graph->ConnectDirect(PinOf(src.get(), u"Out").get(), PinOf(dec.get(), u"In").get(), nullptr),
              S_OK);
    ASSERT_EQ(graph->ConnectDirect(PinOf(dec.get(), u"Out").get(), PinOf(sink.get(), u"In").get(), nullptr),
              S_OK);

    DecoderPlayer p;
    p.UseDecoder(dec.get());
    ASSERT_EQ(p.Rate(c.rate), 0);
    p.UseDecoder(nullptr);

    ASSERT_TRUE(SUCCEEDED(graph.as<IMediaControl>()->Run()));
    EXPECT_TRUE(cap->WaitForEndOfStream(120000));
    graph.as<IMediaControl>()->Stop();
    const size_t got = cap->Samples().size();
    EXPECT_EQ(got, reference(c.skip));
    if (previous) {
      EXPECT_LT(got, previous);  // each level really skips more
    }
    previous = got;
  }
}

// H.264 plays through the Tarn264 decoder, which takes the same rate: above normal speed only
// the intra pictures are decoded, as many as ffmpeg gives when it skips all others.
TEST_F(PlayerDecoderCalls, PlayerRateReachesTheH264Decoder) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  vt::TempDir dir;
  const auto es = dir / "video.264";
  ASSERT_EQ(vt::run("ffmpeg -v error -y -i " + vt::shell_quote(vt::testdata("broadcast/dvb-h264-mp2.ts").string()) +
                    " -map 0:v:0 -c copy -f h264 " + vt::shell_quote(es.string())),
            0);
  std::string out;
  vt::run("ffmpeg -v error -skip_frame nointra -i " + vt::shell_quote(es.string()) + " -vsync passthrough -f framecrc -",
          &out);
  size_t intra = 0;
  for (size_t at = 0; (at = out.find("\n0,", at)) != std::string::npos; ++at) ++intra;
  ASSERT_GT(intra, 0u);
  size_t previous = 0;
  for (int32_t rate : {1000, 2000}) {
    SCOPED_TRACE(rate);
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph.put_void()), S_OK);
    HRESULT hr = S_OK;
    CUnknown* u = tarn264::CTestTarn264DecFilter::CreateInstance(nullptr, &hr);
    ASSERT_TRUE(u);
    ComPtr<IBaseFilter> dec;
    u->NonDelegatingQueryInterface(IID_IBaseFilter, dec.put_void());
    PushSource* push = nullptr;
    CaptureSink* cap = nullptr;
    ComPtr<IBaseFilter> src = PushSource::Create(&push), sink = CaptureSink::Create(&cap);
    CMediaType in;
    in.SetType(&MEDIATYPE_Video);
    in.SetSubtype(&MEDIASUBTYPE_H264);
    push->SetMediaType(in);
    push->SetData(vt::read_file(es));
    graph->AddFilter(src.get(), u"src");
    graph->AddFilter(dec.get(), u"dec");
    graph->AddFilter(sink.get(), u"sink");
    ASSERT_EQ(graph->ConnectDirect(PinOf(src.get(), u"Out").get(), PinOf(dec.get(), u"In").get(), nullptr), S_OK);
    ASSERT_EQ(graph->ConnectDirect(PinOf(dec.get(), u"Out").get(), PinOf(sink.get(), u"In").get(), nullptr), S_OK);

    DecoderPlayer p;
    p.UseDecoder(dec.get());
    ASSERT_EQ(p.Rate(rate), 0);  // no longer refused for want of the settings interface
    p.UseDecoder(nullptr);

    ASSERT_TRUE(SUCCEEDED(graph.as<IMediaControl>()->Run()));
    EXPECT_TRUE(cap->WaitForEndOfStream(120000));
    graph.as<IMediaControl>()->Stop();
    const size_t got = cap->Samples().size();
    if (rate == 2000) {
      EXPECT_EQ(got, intra);
      EXPECT_LT(got, previous);
    }
    previous = got;
  }
}

// With the viewer's defaults H.264 plays through "Oska H264 Dxva1 Decoder", which has no
// settings interface: the rate reaches it as a simple rate change on its input pin, and above
// normal speed the renderer is given as many pictures as ffmpeg gives when it skips all but
// the intra ones.
TEST_F(PlayerDecoderCalls, PlayerRateReachesTheDxva1Decoder) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  vt::TempDir dir;
  const auto es = dir / "video.264";
  ASSERT_EQ(vt::run("ffmpeg -v error -f lavfi -i testsrc2=size=352x288:rate=25 -frames:v 40 -pix_fmt yuv420p -c:v libx264 "
                    "-x264-params bframes=2:keyint=10:min-keyint=10:scenecut=0 -f h264 -y " +
                    vt::shell_quote(es.string())),
            0);
  auto count = [&](const char* skip) {
    std::string out;
    vt::run(std::string("ffmpeg -v error ") + skip + " -i " + vt::shell_quote(es.string()) +
                " -vsync passthrough -f framecrc -",
            &out);
    size_t n = 0;
    for (size_t at = 0; (at = out.find("\n0,", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const size_t all = count(""), intra = count("-skip_frame nointra");
  ASSERT_EQ(all, 40u);
  ASSERT_EQ(intra, 4u);
  const std::pair<int32_t, size_t> cases[] = {{2000, intra}, {1000, all}, {8000, intra}};
  for (auto [rate, expected] : cases) {
    SCOPED_TRACE(rate);
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph.put_void()), S_OK);
    ComPtr<IBaseFilter> dec, ren;
    ASSERT_EQ(vantra::vdf::CreateVdf(nullptr, IID_IBaseFilter, dec.put_void()), S_OK);
    dshow::SoftwareVideo* video = nullptr;
    ASSERT_EQ(dshow::CreateSoftwareRenderer(CLSID_VideoRenderer, nullptr, IID_IBaseFilter, ren.put_void(), &video), S_OK);
    std::atomic<size_t> shown{0};
    video->SetPictureTap([&](const dshow::RawPicture&) { ++shown; });
    PushSource* push = nullptr;
    ComPtr<IBaseFilter> src = PushSource::Create(&push);
    CMediaType in;
    in.SetType(&MEDIATYPE_Video);
    in.SetSubtype(&MEDIASUBTYPE_H264);
    in.SetFormatType(&FORMAT_VideoInfo2);
    VIDEOINFOHEADER2 vih{};
    vih.bmiHeader.biWidth = 352;
    vih.bmiHeader.biHeight = 288;
    vih.AvgTimePerFrame = 400000;
    in.SetFormat(reinterpret_cast<BYTE*>(&vih), sizeof vih);
    push->SetMediaType(in);
    push->SetData(vt::read_file(es));
    graph->AddFilter(src.get(), u"src");
    graph->AddFilter(dec.get(), u"Oska H264 Dxva1 Decoder");
    graph->AddFilter(ren.get(), u"renderer");
    ASSERT_EQ(graph->ConnectDirect(PinOf(src.get(), u"Out").get(), PinOf(dec.get(), u"In").get(), nullptr), S_OK);
    ASSERT_EQ(graph->ConnectDirect(PinOf(dec.get(), u"Out").get(), PinOf(ren.get(), u"Input").get(), nullptr), S_OK);

    DecoderPlayer p;
    p.UseDecoder(dec.get());
    ASSERT_EQ(p.Rate(rate), 0);
    p.UseDecoder(nullptr);

    graph.as<IMediaFilter>()->SetSyncSource(nullptr);
    ASSERT_TRUE(SUCCEEDED(graph.as<IMediaControl>()->Run()));
    LONG code = 0;
    EXPECT_EQ(graph.as<IMediaEventEx>()->WaitForCompletion(120000, &code), S_OK);
    graph.as<IMediaControl>()->Stop();
    EXPECT_EQ(shown.load(), expected);
  }
}

}  // namespace
