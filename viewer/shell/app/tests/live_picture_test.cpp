// The viewer on the simulated board, end to end: a fresh home seeded as the main job seeds it,
// the device host on the default board and scenario, the real engine library. The first-start
// scan fills the channel table, live TV shows in the video panel, and channel up reaches the
// second carrier. What the panel shows is checked against ffmpeg's decoding of the captures the
// carriers play, cut as the renderer cut the decoded picture (the crop margins, as the harness
// records them): both reduced by ffmpeg's area scaler (320 x 180 for the H.264 channel, 320 x 256
// for the MPEG-2 one), compared by its psnr filter.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness_request.h"
#include "ipc/ipc.h"
#include "vantra/testing.h"
#include "win/window.h"

namespace fs = std::filesystem;
using vantra::testing::run;
using vantra::testing::shell_quote;

namespace {

// The comparison sizes: the H.264 channel's 16:9 picture, the MPEG-2 channel's 720 x 576.
struct Size {
  int w, h;
  size_t Bytes() const { return size_t(w) * size_t(h) * 3; }
  std::string Text(char sep) const { return std::to_string(w) + sep + std::to_string(h); }
};
constexpr Size kHd{320, 180}, kSd{320, 256};

// A program of the test, tied to it: a test that crashes leaves neither host nor viewer behind.
pid_t Start(const std::vector<std::string>& args, const fs::path& log) {
  return vantra::testing::spawn_tied(args, log.string());
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class Pred>
bool WaitFor(Pred pred, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

std::vector<uint8_t> ReadBytes(const fs::path& p) { return vantra::testing::read_file(p); }

// Peak signal-to-noise ratio of two RGB pictures over all three components.
double Psnr(const uint8_t* a, const uint8_t* b, size_t bytes) {
  double se = 0;
  for (size_t i = 0; i < bytes; ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  const double mse = se / double(bytes);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// ffmpeg's psnr filter over two raw RGB pictures: its average.
double FfmpegPsnr(const fs::path& a, const fs::path& b, Size size) {
  std::string out;
  const std::string raw = "-f rawvideo -pix_fmt rgb24 -s " + size.Text('x') + " -i ";
  run("ffmpeg -hide_banner -nostats " + raw + shell_quote(a.string()) + " " + raw + shell_quote(b.string()) +
          " -lavfi psnr -f null - 2>&1",
      &out);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("average:([0-9.]+|inf)"))) return -1;
  return m[1] == "inf" ? 99.0 : std::stod(m[1]);
}

std::string JsonText(const std::string& json, const std::string& key) {
  std::smatch m;
  return std::regex_search(json, m, std::regex("\"" + key + "\": \"([^\"]*)\"")) ? m[1].str() : "";
}

// The failures of the picture path a harness record lists ("0xBAE5" the engine's fallback,
// "0x83EB" a failed decoder connection), as the list's text; empty on the default path.
std::string DecoderFailures(const std::string& json) {
  std::smatch m;
  return std::regex_search(json, m, std::regex(R"re("decoderFailures": \[([^\]]*)\])re")) ? m[1].str() : "no record";
}

// Whether a harness record shows a picture with no box on it.
bool Clean(const std::string& json) {
  return json.find("\"picture\": true") != std::string::npos && json.find("\"osd\": []") != std::string::npos;
}

// The video panel of a harness shot, reduced by the area scaler to `size` RGB; `extra` is a
// filter put before the scaler (a deliberately wrong grab).
std::vector<uint8_t> PanelOf(const fs::path& shot, const fs::path& json, const fs::path& raw, Size size,
                             const std::string& extra = "") {
  std::smatch m;
  const std::string j = ReadText(json);
  if (!std::regex_search(j, m, std::regex(R"re("videoPanel": \{"left": (\d+), "top": (\d+), "width": (\d+), "height": (\d+)\})re")))
    return {};
  const std::string crop = "crop=" + m[3].str() + ":" + m[4].str() + ":" + m[1].str() + ":" + m[2].str();
  const std::string filters = crop + (extra.empty() ? "" : "," + extra) + ",scale=" + size.Text(':') + ":flags=area";
  if (run("ffmpeg -v error -y -i " + shell_quote(shot.string()) + " -vf " + filters +
          " -pix_fmt rgb24 -f rawvideo " + shell_quote(raw.string())) != 0)
    return {};
  return ReadBytes(raw);
}

// The cut a harness record says the renderer made of the decoded picture (the crop margins), as
// an ffmpeg filter for the decoded frames; rows past a frame (the coded picture's padding) are
// left out. In RGB: on a subsampled picture the crop filter rounds an odd offset down to even,
// a pixel off the shown part. Empty when the record names no cut.
std::string SourceCut(const std::string& json) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex(R"re("videoSource": \{"left": (\d+), "top": (\d+), "width": (\d+), "height": (\d+)\})re")) ||
      m[3] == "0" || m[4] == "0")
    return "";
  return "format=rgb24,crop=w=min(" + m[3].str() + "\\,iw-" + m[1].str() + "):h=min(" + m[4].str() + "\\,ih-" + m[2].str() +
         "):x=" + m[1].str() + ":y=" + m[2].str();
}

