// The recorded-file players on files ffmpeg makes: the MPEG scan's codes against ffprobe's
// height and scan type (own files through the TS-to-PS path, plain program streams without
// the marker), and the MPEG player's graph, duration, positions, seeks, video format record,
// transport controls and the end of the file.
#include <gtest/gtest.h>

#include <cmath>

#include "dshow/audio_device.h"
#include "dshow/sbe/sbe.h"
#include "players/bda_player.h"
#include "ts2ps/ts2ps_core.h"
#include "ts_player_fixture.h"
#include "mpeg2dec/mpeg2dec.h"
#include "players/ps_player.h"
#include "players/ts_picture.h"
#include "win/seams.h"
#include "win/debug.h"

namespace {

using namespace tsplayer_test;

std::string Quote(const std::filesystem::path& p) { return vt::shell_quote(p.string()); }

// A play list record of one name.
std::vector<uint8_t> OneName(const std::string& name) {
  std::vector<uint8_t> list(4 + kPlayListNameBytes, 0);
  const int32_t one = 1;
  std::memcpy(list.data(), &one, 4);
  std::memcpy(list.data() + 4, name.data(), std::min<size_t>(name.size(), kPlayListNameBytes - 1));
  return list;
}

std::string Probe(const std::filesystem::path& f, const std::string& entries) {
  std::string out;
  vt::run("ffprobe -v error -select_streams v:0 -show_entries " + entries + " -of csv=p=0 " + Quote(f), &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// An ffmpeg-made transport stream (video 0x100, audio 0x101) as the suite's own program
// stream, through the TS-to-PS path.
void WriteOwnFile(const std::filesystem::path& ts, const std::filesystem::path& ps) {
  ts2ps::CTs2PsCore core;
  core.SetPids(0x100, 0x100, 0x101);
  const auto in = vt::read_file(ts);
  std::vector<uint8_t> out;
  core.Convert(in.data(), in.size(), out);
  core.Flush(out);
  vt::write_file(ps, out);
}

// The scan on ffmpeg-made MPEG-2 video of each picture height and scan type: written by the
// TS-to-PS path (the suite's own marker) it gives the code ffprobe's height and field order
// imply; written straight to a program stream by ffmpeg (no marker) it gives 0.
TEST(MpegScan, CodesFollowHeightAndScanOfOwnFiles) {
  if (!vt::have_program("ffmpeg") || !vt::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  vt::TempDir dir;
  struct Case {
    int w, h;
    bool interlaced;
    int32_t code;
  };
  const Case cases[] = {{1920, 1080, true, kPsFormat1080i}, {1280, 720, false, kPsFormat720p},
                        {1280, 720, true, kPsFormat720i},   {720, 576, true, kPsFormat576i},
                        {720, 576, false, kPsFormat576p},   {720, 480, true, kPsFormat480i},
                        {720, 480, false, kPsFormat480p}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + (c.interlaced ? "i" : "p"));
    const auto ts = dir / "v.ts", ps = dir / "own.mpg", plain = dir / "plain.mpg";
    const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
    const std::string flags = c.interlaced ? " -flags +ilme+ildct -top 1" : "";
    ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=25 -f lavfi -i sine -t 1"
                      " -c:v mpeg2video -b:v 8M" + flags + " -c:a mp2 -f mpegts " + Quote(ts)),
              0);
    ASSERT_EQ(vt::run("ffmpeg -v error -y -i " + Quote(ts) + " -c copy -f vob " + Quote(plain)), 0);
    // ffprobe's reading of the stream the codes are checked against.
    const std::string probed = Probe(ts, "stream=height,field_order");
    const int height = std::atoi(probed.c_str());
    const bool progressive = probed.find("progressive") != std::string::npos;
    ASSERT_EQ(height, c.h);
    ASSERT_EQ(progressive, !c.interlaced);

    WriteOwnFile(ts, ps);

    const MpegScan own = ScanMpegFile(ps.string());
    EXPECT_EQ(own.code, c.code);
    EXPECT_EQ(own.ownFile, 1);
    const MpegScan other = ScanMpegFile(plain.string());
    EXPECT_EQ(other.code, kPsFormatUnknown);
    EXPECT_EQ(other.ownFile, 0);
  }
}

// The scan's own rules on made-up heads: the marker decides (other user data gives 0 and no
// own file), nothing found within 1,024,000 bytes gives 0, an unreadable file gives 0, and a
// header cut at the end of the bytes is no reading past them.
TEST(MpegScan, MarkerAndLimitRules) {
  auto head = [](int height, bool progressive, const char* user) {
    std::vector<uint8_t> b(300, 0xFF);
    const uint8_t seq[] = {0, 0, 1, 0xB3, 0x78, uint8_t(0x00 | (height >> 8)), uint8_t(height & 0xFF), 0x13};
    std::memcpy(b.data() + 40, seq, sizeof seq);
    const uint8_t ext[] = {0, 0, 1, 0xB5, 0x14, uint8_t(progressive ? 0x08 : 0x00), 0, 0x01};
    std::memcpy(b.data() + 60, ext, sizeof ext);
    const uint8_t ud[] = {0, 0, 1, 0xB2};
    std::memcpy(b.data() + 80, ud, 4);
    std::memcpy(b.data() + 84, user, std::strlen(user) + 1);
    return b;
  };
  auto own = head(1080, false, "VELMO");
  MpegScan s = ScanMpegBytes(own.data(), own.size());
  EXPECT_EQ(s.code, kPsFormat1080i);
  EXPECT_EQ(s.ownFile, 1);
  auto other = head(1080, false, "OTHER");
  s = ScanMpegBytes(other.data(), other.size());
  EXPECT_EQ(s.code, kPsFormatUnknown);
  EXPECT_EQ(s.ownFile, 0);
  auto p576 = head(576, true, "VELMO");
  EXPECT_EQ(ScanMpegBytes(p576.data(), p576.size()).code, kPsFormat576p);
  // No user data anywhere in the first 1,024,000 bytes; the marker just beyond them.
  std::vector<uint8_t> big(1100000, 0xFF);
  auto h = head(720, true, "VELMO");
  std::memcpy(big.data(), h.data(), 80);
  std::memcpy(big.data() + 1024000 + 100, h.data() + 80, 10);
  s = ScanMpegBytes(big.data(), big.size());
  EXPECT_EQ(s.code, kPsFormatUnknown);
  // A sequence header cut by the end of the bytes.
  for (size_t n = 1; n < 90; ++n) ScanMpegBytes(own.data() + 40, n);
  EXPECT_EQ(ScanMpegFile("/nonexistent/file.mpg").code, kPsFormatUnknown);
}

class PsPlayerTest : public TsPlayerTest {
 protected:
  void SetUp() override {
    TsPlayerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
    // The DTV decoder plug-in loads its codec libraries from the build's library folder.
    plugins_ = plugins;
    setenv("VANTRA_PLUGIN_DIR", KX_BIN_DIR, 1);
    CoInitialize(nullptr);
    started_ = true;
    win::set_message_box_handler([this](const win::MessageBoxRequest& r) {
      std::lock_guard g(boxLock_);
      boxes_.push_back(r.text);
      return IDOK;
    });
  }
  void TearDown() override {
    if (!started_) return;
    win::set_message_box_handler(nullptr);
    CoUninitialize();
    setenv("VANTRA_PLUGIN_DIR", plugins_.c_str(), 1);
  }
  bool started_ = false;
  std::string plugins_;
  std::string Boxes() {
    std::lock_guard g(boxLock_);
    std::string all;
    for (auto& b : boxes_) all += b + "; ";
    return all;
  }
  std::mutex boxLock_;
  std::vector<std::string> boxes_;
  // 6 s of the capture's programme as an MPEG-2 program stream.
  std::filesystem::path MakePs(const std::string& audio) {
    const auto f = dir_ / ("ps-" + audio + ".mpg");
    const std::string cmd = "ffmpeg -v error -y -i " + Quote(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts")) +
                            " -t 6 -map 0:v:0 -map 0:a:0 -c:v copy -c:a " + audio + " -f vob " + Quote(f);
    return vt::run(cmd) == 0 ? f : std::filesystem::path();
  }
  vt::TempDir dir_;
};

// The MPEG player's program-stream graph with the player's default decoder and renderer
// path, and with the platform's software decoder (type 5): duration, the video format record
// and positions after seeks equal ffprobe's, the end of the file posts 0xBAD1 once, and the
// transport controls answer as they should.
TEST_F(PsPlayerTest, MpegFilePlaysWithDurationSeeksAndEnd) {
  const auto file = MakePs("mp2");
  ASSERT_FALSE(file.empty());
  double duration = 0;
  std::sscanf(Probe(file, "format=duration").c_str(), "%lf", &duration);
  ASSERT_GT(duration, 3.0);
  int width = 0, height = 0;
  std::sscanf(Probe(file, "stream=width,height").c_str(), "%d,%d", &width, &height);
  std::string keys;
  vt::run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 " + Quote(file), &keys);
  double start = 0;
  std::sscanf(Probe(file, "format=start_time").c_str(), "%lf", &start);

  for (const int32_t decoderType : {3, 5}) {
    SCOPED_TRACE(decoderType);
    Notify n;
    auto p = std::unique_ptr<CPlayer>(MakePlayer(PlayerClass::MpegFilePlayer, {}));
    ASSERT_TRUE(p);
    auto* ps = dynamic_cast<CMpegFilePlayer*>(p.get());
    ASSERT_TRUE(ps);
    const auto list = OneName(file.string());
    p->SetPlayList(0, list.data());
    PsDecoderBlock block{2, decoderType, {}};
    p->SetInfo(kPsDecoderBlock, &block);
    p->SetNotifyWindow(n.window());
    p->SetPlayMode(kModePreview);
    int32_t r = -1;
    EXPECT_EQ(p->Pause(), errPsPauseStopped);  // nothing rendered yet: nothing to pause
    ASSERT_EQ(r = p->Render(), 0) << Boxes();
    EXPECT_EQ(Boxes(), "");
    ASSERT_EQ(p->IsRendered(), 1);
    EXPECT_EQ(ps->Mpeg2(), 1);
    EXPECT_EQ(ps->AudioType(), 4);
    // The default path keeps the overlay mixer (renderer mode 0): no fallback was taken.
    EXPECT_EQ(ps->RendererMode(), 0);
    ASSERT_TRUE(ps->VideoDecoder());
    CLSID decoder{};
    ps->VideoDecoder()->GetClassID(&decoder);
    EXPECT_EQ(decoder, decoderType == 3 ? guid("CE288560-8F01-46F3-B5AE-D9AC0701C669") : CLSID_CMPEG2VidDecoderDS);
    int32_t kind = 0;
    p->GetInfo(kPsFileKind, &kind);
    EXPECT_EQ(kind, kFileKindMpeg);

    int32_t ms = 0;
    EXPECT_EQ(p->GetPositionInfo(kPsDurationMs, &ms), 0);
    EXPECT_NEAR(ms, duration * 1000, 1.0);
    PsVideoRecord rec{};
    p->GetInfo(kPsVideoFormat, &rec);
    EXPECT_EQ(rec.width, width);
    EXPECT_EQ(rec.height, height);
    EXPECT_EQ(rec.frameRate100, 2500);
    EXPECT_EQ(rec.mpeg1, 0);

    // A seek while paused lands on the key picture ffprobe lists at or before the time.
    IGraphBuilder* raw = nullptr;  // no reference added
    p->GetGraph(&raw);
    ASSERT_TRUE(raw);
    ComPtr<IGraphBuilder> g(raw);
    ASSERT_TRUE(SUCCEEDED(g.as<IMediaControl>()->Pause()));
    for (const int32_t at : {2, 4}) {
      double best = -1;
      std::stringstream lines(keys);
      for (std::string line; std::getline(lines, line);) {
        double t = 0;
        char flags[8] = {};
        if (std::sscanf(line.c_str(), "%lf,%7s", &t, flags) == 2 && std::strchr(flags, 'K') && t - start <= at)
          best = std::max(best, t - start);
      }
      int32_t sec = at;
      p->SetPositionInfo(kPsPositionSeconds, &sec);
      int32_t pos = -1;
      p->GetPositionInfo(kPsPositionMs, &pos);
      EXPECT_NEAR(pos, best * 1000, 1.0) << at;
    }
    int32_t back = 0;
    p->SetPositionInfo(kPsPositionSeconds, &back);
    if (auto mf = g.as<IMediaFilter>()) mf->SetSyncSource(nullptr);  // as fast as it decodes
    g.as<IMediaControl>()->Stop();
    EXPECT_EQ(p->Run(), 0);
    EXPECT_EQ(QueryGraphState(g.get()), kGraphRunning);
    EXPECT_EQ(p->Pause(), 0);
    // The pause completes once the renderers hold a picture again.
    EXPECT_TRUE(vt::poll_until([&] { return QueryGraphState(g.get()) == kGraphPaused; }));
    EXPECT_EQ(p->Run(), 0);  // resumes through Pause
    EXPECT_EQ(QueryGraphState(g.get()), kGraphRunning);
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
      n.Pump();
      ended = n.Count(0xBAD1) > 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    n.Pump();
    EXPECT_EQ(n.Count(0xBAD1), 1u);
    EXPECT_EQ(p->Stop(), 0);
    EXPECT_EQ(p->IsRendered(), 0);
  }
}

// A decoder change on the rendered, stopped MPEG-2 graph rebuilds its video part with the new
// decoder, and the graph plays to its end.
TEST_F(PsPlayerTest, DecoderChangeRebuildsTheVideoPart) {
  const auto file = MakePs("mp2");
  ASSERT_FALSE(file.empty());
  Notify n;
  auto p = std::unique_ptr<CPlayer>(MakePlayer(PlayerClass::MpegFilePlayer, {}));
  auto* ps = dynamic_cast<CPsPlayer*>(p.get());
  const auto list = OneName(file.string());
  p->SetPlayList(0, list.data());
  PsDecoderBlock block{2, 5, {}};
  p->SetInfo(kPsDecoderBlock, &block);
  p->SetNotifyWindow(n.window());
  p->SetPlayMode(kModePreview);
  ASSERT_EQ(p->Render(), 0);
  CLSID decoder{};
  ps->VideoDecoder()->GetClassID(&decoder);
  EXPECT_EQ(decoder, CLSID_CMPEG2VidDecoderDS);
  block.value = 3;
  p->SetInfo(kPsDecoderBlock, &block);
  EXPECT_EQ(p->IsRendered(), 1);
  ASSERT_TRUE(ps->VideoDecoder());
  ps->VideoDecoder()->GetClassID(&decoder);
  EXPECT_EQ(decoder, guid("CE288560-8F01-46F3-B5AE-D9AC0701C669"));
  EXPECT_EQ(Boxes(), "");
  IGraphBuilder* g = nullptr;
  p->GetGraph(&g);
  if (auto mf = ComPtr<IGraphBuilder>(g).as<IMediaFilter>()) mf->SetSyncSource(nullptr);
  EXPECT_EQ(p->Run(), 0);
  EXPECT_TRUE(vt::poll_until([&] {
    n.Pump();
    return n.Count(0xBAD1) > 0;
  }));
}

// A rendered MPEG player on the overlay path, shown in the notify window.
struct Rendered {
  std::unique_ptr<CPlayer> player;
  CPsPlayer* ps = nullptr;
  ComPtr<IGraphBuilder> graph;
};

// The source and destination rectangles of a renderer, as left, top, width, height.
picture::Area SourceOf(IBaseFilter* f) {
  LONG r[4] = {};
  auto bv = ComPtr<IBaseFilter>(f).as<IBasicVideo>();
  EXPECT_TRUE(bv && SUCCEEDED(bv->GetSourcePosition(&r[0], &r[1], &r[2], &r[3])));
  return {r[0], r[1], r[2], r[3]};
}
picture::Area DestinationOf(IBaseFilter* f) {
  LONG r[4] = {};
  auto bv = ComPtr<IBaseFilter>(f).as<IBasicVideo>();
  EXPECT_TRUE(bv && SUCCEEDED(bv->GetDestinationPosition(&r[0], &r[1], &r[2], &r[3])));
  return {r[0], r[1], r[2], r[3]};
}
DDCOLORCONTROL ColoursOf(IBaseFilter* mixer) {
  DDCOLORCONTROL cc{};
  ComPtr<IPin> pin;
  EXPECT_EQ(mixer->FindPin(u"Input0", pin.put()), S_OK);
  auto config = pin ? pin.as<IMixerPinConfig2>() : ComPtr<IMixerPinConfig2>();
  EXPECT_TRUE(config && config->GetOverlaySurfaceColorControls(&cc) == S_OK);
  return cc;
}

class PsPictureTest : public PsPlayerTest {
 protected:
  // Renders `file` with the default decoder and overlay path, unclocked, and runs it until
  // the mixer shows a picture.
  bool RenderAndRun(const std::filesystem::path& file, Rendered& r, int32_t decoderType = 3, bool clocked = false) {
    r.player.reset(MakePlayer(PlayerClass::MpegFilePlayer, {}));
    r.ps = dynamic_cast<CPsPlayer*>(r.player.get());
    if (!r.ps) return false;
    PsDecoderBlock block{2, decoderType, {}};
    r.player->SetInfo(kPsDecoderBlock, &block);
    const auto list = OneName(file.string());
    r.player->SetPlayList(0, list.data());
    r.player->SetNotifyWindow(n_.window());
    r.player->SetPreviewWindow(n_.window());
    r.player->SetPlayMode(kModePreview);
    if (r.player->Render() != 0 || r.ps->RendererMode() != 0 || !r.ps->OverlayMixer()) return false;
    IGraphBuilder* g = nullptr;
    r.player->GetGraph(&g);
    r.graph = ComPtr<IGraphBuilder>(g);
    if (!clocked)
      if (auto mf = r.graph.as<IMediaFilter>()) mf->SetSyncSource(nullptr);
    if (r.player->Run() != 0) return false;
    // Until the overlay surface holds a picture.
    return vt::poll_until([&] {
      ComPtr<IVideoSurface> overlay;
      auto source = ComPtr<IBaseFilter>(r.ps->OverlayMixer()).as<IVideoSurfaceSource>();
      if (!source || source->EnumSurfaces(1, overlay.put()) != S_OK) return false;
      VIDEO_SURFACE_DESC desc{};
      const BYTE* bits = nullptr;
      size_t bytes = 0;
      if (overlay->LockRead(&desc, &bits, &bytes) != S_OK) return false;
      overlay->Unlock();
      return true;
    });
  }
  Notify n_;
};

// Crop margins, full-screen display modes and colour steps reach the overlay mixer that
// shows an ffmpeg-made program stream; a stored colour block waits for the next change.
TEST_F(PsPictureTest, CropDisplayModesAndColoursReachTheMixer) {
  const auto file = MakePs("mp2");
  ASSERT_FALSE(file.empty());
  int width = 0, height = 0;
  std::sscanf(Probe(file, "stream=width,height").c_str(), "%d,%d", &width, &height);
  Rendered r;
  ASSERT_TRUE(RenderAndRun(file, r)) << Boxes();
  CPlayer& p = *r.player;
  IBaseFilter* mixer = r.ps->OverlayMixer();
  EXPECT_EQ(SourceOf(mixer), (picture::Area{0, 0, width, height}));

  // The crop block is top, bottom, left, right; a plain file keeps its bottom rows.
  const int32_t crop[4] = {8, 16, 24, 32};
  EXPECT_EQ(p.SetVideoInfo(0xA000040D, const_cast<int32_t*>(crop)), 0);
  EXPECT_EQ(SourceOf(mixer), (picture::Area{24, 8, width - 56, height - 24}));

  // Full-screen destinations: 16:9 and 16:10 bands across the width, 4:3 pillar- or
  // letterboxed by the area's shape.
  struct Place {
    int32_t mode;
    int32_t area[4];
    picture::Area want;
  } places[] = {
      {2, {0, 0, 1280, 1024}, {0, 152, 1280, 720}},  {5, {0, 0, 1280, 1024}, {0, 112, 1280, 800}},
      {3, {0, 0, 1280, 1024}, {0, 32, 1280, 960}},   {3, {0, 0, 1920, 1080}, {240, 0, 1440, 1080}},
      {4, {0, 0, 1920, 1200}, {160, 0, 1600, 1200}},
  };
  int32_t on = 1;
  p.SetVideoInfo(0xA000040F, &on);
  for (const Place& c : places) {
    SCOPED_TRACE(c.mode);
    p.SetVideoInfo(0xA0000410, const_cast<int32_t*>(c.area));
    int32_t mode = c.mode;
    p.SetVideoInfo(0xA0000402, &mode);
    EXPECT_EQ(DestinationOf(mixer), c.want);
    int32_t got = -1;
    p.GetVideoInfo(0xA0000402, &got);
    EXPECT_EQ(got, c.mode);
  }
  // Out of full screen the mixer's default destination again, and the source is left alone.
  int32_t off = 0, stretch = 0;
  p.SetVideoInfo(0xA000040F, &off);
  p.SetVideoInfo(0xA0000402, &stretch);
  auto bv = ComPtr<IBaseFilter>(mixer).as<IBasicVideo>();
  ASSERT_TRUE(bv);
  EXPECT_EQ(bv->IsUsingDefaultDestination(), S_OK);
  EXPECT_EQ(SourceOf(mixer), (picture::Area{24, 8, width - 56, height - 24}));

  // Colour steps as the overlay's levels: a unit of a 32nd of the range on each side of the
  // default, at least 1, held to the range. The mixer keeps no sharpness or gamma, so those
  // two are seen as steps only.
  struct Colour {
    uint32_t id;
    int32_t step;
    LONG DDCOLORCONTROL::*field;
    LONG want;
  } colours[] = {
      {0xA0000404, -5, &DDCOLORCONTROL::lBrightness, 635},  {0xA0000404, 40, &DDCOLORCONTROL::lBrightness, 10000},
      {0xA0000405, -2, &DDCOLORCONTROL::lContrast, 9376},   {0xA0000406, 10, &DDCOLORCONTROL::lHue, 50},
      {0xA0000407, 3, &DDCOLORCONTROL::lSaturation, 10936}, {0xA0000408, 1, nullptr, 0},
      {0xA0000409, -3, nullptr, 0},
  };
  for (const Colour& c : colours) {
    SCOPED_TRACE(std::to_string(c.id - 0xA0000404) + " " + std::to_string(c.step));
    int32_t step = c.step;
    p.SetVideoInfo(c.id, &step);
    if (c.field) {
      EXPECT_EQ(ColoursOf(mixer).*c.field, c.want);
    }
    int32_t got = 0;
    p.GetVideoInfo(c.id, &got);
    EXPECT_EQ(got, c.step);
  }
  // A block of six steps (brightness, contrast, saturation, hue, sharpness, gamma) is kept for
  // the next change: the mixer's levels stay as they were.
  const DDCOLORCONTROL before = ColoursOf(mixer);
  const int32_t block[6] = {1, 2, 3, 4, 0, 0};
  p.SetVideoInfo(0xA000040A, const_cast<int32_t*>(block));
  EXPECT_EQ(ColoursOf(mixer).lBrightness, before.lBrightness);
  EXPECT_EQ(ColoursOf(mixer).lSaturation, before.lSaturation);
  int32_t hue = 0;
  p.GetVideoInfo(0xA0000406, &hue);
  EXPECT_EQ(hue, 4);
  EXPECT_EQ(Boxes(), "");
  p.Stop();
}

// The suite's own 1080-line file (through the TS-to-PS path) in the 4:3 and 16:10 cropped
// modes: on a screen that is not 16:9 the middle of the picture inside the margins, less the
// decoder's padding rows; the other modes give the whole picture back, and a 16:9 screen
// keeps it.
TEST_F(PsPictureTest, OwnFileIsCroppedForTheScreen) {
  const auto ts = dir_ / "hd.ts", own = dir_ / "hd-own.mpg";
  ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine -t 2"
                    " -c:v mpeg2video -b:v 8M -flags +ilme+ildct -top 1 -c:a mp2 -f mpegts " + Quote(ts)),
            0);
  WriteOwnFile(ts, own);

