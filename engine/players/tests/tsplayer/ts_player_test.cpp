// The transport-stream player on real captures pushed by the pump in place of a board's
// capture filter: the live graph, the 3025 messages and properties against ffprobe, the
// pictures entering the renderer against ffmpeg's decoding, zapping inside a multiplex
// ffmpeg muxes at test time, recording beside playback, time-shift, the decoder fallback.
#include "fastmode/fastmode.h"
#include "gfx/dc_surface.h"
#include "ts_player_fixture.h"
#include "wrap_capture.h"

#include <cmath>

#include "ac3dec/oska_ac3dec.h"
#include "api/pvr.h"
#if defined(VANTRA_HAVE_ALSA_AUDIO)
#include "audio/alsa.h"
#endif
#if defined(VANTRA_HAVE_DVBPSI_REFERENCE)
#include "dvbpsi_reference.h"
#endif
#include "dshow/filter.h"
#include "dshow/ivideodec.h"
#include "dshow/mediatype.h"
#include "dshow/offscreen_renderers.h"
#include "hw/broadcast.h"
#include "registry/registry.h"
#include "win/seams.h"
#include "win/text.h"

using namespace tsplayer_test;

namespace {
constexpr CLSID kClsidDtvDecoder = guid("CE288560-8F01-46F3-B5AE-D9AC0701C669");
constexpr CLSID kClsidH264Dxva1Decoder = guid("7A759482-18F2-49FB-80D8-4CBA3EB90D50");
constexpr CLSID kClsidOverlayMixer2Renderer = guid("A0025E90-E45B-11D1-ABE9-00A0C905F375");
constexpr CLSID kClsidTarn264Decoder = guid("E558FB1D-E66C-4E71-A386-1B129F36EBA2");
}  // namespace

namespace {

// Programme, PMT, PCR, video and audio PIDs in the messages and properties equal ffprobe's,
// and pictures reach the renderer.
TEST_F(TsPlayerTest, LiveGraphReportsTheProgrammeAndShowsPictures) {
  for (const char* name : {"dvb-mpeg2-sd-mp2.ts", "dvb-h264-mp2.ts"}) {
    SCOPED_TRACE(name);
    const std::string file = vt::testdata(std::string("broadcast/") + name).string();
    const auto probe = ProbePrograms(file);
    ASSERT_FALSE(probe.empty());
    const Probe& want = probe.front();
    Notify n;
    CTsStreamPlayer p(0);
    auto src = Pump(file);
    ASSERT_TRUE(Play(p, src, n, [&] {
      auto* v = VideoOf(p);
      return n.Count(kEvAvPids) && v && v->FramesRendered() >= 5;
    })) << (errors_.empty() ? "" : errors_.back()) << " av=" << n.Count(kEvAvPids) << " pat=" << n.Count(kEvProgramInfo)
         << " frames=" << (VideoOf(p) ? VideoOf(p)->FramesRendered() : 999999) << " renderer=" << p.VideoRendererFilter()
         << " decoder=" << p.VideoDecoderIndex();
    EXPECT_EQ(n.Last(kEvPmtPid), want.pmt);
    EXPECT_EQ(n.Last(kEvProgramNumber), want.program);
    EXPECT_EQ(n.Last(kEvAvPids), int64_t((want.video << 16) | want.audio));
    EXPECT_EQ(n.Last(kEvPcrPid), want.pcr);
    EXPECT_GE(n.Count(kEvProgramInfo), 1u);
    uint32_t v = 0;
    EXPECT_EQ(p.GetInfo(kPropPcrPid, &v), 0);
    EXPECT_EQ(v, want.pcr);
    EXPECT_EQ(p.GetInfo(kPropProgramNumber, &v), 0);
    EXPECT_EQ(v, want.program);
    vantra::psi::ProgramList list{};
    EXPECT_EQ(p.GetInfo(kPropProgramInfo, &list), 0);
    ASSERT_GE(list.count, 1u);
    EXPECT_EQ(list.program_number[0], want.program);
    EXPECT_EQ(list.pmt_pid[0], want.pmt);
    EXPECT_EQ(p.VideoStreamType(), want.videoCodec == "h264" ? 3u : 2u);
    const PidRecord pids = p.CurrentPids();
    EXPECT_EQ(pids.video, want.video);
    EXPECT_EQ(pids.audio, want.audio);
    int32_t state = -1;
    p.GetState(&state);
    EXPECT_EQ(state, kGraphRunning);
    EXPECT_EQ(p.Stop(), 0);
    EXPECT_FALSE(p.EventThreadRunning());
    EXPECT_TRUE(errors_.empty()) << errors_.front();
  }
}

// A filter that notes, at its first stop, whether the watched filter was still in a graph.
class StopWitness final : public CBaseFilter {
 public:
  explicit StopWitness(IBaseFilter* watched) : CBaseFilter("witness", nullptr, &lock_, GUID_NULL), watched_(watched) {}
  DECLARE_IUNKNOWN
  int GetPinCount() override { return 0; }
  CBasePin* GetPin(int) override { return nullptr; }
  HRESULT Stop() override {
    if (!stopped && watched_) {
      FILTER_INFO info{};
      if (SUCCEEDED(watched_->QueryFilterInfo(&info)) && info.pGraph) {
        info.pGraph->Release();
        watchedInGraph = true;
      }
    }
    stopped = true;
    return CBaseFilter::Stop();
  }
  bool stopped = false, watchedInGraph = false;

 private:
  CCritSec lock_;
  ComPtr<IBaseFilter> watched_;
};

// A player deleted while it plays (the engine does so when a file is handed over during live
// TV) stops its whole graph before any filter leaves it: a renderer removed from a running
// graph went while the decoder kept decoding into the renderer's accelerator.
TEST_F(TsPlayerTest, APlayerDeletedWhilePlayingStopsItsGraphBeforeRemovingFilters) {
  const std::string file = vt::testdata("broadcast/dvb-h264-mp2.ts").string();
  Notify n;
  auto p = std::make_unique<CTsStreamPlayer>(0);
  auto src = Pump(file, true);
  ASSERT_TRUE(Play(*p, src, n, [&] { return VideoOf(*p) && VideoOf(*p)->FramesRendered() >= 2; }));
  ComPtr<IGraphBuilder> g;
  p->GetGraph(g.put());
  ASSERT_TRUE(g);
  ComPtr<StopWitness> witness(new StopWitness(p->VideoRendererFilter()));
  ASSERT_EQ(g->AddFilter(witness.get(), u"witness"), S_OK);
  g.reset();
  p.reset();
  EXPECT_TRUE(witness->stopped);
  EXPECT_TRUE(witness->watchedInGraph) << "the renderer was removed from the running graph";
}

// The viewer's defaults (DTV decoder, DXVA on, overlay mode): MPEG-2 through "Oska DTV Video
// Decoder" and H.264 through "Oska H264 Dxva1 Decoder", both into the overlay mixer through its
// accelerator, with no fallback told to the viewer, the DTV decoder still in DXVA use and the
// pictures ffmpeg's.
TEST_F(TsPlayerTest, ViewerDefaultsPlayThroughTheAcceleratedDecoders) {
  const struct {
    const char* file;
    CLSID decoder;
    bool exact;
  } cases[] = {{"dvb-mpeg2-sd-mp2.ts", kClsidDtvDecoder, false}, {"dvb-h264-mp2.ts", kClsidH264Dxva1Decoder, true}};
  // Installed, the codec libraries the DTV decoder loads lie beside the programs; here they
  // join the plug-ins in one folder, registered from there.
  vt::TempDir folder;
  const std::filesystem::path plugins = std::getenv("VANTRA_PLUGIN_DIR");
  for (const auto& dir : {plugins, std::filesystem::path(VANTRA_BINARY_DIR "/bin")})
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == ".so") std::filesystem::create_symlink(e.path(), folder / e.path().filename());
  setenv("VANTRA_PLUGIN_DIR", folder.path().c_str(), 1);
  struct Restore {
    std::string dir;
    ~Restore() { setenv("VANTRA_PLUGIN_DIR", dir.c_str(), 1); }
  } restore{plugins.string()};
  std::string names;
  for (const auto& e : std::filesystem::directory_iterator(plugins))
    if (e.path().extension() == ".so") names += " " + vt::shell_quote((folder / e.path().filename()).string());
  ASSERT_EQ(vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + names + " >/dev/null 2>&1"), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Notify n;
    const std::string file = vt::testdata(std::string("broadcast/") + c.file).string();
    // ffmpeg's luma planes of the programme.
    vt::TempDir dir;
    const auto raw = dir / "ref.yuv";
    ASSERT_EQ(vt::run("ffmpeg -v error -y -i " + vt::shell_quote(file) + " -map 0:v:0 -f rawvideo -pix_fmt yuv420p " +
                      vt::shell_quote(raw.string())),
              0);
    std::string probe;
    vt::run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + vt::shell_quote(file),
            &probe);
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(probe.c_str(), "%d,%d", &width, &height), 2);
    const auto ref = vt::read_file(raw);
    const size_t luma = size_t(width) * size_t(height);
    std::set<std::string> reference;
    for (size_t off = 0; off + luma * 3 / 2 <= ref.size(); off += luma * 3 / 2)
      reference.insert(std::string(reinterpret_cast<const char*>(ref.data() + off), luma));

    CTsStreamPlayer p(0);
    p.SetPreviewWindow(n.window());
    auto src = Pump(file);
    auto decoderIs = [&](const CLSID& want) {
      CLSID id{};
      return p.VideoDecoderFilter() && SUCCEEDED(p.VideoDecoderFilter()->GetClassID(&id)) && id == want;
    };
    ASSERT_TRUE(Play(p, src, n, [&] {
      auto* v = VideoOf(p);
      return decoderIs(c.decoder) && v && v->FramesRendered() >= 1;
    })) << (errors_.empty() ? "" : errors_.back());
    // The pictures shown are ffmpeg's: H.264 bit-exact, MPEG-2 within the accelerator's inverse
    // transform (its luma at least 40 dB from the nearest of ffmpeg's pictures).
    std::mutex m;
    size_t seen = 0;
    double worst = 99;
    VideoOf(p)->SetPictureTap([&](const dshow::RawPicture& pic) {
      if (pic.width != width || pic.height < height) return;  // the surface may carry padding rows
      std::string bytes;
      for (int y = 0; y < height; ++y)
        bytes.append(reinterpret_cast<const char*>(pic.data + size_t(y) * pic.pitch), size_t(width));
      double best = reference.count(bytes) ? 99 : 0;
      if (!c.exact)
        for (const auto& r : reference) {
          double se = 0;
          for (size_t i = 0; i < r.size(); ++i) se += std::pow(double(uint8_t(r[i])) - double(uint8_t(bytes[i])), 2);
          best = std::max(best, se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(r.size()) / se));
        }
      std::lock_guard g(m);
      ++seen;
      worst = std::min(worst, best);
    });
    ASSERT_TRUE(Until(n, [&] {
      std::lock_guard g(m);
      return seen >= 20;
    }));
    {
      std::lock_guard g(m);
      EXPECT_GE(worst, c.exact ? 99.0 : 40.0);
    }
    CLSID decoder{}, renderer{};
    ASSERT_TRUE(p.VideoDecoderFilter() && p.VideoRendererFilter());
    p.VideoDecoderFilter()->GetClassID(&decoder);
    p.VideoRendererFilter()->GetClassID(&renderer);
    EXPECT_TRUE(decoder == c.decoder);
    EXPECT_TRUE(renderer == kClsidOverlayMixer2Renderer);
    EXPECT_EQ(p.RendererFlag(), 0);
    EXPECT_EQ(n.Count(kEvVideoChanged), 0u);
    if (auto dec = ComPtr<IBaseFilter>(p.VideoDecoderFilter()).as<IVideoDec>()) {
      int32_t dxva = -1;
      dec->GetValue(kVideoDecUseDxva, &dxva);
      EXPECT_EQ(dxva, 1);
    }
    EXPECT_EQ(p.Stop(), 0);
    EXPECT_TRUE(errors_.empty()) << errors_.front();
  }
}

