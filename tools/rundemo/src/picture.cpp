/*
 * Measures how closely the picture on screen matches the captures a board plays. A shot's JSON
 * record is parsed into panel and source rectangles, which BestPsnr uses to cut the panel out of
 * the grab before ffmpeg compares it with the decoded frames of a capture. BoardScenario reads the
 * feeds of a board, and BoardEnsembles and BoardCaptures turn them into file paths. TakePanelShot
 * asks the running viewer for a shot and shrinks its panel to a small grey picture, which GreyPsnr
 * compares without ffmpeg.
 */
#include "rundemo/picture.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <sstream>

#include "harness_request.h"
#include "hw/broadcast.h"
#include "win/window.h"

namespace vantra::rundemo {

namespace fs = std::filesystem;

// Finds the fields by pattern instead of parsing the JSON, so spacing and key order inside the
// rectangles must match exactly. Panel, desktop, osd and picture are required, and nullopt is
// returned without them; decoder, renderer, failures and source may be missing and then keep their
// defaults.
std::optional<ShotInfo> ParseShotInfo(const std::string& json) {
  static const std::regex panel(
      R"re("videoPanel": \{"left": (-?\d+), "top": (-?\d+), "width": (\d+), "height": (\d+)\})re");
  static const std::regex desktop(R"re("desktop": \{"left": -?\d+, "top": -?\d+, "width": (\d+), "height": (\d+)\})re");
  static const std::regex osd(R"re("osd": \[([^\]]*)\])re");
  static const std::regex picture(R"re("picture": (true|false))re");
  // An escaped quote is stepped over and does not end the text; escapes stay in the result
  // undecoded.
  static const std::regex decoder(R"re("decoder": "((?:[^"\\]|\\.)*)")re");
  static const std::regex renderer(R"re("renderer": "((?:[^"\\]|\\.)*)")re");
  static const std::regex failures(R"re("decoderFailures": \[([^\]]*)\])re");
  static const std::regex code(R"re("(0x[0-9A-Fa-f]{1,8})")re");
  static const std::regex source(R"re("videoSource": \{"left": (-?\d+), "top": (-?\d+), "width": (\d+), "height": (\d+)\})re");
  std::smatch m;
  ShotInfo s;
  if (!std::regex_search(json, m, panel)) return std::nullopt;
  std::smatch d;
  if (!std::regex_search(json, d, desktop)) return std::nullopt;
  try {
    // The patterns allow any number of digits, so stoi throws on a number too large for int, and
    // the whole record is refused.
    s.desktopWidth = std::stoi(d[1]), s.desktopHeight = std::stoi(d[2]);
    s.panelLeft = std::stoi(m[1]), s.panelTop = std::stoi(m[2]);
    s.panelWidth = std::stoi(m[3]), s.panelHeight = std::stoi(m[4]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!std::regex_search(json, m, osd)) return std::nullopt;
  const std::string boxes = m[1];
  // Each "index" key counts as one box: a list with {"index": 0} and {"index": 3} adds 2.
  for (size_t at = boxes.find("\"index\""); at != std::string::npos; at = boxes.find("\"index\"", at + 1)) ++s.osdBoxes;
  if (!std::regex_search(json, m, picture)) return std::nullopt;
  s.picture = m[1] == "true";
  if (std::regex_search(json, m, decoder)) s.decoder = m[1];
  if (std::regex_search(json, m, renderer)) s.renderer = m[1];
  if (std::regex_search(json, m, failures)) {
    // The iterator below points into this string, so it needs a named copy that outlives the loop.
    const std::string list = m[1];
    for (std::sregex_iterator i(list.begin(), list.end(), code), end; i != end; ++i) s.decoderFailures.push_back((*i)[1]);
  }
  if (std::regex_search(json, m, source)) {
    try {
      s.sourceLeft = std::stoi(m[1]), s.sourceTop = std::stoi(m[2]);
      s.sourceWidth = std::stoi(m[3]), s.sourceHeight = std::stoi(m[4]);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return s;
}

namespace {

// Makes one shell word of any text: a single quote closes the string, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a command line; its exit status.
int Run(const std::string& command) {
  const int rc = std::system(command.c_str());
  // -1 means no child could be started, and 128 stands for a shell that did not exit normally,
  // such as one ended by a signal; callers treat anything but 0 as failure.
  return rc == -1 ? -1 : WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

// Owns a fresh folder and removes it with its contents at the end of the scope. The path stays
// empty when mkdtemp fails, so check it before use.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string t = (fs::temp_directory_path() / "vantra-psnr.XXXXXX").string();
    if (mkdtemp(t.data())) path = t;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

// Returns the highest average PSNR in dB between the panel, scaled to width by height, and the
// frames of the capture, so the caller need not know which frame was on screen. Infinity means an
// identical frame; nullopt comes with a reason in why.
std::optional<double> BestPsnr(const fs::path& grab, const ShotInfo& shot, const fs::path& capture, int width,
                               int height, std::string* why) {
  if (shot.panelWidth <= 0 || shot.panelHeight <= 0 || shot.panelLeft < 0 || shot.panelTop < 0 ||
      shot.panelLeft + shot.panelWidth > shot.desktopWidth || shot.panelTop + shot.panelHeight > shot.desktopHeight) {
    *why = "the video panel is not inside the grab";
    return std::nullopt;
  }
  // Without a source size the whole decoded frame is compared, and the source offsets are ignored.
  const bool cut = shot.sourceWidth > 0 && shot.sourceHeight > 0;
  if (cut && (shot.sourceLeft < 0 || shot.sourceTop < 0)) {
    *why = "the shown part of the picture starts outside it";
    return std::nullopt;
  }
  TempFolder tmp;
  if (tmp.path.empty()) {
    *why = "no temporary folder";
    return std::nullopt;
  }
  const fs::path ref = tmp.path / "grab.png", stats = tmp.path / "psnr.log", log = tmp.path / "ffmpeg.log";
  const std::string size = std::to_string(width) + ":" + std::to_string(height);
  const std::string crop = "crop=" + std::to_string(shot.panelWidth) + ":" + std::to_string(shot.panelHeight) + ":" +
                           std::to_string(shot.panelLeft) + ":" + std::to_string(shot.panelTop);
  if (Run("ffmpeg -nostdin -v error -y -i " + Quote(grab.string()) + " -vf " + Quote(crop + ",scale=" + size +
          ":flags=area,setsar=1,format=rgb24") + " -frames:v 1 " + Quote(ref.string()) + " 2>" + Quote(log.string())) != 0) {
    *why = "ffmpeg could not cut the panel out of " + grab.filename().string();
    return std::nullopt;
  }
  // Frame numbers as times on both sides, so the still is paired with every decoded frame.
  // The frame cut as the renderer cut the decoded picture: in RGB, as the crop filter would
  // round an odd offset of a subsampled picture down to even, a pixel off the shown part.
  const std::string source =
      !cut ? std::string()
           : "format=rgb24,crop=w=min(" + std::to_string(shot.sourceWidth) + "\\,iw-" + std::to_string(shot.sourceLeft) +
                 "):h=min(" + std::to_string(shot.sourceHeight) + "\\,ih-" + std::to_string(shot.sourceTop) +
                 "):x=" + std::to_string(shot.sourceLeft) + ":y=" + std::to_string(shot.sourceTop) + ",";
  // The still is looped without end, so shortest=1 is what stops the comparison at the end of the
  // capture. Frame 50 gets time 2 s on both sides. A source cut reaching past the frame is
  // narrowed: left 8 and width 720 in a frame 720 wide leave 712.
  const std::string graph = "[0:v:0]" + source + "scale=" + size + ":flags=area,setsar=1,format=rgb24,setpts=N/(25*TB)[a];" +
                            "[1:v]format=rgb24,setsar=1,setpts=N/(25*TB)[b];[a][b]psnr=stats_file=" +
                            stats.string() + ":shortest=1";
  if (Run("ffmpeg -nostdin -v error -i " + Quote(capture.string()) + " -loop 1 -i " + Quote(ref.string()) +
          " -filter_complex " + Quote(graph) + " -an -f null - 2>" + Quote(log.string())) != 0) {
    *why = "ffmpeg could not compare with " + capture.filename().string();
    return std::nullopt;
  }
  std::ifstream in(stats);
  std::string line;
  std::optional<double> best;
  while (std::getline(in, line)) {
    const size_t at = line.find("psnr_avg:");
    if (at == std::string::npos) continue;
    // Takes the text from behind the nine characters of the key up to the next space:
    // "psnr_avg:31.42 " gives 31.42.
    const std::string v = line.substr(at + 9, line.find(' ', at) - at - 9);
    const double d = v == "inf" ? std::numeric_limits<double>::infinity() : std::strtod(v.c_str(), nullptr);
    if (!best || d > *best) best = d;
  }
  if (!best) *why = "ffmpeg decoded no frame of " + capture.filename().string();
  return best;
}

// Writes why only on failure, so a caller that must tell an empty scenario from an unreadable one
// has to pass it in empty.
std::vector<hw::ScenarioEntry> BoardScenario(const fs::path& board, std::string* why) {
  std::ifstream b(board);
  if (!b) {
    *why = "cannot read " + board.string();
    return {};
  }
  std::string line, scenario = "default";
  static const std::regex key(R"(^\s*scenario\s*=\s*(.*?)\s*$)");
  std::smatch m;
  while (std::getline(b, line))
    if (std::regex_match(line, m, key)) {
      // The first scenario line decides and later ones are not read; without one the default
      // scenario is used.
      scenario = m[1];
      break;
    }
  // A relative scenario file lies beside the board description, as the device host reads it.
  const fs::path file = scenario == "default"              ? hw::default_scenario_path()
                        : fs::path(scenario).is_relative() ? (board.parent_path() / scenario).lexically_normal()
                                                           : fs::path(scenario);
  std::ifstream s(file);
  if (!s) {
    *why = "cannot read the scenario " + file.string();
    return {};
  }
  std::stringstream text;
  text << s.rdbuf();
  try {
    return hw::parse_scenario(text.str(), file.string());
  } catch (const std::exception& e) {
    *why = e.what();
    return {};
  }
}

fs::path EnsembleVideo(const fs::path& ensemble) { return fs::path(ensemble).replace_extension(".h264"); }

std::vector<fs::path> BoardEnsembles(const fs::path& board, std::string* why) {
  std::vector<fs::path> out;
  for (const auto& e : BoardScenario(board, why)) {
    if (e.feed.ensemble.empty()) continue;
    const fs::path p = hw::ensemble_path(e.feed.ensemble);
    // Entries may share an ensemble; it is listed once, at the place of its first use.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

// An entry with an ensemble stands for the video beside it, and a capture in the same entry is
// ignored. Ensemble videos are listed only if the file exists; capture paths are not checked.
std::vector<fs::path> BoardCaptures(const fs::path& board, std::string* why) {
  std::vector<fs::path> out;
  for (const auto& e : BoardScenario(board, why)) {
    fs::path p;
    std::error_code ec;
    if (!e.feed.ensemble.empty()) {
      p = EnsembleVideo(hw::ensemble_path(e.feed.ensemble));
      if (!fs::is_regular_file(p, ec)) continue;
    } else if (!e.feed.capture.empty()) {
      p = hw::broadcast_folder() / e.feed.capture;
    } else {
      continue;  // an analog carrier: its pictures are made, not played
    }
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

// Returns an empty PanelShot when the harness window or a usable record is missing. If only the
// ffmpeg step fails, info is filled but grey stays empty. The PNG is deleted after the reduction,
// while the JSON stays in out.
PanelShot TakePanelShot(const fs::path& out, const fs::path& work, const std::string& name) {
  PanelShot p;
  HWND h = FindWindow(shell::kHarnessClass, shell::kHarnessCaption);
  if (!h) return p;
  // The name travels as bare bytes with its length, without a closing zero.
  COPYDATASTRUCT cd{shell::kShotRequest, DWORD(name.size()), const_cast<char*>(name.data())};
  SendMessageTimeout(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd), SMTO_NORMAL, 10000, nullptr);
  std::ifstream in(out / (name + ".json"));
  std::stringstream json;
  json << in.rdbuf();
  const auto info = ParseShotInfo(json.str());
  if (!info || info->panelWidth <= 0 || info->panelHeight <= 0) return p;
  p.info = *info;
  const fs::path raw = work / "panel.grey";
  const std::string crop = "crop=" + std::to_string(info->panelWidth) + ":" + std::to_string(info->panelHeight) + ":" +
                           std::to_string(info->panelLeft) + ":" + std::to_string(info->panelTop);
  // The result is 64 by 36 pixels of one byte, 2304 bytes whatever the panel's size, so shots of
  // differently sized panels can still be compared.
  if (Run("ffmpeg -nostdin -v error -y -i " + Quote((out / (name + ".png")).string()) + " -vf " + crop +
          ",scale=64:36:flags=area,format=gray -f rawvideo " + Quote(raw.string())) == 0) {
    std::ifstream r(raw, std::ios::binary);
    p.grey.assign(std::istreambuf_iterator<char>(r), std::istreambuf_iterator<char>());
  }
  std::error_code ec;
  fs::remove(out / (name + ".png"), ec);
  return p;
}

// Unequal or empty pictures give 0, so a shot without grey data matches nothing, not even another
// empty one.
double GreyPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  // Identical pictures would divide by zero and get 99 instead. With every pixel off by 10 the
  // mean square error is 100, which gives about 28.1 dB.
  return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

}  // namespace vantra::rundemo