  win::Seam<RECT()>::Scoped screen(win::seams::screen(), [] { return RECT{0, 0, 1024, 768}; });
  Rendered r;
  ASSERT_TRUE(RenderAndRun(own, r)) << Boxes();
  ASSERT_EQ(r.ps->OwnFile(), 1);
  CPlayer& p = *r.player;
  IBaseFilter* mixer = r.ps->OverlayMixer();
  LONG vw = 0, vh = 0;
  ComPtr<IBaseFilter>(mixer).as<IBasicVideo>()->GetVideoSize(&vw, &vh);
  ASSERT_EQ(vw, 1920);
  ASSERT_EQ(vh, 1088);  // the coded height: 8 padding rows below the picture
  // The crop every render applies takes the padding rows off an own file.
  const picture::Area whole{0, 0, 1920, 1080};
  struct Case {
    int32_t mode;
    picture::Area want;
  } cases[] = {
      {4, {235, 0, 1450, 1080}},  // the middle 1450 columns of 4:3
      {0, whole},
      {5, {90, 0, 1740, 1080}},  // 16:10
      {4, {235, 0, 1450, 1080}},
      {3, whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    int32_t mode = c.mode;
    p.SetVideoInfo(0xA0000402, &mode);
    EXPECT_EQ(SourceOf(mixer), c.want);
  }
  // Margins in mode 4: inside them, from the middle.
  int32_t mode = 4;
  p.SetVideoInfo(0xA0000402, &mode);
  const int32_t crop[4] = {4, 6, 10, 20};  // top, bottom, left, right
  p.SetVideoInfo(0xA000040D, const_cast<int32_t*>(crop));
  EXPECT_EQ(SourceOf(mixer), (picture::Area{245, 4, 1420, 1070}));
  const int32_t none[4] = {};
  p.SetVideoInfo(0xA000040D, const_cast<int32_t*>(none));
  EXPECT_EQ(SourceOf(mixer), (picture::Area{235, 0, 1450, 1080}));
  // A 16:9 screen: mode 4 leaves the picture whole (the margins' crop still takes the padding).
  mode = 0;
  p.SetVideoInfo(0xA0000402, &mode);
  {
    win::Seam<RECT()>::Scoped wide(win::seams::screen(), [] { return RECT{0, 0, 1920, 1080}; });
    mode = 4;
    p.SetVideoInfo(0xA0000402, &mode);
    EXPECT_EQ(SourceOf(mixer), (picture::Area{0, 0, 1920, 1080}));
  }
  EXPECT_EQ(Boxes(), "");
  p.Stop();
}

// Stills of the picture on show in each format, read back by ffprobe at the picture's size;
// the move to another window and the switch to the mixing renderer keep the picture playing
// with the stored settings applied, and a still then comes from the mixing renderer.
TEST_F(PsPictureTest, StillsWindowChangeAndRendererSwitch) {
  const auto file = MakePs("mp2");
  ASSERT_FALSE(file.empty());
  int width = 0, height = 0;
  std::sscanf(Probe(file, "stream=width,height").c_str(), "%d,%d", &width, &height);
  const std::string size = std::to_string(width) + "," + std::to_string(height);
  Rendered r;
  // The platform's software decoder, in real time: the file is still playing when the
  // renderer changes.
  ASSERT_TRUE(RenderAndRun(file, r, 5, true)) << Boxes();
  CPlayer& p = *r.player;
  struct Still {
    int32_t format;
    const char* ext;    // the file written
    const char* codec;  // what ffprobe reads
  } stills[] = {{0, "bmp", "bmp"}, {1, "png", "png"}, {2, "jpg", "mjpeg"}, {3, "gif", "gif"}, {4, "tif", "tiff"}, {9, "bmp", "bmp"}};
  for (const Still& c : stills) {
    SCOPED_TRACE(c.format);
    const std::filesystem::path asked = dir_ / ("still" + std::to_string(c.format) + ".jpg");
    ASSERT_EQ(p.StillCapture(c.format, asked.string().c_str()), 0);
    const std::filesystem::path written = std::filesystem::path(asked).replace_extension(c.ext);
    ASSERT_TRUE(std::filesystem::exists(written));
    std::string probe;
    vt::run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + Quote(written), &probe);
    EXPECT_EQ(probe, std::string(c.codec) + "," + size + "\n");
  }
  EXPECT_EQ(p.StillCapture(0, nullptr), 12);

