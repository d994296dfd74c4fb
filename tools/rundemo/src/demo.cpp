#include "rundemo/demo.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "harness_request.h"
#include "rundemo/convert_step.h"
#include "rundemo/guide_step.h"
#include "rundemo/picture.h"
#include "rundemo/power.h"
#include "rundemo/record_steps.h"
#include "rundemo/remote_step.h"
#include "rundemo/tray_steps.h"
#include "rundemo/window_steps.h"
#include "settings/pvr_registry.h"
#include "settings/settings.h"
#include "optionform/option_core.h"
#include "rundemo/scan_step.h"
#include "shell/settings_link.h"
#include "win/messages.h"

namespace vantra::rundemo {

namespace fs = std::filesystem;

settings::Settings StoredSettings() {
  settings::Settings s;
  s.ReadRegistry(settings::SettingsEnvironment{});
  return s;
}

namespace {

std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string Db(double d) {
  if (std::isinf(d)) return "identical";
  char b[32];
  std::snprintf(b, sizeof b, "%.1f dB", d);
  return b;
}

// Asks the harness for a shot of what the viewer shows now (kept for the user to look at).
void AskForShot(const std::string& name) {
  HWND h = FindWindow(shell::kHarnessClass, shell::kHarnessCaption);
  if (!h) return;
  COPYDATASTRUCT cd{shell::kShotRequest, static_cast<DWORD>(name.size()), const_cast<char*>(name.data())};
  DWORD_PTR result = 0;
  SendMessageTimeout(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd), SMTO_NORMAL, 10000, &result);
}

// Waits `ms` while answering messages.
void Pause(Session& s, int ms) {
  s.WaitFor([] { return false; }, ms);
}

// The tuned channel once it differs from (away) or equals (!away) `from`, within twice the
// patience (a change waits for the tuner's settle and lock on the real clock); `last` is the
// channel reported last.
std::optional<int32_t> ChannelAfter(Session& s, int32_t from, bool away, int32_t& last) {
  const int rounds = std::max(1, 2 * s.Options().patienceMs / 500);
  for (int i = 0; i < rounds && !Interrupted(); ++i) {
    const auto ch = s.TunedChannel();
    if (ch) last = *ch;
    if (ch && (*ch != from) == away) return ch;
    Pause(s, 500);
  }
  return std::nullopt;
}

StepResult LiveStep(Session& s, const DemoOptions& o) {
  const fs::path out = s.Options().out;
  const bool clean = s.WaitFor([&] { return fs::exists(out / "live-clean.json") || !s.ViewerRunning(); },
                               o.pictureTimeoutMs) &&
                     fs::exists(out / "live-clean.json");
  if (!clean) {
    AskForShot("live-failed");
    const auto info = ParseShotInfo(Slurp(out / "live.json"));
    if (!s.ViewerRunning()) return StepResult::Fail("the viewer ended");
    if (!info || !info->picture) return StepResult::Fail("no picture on the video panel (see live-failed.png)");
    if (info->osdBoxes > 0) return StepResult::Fail("an on-screen box stayed on the picture (see live-failed.png)");
    return StepResult::Fail("no clean grab");
  }
  const auto info = ParseShotInfo(Slurp(out / "live-clean.json"));
  if (!info) return StepResult::Fail("live-clean.json is not a harness record");
  const std::string path = "decoder " + info->decoder + ", renderer " + info->renderer;
  // The viewer hands the engine its default picture path at start; a fallback or a failed
  // connection on it is a failure of live TV whatever the picture shows.
  if (!info->decoderFailures.empty()) {
    std::string codes;
    for (const auto& c : info->decoderFailures) codes += (codes.empty() ? "" : ", ") + c;
    return StepResult::Fail("the engine left the default picture path (" + codes + "); " + path);
  }
  std::string why;
  const std::vector<fs::path> captures = RunCaptures(o, &why);
  if (captures.empty()) return StepResult::Fail("no capture to compare with: " + why);
  std::optional<double> best;
  fs::path bestCapture;
  // Compared at 320 x 180, or at half the panel's width where the panel is small (a T-DMB
  // picture of 320 x 240): there a renderer's own resampling of sharp edges would count for
  // more than the picture itself.
  const int width = std::clamp(info->panelWidth / 2, 160, 320), height = width * 9 / 16;
  for (const auto& c : captures) {
    std::string w;
    const auto db = BestPsnr(out / "live-clean.png", *info, c, width, height, &w);
    if (!db) {
      if (why.empty()) why = w;
      continue;
    }
    if (!best || *db > *best) best = db, bestCapture = c;
    if (*best >= o.minPsnr) break;
  }
  if (!best) return StepResult::Fail(why + "; " + path);
  const std::string said = Db(*best) + " against " + bestCapture.filename().string() + "; " + path;
  if (*best < o.minPsnr) return StepResult::Fail("best " + said + ", below " + Db(o.minPsnr));
  return StepResult::Pass(said);
}

StepResult ChannelUpDownStep(Session& s) {
  const auto first = s.TunedChannel();
  if (!first) return StepResult::Fail("no state reply from the viewer");
  int32_t last = *first;
  // The remote's channel up (5108) and channel down (5107).
  if (!s.Command(5108)) return StepResult::Fail("the viewer's window is gone");
  const auto next = ChannelAfter(s, *first, true, last);
  if (!next) return StepResult::Fail("the reported channel stayed " + std::to_string(*first) + " after channel up");
  // A second zap within 800 ms counts as the same key press: the user watches a moment first.
  Pause(s, 2000);
  if (!s.Command(5107)) return StepResult::Fail("the viewer's window is gone");
  if (!ChannelAfter(s, *first, false, last))
    return StepResult::Fail("channel down from " + std::to_string(*next) + " did not come back to " +
                            std::to_string(*first) + " (reported " + std::to_string(last) + ")");
  return StepResult::Pass("channel " + std::to_string(*first) + " -> " + std::to_string(*next) + " -> " +
                          std::to_string(*first));
}

// The last channel the viewer stored, read as stored: a channel the settings merely default
// to was not stored by the viewer. `name` receives the value's name.
std::optional<int32_t> StoredLastChannel(std::string* name) {
  const settings::Settings stored = StoredSettings();
  *name = std::string(settings::SpacePrefix(shell::SettingsSpace(stored))) + "DefaultChannel";
  settings::TPvrRegistry data(HKEY_CURRENT_USER, settings::kDataKey);
  if (!data.ValueExists(*name)) return std::nullopt;
  return data.ReadInteger(*name, 0);
}

StepResult ExitStep(Session& s) {
  const auto last = s.TunedChannel();
  if (!last) return StepResult::Fail("no state reply from the viewer");
  if (!s.Command(5171)) return StepResult::Fail("the viewer's window is gone");
  const auto status = s.WaitViewerExit(2 * s.Options().patienceMs);
  if (!status) return StepResult::Fail("the viewer did not end");
  if (*status != 0) return StepResult::Fail("the viewer ended with status " + std::to_string(*status));
  std::string name;
  const auto kept = StoredLastChannel(&name);
  if (!kept) return StepResult::Fail("no last channel stored (" + name + ")");
  if (*kept != *last)
    return StepResult::Fail("stored channel " + std::to_string(*kept) + ", tuned " + std::to_string(*last));
  return StepResult::Pass("channel " + std::to_string(*kept) + " stored");
}

StepResult TrayWithViewerStep(Session& s, TrayAgent& tray) {
  if (!tray.Available()) return StepResult::NotBuilt();
  const auto channel = s.TunedChannel();
  if (!channel) return StepResult::Fail("no state reply from the viewer");
  return TrayReservationStep(s, tray, true, *channel);
}

StepResult TrayWithoutViewerStep(Session& s, TrayAgent& tray) {
  if (!tray.Available()) return StepResult::NotBuilt();
  std::string name;
  const auto channel = StoredLastChannel(&name);
  if (!channel) return StepResult::Fail("no last channel stored (" + name + ")");
  return TrayReservationStep(s, tray, false, *channel);
}

// A board whose plan holds T-DMB ensembles and no transport-stream capture has no MPEG-2
// video to record.
bool PlaysEnsemblesOnly(const DemoOptions& o) {
  if (!o.capture.empty()) return false;
  std::string why;
  const auto plan = BoardScenario(o.board, &why);
  return std::any_of(plan.begin(), plan.end(), [](const hw::ScenarioEntry& e) { return !e.feed.ensemble.empty(); }) &&
         std::none_of(plan.begin(), plan.end(), [](const hw::ScenarioEntry& e) { return !e.feed.capture.empty(); });
}

}  // namespace