// Every frame of a capture as ffmpeg decodes it, cut by `cut` (a filter, or empty) and reduced
// the same way.
std::vector<uint8_t> FramesOf(const fs::path& capture, const fs::path& raw, Size size, const std::string& cut = "") {
  const std::string filters = (cut.empty() ? "" : cut + ",") + "scale=" + size.Text(':') + ":flags=area";
  if (run("ffmpeg -v error -y -i " + shell_quote(capture.string()) + " -map 0:v:0 -vf " + shell_quote(filters) +
          " -pix_fmt rgb24 -f rawvideo " + shell_quote(raw.string())) != 0)
    return {};
  return ReadBytes(raw);
}

struct Match {
  size_t frame = 0;
  double psnr = -1;
};

// The decoded frame the grab matches best.
Match BestMatch(const std::vector<uint8_t>& grab, const std::vector<uint8_t>& frames, Size size) {
  Match best;
  const size_t n = size.Bytes();
  if (grab.size() != n) return best;
  for (size_t f = 0; (f + 1) * n <= frames.size(); ++f) {
    const double p = Psnr(grab.data(), frames.data() + f * n, n);
    if (p > best.psnr) best = {f, p};
  }
  return best;
}

// One frame out of a file of raw frames.
void WriteFrame(const std::vector<uint8_t>& frames, size_t f, Size size, const fs::path& to) {
  const size_t n = size.Bytes();
  vantra::testing::write_file(to, {frames.begin() + long(f * n), frames.begin() + long((f + 1) * n)});
}