// MPEG-2 pictures entering the renderer through the platform's decoder equal ffmpeg's
// decoding of the programme, byte for byte.
TEST_F(TsPlayerTest, Mpeg2PicturesEqualFfmpegDecoding) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  vt::TempDir dir;
  MatchingPictures pictures(dir, file, 720, 576);
  ASSERT_TRUE(pictures.HasReference());
  CTsStreamPlayer p(0);
  ASSERT_TRUE(PlayTapped(p, file, pictures, kDecoderPlatformMpeg2, 1, 0, 40));
  EXPECT_EQ(p.VideoDecoderIndex(), kDecoderPlatformMpeg2);
  EXPECT_EQ(pictures.Matched(), pictures.Seen());
}

// H.264 without the accelerator plays through the software decoder, whose YUY2 pictures
// entering the renderer are ffmpeg's decoding of the programme: luma byte for byte, each
// chroma row that of its row pair.
// A live player joins a stream where its tables let it: the video PID is mapped, and the H.264
// chain made, once the PMT is read, so what came before is not seen and the picture starts at
// the next IDR (the capture's first IDR follows its PMT in the same delivery; the next is 250
// pictures on). With the tables a second ahead of the capture the picture starts at its first
// IDR: decoder, renderer and clock lose nothing once the PIDs are mapped.
TEST_F(TsPlayerTest, H264PicturesThroughTheSoftwareDecoderEqualFfmpegDecoding) {
  const std::string file = vt::testdata("broadcast/dvb-h264-mp2.ts").string();
  vt::TempDir dir;
  MatchingPictures pictures(dir, file, 1920, 1080, MEDIASUBTYPE_YUY2);
  ASSERT_TRUE(pictures.HasReference());
  {
    CTsStreamPlayer p(0);
    CLSID decoder{};
    ASSERT_TRUE(PlayTapped(p, file, pictures, kDecoderDtv, 1, 0, 30, &decoder));
    EXPECT_TRUE(decoder == kClsidTarn264Decoder);
    EXPECT_EQ(pictures.Matched(), pictures.Seen());
  }
  // The capture's service table, PAT and PMT (its first three packets) 400 times ahead of it.
  const std::vector<uint8_t> capture = vt::read_file(file);
  ASSERT_GT(capture.size(), 3u * 188);
  std::vector<uint8_t> ahead;
  for (int i = 0; i < 400; ++i) ahead.insert(ahead.end(), capture.begin(), capture.begin() + 3 * 188);
  for (size_t at = 0; at < 3 * 188; at += 188) {
    const int pid = ((ahead[at + 1] & 0x1F) << 8) | ahead[at + 2];
    ASSERT_TRUE(pid == 0 || pid == 0x11 || pid == int(ProbePrograms(file).front().pmt)) << pid;
  }
  ahead.insert(ahead.end(), capture.begin(), capture.end());
  const std::string early = (dir / "tables-ahead.ts").string();
  vt::write_file(early, ahead);
  pictures.Restart();
  CTsStreamPlayer p(0);
  ASSERT_TRUE(PlayTapped(p, early, pictures, kDecoderDtv, 1, 0, 30));
  EXPECT_EQ(pictures.FirstMatched(), 0u);
  EXPECT_EQ(pictures.Matched(), pictures.Seen());
}

// A decoder of the table that has no stand-in here fails into the fallback: the picture
// still plays and the viewer is told once.
TEST_F(TsPlayerTest, MissingDecoderFallsBackAndTellsTheViewerOnce) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  Notify n;
  CTsStreamPlayer p(0);
  p.SetVideoSettings(kDecoderHdMpeg2, 1, 1);
  auto src = Pump(file);
  ASSERT_TRUE(Play(p, src, n, [&] {
    auto* v = VideoOf(p);
    return v && v->FramesRendered() >= 3;
  }));
  EXPECT_EQ(n.Count(kEvVideoChanged), 1u);
  EXPECT_EQ(n.Last(kEvVideoChanged), 3);
  EXPECT_EQ(p.RendererFlag(), 1);
  p.Stop();
}

// Recording joins the running graph and stops without stopping playback; the file holds the
// programme with its PIDs.
TEST_F(TsPlayerTest, RecordingJoinsAndLeavesTheRunningGraph) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  const Probe want = ProbePrograms(file).front();
  vt::TempDir dir;
  const std::string out = (dir / "rec.ts").string();
  Notify n;
  CTsStreamPlayer p(0);
  auto src = Pump(file, true);
  ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvAvPids) > 0; }));
  ASSERT_EQ(p.SetRecordFile(kModeRecordFile, out.c_str()), 0);
  p.SetPlayMode(kModePreview | kModeRecordFile);
  ASSERT_EQ(p.Run(), 0);  // the running graph takes the recorder in
  uint32_t recording = 0;
  p.GetInfo(kPropRecordState, &recording);
  EXPECT_EQ(recording, 1u);
  ASSERT_TRUE(Until(n, [&] {
    uint64_t bytes = 0;
    p.GetInfo(kPropRecordBytes, &bytes);
    return bytes > 1'000'000;
  }));
  // The recording's size and its first and last PCR as positions.
  int32_t kb = 0, first = -1, last = -1;
  p.GetPositionInfo(kPosStreamLengthKbytes, &kb);
  p.GetPositionInfo(kPosAbsStartPosition, &first);
  p.GetPositionInfo(kPosAbsEndPosition, &last);
  EXPECT_GE(kb, 1'000'000 / 1024);
  EXPECT_GE(first, 0);
  EXPECT_GE(last, first);
  auto* video = VideoOf(p);
  const uint64_t before = video->FramesRendered();
  p.SetPlayMode(kModePreview);
  ASSERT_EQ(p.Run(), 0);  // recording off, playback on
  p.GetInfo(kPropRecordState, &recording);
  EXPECT_EQ(recording, 0u);
  ASSERT_TRUE(Until(n, [&] { return video->FramesRendered() > before + 5; }));
  int32_t state = -1;
  p.GetState(&state);
  EXPECT_EQ(state, kGraphRunning);
  p.Stop();
  const auto got = ProbePrograms(out);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].program, want.program);
  EXPECT_EQ(got[0].pmt, want.pmt);
  EXPECT_EQ(got[0].video, want.video);
  EXPECT_EQ(got[0].audio, want.audio);
}

// A recorder that cannot write is reported, and recording stays off.
TEST_F(TsPlayerTest, RecordingWithoutAFileIsReported) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  Notify n;
  CTsStreamPlayer p(0);
  auto src = Pump(file, true);
  ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvAvPids) > 0; }));
  p.SetPlayMode(kModePreview | kModeRecordFile);
  EXPECT_NE(p.Run(), 0);
  uint32_t recording = 1;
  p.GetInfo(kPropRecordState, &recording);
  EXPECT_EQ(recording, 0u);
  EXPECT_FALSE(errors_.empty());
  p.Stop();
}

// Zapping inside a two-programme multiplex remaps the PIDs without a rebuild, and the change
// of video coding re-types the video pin and brings the other decoder in.
TEST_F(TsPlayerTest, ZapWithinAMultiplexRemapsAndRetypes) {
  vt::TempDir dir;
  const std::string mux = MuxTwoProgrammes(dir);
  ASSERT_FALSE(mux.empty());
  const auto probe = ProbePrograms(mux);
  ASSERT_EQ(probe.size(), 2u);
  Notify n;
  CTsStreamPlayer p(0);
  auto src = Pump(mux, true);
  ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvAvPids) > 0 && VideoOf(p) && VideoOf(p)->FramesRendered() > 2; }));
  const Probe& first = probe[0].program == n.Last(kEvProgramNumber) ? probe[0] : probe[1];
  const Probe& second = &first == &probe[0] ? probe[1] : probe[0];
  EXPECT_EQ(n.Last(kEvAvPids), int64_t((first.video << 16) | first.audio));
  n.Clear();
  uint32_t program = second.program;
  ASSERT_EQ(p.SetInfo(kPropProgramNumber, &program), 0);
  ASSERT_TRUE(Until(n, [&] { return n.Last(kEvAvPids) == int64_t((second.video << 16) | second.audio); }));
  EXPECT_EQ(n.Last(kEvPmtPid), second.pmt);
  const uint32_t wantType = second.videoCodec == "h264" ? 3u : 2u;
  ASSERT_TRUE(Until(n, [&] { return n.Last(kEvVideoStreamType) == wantType; }));
  EXPECT_EQ(p.VideoStreamType(), wantType);
  auto* video = VideoOf(p);
  ASSERT_TRUE(video);
  const uint64_t before = video->FramesRendered();
  ASSERT_TRUE(Until(n, [&] { return VideoOf(p) && VideoOf(p)->FramesRendered() > before + 3; }));
  p.Stop();
}

// The broadcast capture of two programmes without sound and without a PCR (PID 0x1FFF): it
// carries their tables but no video packets (ffprobe counts none). Zapping to each maps
// ffprobe's PMT and video PIDs, and the graph plays on with no picture and no error.
TEST_F(TsPlayerTest, ZapInTheCaptureWithoutSoundOrPcr) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-two-programmes.ts").string();
  const auto probe = ProbePrograms(file);
  ASSERT_EQ(probe.size(), 2u);
  Notify n;
  CTsStreamPlayer p(0);
  auto src = Pump(file, true);
  ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvAvPids) > 0; }))
      << n.Count(kEvAvPids) << " av " << (errors_.empty() ? "" : errors_.back());
  for (size_t i = 0; i < 4; ++i) {
    const Probe& to = probe[(i + 1) % 2];
    SCOPED_TRACE(to.program);
    EXPECT_EQ(to.audio, 0u);
    n.Clear();
    uint32_t program = to.program;
    ASSERT_EQ(p.SetInfo(kPropProgramNumber, &program), 0);
    ASSERT_TRUE(Until(n, [&] { return n.Last(kEvAvPids) == int64_t(to.video << 16); }))
        << n.Last(kEvAvPids) << " want " << (to.video << 16);
    EXPECT_EQ(n.Last(kEvPmtPid), to.pmt);
  }
  EXPECT_EQ(VideoOf(p) ? VideoOf(p)->FramesRendered() : 0u, 0u);
  EXPECT_TRUE(errors_.empty()) << errors_.front();
  p.Stop();
}

