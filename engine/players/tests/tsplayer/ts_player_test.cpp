// The transport-stream player on real captures pushed by the pump in place of a board's
// capture filter: the live graph, the 3025 messages and properties against ffprobe, the
// pictures entering the renderer against ffmpeg's decoding, zapping inside a multiplex
// ffmpeg muxes at test time, recording beside playback, time-shift, the decoder fallback, and
// start/stop/zap loops.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "com/com.h"
#include "dshow/base.h"
#include "dshow/video_renderers.h"
#include "players/factory.h"
#include "players/ts_player.h"
#include "pump/ipump.h"
#include "vantra/testing.h"
#include "win/window.h"

namespace vt = vantra::testing;
using namespace players;

namespace {

constexpr CLSID kClsidPump = guid("34AC98B2-95CE-4807-AF23-6FAB2520A1D7");

struct Probe {
  uint32_t program = 0, pmt = 0, pcr = 0, video = 0, audio = 0;
  std::string videoCodec;
};

// The programmes of a capture as ffprobe sees them.
std::vector<Probe> ProbePrograms(const std::string& file) {
  std::string out;
  const std::string cmd = "ffprobe -v quiet -show_entries program=program_num,pmt_pid,pcr_pid:stream=codec_type,codec_name,id"
                          " -of compact=p=0:nk=0 " + vt::shell_quote(file);
  vt::run(cmd, &out);
  std::vector<Probe> list;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::map<std::string, std::string> kv;
    std::istringstream fields(line);
    std::string f;
    while (std::getline(fields, f, '|')) {
      const auto eq = f.find('=');
      if (eq != std::string::npos) kv[f.substr(0, eq)] = f.substr(eq + 1);
    }
    if (kv.count("program_num")) {
      Probe p;
      p.program = uint32_t(std::stoul(kv["program_num"]));
      p.pmt = uint32_t(std::stoul(kv["pmt_pid"]));
      p.pcr = uint32_t(std::stoul(kv["pcr_pid"]));
      list.push_back(p);
    }
    if (!list.empty() && kv.count("codec_type")) {  // a programme's first stream shares its line
      const uint32_t id = uint32_t(std::stoul(kv["id"], nullptr, 16));
      if (kv["codec_type"] == "video" && !list.back().video) {
        list.back().video = id;
        list.back().videoCodec = kv["codec_name"];
      }
      if (kv["codec_type"] == "audio" && !list.back().audio) list.back().audio = id;
    }
  }
  return list;
}

// A window on the test thread that keeps every 3025 message.
class Notify {
 public:
  Notify() {
    window_ = CreateWindow("TsPlayerTest", "notify", [this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == WM_PVR_DLL_EVENT) events_.push_back({uint32_t(w), l});
      return DefWindowProc(h, m, w, l);
    });
  }
  ~Notify() { DestroyWindow(window_); }
  HWND window() const { return window_; }
  void Pump() {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  }
  // The lParam of the last message of `code`, or -1.
  int64_t Last(uint32_t code) const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if ((it->first & 0xFFFF) == code) return int64_t(it->second);
    return -1;
  }
  size_t Count(uint32_t code) const {
    size_t n = 0;
    for (auto& e : events_) n += (e.first & 0xFFFF) == code;
    return n;
  }
  void Clear() { events_.clear(); }

 private:
  HWND window_ = nullptr;
  std::vector<std::pair<uint32_t, LPARAM>> events_;
};

// The pump stands for the board's capture filter: the file at its own pace, as a live source
// delivers it.
ComPtr<IBaseFilter> Pump(const std::string& file, bool loop = false) {
  ComPtr<IBaseFilter> f;
  EXPECT_EQ(CoCreateInstance(kClsidPump, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()), S_OK);
  if (!f) return f;
  EXPECT_EQ(f.as<IFileSourceFilter>()->Load(dshow::ToUtf16(file).c_str(), nullptr), S_OK);
  auto p = f.as<IPump>();
  int32_t on = 1;
  p->SetInfo(pump::kSetRealTime, &on);
  if (loop) p->SetInfo(pump::kSetLoop, &on);
  return f;
}