bool FirstStartPending() { return !optionform::TOptionCore::IsChannelScanned(StoredSettings()); }

std::vector<Step> DemoSteps(const DemoOptions& o, bool firstStart, TrayAgent& tray) {
  return {
      {"first-start channel scan", true, [o, firstStart](Session& s) { return FirstStartScanStep(s, o, firstStart); }},
      {"live TV", true, [o](Session& s) { return LiveStep(s, o); }},
      {"channel up and down", true, ChannelUpDownStep},
      // Steps that need programs still to come, in the order they will run.
      {"channel list", true, ChannelListStep},
      {"picture in picture (two boards)", true, [o](Session& s) { return PictureInPictureStep(s, o.board, o.minPsnr); }},
      {"remote key", true, RemoteKeyStep},
      {"guide strip", true, [o](Session& s) { return GuideStripStep(s, o.board); }},
      {"manual recording", true, ManualRecordingStep},
      {"time-shift pause and resume", true, TimeShiftPauseResumeStep},
      {"scheduled recording", true, ScheduledRecordingStep},
      // The cut editor is not built yet: the real cutter runs through its library's handler.
      {"MPEG-2 record, convert and cut", true,
       [o](Session& s) {
         if (PlaysEnsemblesOnly(o)) return StepResult::Skip("the board plays T-DMB ensembles, whose video is H.264");
         return Mpeg2RecordConvertCutStep(s, o.session.viewer.parent_path());
       }},
      {"tray reservation (viewer running)", true, [&tray](Session& s) { return TrayWithViewerStep(s, tray); }},
      // After the steps that tune by the remote's digits: the viewer stays on the file it
      // plays, and no remote key takes it back to the tuner.
      {"playback with a bar drag", true, PlaybackBarDragStep},
      {"exit with the last channel stored", true, ExitStep},
      {"tray reservation (viewer closed)", false, [&tray](Session& s) { return TrayWithoutViewerStep(s, tray); }},
  };
}