// When the video chain cannot be built for the new coding (here the H.264 decoder has gone
// from the registry, both kinds), the graph still runs on for the sound and the failure is reported.
TEST_F(TsPlayerTest, AFailedRetypeKeepsTheGraphRunning) {
  vt::TempDir dir;
  const std::string mux = MuxTwoProgrammes(dir);
  ASSERT_FALSE(mux.empty());
  Notify n;
  CTsStreamPlayer p(0);
  auto src = Pump(mux, true);
  ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvAvPids) > 0 && VideoOf(p) && VideoOf(p)->FramesRendered() > 2; }));
  auto zap = [&](uint32_t program) {
    n.Clear();
    p.SetInfo(kPropProgramNumber, &program);  // its result is the player's last error, kept from earlier
    return Until(n, [&] { return n.Last(kEvProgramNumber) == int64_t(program) && n.Count(kEvAvPids) > 0; });
  };
  if (n.Last(kEvProgramNumber) != 10) {
    ASSERT_TRUE(zap(10));  // start on the MPEG-2 programme
  }
  // Neither H.264 decoder can be made: the software one and the accelerated one.
  ASSERT_EQ(RegDeleteTree(HKEY_CLASSES_ROOT, "CLSID\\{E558FB1D-E66C-4E71-A386-1B129F36EBA2}"), ERROR_SUCCESS);
  RegDeleteTree(HKEY_CLASSES_ROOT, "CLSID\\{7A759482-18F2-49FB-80D8-4CBA3EB90D50}");
  errors_.clear();
  ASSERT_TRUE(zap(20));
  ASSERT_TRUE(Until(n, [&] { return !errors_.empty(); }));
  ComPtr<IGraphBuilder> g;
  p.GetGraph(g.put());
  OAFilterState state = State_Stopped;
  ASSERT_TRUE(g);
  g.as<IMediaControl>()->GetState(1000, &state);
  EXPECT_EQ(state, State_Running);
  p.Stop();
}

// Time-shift: pause holds the picture while the ring fills, positions fall behind live, a
// seek moves within the ring, and catching up returns to live.
TEST_F(TsPlayerTest, TimeShiftPauseSeekAndCatchUp) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  Notify n;
  CTsStreamPlayer p(0);
  auto src = Pump(file, true);
  ASSERT_TRUE(PlayTimeShifted(p, src, n));
  int32_t got = 0;
  p.GetInfo(kTsOn, &got);
  EXPECT_EQ(got, 1);
  ASSERT_EQ(p.Pause(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  int32_t position = 0, length = 0;
  p.GetPositionInfo(kPosStreamLength, &length);
  p.GetPositionInfo(kPosStreamPosition, &position);
  // Until the ring has measured the capture's own byte rate from its PCRs, its times count at
  // the nominal rate of the format.
  EXPECT_GT(length, 300);
  EXPECT_LT(position, -300);
  ASSERT_EQ(p.Pause(), 0);  // resume behind live
  int32_t seek = -1000;
  EXPECT_EQ(p.SetPositionInfo(kPosStreamPosition, &seek), 0);
  int32_t live = 0;
  EXPECT_EQ(p.SetPositionInfo(kPosStreamPosition, &live), 0);
  ASSERT_TRUE(Until(n, [&] {
    int32_t pos = -100000;
    p.GetPositionInfo(kPosStreamPosition, &pos);
    return pos > -200;
  }, 10));
  // Reverse is refused while recording; fast forward goes through the ring's rate.
  int32_t fast = 2000;
  EXPECT_EQ(p.SetInfo(kTsRate, &fast), 0);
  int32_t normal = 1000;
  EXPECT_EQ(p.SetInfo(kTsRate, &normal), 0);
  p.Stop();
}

// Reverse play from the time-shift ring: the fast-mode decoder takes the video decoder's place
// behind the ring, which keeps what it holds over the exchange. Every picture shown is one of
// ffmpeg's intra pictures of the capture (but its last, which the capture cuts), each pass
// latest first; a forward rate brings the video decoder back.
TEST_F(TsPlayerTest, ReversePlayFromTheRingShowsTheIntraPicturesBackwards) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  vt::TempDir dir;
  const auto raw = dir / "intra.yuv";
  ASSERT_EQ(vt::run("ffmpeg -v error -skip_frame nokey -i " + vt::shell_quote(file) +
                    " -map 0:v:0 -vsync passthrough -f rawvideo -pix_fmt yuv420p -y " + vt::shell_quote(raw.string())),
            0);
  const auto ref = vt::read_file(raw);
  const size_t luma = 720 * 576, picture = luma * 3 / 2;
  ASSERT_GE(ref.size() / picture, 3u);
  std::map<std::string, size_t> intra;  // luma plane -> index in the capture
  for (size_t i = 0; i + 1 < ref.size() / picture; ++i)
    intra[std::string(reinterpret_cast<const char*>(ref.data() + i * picture), luma)] = i;

  Notify n;
  CTsStreamPlayer p(0);
  auto src = Pump(file, true);
  ASSERT_TRUE(PlayTimeShifted(p, src, n));
  // The ring's files on disk (a stop that empties the ring leaves them empty): some seconds
  // of the capture, more than two passes of it.
  const auto ringBytes = [] {
    uintmax_t bytes = 0;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(std::filesystem::path(std::getenv("VANTRA_HOME")) / "TimeShift", ec))
      if (e.is_regular_file()) bytes += e.file_size();
    return bytes;
  };
  ASSERT_TRUE(Until(n, [&] { return ringBytes() >= 4u << 20; }));
  const uintmax_t held = ringBytes();
  int32_t reverse = -2000;
  ASSERT_EQ(p.SetInfo(kTsRate, &reverse), 0);
  ASSERT_TRUE(p.FastModeDecoderFilter());
  EXPECT_EQ(p.VideoDecoderFilter(), nullptr);
  EXPECT_GE(ringBytes(), held);  // the stop around the exchange emptied nothing
  ASSERT_TRUE(VideoOf(p));
  std::mutex m;
  std::vector<int64_t> shown;  // index of each picture, -1 for one that is no intra picture
  std::set<std::string> strangers;
  VideoOf(p)->SetPictureTap([&](const dshow::RawPicture& pic) {
    if (pic.width != 720 || pic.height < 576) return;
    std::string bytes;
    for (int y = 0; y < 576; ++y) bytes.append(reinterpret_cast<const char*>(pic.data + size_t(y) * pic.pitch), 720);
    std::lock_guard g(m);
    const auto it = intra.find(bytes);
    shown.push_back(it == intra.end() ? -1 : int64_t(it->second));
    if (it == intra.end()) strangers.insert(bytes);
  });
  ASSERT_TRUE(Until(n, [&] {
    std::lock_guard g(m);
    return std::count_if(shown.begin(), shown.end(), [](int64_t i) { return i >= 0; }) >= 6;
  })) << [&] {
    std::lock_guard g(m);
    int32_t pos = 0;
    p.GetPositionInfo(kPosStreamPosition, &pos);
    uint32_t delivered = 0;
    if (auto f = ComPtr<IBaseFilter>(p.FastModeDecoderFilter()).as<IFastModeDecoder>()) f->GetInfo(2, &delivered);
    return "shown " + std::to_string(shown.size()) + " strangers " + std::to_string(strangers.size()) + " position " +
           std::to_string(pos) + " decoded " + std::to_string(delivered);
  }();
  int32_t position = 0;
  p.GetPositionInfo(kPosStreamPosition, &position);
  EXPECT_LT(position, 0);
  {
    std::lock_guard g(m);
    VideoOf(p)->SetPictureTap({});
    EXPECT_LE(strangers.size(), 1u);  // only the cut last picture
    // Latest first: from one intra picture to the next the index falls, but where a pass
    // goes from the capture's first picture to the end of the loop before it.
    int64_t last = -1;
    size_t falls = 0;
    for (int64_t i : shown) {
      if (i < 0 || i == last) continue;
      if (last >= 0) {
        EXPECT_TRUE(i < last || last == 0) << last << " -> " << i;
        falls += i < last;
      }
      last = i;
    }
    EXPECT_GE(falls, 2u);
  }
  const uint64_t before = VideoOf(p) ? VideoOf(p)->FramesRendered() : 0;
  int32_t normal = 1000;
  ASSERT_EQ(p.SetInfo(kTsRate, &normal), 0);
  EXPECT_EQ(p.FastModeDecoderFilter(), nullptr);
  ASSERT_TRUE(p.VideoDecoderFilter());
  ASSERT_TRUE(Until(n, [&] { return VideoOf(p) && VideoOf(p)->FramesRendered() > before + 5; }));
  EXPECT_TRUE(p.EventThreadRunning());
  p.Stop();
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

