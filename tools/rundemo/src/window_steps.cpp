/*
 * Drives a running viewer through its channel list and its picture-in-picture panel and judges
 * both from replies, records and pictures. Requests go to the viewer's harness window through
 * HarnessRequest; a shot request leaves a JSON record in the output directory, from which
 * rectangles are picked by regular expression. No reply, or 0, to a step's opening harness request
 * counts as not built rather than as a failure. Both steps change what the viewer shows, so a pass
 * needs the first channel tuned again, and the panel step sends P a second time.
 */
#include "rundemo/window_steps.h"

#include <fstream>
#include <regex>
#include <sstream>

#include "harness_request.h"
#include "rundemo/picture.h"
#include "rundemo/session.h"
#include "win/messages.h"

namespace vantra::rundemo {

namespace fs = std::filesystem;

// An empty result means no harness window or no answer within 10 seconds; an answer of 0 is a
// value of its own. Callers that treat both alike fold them with value_or(0).
std::optional<LRESULT> HarnessRequest(uint32_t number, const std::string& data) {
  HWND h = FindWindow(shell::kHarnessClass, shell::kHarnessCaption);
  if (!h) return std::nullopt;
  // The size leaves out the terminating null, so the receiver has to go by cbData and not look for
  // the end of a string.
  COPYDATASTRUCT cd{number, static_cast<DWORD>(data.size()), const_cast<char*>(data.data())};
  DWORD_PTR result = 0;
  if (!SendMessageTimeout(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd), SMTO_NORMAL, 10000, &result))
    return std::nullopt;
  return static_cast<LRESULT>(result);
}

namespace {

// A file that cannot be read gives an empty string, in which the rectangle searches below find
// nothing.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Waits for the viewer to report `code` as its channel (a change waits for the tuner's lock).
bool ReportsChannel(Session& s, int32_t code, int32_t& last) {
  // This waits about twice the patience: 3000 ms gives 12 rounds of 500 ms. The lower bound of 1
  // makes even a tiny patience ask once.
  const int rounds = std::max(1, 2 * s.Options().patienceMs / 500);
  for (int i = 0; i < rounds && !Interrupted(); ++i) {
    if (const auto ch = s.TunedChannel()) {
      // Kept for the caller's failure message; without a reply it stays at the channel reported
      // before.
      last = *ch;
      if (*ch == code) return true;
    }
    // The condition is never met, so this is a plain pause between two queries.
    s.WaitFor([] { return false; }, 500);
  }
  return false;
}

// A row's tag holds the channel in its upper 16 bits and the programme in its lower 16: 5008 *
// 65536 + 1 reads "5008/1".
std::string Row(int32_t tag) {
  return std::to_string(tag >> 16) + "/" + std::to_string(tag & 0xFFFF);
}

}  // namespace

ChannelListGuard::ChannelListGuard() : HeldValues({{"IsCHListShow", 1}}) {}

// A file that cannot be opened counts as 0 boards, which PictureInPictureStep skips just like a
// single board.
int BoardCount(const fs::path& board) {
  std::ifstream f(board);
  if (!f) return 0;
  int n = 0;
  for (std::string line; std::getline(f, line);) {
    const auto a = line.find_first_not_of(" \t");
    // The heading has to be the first thing after blanks, so "  [board]" counts and "# [board]"
    // does not.
    if (a != std::string::npos && line.compare(a, 7, "[board]") == 0) ++n;
  }
  return n;
}