class LivePicture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"ffmpeg"})
      if (!vantra::testing::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    out_ = home_.path() / "out";
    log_ = home_.path() / "viewer.log";
    const std::string bin = BIN_DIR, plugins = PLUGIN_DIR, seed = SEED_DIR;
    // Seeded as the main job seeds a new home: the plug-ins registered, country Australia.
    ASSERT_EQ(run(shell_quote(bin + "/vantra-register") + " " + plugins + "/*.so > /dev/null"), 0);
    ASSERT_EQ(run(shell_quote(bin + "/vantra-regedit") + " --import " + shell_quote(seed + "/viewer.reg") +
                  " 'HKCU\\Software\\Velmo\\OskaHDTV\\Data'"), 0);
    ASSERT_EQ(run(shell_quote(bin + "/vantra-regedit") + " --import " + shell_quote(seed + "/machine.reg") +
                  " 'HKLM\\Software\\Velmo\\VantraHDTV'"), 0);
    const fs::path board = Board();
    ASSERT_FALSE(board.empty());
    host_ = Start({bin + "/vantra-devhost", "--board", board.string()}, home_.path() / "devhost.log");
    ASSERT_GT(host_, 0);
    ASSERT_TRUE(WaitFor([&] { return ReadText(home_.path() / "devhost.log").find("devices up") != std::string::npos; }, 30));
    setenv("VANTRA_RUN_HARNESS", "1", 1);
    setenv("VANTRA_RUN_OUT", out_.c_str(), 1);
    started_ = std::chrono::steady_clock::now();
    StartViewer();
  }
  virtual void StartViewer() {
    viewer_ = Start({std::string(BIN_DIR) + "/VantraHDTV", "--offscreen"}, log_);
    ASSERT_GT(viewer_, 0);
  }
  void TearDown() override {
    StopViewer();
    Stop(host_);
    unsetenv("VANTRA_RUN_HARNESS");
    unsetenv("VANTRA_RUN_OUT");
  }
  virtual void StopViewer() { Stop(viewer_); }
  // The board the device host serves.
  virtual fs::path Board() { return fs::path(BIN_DIR) / "boards/default.board"; }
  // The viewer's log lines about weak-signal re-tunes.
  std::vector<std::string> Retunes() {
    std::vector<std::string> lines;
    std::istringstream in(ReadText(log_));
    for (std::string l; std::getline(in, l);)
      if (l.find("weak signal") != std::string::npos) lines.push_back(l);
    return lines;
  }
  // Starts the viewer again on the same home (the last channel stored).
  void Restart() {
    StopViewer();
    fs::remove_all(out_);
    started_ = std::chrono::steady_clock::now();
    viewer_ = Start({std::string(BIN_DIR) + "/VantraHDTV", "--offscreen"}, log_);
    ASSERT_GT(viewer_, 0);
  }
  double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count(); }
  // Waits for the harness's clean shot with a picture in it.
  bool CleanPicture(const std::string& name, int seconds) {
    return WaitFor([&] { return Clean(ReadText(out_ / (name + ".json"))) && fs::exists(out_ / (name + ".png")); },
                   seconds);
  }
  // Asks the harness for a shot through its copy-data request.
  // Presses OK in the settings window, which stores the scanned channels and tunes the first.
  bool SettingsOk() {
    HWND h = FindWindow(vantra::shell::kHarnessClass, vantra::shell::kHarnessCaption);
    COPYDATASTRUCT cd{vantra::shell::kSettingsOkRequest, 0, nullptr};
    DWORD_PTR result = 0;
    return h && SendMessageTimeout(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd), SMTO_NORMAL, 10000, &result) != 0 &&
           result == 1;
  }
  bool Shot(const std::string& name) {
    HWND h = FindWindow(vantra::shell::kHarnessClass, vantra::shell::kHarnessCaption);
    if (!h) return false;
    COPYDATASTRUCT cd{vantra::shell::kShotRequest, DWORD(name.size()), const_cast<char*>(name.data())};
    return SendMessageTimeout(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd), SMTO_NORMAL, 10000, nullptr) != 0 ||
           fs::exists(out_ / (name + ".png"));
  }
  // Shots once a second until one without boxes matches the frames of `capture` (cut as the
  // shot's record says) at `bound`, or `seconds` have passed; the best match seen, with the
  // frames it was found in.
  Match MatchShots(const std::string& prefix, const fs::path& capture, Size size, double bound, int seconds,
                   std::string* name, std::vector<uint8_t>* bestFrames) {
    Match best;
    std::map<std::string, std::vector<uint8_t>> framesByCut;
    for (int i = 0; i < seconds && best.psnr < bound; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const std::string n = prefix + std::to_string(i);
      if (!Shot(n)) continue;
      const std::string json = ReadText(out_ / (n + ".json"));
      if (!Clean(json)) continue;
      const std::string cut = SourceCut(json);
      auto frames = framesByCut.find(cut);
      if (frames == framesByCut.end())
        frames = framesByCut.emplace(cut, FramesOf(capture, work_ / (prefix + ".rgb"), size, cut)).first;
      if (frames->second.size() < 10 * size.Bytes()) {
        ADD_FAILURE() << "ffmpeg decoded fewer than ten frames of " << capture;
        return best;
      }
      const Match m =
          BestMatch(PanelOf(out_ / (n + ".png"), out_ / (n + ".json"), work_ / "shot.rgb", size), frames->second, size);
      if (m.psnr > best.psnr) best = m, *name = n, *bestFrames = frames->second;
    }
    return best;
  }

  vantra::testing::TempHome home_;
  vantra::testing::TempDir work_;
  fs::path out_, log_;
  pid_t host_ = -1, viewer_ = -1;
  std::chrono::steady_clock::time_point started_;
};