#if defined(VANTRA_HAVE_DVBPSI_REFERENCE)
// A capture of the guide tables alone (no PMT): the live player waits for no PMT, and the
// event blocks it hands the viewer carry events of every service, each as libdvbpsi reads it
// from the capture: name, start (UTC) and duration. The capture's first guide sections come
// before its PAT, and a loaded machine reads the blocks late: none may be lost on the way,
// since the parser does not announce a section again while it repeats unchanged.
TEST_F(TsPlayerTest, GuideOnlyCaptureGivesLibdvbpsisEventsWithoutAPmt) {
  const std::string file = vt::testdata("broadcast/dvb-eit-present-following.ts").string();
  const auto ref = vantra::psi::testing::DecodeWithLibdvbpsi(vt::read_file(file));
  struct Got {
    std::string title;
    SYSTEMTIME start;
    uint32_t seconds;
  };
  std::map<std::pair<uint16_t, uint16_t>, Got> got;
  Notify n;
  CTsStreamPlayer p(0);
  uint32_t caps = 1u << 19;  // a DVB-T adapter: the DVB tables are read
  p.SetInfo(kPropSystemInfo, &caps);
  auto src = Pump(file, true);
  auto block = std::make_unique<vantra::psi::EventBlock>();
  auto drain = [&] {
    for (int i = 0; i < 64; ++i) {  // the queued blocks, until it is empty
      std::memset(block.get(), 0, sizeof *block);
      p.GetInfo(kPropAtscEventBlock, block.get());
      if (!block->num_events) break;
      for (uint32_t k = 0; k < std::min<uint32_t>(block->num_events, 32); ++k) {
        const auto& e = block->events[k];
        got[{uint16_t(block->source_id), e.event_id}] = {std::string(e.title, strnlen(e.title, sizeof e.title)),
                                                         e.start, e.length_seconds};
      }
    }
  };
  // Every service's events reach the viewer (each service has a present and a following one).
  std::set<uint16_t> services;
  for (const auto& [key, ev] : ref.events)
    if (ev.table_id == 0x4E && !ev.name.empty()) services.insert(key.first);
  ASSERT_FALSE(services.empty());
  auto covered = [&] {
    std::set<uint16_t> s;
    for (const auto& [key, g] : got) s.insert(key.first);
    return s;
  };
  ASSERT_TRUE(Play(p, src, n, [&] {
    drain();
    return covered() == services;
  })) << covered().size() << " of " << services.size() << " services; " << n.Count(kEvAtscEvents) << " event messages";
  auto bcd = [](uint32_t v) { return int((v >> 4) * 10 + (v & 0xF)); };
  size_t titles = 0;
  for (const auto& [key, g] : got) {
    SCOPED_TRACE(std::to_string(key.first) + "/" + std::to_string(key.second));
    const auto it = ref.events.find(key);
    ASSERT_NE(it, ref.events.end()) << "an event libdvbpsi does not read";
    const auto& ev = it->second;
    // The start: MJD to the calendar, then the BCD time of day.
    using namespace std::chrono;
    const year_month_day d{sys_days{1858y / November / 17} + days{uint32_t(ev.start >> 24)}};
    EXPECT_EQ(g.start.wYear, int(d.year()));
    EXPECT_EQ(g.start.wMonth, unsigned(d.month()));
    EXPECT_EQ(g.start.wDay, unsigned(d.day()));
    EXPECT_EQ(g.start.wHour, bcd((ev.start >> 16) & 0xFF));
    EXPECT_EQ(g.start.wMinute, bcd((ev.start >> 8) & 0xFF));
    EXPECT_EQ(g.start.wSecond, bcd(ev.start & 0xFF));
    EXPECT_EQ(g.seconds, uint32_t(bcd(ev.duration >> 16) * 3600 + bcd((ev.duration >> 8) & 0xFF) * 60 +
                                  bcd(ev.duration & 0xFF)));
    // Titles in plain ASCII read the same in both (others are converted to UTF-8 here).
    if (std::all_of(ev.name.begin(), ev.name.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
      EXPECT_EQ(g.title, ev.name.substr(0, 255));
      ++titles;
    }
  }
  EXPECT_GT(titles, 0u);
  p.Stop();
}
#endif

// The 60 Hz switch: a monitor at another rate goes to 60 Hz around a rejoined picture chain
// and gets its rate back when the switch is turned off or the player goes; a monitor at 60 Hz
// is left alone, and nothing is switched while recording.
TEST_F(TsPlayerTest, SixtyHertzSwitchRejoinsThePictureAndGivesTheRateBack) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  struct Case {
    DWORD start;
    bool recording;
    DWORD whileOn, afterOff;
    int sets;
  };
  const Case cases[] = {{50, false, 60, 50, 2}, {60, false, 60, 60, 0}, {50, true, 50, 50, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " Hz" << (c.recording ? ", recording" : ""));
    DWORD hz = c.start;
    int sets = 0;
    win::Seam<DWORD(HWND)>::Scoped get(win::seams::display_refresh(), [&](HWND) { return hz; });
    win::Seam<bool(HWND, DWORD)>::Scoped set(win::seams::set_display_refresh(), [&](HWND, DWORD v) {
      hz = v;
      ++sets;
      return true;
    });
    vt::TempDir dir;
    const std::string out = (dir / "rec.ts").string();
    Notify n;
    {
      CTsPlayer p(0);
      auto src = Pump(file, true);
      const int mode = c.recording ? kModePreview | kModeRecordFile : kModePreview;
      if (c.recording) {
        ASSERT_EQ(p.SetRecordFile(kModeRecordFile, out.c_str()), 0);
      }
      ASSERT_TRUE(Play(p, src, n, [&] { return VideoOf(p) && VideoOf(p)->FramesRendered() > 2; }, mode));
      int32_t on = 1;
      p.SetVideoInfo(0xA000040E, &on);
      EXPECT_EQ(hz, c.whileOn);
      // The picture chain is joined again and the graph runs.
      int32_t state = -1;
      p.GetState(&state);
      EXPECT_EQ(state, kGraphRunning);
      ComPtr<IPin> rendererIn;
      ComPtr<IEnumPins> pins;
      p.VideoRendererFilter()->EnumPins(pins.put());
      ASSERT_TRUE(pins && pins->Next(1, rendererIn.put(), nullptr) == S_OK);
      ComPtr<IPin> from;
      EXPECT_EQ(rendererIn->ConnectedTo(from.put()), S_OK);
      EXPECT_TRUE(p.EventThreadRunning());
      int32_t off = 0;
      p.SetVideoInfo(0xA000040E, &off);
      EXPECT_EQ(hz, c.afterOff);
      p.SetVideoInfo(0xA000040E, &on);  // on again, and the player goes
      p.Stop();
    }
    EXPECT_EQ(hz, c.start);
    EXPECT_EQ(sets, c.recording ? 0 : c.sets * 2);
    EXPECT_TRUE(errors_.empty());
  }
}

// Scrambled services per RF channel: on a cable channel the PIDs the tee finds scrambled (the
// test sets the scrambling bits of the audio PID's packets) are kept under "RF<n>" in the
// registry; a player of the same channel takes them when the PMT comes. A value of the wrong
// kind or size is not taken, 8-VSB channels keep nothing, and a cable scan forgets them all.
struct ScrambledProbe : CTsPlayer {
  using CTsPlayer::CTsPlayer;
  using CTsPlayer::GetRegistryEncryptionInfo;
  std::vector<uint16_t> Pids() {
    std::lock_guard g(lock_);
    return std::vector<uint16_t>(scrambled_.pids, scrambled_.pids + scrambled_.count);
  }
};

TEST_F(TsPlayerTest, ScrambledPidsAreKeptPerRfChannelInTheRegistry) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  const Probe want = ProbePrograms(file).front();
  std::vector<uint8_t> ts = vt::read_file(file);
  for (size_t i = 0; i + 188 <= ts.size(); i += 188)
    if (ts[i] == 0x47 && (((ts[i + 1] & 0x1F) << 8) | ts[i + 2]) == int(want.audio)) ts[i + 3] |= 0x80;
  vt::TempDir dir;
  const std::string scrambledFile = (dir / "scrambled.ts").string();
  vt::write_file(scrambledFile, ts);
  constexpr char kKey[] = "Software\\velmo\\OskaHDTV\\data\\EncryptedInfo";
  auto setUp = [](CTsPlayer& p, uint32_t modulation) {
    uint32_t rf = 30;
    p.SetInfo(kPropModulation, &modulation);
    p.SetInfo(kPropRfChannel, &rf);
  };
  {
    Notify n;
    ScrambledProbe p(0);
    setUp(p, 2);  // 64-QAM
    auto src = Pump(scrambledFile, true);
    ASSERT_TRUE(Play(p, src, n, [&] { return !p.Pids().empty(); }));
    p.Stop();
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  uint8_t value[130] = {};
  DWORD type = 0, size = sizeof value;
  ASSERT_EQ(RegQueryValueEx(key, "RF30", nullptr, &type, value, &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, DWORD(REG_BINARY));
  EXPECT_EQ(size, 130u);
  EXPECT_EQ(value[0] | (value[1] << 8), 1);
  EXPECT_EQ(value[2] | (value[3] << 8), int(want.audio));

  {
    // The clean capture on the same channel: the PMT brings the kept PIDs in.
    Notify n;
    ScrambledProbe p(0);
    setUp(p, 2);
    auto src = Pump(file, true);
    ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvAvPids) > 0; }));
    EXPECT_EQ(p.Pids(), std::vector<uint16_t>{uint16_t(want.audio)});
    p.Stop();
  }

  {
    // 71 PIDs scrambled, the audio's and 70 more: the first 64 the tee finds are kept and
    // remembered, and a remembered block of 64 is taken back.
    std::vector<uint8_t> many;
    std::set<uint16_t> scrambled{uint16_t(want.audio)};
    for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
      many.insert(many.end(), ts.begin() + long(i), ts.begin() + long(i + 188));
      if (scrambled.size() < 71 && (((ts[i + 1] & 0x1F) << 8) | ts[i + 2]) == int(want.video)) {
        const uint16_t pid = uint16_t(0x300 + scrambled.size());
        scrambled.insert(pid);
        many.insert(many.end(), ts.begin() + long(i), ts.begin() + long(i + 188));
        uint8_t* copy = &many[many.size() - 188];
        copy[1] = uint8_t((copy[1] & 0xE0) | (pid >> 8));
        copy[2] = uint8_t(pid);
        copy[3] |= 0x80;
      }
    }
    const std::string manyFile = (dir / "many.ts").string();
    vt::write_file(manyFile, many);
    uint32_t rf = 32;
    std::vector<uint16_t> kept;
    {
      Notify n;
      ScrambledProbe p(0);
      setUp(p, 2);
      p.SetInfo(kPropRfChannel, &rf);
      auto src = Pump(manyFile);
      ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvEndOfStream) > 0; }));
      kept = p.Pids();
      p.Stop();
    }
    ASSERT_EQ(kept.size(), 64u);
    for (uint16_t pid : kept) EXPECT_TRUE(scrambled.count(pid)) << pid;
    ScrambledProbe again(0);
    setUp(again, 2);
    again.SetInfo(kPropRfChannel, &rf);
    EXPECT_EQ(again.GetRegistryEncryptionInfo(32), 1);
    EXPECT_EQ(again.Pids(), kept);
  }

  // Values that are not a scrambled-PID block leave the last good one.
  ScrambledProbe p(0);
  setUp(p, 2);
  ASSERT_EQ(p.GetRegistryEncryptionInfo(30), 1);
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  uint8_t tooMany[130] = {65, 0}, longer[131] = {};
  const DWORD dword = 7;
  struct Bad {
    const char* what;
    DWORD type;
    const void* data;
    DWORD size;
  } bad[] = {{"short", REG_BINARY, value, 129}, {"long", REG_BINARY, longer, 131},
             {"a number", REG_DWORD, &dword, 4}, {"65 PIDs", REG_BINARY, tooMany, 130}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    ASSERT_EQ(RegSetValueEx(key, "RF31", 0, b.type, static_cast<const BYTE*>(b.data), b.size), ERROR_SUCCESS);
    EXPECT_EQ(p.GetRegistryEncryptionInfo(31), 0);
    EXPECT_EQ(p.Pids(), std::vector<uint16_t>{uint16_t(want.audio)});
  }
  RegCloseKey(key);
  uint32_t vsb = 4;
  p.SetInfo(kPropModulation, &vsb);
  EXPECT_EQ(p.GetRegistryEncryptionInfo(31), 1);  // 8-VSB: nothing to read
  uint32_t cableScan = 2;                          // 64-QAM
  p.SetInfo(kPropScanModulations, &cableScan);
  EXPECT_NE(RegOpenKeyEx(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key), ERROR_SUCCESS);
}

// A still capture saves the picture on show in the format asked for, at the picture's size,
// under the name asked for with the format's extension, from the overlay mixer's surface (the
// decoder's I420 picture). A name without an extension or a player without a picture writes
// nothing and says so.
TEST_F(TsPlayerTest, StillCaptureSavesThePictureOnShow) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  struct Route {
    int32_t decoder;
    uint32_t fourcc;  // the overlay surface's
  } routes[] = {{kDecoderDtv, make_fourcc('I', 'Y', 'U', 'V')}};
  for (const Route& r : routes) {
    SCOPED_TRACE(r.decoder);
    Notify n;
    CTsPlayer p(0);
    vt::TempDir dir;
    EXPECT_EQ(p.StillCapture(0, (dir / "early.bmp").string().c_str()), errEtc);  // no picture yet
    EXPECT_FALSE(std::filesystem::exists(dir / "early.bmp"));
    p.SetVideoSettings(r.decoder, 0, 1);
    auto src = Pump(file, true);
    ASSERT_TRUE(Play(p, src, n, [&] { return VideoOf(p) && !VideoOf(p)->CurrentFrame().empty(); }));
    const vantra::gfx::Surface shown = VideoOf(p)->CurrentFrame();
    ComPtr<IVideoSurface> overlay;
    ASSERT_EQ(ComPtr<IBaseFilter>(p.VideoRendererFilter()).as<IVideoSurfaceSource>()->EnumSurfaces(1, overlay.put()), S_OK);
    VIDEO_SURFACE_DESC desc{};
    ASSERT_EQ(overlay->GetSurfaceDesc(&desc), S_OK);
    EXPECT_EQ(desc.dwFourCC, r.fourcc);
    EXPECT_EQ(desc.dwCaps, kSurfaceCapsOverlay);
    struct Case {
      int32_t format;
      const char* ext;    // the file written
      const char* codec;  // what ffprobe reads
    } cases[] = {{0, "bmp", "bmp"}, {1, "png", "png"}, {2, "jpg", "mjpeg"}, {3, "gif", "gif"}, {4, "tif", "tiff"}, {9, "bmp", "bmp"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.format);
      const std::filesystem::path asked = dir / ("still" + std::to_string(c.format) + ".jpg");
      ASSERT_EQ(p.StillCapture(c.format, asked.string().c_str()), 0);
      const std::filesystem::path out = std::filesystem::path(asked).replace_extension(c.ext);
      ASSERT_TRUE(std::filesystem::exists(out));
      std::string probe;
      vt::run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + vt::shell_quote(out.string()), &probe);
      EXPECT_EQ(probe, std::string(c.codec) + "," + std::to_string(shown.width()) + "," + std::to_string(shown.height()) + "\n");
    }
    EXPECT_EQ(p.StillCapture(0, (dir / "noext").string().c_str()), errEtc);
    EXPECT_FALSE(std::filesystem::exists(dir / "noext"));
    p.Stop();
  }
}