  // Stored steps wait for the window change, which applies them with the crop.
  const int32_t block[6] = {3, 0, -2, 0, 0, 0};  // brightness, contrast, saturation, hue, ...
  p.SetVideoInfo(0xA000040A, const_cast<int32_t*>(block));
  const int32_t crop[4] = {8, 16, 24, 32};
  p.SetVideoInfo(0xA000040D, const_cast<int32_t*>(crop));
  const picture::Area cropped = SourceOf(r.ps->OverlayMixer());
  Notify other;
  HWND window = other.window();
  p.SetVideoInfo(0xA0000416, &window);
  EXPECT_EQ(r.ps->PreviewWindow(), window);
  ASSERT_TRUE(r.ps->OverlayMixer());
  EXPECT_EQ(ColoursOf(r.ps->OverlayMixer()).lBrightness, picture::ColourLevel(0, 3));
  EXPECT_EQ(ColoursOf(r.ps->OverlayMixer()).lSaturation, picture::ColourLevel(3, -2));
  EXPECT_EQ(SourceOf(r.ps->OverlayMixer()), cropped);
  OAHWND owner = 0;
  ComPtr<IBaseFilter>(r.ps->OverlayMixer()).as<IVideoWindow>()->get_Owner(&owner);
  EXPECT_EQ(owner, OAHWND(window));
  EXPECT_EQ(QueryGraphState(r.graph.get()), kGraphRunning);
  // The switch: the mixing renderer on the decoder, the crop on it, renderer mode 1.
  int32_t one = 1;
  p.SetVideoInfo(0xA0000417, &one);
  EXPECT_FALSE(r.ps->OverlayMixer());
  EXPECT_EQ(r.ps->RendererMode(), 1);
  IBaseFilter* vmr = nullptr;
  p.GetVideoRenderer(&vmr);
  ASSERT_TRUE(vmr);
  CLSID clsid{};
  vmr->GetClassID(&clsid);
  EXPECT_EQ(clsid, CLSID_VideoMixingRenderer);
  EXPECT_EQ(SourceOf(vmr), cropped);
  EXPECT_EQ(QueryGraphState(r.graph.get()), kGraphRunning);
  // A still once the renderer holds a picture.
  EXPECT_TRUE(vt::poll_until([&] {
    EXPECT_EQ(p.StillCapture(1, (dir_ / "vmr.jpg").string().c_str()), 0);
    return std::filesystem::exists(dir_ / "vmr.png");
  }));
  std::string probe;
  vt::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + Quote(dir_ / "vmr.png"), &probe);
  EXPECT_EQ(probe, "png\n");
  EXPECT_EQ(Boxes(), "");
  p.Stop();
}