// The first start scans, then shows the first channel (H.264) in the same start; the grab
// matches ffmpeg's decoding at 30 dB, while a grab with red and blue swapped or a 4:3
// picture stretched stays below 20 dB. Channel up shows the MPEG-2 channel at 30 dB. Every
// later start shows a clean picture again, first time.
TEST_F(LivePicture, ScanThenLiveTvThenChannelUpMatchTheCaptures) {
  ASSERT_TRUE(WaitFor([&] { return ReadText(log_).find("first-start scan found") != std::string::npos; }, 400))
      << ReadText(log_);
  ASSERT_TRUE(WaitFor([&] { return SettingsOk(); }, 30)) << ReadText(log_);
  std::smatch found;
  const std::string scanLog = ReadText(log_);
  ASSERT_TRUE(std::regex_search(scanLog, found, std::regex("first-start scan found (\\d+) channel")));
  EXPECT_GE(std::stoi(found[1]), 2);
  std::printf("first-start scan: %.1f s, %s channel(s)\n", Seconds(), found[1].str().c_str());

  // The picture right after the scan, without a new start.
  ASSERT_TRUE(CleanPicture("live-clean", 90)) << ReadText(log_);
  std::printf("clean picture after the scan at %.1f s\n", Seconds());
  const std::string record = ReadText(out_ / "live-clean.json");
  std::printf("decoder %s, renderer %s\n", JsonText(record, "decoder").c_str(), JsonText(record, "renderer").c_str());
  EXPECT_FALSE(JsonText(record, "decoder").empty() || JsonText(record, "decoder") == "none");
  EXPECT_FALSE(JsonText(record, "renderer").empty() || JsonText(record, "renderer") == "none");
  // The viewer's defaults choose the accelerated decoders: a fallback or a failed connection
  // fails live TV, however the picture compares.
  EXPECT_EQ(DecoderFailures(record), "") << ReadText(log_);

  const auto frames =
      FramesOf(vantra::testing::testdata("broadcast/dvb-h264-mp2.ts"), work_ / "h264.rgb", kHd, SourceCut(record));
  ASSERT_GE(frames.size(), 10 * kHd.Bytes());
  const auto grab = PanelOf(out_ / "live-clean.png", out_ / "live-clean.json", work_ / "grab.rgb", kHd);
  ASSERT_EQ(grab.size(), kHd.Bytes());
  const Match best = BestMatch(grab, frames, kHd);
  WriteFrame(frames, best.frame, kHd, work_ / "best.rgb");
  const double psnr = FfmpegPsnr(work_ / "grab.rgb", work_ / "best.rgb", kHd);
  std::printf("H.264 channel: frame %zu, psnr %.2f dB\n", best.frame, psnr);
  EXPECT_GE(psnr, 30.0);

  // Wrong grabs are told apart. How far a swapped or stretched grab falls depends on the
  // picture (a fade or a title on black hardly changes), so each wrong grab is made of the
  // capture picture where it shows most, found by a quick estimate, and then measured as the
  // comparison above measures.
  const size_t count = frames.size() / kHd.Bytes();
  auto mostTelling = [&](auto&& wrongness) {
    size_t pick = 0;
    double most = -1;
    for (size_t f = 0; f < count; ++f) {
      const double w = wrongness(frames.data() + f * kHd.Bytes());
      if (w > most) most = w, pick = f;
    }
    return pick;
  };
  const size_t colourful = mostTelling([&](const uint8_t* p) {
    double e = 0;
    for (size_t i = 0; i + 2 < kHd.Bytes(); i += 3) e += double(p[i] - p[i + 2]) * (p[i] - p[i + 2]);
    return e;
  });
  const size_t wide = mostTelling([&](const uint8_t* p) {
    double e = 0;
    for (int y = 0; y < kHd.h; ++y)
      for (int x = 0; x < kHd.w; ++x)
        for (int c = 0; c < 3; ++c) {
          const double d = double(p[(size_t(y) * kHd.w + x) * 3 + c]) - p[(size_t(y) * kHd.w + x * 3 / 4) * 3 + c];
          e += d * d;
        }
    return e;
  });
  WriteFrame(frames, colourful, kHd, work_ / "colourful.rgb");
  auto swapped = ReadBytes(work_ / "colourful.rgb");
  for (size_t i = 0; i + 2 < swapped.size(); i += 3) std::swap(swapped[i], swapped[i + 2]);
  vantra::testing::write_file(work_ / "swapped.rgb", swapped);
  const double swappedPsnr = FfmpegPsnr(work_ / "swapped.rgb", work_ / "colourful.rgb", kHd);
  WriteFrame(frames, wide, kHd, work_ / "wide.rgb");
  ASSERT_EQ(run("ffmpeg -v error -y -f rawvideo -pix_fmt rgb24 -s " + kHd.Text('x') + " -i " +
                shell_quote((work_ / "wide.rgb").string()) + " -vf crop=iw*3/4:ih,scale=" + kHd.Text(':') +
                ":flags=area -pix_fmt rgb24 -f rawvideo " + shell_quote((work_ / "stretched.rgb").string())),
            0);
  const double stretchedPsnr = FfmpegPsnr(work_ / "stretched.rgb", work_ / "wide.rgb", kHd);
  std::printf("red/blue swapped (frame %zu) %.2f dB, 4:3 stretched (frame %zu) %.2f dB\n", colourful, swappedPsnr,
              wide, stretchedPsnr);
  EXPECT_LT(swappedPsnr, 20.0);
  EXPECT_LT(stretchedPsnr, 20.0);

  // Channel up (the remote's 5108): the second carrier's MPEG-2 programme.
  HWND main = FindWindow("VelmoLumacastApp", "VantraHDTV");
  ASSERT_NE(main, nullptr);
  const auto upStarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(PostMessage(main, 33509, 0, 5108));
  // The text box that comes up after the tune stays readable over the moving picture: its
  // text, in the channel box's colour (65280, green), is in the grab inside its rectangle.
  // Shots while the box is up (it moves to the renderer's new window within a second when
  // the channel's video type makes a new renderer); the most text seen counts.
  size_t green = 0, boxShots = 0;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const std::string n = "box" + std::to_string(i);
    const std::string j = Shot(n) ? ReadText(out_ / (n + ".json")) : "";
    std::smatch b;
    if (j.find("\"picture\": true") == std::string::npos ||
        !std::regex_search(j, b, std::regex(R"re("osd": \[\{"index": \d+, "rect": \{"left": (\d+), "top": (\d+), "width": (\d+), "height": (\d+)\})re"))) {
      if (boxShots > 0) break;  // the box is gone
      continue;
    }
    ++boxShots;
    const fs::path raw = work_ / "box.rgb";
    ASSERT_EQ(run("ffmpeg -v error -y -i " + shell_quote((out_ / (n + ".png")).string()) + " -vf crop=" + b[3].str() +
                  ":" + b[4].str() + ":" + b[1].str() + ":" + b[2].str() + " -pix_fmt rgb24 -f rawvideo " +
                  shell_quote(raw.string())),
              0);
    const auto px = ReadBytes(raw);
    size_t g = 0;
    for (size_t k = 0; k + 2 < px.size(); k += 3) g += px[k] < 40 && px[k + 1] > 215 && px[k + 2] < 40;
    green = std::max(green, g);
  }
  ASSERT_GT(boxShots, 0u) << "no text box shown over the picture after channel up";
  std::printf("text box over the picture: up to %zu green pixel(s) in %zu shot(s)\n", green, boxShots);
  EXPECT_GE(green, 20u) << ReadText(log_);
  std::string upShot;
  std::vector<uint8_t> mpeg2;
  const Match up = MatchShots("up", vantra::testing::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"), kSd, 30.0, 40, &upShot, &mpeg2);
  ASSERT_FALSE(upShot.empty()) << "no clean shot after channel up\n" << ReadText(log_);
  PanelOf(out_ / (upShot + ".png"), out_ / (upShot + ".json"), work_ / "up.rgb", kSd);
  WriteFrame(mpeg2, up.frame, kSd, work_ / "upbest.rgb");
  const double upPsnr = FfmpegPsnr(work_ / "up.rgb", work_ / "upbest.rgb", kSd);
  std::printf("MPEG-2 channel after channel up: frame %zu, psnr %.2f dB, %.1f s after the key; decoder %s\n", up.frame,
              upPsnr, std::chrono::duration<double>(std::chrono::steady_clock::now() - upStarted).count(),
              JsonText(ReadText(out_ / (upShot + ".json")), "decoder").c_str());
  EXPECT_GE(upPsnr, 30.0);
  EXPECT_EQ(DecoderFailures(ReadText(out_ / (upShot + ".json"))), "") << ReadText(log_);

  // The default scenario's carriers are strong enough: no weak-signal re-tune.
  EXPECT_TRUE(Retunes().empty()) << Retunes().front();

  // Later starts: a clean picture each time, no second try. A start is a whole program
  // start, as the first one after the scan, and gets the same bound (about 14 s unloaded).
  for (int attempt = 1; attempt <= 3; ++attempt) {
    Restart();
    const bool shown = CleanPicture("live-clean", 90);
    std::printf("start %d: %s after %.1f s\n", attempt, shown ? "clean picture" : "no picture", Seconds());
    EXPECT_TRUE(shown) << ReadText(log_);
  }
}