// On the enhanced renderer the viewer's on-screen texts lie over the picture in the renderer's
// window until a clear record takes them away, and a still capture takes the renderer's image.
TEST_F(TsPlayerTest, EnhancedRendererShowsOnScreenTextAndTakesStills) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  Notify n;
  CTsStreamPlayer p(0);
  p.SetPreviewWindow(n.window());
  p.SetVideoSettings(kDecoderPlatformMpeg2, 1, 0);
  auto src = Pump(file, true);
  ASSERT_TRUE(Play(p, src, n, [&] { return VideoOf(p) && VideoOf(p)->FramesRendered() > 2; }));
  ASSERT_EQ(p.RendererFlag(), 1);
  ASSERT_TRUE(VideoOf(p)->VideoWindow());
  // The notify window has no size of its own: the picture gets an area to be seen in.
  ComPtr<IBaseFilter>(p.VideoRendererFilter()).as<IVideoWindow>()->SetWindowPosition(0, 0, 720, 576);
  auto red = [&] {
    const auto shown = vantra::gfx::window_pixels(VideoOf(p)->VideoWindow());
    int count = 0;
    for (int y = 0; y < shown.height(); ++y)
      for (int x = 0; x < shown.width(); ++x) count += (shown.pixel(x, y) & 0xFFFFFF) == 0xFF0000;
    return count;
  };
  graph::OsdRecord text{};
  text.id = 2;
  std::strcpy(text.text, "REC 00:12");
  text.colour = 0x0000FF;
  ASSERT_EQ(red(), 0);
  p.SetVideoInfo(0xA000041E, &text);
  EXPECT_GT(red(), 0);
  graph::OsdRecord clear{};
  clear.clear = 1;
  p.SetVideoInfo(0xA000041E, &clear);
  EXPECT_EQ(red(), 0);

  vt::TempDir dir;
  const vantra::gfx::Surface shown = VideoOf(p)->CurrentFrame();
  ASSERT_EQ(p.StillCapture(1, (dir / "evr.jpg").string().c_str()), 0);
  std::string probe;
  vt::run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
              vt::shell_quote((dir / "evr.png").string()),
          &probe);
  EXPECT_EQ(probe, "png," + std::to_string(shown.width()) + "," + std::to_string(shown.height()) + "\n");
  p.Stop();
}

// The factory makes the live player for the transport-stream classes, and the scanner
// builds the live graph without renderers and answers the channel table.
TEST_F(TsPlayerTest, FactoryMakesTheLivePlayerAndTheScanner) {
  std::unique_ptr<CPlayer> live(MakePlayer(PlayerClass::TsStreamPlayer, {}));
  ASSERT_TRUE(live);
  char name[128] = {};
  live->GetPlayerName(name);
  EXPECT_STREQ(name, "TsPlayer");
  std::unique_ptr<CPlayer> scanner(MakePlayer(PlayerClass::DtvScanner, {}));
  ASSERT_TRUE(scanner);
  auto* s = dynamic_cast<CTsPlayer*>(scanner.get());
  ASSERT_TRUE(s);
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  const Probe want = ProbePrograms(file).front();
  uint32_t dvbT = 1u << 19;  // the adapter is a DVB-T one
  s->SetInfo(kPropSystemInfo, &dvbT);
  Notify n;
  auto src = Pump(file, true);
  ASSERT_TRUE(Play(*s, src, n, [&] { return n.Count(kEvVirtualChannels) > 0 || n.Count(kEvAllStreams) > 0; }));
  EXPECT_FALSE(s->VideoRendererFilter());
  auto block = std::make_unique<vantra::psi::VirtualChannelBlock>();
  ASSERT_TRUE(Until(n, [&] {
    s->GetInfo(kPropVirtualChannelInfo, block.get());
    return block->count > 0;
  }));
  EXPECT_EQ(block->entries[0].program_number, want.program);
  s->Stop();
}

}  // namespace

namespace {

// A stream of PAT, PMT and teletext only: the four audio languages and the teletext PID come
// from its PMT, and with teletext on the decoders join the graph.
TEST_F(TsPlayerTest, TeletextAndLanguagesFromThePmt) {
  const std::string file = vt::testdata("broadcast/dvb-h264-teletext.ts").string();
  Notify n;
  CTsStreamPlayer p(0);
  uint32_t dvbT = 1u << 19;  // a DVB-T adapter: teletext and subtitles on
  p.SetInfo(kPropSystemInfo, &dvbT);
  auto src = Pump(file, true);
  ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvTeletextPids) > 0; }))
      << (errors_.empty() ? "" : errors_.back());
  EXPECT_EQ(n.Last(kEvTeletextPids) & 0xFFFF, 0x42C);
  EXPECT_EQ(n.Last(kEvAvPids), int64_t((0x424 << 16) | 0x425));
  uint32_t languages = 0;
  p.GetInfo(kPropNumOfAudioLanguages, &languages);
  EXPECT_EQ(languages, 4u);
  uint32_t language = 0;
  p.GetInfo(0xA0000B05, &language);
  EXPECT_NE(language, 0u);  // the language the client chose among the four
  EXPECT_EQ(p.CurrentPids().teletext, 0x42C);
  p.Stop();
}

}  // namespace

namespace {

// The picture settings of the viewer reach the renderer that draws: pan-and-scan and crop
// set its source, full-screen aspect its destination, the steps the overlay's colour levels;
// a recompose that changes nothing leaves the playing chain alone.
TEST_F(TsPlayerTest, PictureSettingsReachTheRenderer) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  Notify n;
  CTsStreamPlayer p(0);
  p.SetPreviewWindow(n.window());
  auto src = Pump(file, true);
  ASSERT_TRUE(Play(p, src, n, [&] { return VideoOf(p) && VideoOf(p)->FramesRendered() > 2; }));
  ASSERT_EQ(p.RendererFlag(), 0);  // the overlay mixer
  auto bv = ComPtr<IBaseFilter>(p.VideoRendererFilter()).as<IBasicVideo>();
  ASSERT_TRUE(bv);
  LONG vw = 0, vh = 0;
  ASSERT_EQ(bv->GetVideoSize(&vw, &vh), S_OK);
  auto source = [&] {
    int32_t r[4] = {};
    EXPECT_EQ(p.GetVideoInfo(0xA000040C, r), 0);
    return picture::Area{r[0], r[1], r[2], r[3]};
  };
  const picture::Area whole = source();
  EXPECT_EQ(whole, (picture::Area{0, 0, vw, vh}));

  int32_t mode = picture::kRatio4x3PanScan;
  EXPECT_EQ(p.SetVideoInfo(0xA0000402, &mode), 0);
  EXPECT_EQ(source(), picture::PanScanSource(mode, vw, vh, picture::kRes1080i, {0, 0, 0, 0}));
  mode = picture::kRatioStretched;
  p.SetVideoInfo(0xA0000402, &mode);
  EXPECT_EQ(source(), whole);

  const int32_t crop[4] = {8, 8, 16, 16};  // top, bottom, left, right
  p.SetVideoInfo(0xA000040D, const_cast<int32_t*>(crop));
  EXPECT_EQ(source(), picture::CropSource({16, 8, 16, 8}, vw, vh, picture::kRes1080i));

  // Full screen on a 1280 x 1024 area at 16:9: a 720-line band 152 lines down.
  int32_t on = 1;
  const int32_t area[4] = {0, 0, 1280, 1024};
  p.SetVideoInfo(0xA000040F, &on);
  p.SetVideoInfo(0xA0000410, const_cast<int32_t*>(area));
  mode = picture::kRatio16x9;
  p.SetVideoInfo(0xA0000402, &mode);
  LONG x = 0, y = 0, w = 0, h = 0;
  ASSERT_EQ(bv->GetDestinationPosition(&x, &y, &w, &h), S_OK);
  EXPECT_EQ(y, 152);
  EXPECT_EQ(h, 720);
  RECT dest{};
  p.GetVideoInfo(0xA0000418, &dest);
  EXPECT_EQ(dest.bottom, 872);

  // Colour steps become the overlay's levels.
  int32_t step = 3;
  EXPECT_EQ(p.SetVideoInfo(0xA0000404, &step), 0);
  ComPtr<IPin> pin;
  ASSERT_EQ(p.VideoRendererFilter()->FindPin(u"Input0", pin.put()), S_OK);
  DDCOLORCONTROL cc{};
  ASSERT_EQ(pin.as<IMixerPinConfig2>()->GetOverlaySurfaceColorControls(&cc), S_OK);
  EXPECT_EQ(cc.lBrightness, picture::ColourLevel(0, 3));
  int32_t got = 0;
  p.GetVideoInfo(0xA0000404, &got);
  EXPECT_EQ(got, 3);

  // Recompose with nothing changed: same decoder, still running.
  IBaseFilter* decoder = p.VideoDecoderFilter();
  int32_t recompose[5] = {0};
  EXPECT_EQ(p.SetVideoInfo(0xA000041C, recompose), 0);
  EXPECT_EQ(p.VideoDecoderFilter(), decoder);
  int32_t state = 0;
  p.GetState(&state);
  EXPECT_EQ(state, kGraphRunning);
  p.Stop();
}