// On the enhanced renderer the crop margins become fractions of the picture the renderer
// is given, whatever its size.
TEST_F(PsPictureTest, EnhancedRendererCropIsAFractionOfThePicture) {
  const auto file = MakePs("mp2");
  ASSERT_FALSE(file.empty());
  auto p = std::unique_ptr<CPlayer>(MakePlayer(PlayerClass::MpegFilePlayer, {}));
  auto* ps = dynamic_cast<CPsPlayer*>(p.get());
  ASSERT_TRUE(ps);
  const auto list = OneName(file.string());
  p->SetPlayList(0, list.data());
  int32_t mode = 1;
  p->SetInfo(kPsRendererMode, &mode);
  p->SetNotifyWindow(n_.window());
  p->SetPreviewWindow(n_.window());
  p->SetPlayMode(kModePreview);
  ASSERT_EQ(p->Render(), 0) << Boxes();
  ASSERT_EQ(ps->RendererMode(), 1);
  IBaseFilter* evr = nullptr;
  p->GetVideoRenderer(&evr);
  ASSERT_TRUE(evr);
  CLSID clsid{};
  evr->GetClassID(&clsid);
  ASSERT_EQ(clsid, CLSID_EnhancedVideoRenderer);
  const int32_t crop[4] = {8, 16, 24, 32};  // top, bottom, left, right
  p->SetVideoInfo(0xA000040D, const_cast<int32_t*>(crop));
  ComPtr<IMFVideoDisplayControl> display;
  ASSERT_EQ(ComPtr<IBaseFilter>(evr).as<IMFGetService>()->GetService(MR_VIDEO_RENDER_SERVICE, IID_IMFVideoDisplayControl,
                                                                     display.put_void()),
            S_OK);
  // The size of the picture the decoder gives the renderer.
  SIZE native{};
  ASSERT_EQ(display->GetNativeVideoSize(&native, nullptr), S_OK);
  ASSERT_GT(native.cx, 0);
  ASSERT_GT(native.cy, 0);
  MFVideoNormalizedRect src{};
  RECT dest{};
  ASSERT_EQ(display->GetVideoPosition(&src, &dest), S_OK);
  EXPECT_FLOAT_EQ(src.left, 24.0f / float(native.cx));
  EXPECT_FLOAT_EQ(src.top, 8.0f / float(native.cy));
  EXPECT_FLOAT_EQ(src.right, 1.0f - 32.0f / float(native.cx));
  EXPECT_FLOAT_EQ(src.bottom, 1.0f - 16.0f / float(native.cy));
  EXPECT_EQ(Boxes(), "");
  p->Stop();
}