// The first carrier faded (its SNR down to 5 dB, which the engine reads as a strength below
// 30): the viewer re-tunes it to the whole thousand of its frequency plus one of six offsets.
class WeakFirstCarrier : public LivePicture {
 protected:
  fs::path Board() override {
    std::istringstream in(ReadText(fs::path(BIN_DIR) / "scenarios/default.scenario"));
    std::ostringstream scenario;
    int carriers = 0;
    for (std::string l; std::getline(in, l);) {
      scenario << l << "\n";
      if (l.rfind("[carrier]", 0) == 0 && ++carriers == 1) scenario << "snr = 5 dB\n";
    }
    const fs::path file = work_.path() / "weak.scenario", board = work_.path() / "weak.board";
    const std::string text = scenario.str();
    vantra::testing::write_file(file, {text.begin(), text.end()});
    std::istringstream b(ReadText(fs::path(BIN_DIR) / "boards/default.board"));
    std::ostringstream out;
    for (std::string l; std::getline(b, l);) out << (l.rfind("scenario", 0) == 0 ? "scenario = " + file.string() : l) << "\n";
    const std::string boardText = out.str();
    vantra::testing::write_file(board, {boardText.begin(), boardText.end()});
    return board;
  }
};

TEST_F(WeakFirstCarrier, IsRetunedToSmallOffsetsOfItsWholeThousand) {
  ASSERT_TRUE(WaitFor([&] { return ReadText(log_).find("first-start scan found") != std::string::npos; }, 400))
      << ReadText(log_);
  ASSERT_TRUE(WaitFor([&] { return SettingsOk(); }, 30)) << ReadText(log_);
  ASSERT_TRUE(WaitFor([&] { return Retunes().size() >= 3; }, 60)) << ReadText(log_);
  const std::regex line(R"(weak signal \((-?\d+)\): tuning to (\d+))");
  for (const std::string& l : Retunes()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, line)) << l;
    EXPECT_LT(std::stoi(m[1]), 30) << l;
    const int64_t f = std::stoll(m[2]);
    EXPECT_EQ(f - f % 1000, 177500000) << l;  // the first carrier, 177.5 MHz
    EXPECT_EQ(f % 10, 0) << l;
    EXPECT_LE(f % 1000, 50) << l;
  }
}