// The pattern fixes the order and spacing of class, caption and rect as the harness writes them; a
// change to the record's layout has to be followed here. The class name goes into the pattern as
// it is, so it must hold no regex characters.
std::optional<ShotRect> WindowRect(const std::string& json, const std::string& className) {
  const std::regex re("\"class\": \"" + className +
                      R"re(", "caption": "[^"]*", "rect": \{"left": (-?\d+), "top": (-?\d+), "width": (\d+), "height": (\d+)\})re");
  std::smatch m;
  if (!std::regex_search(json, m, re)) return std::nullopt;
  return ShotRect{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

StepResult ChannelListStep(Session& s) {
  const auto first = s.TunedChannel();
  if (!first) return StepResult::Fail("no state reply from the viewer");
  // A viewer whose harness does not take the request has no channel list.
  auto selected = HarnessRequest(shell::kChListRequest, "selected");
  if (!selected || *selected == 0) return StepResult::NotBuilt();
  // The list follows the tuned channel on the viewer's next timer tick after the change.
  for (int i = 0; i < 20 && *selected > 0 && (*selected >> 16) != *first && !Interrupted(); ++i) {
    s.WaitFor([] { return false; }, 250);
    // A lost reply becomes -1, which ends the loop and is reported just below as no selected row.
    selected = HarnessRequest(shell::kChListRequest, "selected").value_or(-1);
  }
  if (*selected < 0) return StepResult::Fail("the channel list is not shown or has no selected row");
  const int32_t from = static_cast<int32_t>(*selected);
  if ((from >> 16) != *first)
    return StepResult::Fail("the list had row " + Row(from) + " selected while the viewer showed channel " +
                            std::to_string(*first));
  // The reply is the tag of the row acted on, and its upper half is the channel the viewer must
  // now come to report.
  const auto next = HarnessRequest(shell::kChListRequest, "next");
  if (!next || *next == 0) return StepResult::Fail("the channel list has no row on another channel");
  const int32_t to = static_cast<int32_t>(*next);
  int32_t last = *first;
  if (!ReportsChannel(s, to >> 16, last))
    return StepResult::Fail("double-clicking row " + Row(to) + " left the reported channel at " + std::to_string(last));
  // The list beside the live picture, in the default skin.
  const fs::path out = s.Options().out;
  std::error_code ec;
  // A record left by an earlier run would otherwise pass for this shot's. The error code keeps a
  // failed removal from throwing.
  fs::remove(out / "channel-list.json", ec);
  if (!HarnessRequest(shell::kShotRequest, "channel-list").value_or(0))
    return StepResult::Fail("no shot of the channel list");
  const std::string json = Slurp(out / "channel-list.json");
  const auto list = WindowRect(json, "TChListForm"), display = WindowRect(json, "TDisplayForm");
  if (!list) return StepResult::Fail("the channel list is not among the windows shown (see channel-list.png)");
  if (!display) return StepResult::Fail("the display window is not among the windows shown");
  // Distance from the display's right edge to the list: a display at 10, 720 wide, and a list at
  // 730 give 0. An overlap of up to 3 pixels is accepted, a visible gap is not, and the tops must
  // agree exactly.
  const int gap = list->left - (display->left + display->width);
  if (gap < -3 || gap > 0 || list->top != display->top)
    return StepResult::Fail("the channel list is not beside the display (see channel-list.png)");
  // Back to the first channel's row, so the later steps see the channel they expect.
  const auto back = HarnessRequest(shell::kChListRequest, "tag=" + std::to_string(from));
  if (!back || *back != from) return StepResult::Fail("the first channel's row " + Row(from) + " is gone");
  if (!ReportsChannel(s, from >> 16, last))
    return StepResult::Fail("double-clicking row " + Row(from) + " left the reported channel at " + std::to_string(last));
  return StepResult::Pass("rows double-clicked: channel/programme " + Row(from) + " -> " + Row(to) + " -> " +
                          Row(from) + "; list beside the display (channel-list.png)");
}

// Unlike WindowRect this wants the rectangle directly after its key, as in "pipPanel": {"left":
// 475, ...}.
std::optional<ShotRect> JsonRect(const std::string& json, const std::string& key) {
  const std::regex re("\"" + key + R"re(": \{"left": (-?\d+), "top": (-?\d+), "width": (\d+), "height": (\d+)\})re");
  std::smatch m;
  if (!std::regex_search(json, m, re)) return std::nullopt;
  return ShotRect{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

StepResult PictureInPictureStep(Session& s, const fs::path& board, double minPsnr) {
  if (BoardCount(board) < 2) return StepResult::Skip("one board");
  const auto pressed = HarnessRequest(shell::kKeyRequest, "P");
  if (!pressed || *pressed == 0) return StepResult::NotBuilt();
  // The second device tunes and its first picture comes like the main one's (an H.264
  // channel's some seconds after the tune).
  const fs::path out = s.Options().out;
  std::string json;
  std::optional<ShotRect> panel;
  bool picture = false;
  // About four times the patience in rounds of one second: 3000 ms gives 12 rounds, and at least
  // one is made.
  const int rounds = std::max(1, 4 * s.Options().patienceMs / 1000);
  for (int i = 0; i < rounds && !picture && !Interrupted(); ++i) {
    s.WaitFor([] { return false; }, 1000);
    if (!HarnessRequest(shell::kShotRequest, "pip").value_or(0)) continue;
    json = Slurp(out / "pip.json");
    // Taken anew from each shot, so the verdict after the loop rests on the latest record that was
    // written.
    panel = JsonRect(json, "pipPanel");
    picture = json.find("\"pipPicture\": true") != std::string::npos;
  }
  // P toggles the panel, so from here on a return has to press it again or the later steps would
  // run with the panel open.
  const auto stop = [] { HarnessRequest(shell::kKeyRequest, "P"); };
  if (!panel || panel->width == 0) {
    stop();
    return StepResult::Fail("no picture-in-picture panel after key P (see pip.png)");
  }
  if (!picture) {
    stop();
    return StepResult::Fail("the picture-in-picture panel shows no picture (see pip.png)");
  }
  auto info = ParseShotInfo(json);
  if (!info) {
    stop();
    return StepResult::Fail("pip.json is not a harness record");
  }
  // BestPsnr compares the panel area named in the info, so the small panel takes the place of the
  // main one.
  info->panelLeft = panel->left, info->panelTop = panel->top;
  info->panelWidth = panel->width, info->panelHeight = panel->height;
  // The record's source part is the main picture's; the sub-player's picture is shown whole.
  info->sourceWidth = info->sourceHeight = 0;
  std::string why;
  std::optional<double> best;
  fs::path bestCapture;
  for (const auto& c : BoardCaptures(board, &why)) {
    std::string w;
    const auto db = BestPsnr(out / "pip.png", *info, c, 160, 90, &w);
    if (!db) {
      // The first reason is kept, and it is reported if no capture at all could be compared.
      if (why.empty()) why = w;
      continue;
    }
    if (!best || *db > *best) best = db, bestCapture = c;
    // One capture at the bound is enough, which spares decoding the rest.
    if (*best >= minPsnr) break;
  }
  stop();
  if (!best) return StepResult::Fail("no capture to compare with: " + why);
  char said[160];
  std::snprintf(said, sizeof said, "%dx%d panel, %.1f dB against %s", panel->width, panel->height, *best,
                bestCapture.filename().c_str());
  if (*best < minPsnr) return StepResult::Fail(std::string("best ") + said);
  return StepResult::Pass(said);
}

}  // namespace vantra::rundemo