// DivX AVIs through the AVI player's own graph (splitter, DivX decoder, overlay mixer, sound by
// kind): PCM straight to the sound renderer, AC-3 through the audio decoder; each plays to
// its end with one 0xBAD1; MP3 through the decoder the graph finds for the sound pin.
TEST_F(PsPlayerTest, DivxFilesPlayThroughTheAviGraph) {
  struct Case {
    const char* audio;
    bool plays;
    const char* message;
  };
  const Case cases[] = {{"pcm_s16le", true, ""},
                        {"ac3", true, ""},
                        {"libmp3lame", true, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio);
    const auto file = dir_ / (std::string("divx-") + c.audio + ".avi");
    ASSERT_EQ(vt::run("ffmpeg -v error -y -i " + Quote(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts")) +
                      " -t 3 -map 0:v:0 -map 0:a:0 -vf scale=640:352 -c:v mpeg4 -vtag DIVX -g 25 -c:a " + c.audio +
                      " -f avi " + Quote(file)),
              0);
    {
      std::lock_guard g(boxLock_);
      boxes_.clear();
    }
    Notify n;
    auto p = std::unique_ptr<CPlayer>(MakePlayer(PlayerClass::DivxFilePlayer, {}));
    ASSERT_TRUE(p);
    const auto list = OneName(file.string());
    p->SetPlayList(0, list.data());
    p->SetNotifyWindow(n.window());
    p->SetPlayMode(kModePreview);
    const int32_t r = p->Render();
    EXPECT_EQ(Boxes(), c.message);
    if (!c.plays) {
      EXPECT_EQ(r, errPsFilter);
      EXPECT_EQ(p->IsRendered(), 0);
      continue;
    }
    ASSERT_EQ(r, 0);
    int32_t kind = 0;
    p->GetInfo(kPsFileKind, &kind);
    EXPECT_EQ(kind, kFileKindAvi);
    PsVideoRecord rec{};
    p->GetInfo(kPsVideoFormat, &rec);
    EXPECT_EQ(rec.width, 640);
    EXPECT_EQ(rec.height, 352);
    EXPECT_EQ(rec.frameRate100, 2500);
    IGraphBuilder* g = nullptr;
    p->GetGraph(&g);
    ASSERT_TRUE(g);
    if (auto mf = ComPtr<IGraphBuilder>(g).as<IMediaFilter>()) mf->SetSyncSource(nullptr);
    EXPECT_EQ(p->Run(), 0);
    EXPECT_TRUE(vt::poll_until([&] {
      n.Pump();
      return n.Count(0xBAD1) > 0;
    }));
    EXPECT_EQ(n.Count(0xBAD1), 1u);
    p->Stop();
  }
}

// The RGB pixels of an image or video file as ffmpeg decodes them, each picture `w` x `h`
// (decoded into a folder of the test's own: the shared captures are only read).
std::vector<std::vector<uint8_t>> RgbFrames(const std::filesystem::path& f, int w, int h) {
  vt::TempDir work;
  const auto raw = (work / "frames.rgb").string();
  vt::run("ffmpeg -v error -y -i " + Quote(f) + " -f rawvideo -pix_fmt rgb24 -s " + std::to_string(w) + "x" +
          std::to_string(h) + " " + vt::shell_quote(raw));
  const auto bytes = vt::read_file(raw);
  std::vector<std::vector<uint8_t>> frames;
  const size_t size = size_t(w) * size_t(h) * 3;
  for (size_t at = 0; at + size <= bytes.size(); at += size) frames.emplace_back(bytes.begin() + at, bytes.begin() + at + size);
  return frames;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) se += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
  const double mse = se / double(std::max<size_t>(a.size(), 1));
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A DVR-MS recording of the suite's own (the stream-buffer sink's recorder, behind the BDA
// player, on the MPEG-2 capture) plays in the DVR-MS player: its duration is the span the
// recording holds, a paused seek lands at the asked time, the picture on show is one of the
// capture's pictures as ffmpeg decodes them, and the end of the file posts 0xBAD1 once.
TEST_F(PsPlayerTest, OwnDvrmsRecordingPlaysWithDurationSeeksAndPictures) {
  const auto capture = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts");
  const std::string file = (dir_ / "rec.dvr-ms").string();
  // The programme for 20 s with times running on, played once: the pump repeating the short
  // capture waits at each start again, which would leave seconds without a record in the
  // recording (the stream buffer stamps what arrives at its arrival), and a recording ending
  // just after such a wait holds its last sample seconds after the rest.
  const std::string programme = (dir_ / "programme.ts").string();
  ASSERT_EQ(vt::run("ffmpeg -v error -y -stream_loop 5 -i " + Quote(capture) + " -c copy -f mpegts " + Quote(programme)), 0);
  {
    Notify n;
    CBdaPlayer rec;
    rec.SetTimeShiftFolder((dir_ / "shift").string());
    int32_t on = 1, dvrms = 3;
    rec.SetInfo(kTsOn, &on);
    rec.SetInfo(0xA0000210, &dvrms);
    auto src = Pump(programme);
    rec.SetSourceFilter(src.get());
    rec.SetNotifyWindow(n.window());
    rec.SetPlayMode(kModePreview);
    ASSERT_EQ(rec.Render(), 0);
    ASSERT_EQ(rec.Run(), 0);
    auto length = [&] {
      int32_t v = 0;
      rec.GetPositionInfo(kPosStreamLength, &v);
      return v;
    };
    ASSERT_TRUE(Until(n, [&] { return length() >= 1000; }));
    ASSERT_EQ(rec.SetRecordFile(kModeRecordFile, file.c_str()), 0);
    rec.SetPlayMode(kModePreview | kModeRecordFile);
    ASSERT_EQ(rec.Run(), 0);
    const int32_t from = length();
    ASSERT_TRUE(Until(n, [&] { return length() >= from + 4000; }));
    rec.SetPlayMode(kModePreview);
    ASSERT_EQ(rec.Run(), 0);
    rec.Stop();
  }
  LONGLONG earliest = 0, latest = 0;
  {
    ComPtr<IBaseFilter> source;
    ASSERT_EQ(CoCreateInstance(CLSID_StreamBufferSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, source.put_void()),
              S_OK);
    ASSERT_EQ(source.as<IFileSourceFilter>()->Load(dshow::ToUtf16(file).c_str(), nullptr), S_OK);
    ASSERT_EQ(source.as<IStreamBufferMediaSeeking>()->GetAvailable(&earliest, &latest), S_OK);
  }
  ASSERT_GE(latest - earliest, 20'000'000) << "the recording holds seconds of the programme";

  Notify n;
  auto p = std::unique_ptr<CPlayer>(MakePlayer(PlayerClass::PsDvrmsPlayer, {}));
  ASSERT_TRUE(p);
  const auto list = OneName(file);
  p->SetPlayList(0, list.data());
  PsDecoderBlock block{2, 3, {}};
  p->SetInfo(kPsDecoderBlock, &block);
  p->SetNotifyWindow(n.window());
  p->SetPreviewWindow(n.window());
  p->SetPlayMode(kModePreview);
  ASSERT_EQ(p->Render(), 0) << Boxes();
  EXPECT_EQ(Boxes(), "");
  int32_t kind = 0;
  p->GetInfo(kPsFileKind, &kind);
  EXPECT_EQ(kind, kFileKindDvrms);
  PsVideoRecord rec{};
  p->GetInfo(kPsVideoFormat, &rec);
  EXPECT_EQ(rec.width, 720);
  EXPECT_EQ(rec.height, 576);
  int32_t ms = 0;
  EXPECT_EQ(p->GetPositionInfo(kPsDurationMs, &ms), 0);
  EXPECT_NEAR(ms, latest / 10000.0, 1.0);

  IGraphBuilder* raw = nullptr;  // no reference added
  p->GetGraph(&raw);
  ASSERT_TRUE(raw);
  ComPtr<IGraphBuilder> g(raw);
  if (auto mf = g.as<IMediaFilter>()) mf->SetSyncSource(nullptr);  // as fast as it decodes
  ASSERT_EQ(p->Run(), 0);
  ASSERT_EQ(p->Pause(), 0);
  int32_t at = int32_t((earliest + latest) / 2 / 10'000'000);
  p->SetPositionInfo(kPsPositionSeconds, &at);
  int32_t pos = -1;
  p->GetPositionInfo(kPsPositionMs, &pos);
  EXPECT_NEAR(pos, at * 1000, 1000.0);

  // Played on from there, the picture on show is one of the capture's.
  const auto frames = RgbFrames(capture, 720, 576);
  ASSERT_GT(frames.size(), 50u);
  const auto still = dir_ / "dvrms.bmp";
  EXPECT_EQ(p->Run(), 0);  // resumes
  ASSERT_TRUE(vt::poll_until([&] { return p->StillCapture(0, still.string().c_str()) == 0 && std::filesystem::exists(still); }));
  const auto shown = RgbFrames(still, 720, 576);
  ASSERT_EQ(shown.size(), 1u);
  double best = 0;
  for (const auto& f : frames) best = std::max(best, Psnr(shown[0], f));
  EXPECT_GT(best, 30.0);

  EXPECT_TRUE(vt::poll_until([&] {
    n.Pump();
    return n.Count(0xBAD1) > 0;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  n.Pump();
  EXPECT_EQ(n.Count(0xBAD1), 1u);
  EXPECT_EQ(p->Stop(), 0);
}

// The samples a player's graph plays of `file`, unclocked, to its end; `boxes` the error boxes,
// `ended` whether 0xBAD1 came.
struct PlayedSound {
  int32_t render = -1;
  bool ended = false;
  std::vector<uint8_t> pcm;
};
PlayedSound PlayToEnd(PlayerClass kind, const std::filesystem::path& file) {
  PlayedSound r;
  auto played = std::make_shared<std::vector<uint8_t>>();
  auto previous = dshow::SetAudioDeviceFactory([played] { return std::make_shared<CapturingAudio>(played); });
  {
    Notify n;
    auto p = std::unique_ptr<CPlayer>(MakePlayer(kind, {}));
    const auto list = OneName(file.string());
    p->SetPlayList(0, list.data());
    p->SetNotifyWindow(n.window());
    p->SetPlayMode(kModePreview);
    r.render = p->Render();
    if (r.render == 0) {
      IGraphBuilder* g = nullptr;
      p->GetGraph(&g);
      if (auto mf = ComPtr<IGraphBuilder>(g).as<IMediaFilter>()) mf->SetSyncSource(nullptr);
      p->Run();
      r.ended = vt::poll_until([&] {
        n.Pump();
        return n.Count(0xBAD1) > 0;
      });
      p->Stop();
    }
  }
  dshow::SetAudioDeviceFactory(previous);
  r.pcm = *played;
  return r;
}

// Played samples against ffmpeg's 16-bit decoding of the file's first audio stream: the same
// samples within 1 LSB, the same count to within one frame of `frame` samples.
void ExpectSameSound(const std::vector<uint8_t>& played, const std::filesystem::path& file, int channels, size_t frame) {
  const auto ref = std::filesystem::path(file.string() + ".s16");
  ASSERT_EQ(vt::run("ffmpeg -v error -y -i " + Quote(file) + " -map 0:a:0 -f s16le -ac " + std::to_string(channels) + " " +
                    Quote(ref)),
            0);
  const auto expect = vt::read_file(ref);
  ASSERT_GT(expect.size(), 48000u * 2);
  EXPECT_NEAR(double(played.size()), double(expect.size()), double(frame * size_t(channels) * 2));
  const size_t n16 = std::min(played.size(), expect.size()) / 2;
  ASSERT_GT(n16, 48000u);
  int worst = 0, reported = 0;
  for (size_t i = 0; i < n16; ++i) {
    const int a = int16_t(played[2 * i] | (played[2 * i + 1] << 8));
    const int b = int16_t(expect[2 * i] | (expect[2 * i + 1] << 8));
    if (std::abs(a - b) > 1 && reported++ < 5) ADD_FAILURE() << "sample " << i << ": " << a << " against " << b;
    worst = std::max(worst, std::abs(a - b));
  }
  EXPECT_LE(worst, 1);
}

// MPEG layer II sound in a DivX AVI goes through the audio decoder as MPEG audio (it was taken
// for AAC and gave no sound): the samples played equal ffmpeg's decoding within 1 LSB.
TEST_F(PsPlayerTest, Mp2InADivxAviPlaysAsMpegAudio) {
  const auto file = dir_ / "divx-mp2.avi";
  ASSERT_EQ(vt::run("ffmpeg -v error -y -i " + Quote(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts")) +
                    " -t 3 -map 0:v:0 -map 0:a:0 -vf scale=640:352 -c:v mpeg4 -vtag DIVX -g 25 -c:a mp2 -ac 2 -ar 48000"
                    " -f avi " + Quote(file)),
            0);
  const PlayedSound r = PlayToEnd(PlayerClass::DivxFilePlayer, file);
  ASSERT_EQ(r.render, 0) << Boxes();
  EXPECT_TRUE(r.ended);
  ExpectSameSound(r.pcm, file, 2, 1152);
}

// An MPEG-1 system file through the MPEG player's MPEG-1 branch ("MPEG Video Decoder" and the
// MPEG audio decoder): duration and video format record as ffprobe gives them, one 0xBAD1 at
// the end, and the sound played equal to ffmpeg's decoding within 1 LSB.
TEST_F(PsPlayerTest, Mpeg1SystemFilePlays) {
  const auto file = dir_ / "system.mpg";
  ASSERT_EQ(vt::run("ffmpeg -v error -y -i " + Quote(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts")) +
                    " -t 4 -map 0:v:0 -map 0:a:0 -vf scale=352:288 -c:v mpeg1video -b:v 1500k -c:a mp2 -ac 2 -ar 48000"
                    " -f mpeg " + Quote(file)),
            0);
  double duration = 0;
  std::sscanf(Probe(file, "format=duration").c_str(), "%lf", &duration);
  ASSERT_GT(duration, 2.0);
  {
    auto p = std::unique_ptr<CPlayer>(MakePlayer(PlayerClass::MpegFilePlayer, {}));
    const auto list = OneName(file.string());
    p->SetPlayList(0, list.data());
    p->SetPlayMode(kModePreview);
    ASSERT_EQ(p->Render(), 0) << Boxes();
    auto* ps = dynamic_cast<CMpegFilePlayer*>(p.get());
    ASSERT_TRUE(ps);
    EXPECT_EQ(ps->Mpeg2(), 0);
    PsVideoRecord rec{};
    p->GetInfo(kPsVideoFormat, &rec);
    EXPECT_EQ(rec.width, 352);
    EXPECT_EQ(rec.height, 288);
    EXPECT_EQ(rec.mpeg1, 1);
    int32_t ms = 0;
    EXPECT_EQ(p->GetPositionInfo(kPsDurationMs, &ms), 0);
    EXPECT_NEAR(ms, duration * 1000, 50.0);
    p->Stop();
  }
  const PlayedSound r = PlayToEnd(PlayerClass::MpegFilePlayer, file);
  ASSERT_EQ(r.render, 0) << Boxes();
  EXPECT_EQ(Boxes(), "");
  EXPECT_TRUE(r.ended);
  ExpectSameSound(r.pcm, file, 2, 1152);
}

// Files the players leave to the graph's RenderFile, which finds the merit-registered decoders:
// an AVI that is not the suite's DivX (MPEG-4 part 2 under its own tag, MP3 sound), a DivX AVI
// with MP3 sound (the AVI player renders the sound pin), and a WMV file (WMV2 with WMA2 sound,
// read by the ASF source RenderFile picks). Each plays to its end with one 0xBAD1, and the
// sound played equals ffmpeg's decoding within 1 LSB.
TEST_F(PsPlayerTest, OtherAvisAndWmvFilesPlayThroughRenderFile) {
  const std::string capture = Quote(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  struct Case {
    const char* name;
    PlayerClass kind;
    const char* args;
    size_t frame;
  } const cases[] = {
      {"other.avi", PlayerClass::DivxFilePlayer, "-vf scale=640:352 -c:v mpeg4 -g 25 -c:a libmp3lame -ac 2 -f avi", 1152},
      {"divx-mp3.avi", PlayerClass::DivxFilePlayer, "-vf scale=640:352 -c:v mpeg4 -vtag DIVX -g 25 -c:a libmp3lame -ac 2 -f avi",
       1152},
      {"file.wmv", PlayerClass::WmvFilePlayer, "-vf scale=640:352 -c:v wmv2 -c:a wmav2 -ac 2 -b:a 128k -f asf", 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir_ / c.name;
    ASSERT_EQ(vt::run("ffmpeg -v error -y -i " + capture + " -t 3 -map 0:v:0 -map 0:a:0 " + c.args + " " + Quote(file)), 0);
    {
      std::lock_guard g(boxLock_);
      boxes_.clear();
    }
    const PlayedSound r = PlayToEnd(c.kind, file);
    ASSERT_EQ(r.render, 0) << Boxes();
    EXPECT_EQ(Boxes(), "");
    EXPECT_TRUE(r.ended);
    ExpectSameSound(r.pcm, file, 2, c.frame);
  }
}

// Files the MPEG player cannot build a graph for leave it with an empty graph and the code.
TEST_F(PsPlayerTest, BadFilesLeaveAnEmptyGraph) {
  std::vector<uint8_t> garbage(100000, 0x47);
  vt::write_file(dir_ / "garbage.mpg", garbage);
  vt::write_file(dir_ / "empty.mpg", {});
  const auto good = MakePs("mp2");
  ASSERT_FALSE(good.empty());
  // A real file behind a name cut to its 256-byte field, and one behind a name that is not UTF-8.
  const std::string longName = (dir_ / std::string(255 - dir_.path().string().size() - 1, 'a')).string() + "bc";
  const std::string latin1 = (dir_ / "caf\xe9.mpg").string();
  std::filesystem::copy_file(good, latin1);
  std::filesystem::copy_file(good, longName.substr(0, 256));
  std::vector<uint8_t> unterminated = OneName("");
  std::memcpy(unterminated.data() + 4, longName.data(), 256);
  for (const char* name : {"garbage.mpg", "empty.mpg", "missing.mpg", "unterminated", "latin1"}) {
    SCOPED_TRACE(name);
    auto p = std::unique_ptr<CPlayer>(MakePlayer(PlayerClass::MpegFilePlayer, {}));
    const auto list = std::string(name) == "unterminated" ? unterminated
                      : std::string(name) == "latin1"     ? OneName(latin1)
                                                          : OneName((dir_ / name).string());
    p->SetPlayList(0, list.data());
    p->Render();
    EXPECT_NE(p->GetLastResult(), 0);
    EXPECT_EQ(p->IsRendered(), 0);
    IGraphBuilder* g = nullptr;  // no reference added
    p->GetGraph(&g);
    if (g) {
      ComPtr<IEnumFilters> e;
      g->EnumFilters(e.put());
      ComPtr<IBaseFilter> f;
      EXPECT_NE(e->Next(1, f.put(), nullptr), S_OK);
    }
  }
}

}  // namespace