// The viewer in real windows under an X server of its own: the server's picture (`xwd -root`
// right after the harness's shot) has the display window where the harness says, the same
// pixels outside the video panel, and inside it the channel's picture at 30 dB.
class LivePictureUnderX : public LivePicture {
 protected:
  void StartViewer() override {
    for (const char* tool : {"xvfb-run", "xwd", "xwininfo"})
      if (!vantra::testing::have_program(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    const fs::path script = work_.path() / "x.sh";
    const std::string text =
        "\"$1\" --window >>\"$2\" 2>&1 & v=$!\n"
        "while [ ! -f \"$3/grab-now\" ] && kill -0 $v 2>/dev/null; do sleep 0.05; done\n"
        "xwd -root -silent >\"$3/root.xwd\"\n"
        "xwininfo -name HDTVDisplay >\"$3/display.txt\"\n"
        "touch \"$3/grabbed\"\n"
        "wait $v\n";
    vantra::testing::write_file(script, {text.begin(), text.end()});
    x_ = std::thread([this, script] {
      run(vantra::testing::xvfb_run("1024x768x24") + "sh " + shell_quote(script.string()) + " " +
          shell_quote(std::string(BIN_DIR) + "/VantraHDTV") + " " + shell_quote(log_.string()) + " " +
          shell_quote(work_.path().string()));
    });
  }
  void StopViewer() override {
    if (!x_.joinable()) return;
    vantra::testing::write_file(work_.path() / "grab-now", {});  // lets the script go on
    if (HWND main = FindWindow("VelmoLumacastApp", "VantraHDTV")) PostMessage(main, 33509, 0, 5171);
    x_.join();
  }
  std::thread x_;
};

TEST_F(LivePictureUnderX, ServerShowsWhatTheHarnessRecords) {
  ASSERT_TRUE(WaitFor([&] { return ReadText(log_).find("first-start scan found") != std::string::npos; }, 400))
      << ReadText(log_);
  ASSERT_TRUE(WaitFor([&] { return SettingsOk(); }, 30)) << ReadText(log_);
  // Under the X server the first picture of a loaded machine can come well after two minutes
  // (seen: the clean shot written just after 120 s); the wait is only how long to look.
  ASSERT_TRUE(CleanPicture("live-clean", 240)) << ReadText(log_);
  ASSERT_TRUE(Shot("xcheck"));
  vantra::testing::write_file(work_ / "grab-now", {});
  ASSERT_TRUE(WaitFor([&] { return fs::exists(work_ / "grabbed"); }, 30));
  const std::string json = ReadText(out_ / "xcheck.json"), info = ReadText(work_ / "display.txt");
  ASSERT_TRUE(Clean(json)) << json;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(json, m, std::regex(R"re("class": "TDisplayForm", "caption": "HDTVDisplay", "rect": \{"left": (\d+), "top": (\d+), "width": (\d+), "height": (\d+)\})re")))
      << json;
  const int left = std::stoi(m[1]), top = std::stoi(m[2]), width = std::stoi(m[3]), height = std::stoi(m[4]);
  auto field = [&](const std::string& name) {
    std::smatch f;
    return std::regex_search(info, f, std::regex(name + R"(:\s+(-?\d+))")) ? std::stoi(f[1]) : -1;
  };
  EXPECT_EQ(field("Absolute upper-left X"), left) << info;
  EXPECT_EQ(field("Absolute upper-left Y"), top) << info;
  EXPECT_EQ(field("Width"), width) << info;
  EXPECT_EQ(field("Height"), height) << info;
  ASSERT_TRUE(std::regex_search(json, m, std::regex(R"re("videoPanel": \{"left": (\d+), "top": (\d+), "width": (\d+), "height": (\d+)\})re")));
  const int pl = std::stoi(m[1]), pt = std::stoi(m[2]), pw = std::stoi(m[3]), ph = std::stoi(m[4]);
  // Outside the panel (blacked out on both sides): the same pixels.
  const std::string crop = "crop=" + std::to_string(width) + ":" + std::to_string(height) + ":" + std::to_string(left) +
                           ":" + std::to_string(top);
  const std::string panel = "drawbox=x=" + std::to_string(pl - left) + ":y=" + std::to_string(pt - top) +
                            ":w=" + std::to_string(pw) + ":h=" + std::to_string(ph) + ":color=black:t=fill";
  std::string said;
  ASSERT_EQ(run("ffmpeg -nostdin -v error -i " + shell_quote((out_ / "xcheck.png").string()) + " -i " +
                    shell_quote((work_ / "root.xwd").string()) + " -filter_complex " +
                    shell_quote("[0]format=rgb24," + crop + "," + panel + "[a];[1]format=rgb24," + crop + "," + panel +
                                "[b];[a][b]psnr=stats_file=-") +
                    " -f null - 2>&1",
                &said),
            0)
      << said;
  EXPECT_NE(said.find("psnr_avg:inf"), std::string::npos) << said;
  // Inside it: the channel's picture as the server shows it.
  ASSERT_EQ(run("ffmpeg -v error -y -i " + shell_quote((work_ / "root.xwd").string()) + " -vf crop=" +
                std::to_string(pw) + ":" + std::to_string(ph) + ":" + std::to_string(pl) + ":" + std::to_string(pt) +
                ",scale=" + kHd.Text(':') + ":flags=area -pix_fmt rgb24 -f rawvideo " +
                shell_quote((work_ / "xpanel.rgb").string())),
            0);
  const auto grab = ReadBytes(work_ / "xpanel.rgb");
  const auto frames =
      FramesOf(vantra::testing::testdata("broadcast/dvb-h264-mp2.ts"), work_ / "h264.rgb", kHd, SourceCut(json));
  const Match best = BestMatch(grab, frames, kHd);
  WriteFrame(frames, best.frame, kHd, work_ / "xbest.rgb");
  const double psnr = FfmpegPsnr(work_ / "xpanel.rgb", work_ / "xbest.rgb", kHd);
  std::printf("under X: frame %zu, psnr %.2f dB\n", best.frame, psnr);
  EXPECT_GE(psnr, 30.0);
}

}  // namespace