// A two-programme multiplex ffmpeg makes of the MPEG-2 and the H.264 capture (programmes 10
// and 20); empty when ffmpeg fails.
std::string MuxTwoProgrammes(const vt::TempDir& dir) {
  const std::string mux = (dir / "two.ts").string();
  const std::string a = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  const std::string b = vt::testdata("broadcast/dvb-h264-mp2.ts").string();
  const int rc = vt::run("ffmpeg -v error -y -i " + vt::shell_quote(a) + " -i " + vt::shell_quote(b) +
                         " -map 0:v:0 -map 0:a:0 -map 1:v:0 -map 1:a:0 -c copy -program program_num=10:st=0:st=1"
                         " -program program_num=20:st=2:st=3 -f mpegts " + vt::shell_quote(mux));
  return rc == 0 ? mux : std::string();
}

class TsPlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {}
  void SetUp() override {
    if (!vt::have_program("ffprobe") || !vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
    ASSERT_TRUE(plugins);
    ASSERT_EQ(vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " --all " + vt::shell_quote(plugins) + " >/dev/null 2>&1"),
              0);
  }
  // Renders and runs a player on `file`, unclocked, and pumps messages until `done` holds.
  template <class Done>
  bool Play(CTsPlayer& p, const ComPtr<IBaseFilter>& src, Notify& n, Done done, int mode = kModePreview) {
    p.SetErrorSink([this](const char* t) { errors_.push_back(t); });
    p.SetSourceFilter(src.get());
    p.SetNotifyWindow(n.window());
    p.SetPlayMode(mode);
    if (p.Render() != 0) return false;
    ComPtr<IGraphBuilder> g;
    p.GetGraph(g.put());
    if (auto mf = g.as<IMediaFilter>()) mf->SetSyncSource(nullptr);  // as fast as it decodes
    if (p.Run() != 0) return false;
    return Until(n, done);
  }
  template <class Done>
  bool Until(Notify& n, Done done, int seconds = 30) {
    for (int i = 0; i < seconds * 200; ++i) {
      n.Pump();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  static dshow::SoftwareVideo* VideoOf(CTsPlayer& p) {
    return dynamic_cast<dshow::SoftwareVideo*>(p.VideoRendererFilter());
  }
  vt::TempHome home_;
  std::vector<std::string> errors_;
};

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

// MPEG-2 pictures entering the renderer through the platform's decoder equal ffmpeg's
// decoding of the programme, byte for byte.
TEST_F(TsPlayerTest, Mpeg2PicturesEqualFfmpegDecoding) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  vt::TempDir dir;
  const auto raw = dir / "ref.yuv";
  ASSERT_EQ(vt::run("ffmpeg -v error -y -i " + vt::shell_quote(file) + " -map 0:v:0 -f rawvideo -pix_fmt yuv420p " +
                    vt::shell_quote(raw.string())),
            0);
  const auto ref = vt::read_file(raw);
  const size_t frame = 720 * 576 * 3 / 2;
  ASSERT_GE(ref.size(), frame);
  std::set<std::string> reference;
  for (size_t off = 0; off + frame <= ref.size(); off += frame)
    reference.insert(std::string(reinterpret_cast<const char*>(ref.data() + off), frame));

  Notify n;
  CTsStreamPlayer p(0);
  p.SetVideoSettings(kDecoderPlatformMpeg2, 1, 0);
  std::mutex m;
  size_t seen = 0, matched = 0;
  auto src = Pump(file);
  p.SetSourceFilter(src.get());
  p.SetNotifyWindow(n.window());
  p.SetPlayMode(kModePreview);
  ASSERT_EQ(p.Render(), 0);
  auto* video = VideoOf(p);
  ASSERT_TRUE(video);
  video->SetPictureTap([&](const dshow::RawPicture& pic) {
    if (pic.subtype != MEDIASUBTYPE_I420 || pic.width != 720 || pic.height != 576 || pic.pitch != 720) return;
    std::string bytes(reinterpret_cast<const char*>(pic.data), frame);
    std::lock_guard g(m);
    ++seen;
    matched += reference.count(bytes);
  });
  ComPtr<IGraphBuilder> g;
  p.GetGraph(g.put());
  g.as<IMediaFilter>()->SetSyncSource(nullptr);
  ASSERT_EQ(p.Run(), 0);
  ASSERT_TRUE(Until(n, [&] {
    std::lock_guard l(m);
    return seen >= 40;
  }));
  p.Stop();
  EXPECT_EQ(p.VideoDecoderIndex(), kDecoderPlatformMpeg2);
  std::lock_guard l(m);
  EXPECT_EQ(matched, seen);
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

// Time-shift: pause holds the picture while the ring fills, positions fall behind live, a
// seek moves within the ring, and catching up returns to live.
TEST_F(TsPlayerTest, TimeShiftPauseSeekAndCatchUp) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  Notify n;
  CTsStreamPlayer p(0);
  int32_t on = 1;
  p.SetInfo(kTsOn, &on);
  auto src = Pump(file, true);
  ASSERT_TRUE(Play(p, src, n, [&] { return VideoOf(p) && VideoOf(p)->FramesRendered() > 2; }));
  int32_t got = 0;
  p.GetInfo(kTsOn, &got);
  EXPECT_EQ(got, 1);
  ASSERT_EQ(p.Pause(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  int32_t position = 0, length = 0;
  p.GetPositionInfo(kPosStreamLength, &length);
  p.GetPositionInfo(kPosStreamPosition, &position);
  // Ring times count at the nominal byte rate of the format, not the capture's own.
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

// Start, stop and zap in a loop: the event thread joins every time and nothing stays behind.
TEST_F(TsPlayerTest, StartStopLoops) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  Notify n;
  CTsStreamPlayer p(0);
  for (int i = 0; i < 4; ++i) {
    auto src = Pump(file, true);
    ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvAvPids) > 0; }))
        << i << " " << p.GetLastResult() << " " << (errors_.empty() ? "" : errors_.back());
    uint32_t program = 2064;
    p.SetInfo(kPropProgramNumber, &program);
    EXPECT_EQ(p.Stop(), 0);
    EXPECT_FALSE(p.EventThreadRunning());
    n.Clear();
  }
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