// Properties go by class: the file-play and unknown classes leave the error code as it is,
// the system class answers the decoder query and the renderer block, and the sound ids
// reach the audio chain (output modes, volume under mute) except on a sub-player.
TEST_F(TsPlayerTest, PropertyClassesAndTheSoundChain) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  Notify n;
  CTsStreamPlayer p(0);
  auto src = Pump(file, true);
  ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvAvPids) > 0; }));
  int32_t v = 5;
  EXPECT_EQ(p.SetInfo(0xA0000700, &v), 0);
  EXPECT_EQ(p.SetInfo(0xA0000900, &v), 0);
  v = 5;
  EXPECT_EQ(p.GetInfo(0xA0000707, &v), 0);
  EXPECT_EQ(v, 0);
  int32_t query[2] = {2, -1};
  p.GetInfo(0xA0000207, query);
  EXPECT_EQ(query[1], p.VideoDecoderIndex());
  uintptr_t block[9] = {};
  p.GetInfo(0xA000021E, block);
  EXPECT_EQ(block[0], 1u);
  EXPECT_EQ(block[1], reinterpret_cast<uintptr_t>(p.VideoRendererFilter()));
  // The filters in use by name: MPEG-2 through the platform's decoder (the DTV decoder of the
  // default settings is not there), drawn by the renderer the player made.
  pvr::PvrDecoderNames names{};
  std::memset(&names, 'x', sizeof names);
  names.kind = pvr::kDecoderNamesInUse;
  p.GetInfo(0xA0000207, &names);
  EXPECT_EQ(names.answer, 2);
  EXPECT_STREQ(names.names[0], "Microsoft MPEG-2 Video Decoder");
  FILTER_INFO info{};
  ASSERT_TRUE(SUCCEEDED(p.VideoRendererFilter()->QueryFilterInfo(&info)));
  if (info.pGraph) info.pGraph->Release();
  EXPECT_EQ(names.names[1], win::utf16_to_utf8(info.achName));
  EXPECT_EQ(names.names[2][0], 'x');  // nothing past the two names

  auto rendererClass = [&] {
    CLSID c{};
    if (auto persist = ComPtr<IBaseFilter>(p.AudioRendererFilter()).as<IPersist>()) persist->GetClassID(&c);
    return c;
  };
  EXPECT_EQ(rendererClass(), CLSID_DSoundRender);
  // Modes outside 2..9 mean stereo; 9 plays S/PDIF through the wave-out renderer.
  int32_t mode = 1;
  p.SetAudioInfo(0xA0000302, &mode);
  p.GetAudioInfo(0xA0000302, &mode);
  EXPECT_EQ(mode, 2);
  mode = 9;
  EXPECT_EQ(p.SetAudioInfo(0xA0000302, &mode), 0);
  EXPECT_EQ(rendererClass(), CLSID_AudioRender);
  int32_t state = 0;
  p.GetState(&state);
  EXPECT_EQ(state, kGraphRunning);
  mode = 2;
  p.SetAudioInfo(0xA0000302, &mode);
  EXPECT_EQ(rendererClass(), CLSID_DSoundRender);

  // Muted by volume: a new level is kept, not applied, until unmute.
  auto volume = [&] {
    LONG db = 1;
    ComPtr<IBaseFilter>(p.AudioRendererFilter()).as<IBasicAudio>()->get_Volume(&db);
    return db;
  };
  int32_t mute = 1, level = 12;
  p.SetAudioInfo(0xA0000308, &mute);
  EXPECT_EQ(volume(), -10000);
  p.SetAudioInfo(0xA0000300, &level);
  EXPECT_EQ(volume(), -10000);
  level = 0;
  p.GetAudioInfo(0xA0000300, &level);
  EXPECT_EQ(level, 12);
  mute = 0;
  p.SetAudioInfo(0xA0000308, &mute);
  EXPECT_EQ(volume(), -300);
  p.Stop();

  CTsPlayer sub(0, 1);
  level = 3;
  EXPECT_EQ(sub.SetAudioInfo(0xA0000300, &level), 0);
  sub.GetAudioInfo(0xA0000300, &level);
  EXPECT_EQ(level, 7);
}

// A radio programme (sound only) hides the picture and sets the audio-only flag; a programme
// with video only takes the audio decoder out of the graph. Back on the programme with both,
// the picture and the sound play again.
TEST_F(TsPlayerTest, RadioAndVideoOnlyProgrammesReconnectOnTheLivePlayer) {
  vt::TempDir dir;
  const std::string mux = (dir / "parts.ts").string();
  const std::string a = vt::shell_quote(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string());
  ASSERT_EQ(vt::run("ffmpeg -v error -y -stream_loop 3 -i " + a + " -stream_loop 3 -i " + a + " -stream_loop 3 -i " + a +
                    " -map 0:v:0 -map 0:a:0 -map 1:a:0 -map 2:v:0 -c copy -program program_num=10:st=0:st=1"
                    " -program program_num=20:st=2 -program program_num=30:st=3 -f mpegts " + vt::shell_quote(mux)),
            0);
  Notify n;
  CTsStreamPlayer p(0);
  auto src = Pump(mux, true);
  ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvAvPids) > 0; }));
  auto audioOnly = [&] {
    uint32_t v = 2;
    p.GetInfo(kPropAudioOnly, &v);
    return v;
  };
  auto soundJoined = [&] {
    bool joined = false;
    ForEachPin(p.AudioRendererFilter(), [&](const std::string&, PIN_DIRECTION dir, const ComPtr<IPin>& pin) {
      ComPtr<IPin> to;
      joined |= dir == PINDIR_INPUT && pin->ConnectedTo(to.put()) == S_OK;
    });
    return joined;
  };
  auto frames = [&] { return VideoOf(p) ? VideoOf(p)->FramesRendered() : 0; };
  auto zap = [&](uint32_t program) {
    uint32_t current = 0;
    p.GetInfo(kPropProgramNumber, &current);
    if (current == program) return true;
    p.SetInfo(kPropProgramNumber, &program);
    return Until(n, [&] {
      uint32_t now = 0;
      p.GetInfo(kPropProgramNumber, &now);
      return now == program && n.Count(kEvAvPids) > 0;
    });
  };
  auto bothPlay = [&] {
    auto* sound = dynamic_cast<dshow::NullAudio*>(p.AudioRendererFilter());
    if (!sound) return false;
    const uint64_t written = sound->FramesWritten(), shown = frames();
    return Until(n, [&] { return sound->FramesWritten() > written + 4800 && frames() > shown + 3; });
  };
  for (uint32_t other : {20u, 30u}) {
    SCOPED_TRACE(other);
    n.Clear();
    ASSERT_TRUE(zap(10));
    EXPECT_TRUE(bothPlay()) << "picture and sound";
    EXPECT_EQ(audioOnly(), 0u);
    EXPECT_TRUE(soundJoined());
    n.Clear();
    ASSERT_TRUE(zap(other));
    if (other == 20) {
      EXPECT_TRUE(Until(n, [&] { return audioOnly() == 1; })) << "the radio programme has no video";
      EXPECT_TRUE(soundJoined());
    } else {
      EXPECT_TRUE(Until(n, [&] { return !soundJoined(); })) << "the programme has no sound";
      EXPECT_EQ(audioOnly(), 0u);
      const uint64_t shown = frames();
      EXPECT_TRUE(Until(n, [&] { return frames() > shown + 3; })) << "the picture plays on";
    }
  }
  n.Clear();
  ASSERT_TRUE(zap(10));
  EXPECT_TRUE(Until(n, [&] { return audioOnly() == 0 && soundJoined(); }));
  EXPECT_TRUE(bothPlay()) << "picture and sound again";
  p.Stop();
  EXPECT_TRUE(errors_.empty()) << ::testing::PrintToString(errors_);
}

// Output mode 8 plays S/PDIF through the DirectSound renderer; 7 (5.1 channels) is kept as the
// mode while the capture's MPEG audio is decoded to stereo. A new sampling rate makes the
// demultiplexer's audio pin again with that rate, its PID kept, and the sound plays on.
TEST_F(TsPlayerTest, SoundModesSevenAndEightAndANewSamplingRate) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  const auto probe = ProbePrograms(file);
  ASSERT_EQ(probe.size(), 1u);
  Notify n;
  CTsStreamPlayer p(0);
  auto src = Pump(file, true);
  ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvAvPids) > 0; }));
  auto rendererClass = [&] {
    CLSID c{};
    if (auto persist = ComPtr<IBaseFilter>(p.AudioRendererFilter()).as<IPersist>()) persist->GetClassID(&c);
    return c;
  };
  // The output mode the decoder was told.
  auto decoderMode = [&] {
    int32_t m = -1;
    if (auto dec = ComPtr<IBaseFilter>(p.AudioDecoderFilter()).as<IAudioDec>()) dec->GetAudioOutMode(&m);
    return m;
  };
  // The capture's sound is MPEG audio: whatever mode is kept, the decoder decodes stereo.
  for (int32_t want : {8, 7}) {
    SCOPED_TRACE(want);
    int32_t mode = want;
    EXPECT_EQ(p.SetAudioInfo(0xA0000302, &mode), 0);
    mode = 0;
    p.GetAudioInfo(0xA0000302, &mode);
    EXPECT_EQ(mode, want);
    EXPECT_EQ(decoderMode(), 2);
    EXPECT_EQ(rendererClass(), CLSID_DSoundRender);
  }
  // The kept 5.1 mode reaches the decoder once the sound is AC-3, and stereo again with MPEG
  // audio back.
  for (const auto& [type, decoded] : {std::pair{1, 7}, std::pair{3, 2}}) {
    SCOPED_TRACE(type);
    int32_t t = type;
    p.SetAudioInfo(0xA0000303, &t);
    EXPECT_EQ(decoderMode(), decoded);
    int32_t mode = 0;
    p.GetAudioInfo(0xA0000302, &mode);
    EXPECT_EQ(mode, 7);
  }
  auto audioPin = [&](uint32_t* rate) {
    ComPtr<IPin> found;
    ForEachPin(p.DemuxFilter(), [&](const std::string& name, PIN_DIRECTION, const ComPtr<IPin>& pin) {
      if (name == "Audio Out") found = pin;
    });
    AM_MEDIA_TYPE mt{};
    if (found && SUCCEEDED(found->ConnectionMediaType(&mt))) {
      if (mt.pbFormat && mt.cbFormat >= sizeof(WAVEFORMATEX))
        *rate = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat)->nSamplesPerSec;
      FreeMediaType(mt);
    }
    return found;
  };
  uint32_t rate = 0;
  ASSERT_TRUE(audioPin(&rate));
  EXPECT_EQ(rate, 48000u);
  int32_t newRate = 44100;
  p.SetAudioInfo(0xA000030E, &newRate);
  rate = 0;
  const ComPtr<IPin> pin = audioPin(&rate);
  ASSERT_TRUE(pin);
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(MappedPids(pin), std::set<uint32_t>{probe[0].audio});
  int32_t state = 0;
  p.GetState(&state);
  EXPECT_EQ(state, kGraphRunning);
  auto* sound = dynamic_cast<dshow::NullAudio*>(p.AudioRendererFilter());
  ASSERT_TRUE(sound);
  const uint64_t written = sound->FramesWritten();
  EXPECT_TRUE(Until(n, [&] { return sound->FramesWritten() > written + 4800; })) << "the sound plays on";
  p.Stop();
  EXPECT_TRUE(errors_.empty()) << ::testing::PrintToString(errors_);
}

}  // namespace

namespace {

size_t CountStreams(const std::string& file, const std::string& type) {
  std::string out;
  vt::run("ffprobe -v quiet -show_streams " + vt::shell_quote(file), &out);
  const std::string key = "codec_type=" + type + "\n";
  size_t n = 0;
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) ++n;
  return n;
}

std::string ElementaryStream(const std::string& file, const std::string& map, const std::string& format,
                             const vt::TempDir& dir, const std::string& name) {
  const auto out = dir / name;
  vt::run("ffmpeg -v error -y -i " + vt::shell_quote(file) + " -map " + map + " -c copy -f " + format + " " +
          vt::shell_quote(out.string()));
  const auto bytes = vt::read_file(out);
  return std::string(bytes.begin(), bytes.end());
}