int RunDemo(const DemoOptions& o, std::FILE* out) {
  InstallStopSignals();
  std::error_code ec;
  fs::create_directories(o.session.out, ec);
  // Shots of an earlier run would pass for this run's.
  for (const char* stale : {"live.png", "live.json", "live-clean.png", "live-clean.json", "live-failed.png",
                            "live-failed.json", "channel-list.png", "channel-list.json", "pip.png", "pip.json"})
    fs::remove(o.session.out / stale, ec);
  const bool firstStart = FirstStartPending();
  PowerActionGuard power;  // restored when this returns or throws
  RecordSettingsGuard recordSettings;
  ChannelListGuard channelList;
  Session s(o.session);
  std::fprintf(out, "viewer: %s (log: %s)\n", o.session.viewer.c_str(), (o.session.out / "viewer.log").c_str());
  std::fflush(out);
  std::string why;
  int failed = 0;
  if (!s.StartViewer(&why)) {
    std::fprintf(out, "%s\n", StepLine("viewer start", StepResult::Fail(why)).c_str());
    failed = 1;
  }
  // The tray the tray steps start goes before the power actions are put back.
  TrayAgent tray(o.session.viewer.parent_path() / "VantraHdtvTray", o.session.out / "tray.log", o.offscreen);
  failed += RunSteps(DemoSteps(o, firstStart, tray), s, out);
  s.StopViewer();
  tray.Stop(s);
  power.Restore();
  return failed ? 1 : 0;
}

}  // namespace vantra::rundemo