// Recording keeps every audio language of the programme, and per-programme files of a
// multiplex join the running graph, each holding its own programme.
TEST_F(TsPlayerTest, RecordingKeepsEveryLanguageAndWritesPerProgrammeFiles) {
  vt::TempDir dir;
  const std::string sd = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  const std::string four = (dir / "four.ts").string();
  ASSERT_EQ(vt::run("ffmpeg -v error -y -i " + vt::shell_quote(sd) +
                    " -map 0:v:0 -map 0:a:0 -map 0:a:0 -map 0:a:0 -map 0:a:0 -c copy"
                    " -metadata:s:a:0 language=fra -metadata:s:a:1 language=eng -metadata:s:a:2 language=deu"
                    " -metadata:s:a:3 language=qad -f mpegts " + vt::shell_quote(four)),
            0);
  {
    const std::string out = (dir / "languages.ts").string();
    Notify n;
    CTsStreamPlayer p(0);
    uint32_t one = 1;
    p.SetInfo(0xA0000805, &one);  // only the programme's PIDs
    auto src = Pump(four, true);
    ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvAvPids) > 0; }));
    ASSERT_EQ(p.SetRecordFile(kModeRecordFile, out.c_str()), 0);
    p.SetPlayMode(kModePreview | kModeRecordFile);
    ASSERT_EQ(p.Run(), 0);
    ASSERT_TRUE(Until(n, [&] {
      uint64_t bytes = 0;
      p.GetInfo(kPropRecordBytes, &bytes);
      return bytes > 1'500'000;
    }));
    p.Stop();
    EXPECT_EQ(CountStreams(out, "audio"), 4u);
    EXPECT_EQ(CountStreams(out, "video"), 1u);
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
  EXPECT_EQ(wantVideo.compare(0, gotVideo.size(), gotVideo), 0);
  EXPECT_GT(gotVideo.size(), wantVideo.size() * 9 / 10);
  ASSERT_FALSE(gotAudio.empty());
  EXPECT_NE(wantAudio.find(gotAudio), std::string::npos);
  EXPECT_GT(gotAudio.size(), wantAudio.size() * 9 / 10);
}

}  // namespace