// A test stream of the MPEG-2 capture's video and `tracks` MP2 tracks of noise of a seed of
// its own each (no two tracks, and no two places of one, alike), tagged fra, eng, deu and qad
// in turn; beside it, ffmpeg's 16-bit decoding of each track ("track1.s16" ..).
constexpr const char* kNoiseLanguages[4] = {"fra", "eng", "deu", "qad"};
std::string NoiseTracks(const vt::TempDir& dir, int tracks) {
  const std::string sd = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  const std::string out = (dir / "tones.ts").string();
  std::string cmd = "ffmpeg -v error -y -i " + vt::shell_quote(sd);
  for (int seed = 1; seed <= tracks; ++seed)
    cmd += " -f lavfi -i anoisesrc=color=pink:amplitude=0.25:sample_rate=48000:seed=" + std::to_string(seed);
  cmd += " -t 3 -map 0:v:0";
  for (int i = 1; i <= tracks; ++i) cmd += " -map " + std::to_string(i) + ":a";
  cmd += " -c:v copy -c:a mp2 -b:a 192k -ac 2 -ar 48000";
  for (int i = 0; i < tracks; ++i) cmd += " -metadata:s:a:" + std::to_string(i) + " language=" + kNoiseLanguages[i % 4];
  if (vt::run(cmd + " -f mpegts " + vt::shell_quote(out)) != 0) return std::string();
  for (int i = 1; i <= tracks; ++i)
    if (vt::run("ffmpeg -v error -y -i " + vt::shell_quote(out) + " -map 0:a:" + std::to_string(i - 1) +
                " -f s16le -ac 2 " + vt::shell_quote((dir / ("track" + std::to_string(i) + ".s16")).string())) != 0)
      return std::string();
  return out;
}

// Checks that the stereo 16-bit sound `played` is ffmpeg's decoding `expect` scaled by `gain`
// within 1 LSB. The player joins the stream where its tables let it, and the decoder's first
// frame after joining may be cut: the played sound from its second frame on is a run of the
// track's samples that goes on to the track's end (the last frame or two may be missing) and
// is at least half a second long. Where the join falls depends on how soon the player's
// threads run, so a busy machine joins later (a recording of the three-second track has been
// seen to join two seconds into it): a share of the track would not hold there, half a second
// does (24,000 stereo samples each within 1 LSB of the track's are no accident). A silent
// expectation (muted) has no place to match: all of it is silence, as long.
void ExpectSoundOfTrack(const std::vector<uint8_t>& played, const std::vector<uint8_t>& expect, double gain) {
  constexpr size_t kSecondBytes = 48000 * 4;
  ASSERT_GT(expect.size(), kSecondBytes * 2);
  const size_t frameBytes = 1152 * 4, skip = frameBytes;
  ASSERT_GT(played.size(), skip + frameBytes * 20) << "the chosen track sounds";
  auto sample = [](const std::vector<uint8_t>& b, size_t i) { return int(int16_t(b[2 * i] | (b[2 * i + 1] << 8))); };
  auto want = [&](size_t i) { return int(std::lround(sample(expect, i) * gain)); };
  bool silent = true;
  for (size_t i = 0; i < expect.size() / 2 && silent; ++i) silent = std::abs(want(i)) <= 1;
  size_t offset = SIZE_MAX;
  for (size_t at = 0; at + frameBytes * 2 <= expect.size() && offset == SIZE_MAX; at += 4) {
    bool same = true;
    for (size_t i = 0; i < frameBytes / 2 && same; ++i) same = std::abs(sample(played, skip / 2 + i) - want(at / 2 + i)) <= 1;
    if (same) offset = at;
  }
  ASSERT_NE(offset, SIZE_MAX) << "the sound played is not the track's";
  const size_t n16 = std::min(played.size() - skip, expect.size() - offset) / 2;
  EXPECT_GE(n16 * 2, kSecondBytes / 2) << "at least half a second of the track is played";
  if (!silent) {
    EXPECT_GE(offset + n16 * 2, expect.size() - 2 * frameBytes)
        << "the sound goes on to the track's end (" << (offset + n16 * 2) << " of " << expect.size() << " bytes)";
  }
  int worst = 0;
  for (size_t i = 0; i < n16; ++i) worst = std::max(worst, std::abs(sample(played, skip / 2 + i) - want(offset / 2 + i)));
  EXPECT_LE(worst, 1);
}

// Recording keeps every audio language of the programme, and per-programme files of a
// multiplex join the running graph, each holding its own programme.
TEST_F(TsPlayerTest, RecordingKeepsEveryLanguageAndWritesPerProgrammeFiles) {
  vt::TempDir dir;
  {
    // Four languages, each its own noise: every recorded track decodes as the source's track
    // of that language does (from where the recording joined the stream on).
    const std::string four = NoiseTracks(dir, 4);
    ASSERT_FALSE(four.empty());
    const std::string out = (dir / "languages.ts").string();
    Notify n;
    CTsStreamPlayer p(0);
    uint32_t one = 1;
    p.SetInfo(0xA0000805, &one);  // only the programme's PIDs
    auto src = Pump(four);
    ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvAvPids) > 0; }));
    ASSERT_EQ(p.SetRecordFile(kModeRecordFile, out.c_str()), 0);
    p.SetPlayMode(kModePreview | kModeRecordFile);
    ASSERT_EQ(p.Run(), 0);
    ASSERT_TRUE(Until(n, [&] { return n.Count(kEvEndOfStream) > 0; }));
    p.Stop();
    EXPECT_EQ(CountStreams(out, "audio"), 4u);
    EXPECT_EQ(CountStreams(out, "video"), 1u);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(kNoiseLanguages[i]);
      const auto recorded = dir / "recorded.s16";
      ASSERT_EQ(vt::run("ffmpeg -v error -y -i " + vt::shell_quote(out) + " -map 0:a:m:language:" + kNoiseLanguages[i] +
                        " -f s16le -ac 2 " + vt::shell_quote(recorded.string())),
                0);
      ExpectSoundOfTrack(vt::read_file(recorded), vt::read_file(dir / ("track" + std::to_string(i + 1) + ".s16")), 1.0);
    }
  }

  const std::string mux = MuxTwoProgrammes(dir);
  ASSERT_FALSE(mux.empty());
  const auto probe = ProbePrograms(mux);
  ASSERT_EQ(probe.size(), 2u);
  Notify n;
  CTsStreamPlayer p(0);
  auto src = Pump(mux, true);
  ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvAvPids) > 0; }));
  std::vector<std::string> files;
  for (const Probe& prog : probe) {
    files.push_back((dir / ("prog" + std::to_string(prog.program) + ".ts")).string());
    char name[260] = {};
    std::strncpy(name, files.back().c_str(), sizeof name - 1);
    p.SetInfo(0xA000080A, name);
    uint32_t number = prog.program;
    EXPECT_EQ(p.SetInfo(0xA0000808, &number), 0);
  }
  auto* video = VideoOf(p);
  ASSERT_TRUE(video);
  const uint64_t before = video->FramesRendered();
  ASSERT_TRUE(Until(n, [&] {
    std::error_code ec;
    for (const auto& f : files)
      if (std::filesystem::file_size(f, ec) < 800'000 || ec) return false;
    return true;
  }));
  for (const Probe& prog : probe) {
    uint32_t number = prog.program;
    p.SetInfo(0xA0000809, &number);
  }
  EXPECT_GT(video->FramesRendered(), before);  // played on all the while
  p.Stop();
  for (size_t i = 0; i < probe.size(); ++i) {
    const auto got = ProbePrograms(files[i]);
    ASSERT_EQ(got.size(), 1u) << files[i];
    EXPECT_EQ(got[0].program, probe[i].program);
    EXPECT_EQ(got[0].video, probe[i].video);
    EXPECT_EQ(got[0].audio, probe[i].audio);
  }
}

// Every audio language of a programme plays as ffmpeg decodes that track: four tracks of
// noise; the viewer's choice (1 to 4) maps its PID, and the samples played equal ffmpeg's
// decoding of that track within 1 LSB.
TEST_F(TsPlayerTest, EachAudioLanguagePlaysAsFfmpegDecodesIt) {
  vt::TempDir dir;
  const std::string four = NoiseTracks(dir, 4);
  ASSERT_FALSE(four.empty());
  for (uint32_t choice = 1; choice <= 4; ++choice) {
    SCOPED_TRACE(kNoiseLanguages[choice - 1]);
    auto kept = std::make_shared<std::vector<uint8_t>>();
    auto previous = dshow::SetAudioDeviceFactory([kept] { return std::make_shared<CapturingAudio>(kept); });
    {
      Notify n;
      CTsStreamPlayer p(0);
      p.SetInfo(kPropAudioLanguage, &choice);
      auto src = Pump(four);
      EXPECT_TRUE(Play(p, src, n, [&] { return n.Count(kEvEndOfStream) > 0; }));
      p.Stop();
    }
    dshow::SetAudioDeviceFactory(previous);
    ExpectSoundOfTrack(*kept, vt::read_file(dir / ("track" + std::to_string(choice) + ".s16")), 1.0);
  }
}

#if defined(VANTRA_HAVE_ALSA_AUDIO)
// The chosen language played through an ALSA device, here a `file` PCM that writes what it
// is given: ffmpeg's decoding of the track scaled by the dB of the player's volume table,
// within 1 LSB, whether the level (or the mute) was set on the running graph's renderer or
// before the graph was built. A level set before Render holds from the first sample on.
TEST_F(TsPlayerTest, SoundThroughAlsaIsTheTrackAttenuatedByTheVolumeLevel) {
  vt::TempDir dir;
  const std::string two = NoiseTracks(dir, 2);
  ASSERT_FALSE(two.empty());
  const struct {
    const char* name;
    int32_t level, mute;
    bool beforeRender;
    double db;
  } cases[] = {
      {"level 5 after Render", 5, 0, false, -10.0},
      {"level 3 before Render", 3, 0, true, -19.05},
      {"muted before Render", 9, 1, true, -100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = dir / "played.raw";
    std::filesystem::remove(raw);
    const std::string conf = "pcm.!default { type file; slave { pcm { type null } } file \"" + raw.string() +
                             "\" format \"raw\" }\n";
    vt::write_file(dir / "asound.conf", std::vector<uint8_t>(conf.begin(), conf.end()));
    setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
    auto previous = dshow::SetAudioDeviceFactory([] { return audio::MakeAlsaDevice("default"); });
    {
      Notify n;
      CTsStreamPlayer p(0);
      uint32_t choice = 2;
      p.SetInfo(kPropAudioLanguage, &choice);
      auto src = Pump(two);
      p.SetSourceFilter(src.get());
      p.SetNotifyWindow(n.window());
      p.SetPlayMode(kModePreview);
      auto setVolume = [&] {
        int32_t mute = c.mute, level = c.level;
        p.SetInfo(0xA0000308, &mute);
        p.SetInfo(0xA0000300, &level);
      };
      if (c.beforeRender) setVolume();
      ASSERT_EQ(p.Render(), 0);
      if (!c.beforeRender) setVolume();  // on the audio renderer the graph now has
      int32_t stored = -1;
      p.GetAudioInfo(0xA0000300, &stored);
      EXPECT_EQ(stored, c.level);
      ComPtr<IGraphBuilder> g;
      p.GetGraph(g.put());
      g.as<IMediaFilter>()->SetSyncSource(nullptr);
      ASSERT_EQ(p.Run(), 0);
      EXPECT_TRUE(Until(n, [&] { return n.Count(kEvEndOfStream) > 0; }));
      p.Stop();
    }
    dshow::SetAudioDeviceFactory(previous);
    unsetenv("ALSA_CONFIG_PATH");
    ExpectSoundOfTrack(vt::read_file(raw), vt::read_file(dir / "track2.s16"), std::pow(10.0, c.db / 20));
  }
}
#endif

// A programme-stream recording of a whole capture: its elementary streams are those of the
// source as ffmpeg copies them out.
TEST_F(TsPlayerTest, ProgrammeStreamRecordingCarriesTheSourceStreams) {
  vt::TempDir dir;
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  const std::string out = (dir / "rec.mpg").string();
  Notify n;
  CTsStreamPlayer p(0);
  uint32_t ps = 1;
  p.SetInfo(0xA0000807, &ps);
  ASSERT_EQ(p.SetRecordFile(kModeRecordFile, out.c_str()), 0);
  auto src = Pump(file);
  ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvEndOfStream) > 0; }, kModePreview | kModeRecordFile))
      << (errors_.empty() ? "" : errors_.back());
  p.Stop();
  const std::string wantVideo = ElementaryStream(file, "0:v:0", "mpeg2video", dir, "src.m2v");
  std::string gotVideo = ElementaryStream(out, "0:v:0", "mpeg2video", dir, "rec.m2v");
  const std::string wantAudio = ElementaryStream(file, "0:a:0", "mp2", dir, "src.mp2");
  const std::string gotAudio = ElementaryStream(out, "0:a:0", "mp2", dir, "rec.mp2");
  ASSERT_FALSE(wantVideo.empty());
  ASSERT_FALSE(gotVideo.empty());
  // The converter marks the stream with a user-data block of its own after the first
  // sequence header; apart from it the video is the source's from its start.
  const std::string mark("\x00\x00\x01\xB2VELMO", 9);
  for (size_t at = gotVideo.find(mark); at != std::string::npos; at = gotVideo.find(mark, at)) gotVideo.erase(at, mark.size());
  // The stream that passed before the player knew the programme's PIDs is in it too (however
  // late they came): the whole video, and the sound from its first whole frame.
  EXPECT_EQ(wantVideo.compare(0, gotVideo.size(), gotVideo), 0);
  EXPECT_EQ(gotVideo.size(), wantVideo.size());
  ASSERT_FALSE(gotAudio.empty());
  EXPECT_NE(wantAudio.find(gotAudio), std::string::npos);
  EXPECT_GT(gotAudio.size(), wantAudio.size() * 95 / 100);
}

}  // namespace

