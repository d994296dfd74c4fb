// What the transport-stream player's tests share: the pump standing for a board's capture
// filter, a notify window that keeps the 3025 messages, ffprobe's view of a capture, the
// two-programme multiplex ffmpeg makes, and the fixture that registers the plug-ins.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unordered_map>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "com/com.h"
#include "dshow/audio_device.h"
#include "dshow/base.h"
#include "dshow/mpeg2demux.h"
#include "dshow/video_renderers.h"
#include "players/factory.h"
#include "players/ts_player.h"
#include "pump/ipump.h"
#include "vantra/testing.h"
#include "win/window.h"

namespace tsplayer_test {

namespace vt = vantra::testing;
using namespace players;


constexpr CLSID kClsidPump = guid("34AC98B2-95CE-4807-AF23-6FAB2520A1D7");

struct Probe {
  uint32_t program = 0, pmt = 0, pcr = 0, video = 0, audio = 0;
  std::string videoCodec;
};

// The programmes of a capture as ffprobe sees them.
inline std::vector<Probe> ProbePrograms(const std::string& file) {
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

// The services of a capture as ffprobe sees them: its programmes that carry streams or that
// the service table names (a PAT entry alone, as in the guide-only capture, is no service).
inline std::set<uint32_t> ProbeServices(const std::string& file) {
  std::string out;
  vt::run("ffprobe -v quiet -show_entries program=program_num,nb_streams:program_tags=service_name -of csv=p=0 " +
              vt::shell_quote(file),
          &out);
  std::set<uint32_t> s;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, streams, name;
    std::getline(fields, number, ',');
    std::getline(fields, streams, ',');
    std::getline(fields, name);
    if (number.empty()) continue;
    if ((!streams.empty() && std::stoul(streams) > 0) || !name.empty()) s.insert(uint32_t(std::stoul(number)));
  }
  return s;
}

// The programme numbers of a channel table.
inline std::set<uint32_t> ProgrammeNumbers(const vantra::psi::VirtualChannelBlock& b) {
  std::set<uint32_t> s;
  for (uint32_t i = 0; i < std::min<uint32_t>(b.count, 100); ++i) s.insert(b.entries[i].program_number);
  return s;
}

// Calls `f`(name, direction, pin) for each pin of `filter`.
template <class F>
void ForEachPin(IBaseFilter* filter, F f) {
  ComPtr<IEnumPins> pins;
  if (!filter || FAILED(filter->EnumPins(pins.put()))) return;
  for (ComPtr<IPin> p; pins->Next(1, p.put(), nullptr) == S_OK;) {
    PIN_INFO info{};
    p->QueryPinInfo(&info);
    if (info.pFilter) info.pFilter->Release();
    f(dshow::ToUtf8(info.achName), info.dir, p);
  }
}

// The PIDs a demultiplexer's output pin carries.
inline std::set<uint32_t> MappedPids(const ComPtr<IPin>& pin) {
  std::set<uint32_t> out;
  ComPtr<IEnumPIDMap> e;
  if (auto map = pin.as<IMPEG2PIDMap>(); map && SUCCEEDED(map->EnumPIDMap(e.put())))
    for (PID_MAP m; e->Next(1, &m, nullptr) == S_OK;) out.insert(m.ulPID);
  return out;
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
// An audio device that keeps every byte the audio renderer plays, on the null device's clock.
class CapturingAudio final : public dshow::AudioDevice {
 public:
  explicit CapturingAudio(std::shared_ptr<std::vector<uint8_t>> out) : out_(std::move(out)), null_(dshow::MakeNullAudioDevice()) {}
  bool SetFormat(const WAVEFORMATEX& f) override { return null_->SetFormat(f); }
  void Start() override { null_->Start(); }
  void Halt() override { null_->Halt(); }
  void Play(const BYTE* data, size_t bytes) override {
    {
      std::lock_guard g(m_);
      out_->insert(out_->end(), data, data + bytes);
    }
    null_->Play(data, bytes);
  }
  void SetVolume(LONG level) override { null_->SetVolume(level); }
  uint64_t FramesWritten() override { return null_->FramesWritten(); }
  uint64_t FramesPlayed() override { return null_->FramesPlayed(); }
  REFERENCE_TIME Now() override { return null_->Now(); }
  bool Running() override { return null_->Running(); }

 private:
  std::mutex m_;
  std::shared_ptr<std::vector<uint8_t>> out_;
  std::shared_ptr<dshow::AudioDevice> null_;
};

inline ComPtr<IBaseFilter> Pump(const std::string& file, bool loop = false) {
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
// and 20), the 3.3 s MPEG-2 capture played `mpeg2Repeats` more times (twice: both programmes
// last about 10 s); empty when ffmpeg fails.
inline std::string MuxTwoProgrammes(const vt::TempDir& dir, int mpeg2Repeats = 0) {
  const std::string mux = (dir / ("two" + std::to_string(mpeg2Repeats) + ".ts")).string();
  const std::string a = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  const std::string b = vt::testdata("broadcast/dvb-h264-mp2.ts").string();
  const std::string loop = mpeg2Repeats > 0 ? "-stream_loop " + std::to_string(mpeg2Repeats) + " " : "";
  const int rc = vt::run("ffmpeg -v error -y " + loop + "-i " + vt::shell_quote(a) + " -i " + vt::shell_quote(b) +
                         " -map 0:v:0 -map 0:a:0 -map 1:v:0 -map 1:a:0 -c copy -program program_num=10:st=0:st=1"
                         " -program program_num=20:st=2:st=3 -f mpegts " + vt::shell_quote(mux));
  return rc == 0 ? mux : std::string();
}

// ffmpeg's decoding of the video stream `map` selects in `file` (yuv420p, `width` x `height`):
// each picture whole, or its luma plane only.
inline std::vector<std::string> FfmpegPictures(const vt::TempDir& dir, const std::string& file, const std::string& map,
                                               size_t width, size_t height, bool lumaOnly = false) {
  const auto raw = dir / "ffmpeg-pictures.yuv";
  std::vector<std::string> pictures;
  if (vt::run("ffmpeg -v error -y -i " + vt::shell_quote(file) + " -map " + map + " -f rawvideo -pix_fmt yuv420p " +
              vt::shell_quote(raw.string())) != 0)
    return pictures;
  const auto bytes = vt::read_file(raw);
  const size_t frame = width * height * 3 / 2, keep = lumaOnly ? width * height : frame;
  for (size_t off = 0; off + frame <= bytes.size(); off += frame)
    pictures.emplace_back(reinterpret_cast<const char*>(bytes.data() + off), keep);
  return pictures;
}

// The peak signal-to-noise ratio of `picture` against the nearest of `reference` (99 dB when
// one is equal; 0 when none has its size).
inline double NearestPsnr(const std::vector<std::string>& reference, const std::string& picture) {
  double best = 0;
  for (const auto& r : reference) {
    if (r.size() != picture.size()) continue;
    double se = 0;
    for (size_t i = 0; i < r.size(); ++i) {
      const double d = double(uint8_t(r[i])) - double(uint8_t(picture[i]));
      se += d * d;
    }
    best = std::max(best, se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(r.size()) / se));
  }
  return best;
}

// Counts the pictures of `width` x `height` and of `subtype` a renderer shows, and those equal
// to one of ffmpeg's decoded frames of the programme: I420 with unpadded rows byte for byte;
// YUY2 with its luma equal and each row's chroma that of ffmpeg's chroma row for it, so each
// 4:2:0 chroma row stands twice.
class MatchingPictures {
 public:
  // ffmpeg's pictures stay in their file (a high-definition programme's take a gigabyte): a
  // hash of each finds the candidates, which are then read back and compared whole.
  MatchingPictures(const vt::TempDir& dir, const std::string& file, size_t width, size_t height,
                   const GUID& subtype = MEDIASUBTYPE_I420)
      : width_(width), height_(height), subtype_(subtype), raw_((dir / "matching-pictures.yuv").string()) {
    if (vt::run("ffmpeg -v error -y -i " + vt::shell_quote(file) + " -map 0:v:0 -f rawvideo -pix_fmt yuv420p " +
                vt::shell_quote(raw_)) != 0)
      return;
    std::ifstream in(raw_, std::ios::binary);
    std::string frame(Frame(), '\0');
    for (size_t i = 0; in.read(frame.data(), std::streamsize(frame.size())); ++i)
      reference_.emplace(std::hash<std::string>{}(frame), i);
  }
  bool HasReference() const { return !reference_.empty(); }
  void Tap(dshow::SoftwareVideo* video) {
    video->SetPictureTap([this](const dshow::RawPicture& pic) {
      if (pic.subtype != subtype_ || size_t(pic.width) != width_ || size_t(pic.height) != height_) return;
      std::string bytes;
      if (subtype_ == MEDIASUBTYPE_I420) {
        if (size_t(pic.pitch) != width_) return;
        bytes.assign(reinterpret_cast<const char*>(pic.data), width_ * height_ * 3 / 2);
      } else if (pic.pitch < width_ * 2 || pic.size < pic.pitch * height_) {
        return;
      } else {
        bytes = Yuy2AsI420(pic);
      }
      const size_t number = ReferenceNumber(bytes);
      std::lock_guard g(m_);
      ++seen_;
      matched_ += number != kNone;
      if (number != kNone && first_ == kNone) first_ = number;
    });
  }
  static constexpr size_t kNone = SIZE_MAX;
  // Counts from nothing again, for another run against the same pictures.
  void Restart() {
    std::lock_guard g(m_);
    seen_ = matched_ = 0;
    first_ = kNone;
  }
  // The number of ffmpeg's picture that the first matching one shown equals (the lowest of
  // equal ones), kNone before one matched.
  size_t FirstMatched() {
    std::lock_guard g(m_);
    return first_;
  }
  size_t Seen() {
    std::lock_guard g(m_);
    return seen_;
  }
  size_t Matched() {
    std::lock_guard g(m_);
    return matched_;
  }

 private:
  // The I420 picture a YUY2 one stands for, or nothing when a row's chroma is not the chroma
  // of the row pair it belongs to.
  std::string Yuy2AsI420(const dshow::RawPicture& pic) const {
    const size_t cw = width_ / 2, ch = height_ / 2;
    std::string out(width_ * height_ + 2 * cw * ch, '\0');
    char* y = out.data();
    char* u = y + width_ * height_;
    char* v = u + cw * ch;
    for (size_t row = 0; row < height_; ++row) {
      const uint8_t* line = pic.data + row * pic.pitch;
      for (size_t x = 0; x < width_; ++x) y[row * width_ + x] = char(line[2 * x]);
      for (size_t x = 0; x < cw; ++x) {
        char* cu = u + (row / 2) * cw + x;
        char* cv = v + (row / 2) * cw + x;
        if (row % 2 == 0) {
          *cu = char(line[4 * x + 1]);
          *cv = char(line[4 * x + 3]);
        } else if (*cu != char(line[4 * x + 1]) || *cv != char(line[4 * x + 3])) {
          return std::string();
        }
      }
    }
    return out;
  }

  size_t Frame() const { return width_ * height_ * 3 / 2; }
  // The number of ffmpeg's picture that `picture` equals, read back from the file (the lowest
  // of equal ones), or kNone.
  size_t ReferenceNumber(const std::string& picture) const {
    if (picture.size() != Frame()) return kNone;
    const auto [from, to] = reference_.equal_range(std::hash<std::string>{}(picture));
    std::string frame(Frame(), '\0');
    size_t number = kNone;
    for (auto it = from; it != to; ++it) {
      std::ifstream in(raw_, std::ios::binary);
      if (it->second < number && in.seekg(std::streamoff(it->second * Frame())) &&
          in.read(frame.data(), std::streamsize(frame.size())) && frame == picture)
        number = it->second;
    }
    return number;
  }

  size_t width_, height_;
  GUID subtype_;
  std::string raw_;
  std::unordered_multimap<size_t, size_t> reference_;  // hash of a picture, its number
  std::mutex m_;
  size_t seen_ = 0, matched_ = 0, first_ = kNone;
};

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
  // A live player with the time-shift ring on, over the capture looped, until pictures show.
  bool PlayTimeShifted(CTsStreamPlayer& p, const ComPtr<IBaseFilter>& src, Notify& n) {
    int32_t on = 1;
    p.SetInfo(kTsOn, &on);
    return Play(p, src, n, [&] { return VideoOf(p) && VideoOf(p)->FramesRendered() > 2; });
  }
  // Renders `p`, lets `pictures` count what its renderer shows, and runs it unclocked.
  bool RenderTappedAndRun(CTsPlayer& p, MatchingPictures& pictures) {
    if (p.Render() != 0 || !VideoOf(p)) return false;
    pictures.Tap(VideoOf(p));
    ComPtr<IGraphBuilder> g;
    p.GetGraph(g.put());
    g.as<IMediaFilter>()->SetSyncSource(nullptr);
    return p.Run() == 0;
  }
  // Plays `file` live with the decoder settings given until `pictures` has seen `count` of the
  // renderer's pictures, then stops; true when it got there, with the class of the decoder that
  // played in `decoderClass`. A programme whose video is not MPEG-2 gets its video chain made
  // again once its PMT is read: the new renderer is tapped.
  bool PlayTapped(CTsPlayer& p, const std::string& file, MatchingPictures& pictures, int32_t decoder,
                  int32_t renderer, int32_t dxva, size_t count, CLSID* decoderClass = nullptr) {
    Notify n;
    p.SetVideoSettings(decoder, renderer, dxva);
    auto src = Pump(file);
    p.SetSourceFilter(src.get());
    p.SetNotifyWindow(n.window());
    p.SetPlayMode(kModePreview);
    dshow::SoftwareVideo* tapped = nullptr;
    const bool ok = RenderTappedAndRun(p, pictures) && Until(n, [&] {
      if (auto* v = VideoOf(p); v && v != tapped) pictures.Tap(tapped = v);
      return pictures.Seen() >= count;
    });
    if (decoderClass && p.VideoDecoderFilter()) p.VideoDecoderFilter()->GetClassID(decoderClass);
    p.Stop();
    return ok;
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

}  // namespace tsplayer_test