namespace {

int64_t VideoFrameCount(const std::string& file) {
  std::string out;
  vt::run("ffprobe -v quiet -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
              vt::shell_quote(file),
          &out);
  return out.empty() ? -1 : std::stoll(out);
}

// Across the PCR wrap: the recording holds every packet the source delivered and plays to its
// end; a time-shift seek back over the wrap lands within a second of where it aimed.
TEST_F(TsPlayerTest, RecordsAndTimeShiftsAcrossThePcrWrap) {
  vt::TempDir dir;
  const std::string file = WrapCapture(dir, 20);
  ASSERT_FALSE(file.empty());
  {
    const std::string out = (dir / "rec.ts").string();
    Notify n;
    CTsStreamPlayer p(0);
    ASSERT_EQ(p.SetRecordFile(kModeRecordFile, out.c_str()), 0);
    ComPtr<IBaseFilter> src;
    ASSERT_EQ(CoCreateInstance(kClsidPump, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, src.put_void()), S_OK);
    ASSERT_EQ(src.as<IFileSourceFilter>()->Load(dshow::ToUtf16(file).c_str(), nullptr), S_OK);
    ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvEndOfStream) > 0; }, kModePreview | kModeRecordFile))
        << (errors_.empty() ? "" : errors_.back());
    p.Stop();
    const auto want = vt::read_file(file), got = vt::read_file(out);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
  REFERENCE_TIME end = -1;  // stream time of the last picture, from the first PCR
  {
    // The recording plays from its first picture to its last: at the source's pace until the
    // programme is mapped, then as fast as it decodes.
    const std::string rec = (dir / "rec.ts").string();
    Notify n;
    CTsPlayer p(0);
    auto src = Pump(rec);
    p.SetSourceFilter(src.get());
    p.SetNotifyWindow(n.window());
    p.SetPlayMode(kModePreview);
    ASSERT_EQ(p.Render(), 0);
    std::mutex m;
    VideoOf(p)->SetPictureTap([&](const dshow::RawPicture& pic) {
      std::lock_guard g(m);
      end = std::max(end, pic.start);
    });
    ComPtr<IGraphBuilder> g;
    p.GetGraph(g.put());
    g.as<IMediaFilter>()->SetSyncSource(nullptr);
    ASSERT_EQ(p.Run(), 0);
    ASSERT_TRUE(Until(n, [&] { return p.CurrentPids().video != 0; }));
    int32_t off = 0;
    src.as<IPump>()->SetInfo(pump::kSetRealTime, &off);
    ASSERT_TRUE(Until(n, [&] { return n.Count(kEvEndOfStream) > 0; }));
    const int64_t frames = VideoFrameCount(rec);
    ASSERT_GT(frames, 0);
    EXPECT_GE(int64_t(VideoOf(p)->FramesRendered()), frames * 9 / 10);
    p.Stop();
    std::lock_guard l(m);
    EXPECT_GT(end, 18 * 10'000'000LL);  // the pictures' times run on across the wrap
  }
  // Time-shift at the source's own pace: 13 s in (3 s past the wrap), back 8 s (2 s before
  // it). The ring's times come from the bytes and the byte rate it measured over the wrap:
  // its length must equal the pictures' own stream time, and the seek must put the play
  // point 8 s behind live; from there the pictures run on at the stream's pace, over the wrap
  // again, and the play point stays 8 s behind.
  Notify n;
  CTsStreamPlayer p(0);
  int32_t on = 1;
  p.SetInfo(kTsOn, &on);
  auto src = Pump(file);
  std::mutex m;
  REFERENCE_TIME last = -1;
  p.SetSourceFilter(src.get());
  p.SetNotifyWindow(n.window());
  p.SetPlayMode(kModePreview);
  ASSERT_EQ(p.Render(), 0);
  VideoOf(p)->SetPictureTap([&](const dshow::RawPicture& pic) {
    std::lock_guard g(m);
    last = pic.start;
  });
  ASSERT_EQ(p.Run(), 0);
  auto latest = [&] {
    std::lock_guard g(m);
    return last;
  };
  ASSERT_TRUE(Until(n, [&] { return latest() >= 13 * 10'000'000LL; }, 40));
  int32_t length = 0;
  p.GetPositionInfo(kPosStreamLength, &length);
  const REFERENCE_TIME live = latest();
  EXPECT_NEAR(double(length), double(live / 10'000), 1000.0);
  int32_t seek = -8000;
  ASSERT_EQ(p.SetPositionInfo(kPosStreamPosition, &seek), 0);
  int32_t pos = 0;
  // Patience for a loaded machine: the seek waits for the ring's reader and a key picture.
  ASSERT_TRUE(Until(n, [&] {
    p.GetPositionInfo(kPosStreamPosition, &pos);
    return pos < -4000;
  }, 15));
  EXPECT_NEAR(pos, -8000, 1000);
  const REFERENCE_TIME resumed = latest();
  ASSERT_TRUE(Until(n, [&] { return latest() > resumed + 5 * 10'000'000LL; }, 10));
  p.GetPositionInfo(kPosStreamPosition, &pos);
  EXPECT_NEAR(pos, -8000, 1000);
  p.Stop();
}

}  // namespace

namespace {

// A capture laced with garbage between its packets and cut off inside its last one plays to
// its end: pictures keep coming after every break, and the end of the stream is told once.
TEST_F(TsPlayerTest, GarbageLacedTruncatedCapturePlaysToItsEnd) {
  vt::TempDir dir;
  const auto clean = vt::read_file(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  std::vector<uint8_t> bytes;
  uint32_t seed = 12345;
  for (size_t at = 0; at < clean.size(); at += 188) {
    bytes.insert(bytes.end(), clean.begin() + long(at), clean.begin() + long(std::min(at + 188, clean.size())));
    if ((at / 188) % 300 == 299)  // now and then a run of noise that breaks the sync
      for (int i = 0; i < 77; ++i) bytes.push_back(uint8_t((seed = seed * 1103515245u + 12345u) >> 24));
  }
  bytes.resize(bytes.size() - 100);
  const std::string file = (dir / "laced.ts").string();
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
  Notify n;
  CTsPlayer p(0);
  auto src = Pump(file);
  ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvEndOfStream) > 0; }));
  Until(n, [&] { return false; }, 2);
  EXPECT_EQ(n.Count(kEvEndOfStream), 1u);
  // Most of the capture's 61 pictures came through despite the breaks.
  ASSERT_TRUE(VideoOf(p));
  EXPECT_GT(VideoOf(p)->FramesRendered(), 40u);
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace

namespace {

// The record key during time-shifted live TV, as the engine drives it: the ring off, recording
// joined on the running graph; then recording off and the ring on again. The live picture goes
// on through both steps, the graph is not restarted: the pictures' stream times never go
// back (a restart flushed the video decoder, and nothing was shown until the next intra
// picture, seconds on a long group of pictures). The looped capture's seams step forward.
TEST_F(TsPlayerTest, LivePictureRunsOnWhileARecordingStartsAndStopsWithTimeShift) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  Notify n;
  CTsStreamPlayer p(0);
  auto src = Pump(file, true);
  int32_t on = 1, off = 0, none = 0;
  p.SetInfo(kTsOn, &on);
  p.SetSourceFilter(src.get());
  p.SetNotifyWindow(n.window());
  p.SetPlayMode(kModePreview);
  ASSERT_EQ(p.Render(), 0);
  ASSERT_TRUE(VideoOf(p));
  std::mutex m;
  std::vector<REFERENCE_TIME> starts;
  VideoOf(p)->SetPictureTap([&](const dshow::RawPicture& pic) {
    std::lock_guard g(m);
    starts.push_back(pic.start);
  });
  const auto shown = [&] {
    std::lock_guard g(m);
    return starts.size();
  };
  ASSERT_EQ(p.Run(), 0);
  ASSERT_TRUE(Until(n, [&] { return shown() > 2; }));
  const auto morePictures = [&] {
    const size_t before = shown();
    return Until(n, [&] { return shown() > before + 25; });
  };
  const std::string out = (home_.path() / "rec.ts").string();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    p.SetInfo(kTsOn, &off);
    p.SetPlayMode(kModePreview | kModeRecordFile);
    p.SetRecordFile(kModePreview | kModeRecordFile, out.c_str());
    EXPECT_EQ(p.Run(), 0);
    EXPECT_TRUE(morePictures()) << "while recording";
    p.SetPlayMode(kModePreview);
    p.SetInfo(0xA0000803, &none);  // recording off
    EXPECT_EQ(p.SetInfo(kTsOn, &on), 0);
    EXPECT_TRUE(morePictures()) << "after the recording";
  }
  int32_t ring = 0;
  p.GetInfo(kTsOn, &ring);
  EXPECT_EQ(ring, 1);
  p.Stop();
  std::lock_guard g(m);
  for (size_t i = 1; i < starts.size(); ++i) {
    const REFERENCE_TIME step = starts[i] - starts[i - 1];
    EXPECT_GT(step, 0) << "picture " << i << ": the stream time started again";
  }
  EXPECT_GT(std::filesystem::file_size(out), 0u);
}

}  // namespace
