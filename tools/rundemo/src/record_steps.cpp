#include "rundemo/record_steps.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "harness_request.h"
#include "rundemo/session.h"
#include "schedule/codes.h"
#include "schedule/database.h"
#include "schedule/recorded.h"
#include "schedule/reservations.h"
#include "settings/pvr_registry.h"
#include "settings/shared_values.h"
#include "shell/controls.h"
#include "win/messages.h"

namespace vantra::rundemo {

namespace fs = std::filesystem;

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

namespace {

constexpr double kSecond = 1.0 / 86400.0;

std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::set<fs::path> Recordings(const fs::path& folder) {
  std::set<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && it->path().extension() == ".tp") out.insert(it->path());
  return out;
}

uint64_t SizeOf(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

void Pause(Session& s, int ms) { s.WaitFor([] { return false; }, ms); }

// Checks `done` once a second (answering messages between) until it holds or `ms` have passed.
// Waits never nest: a wait inside another's check would stop the outer wait's timer.
bool Poll(Session& s, const std::function<bool()>& done, int ms) {
  for (int waited = 0;; waited += 1000) {
    if (done()) return true;
    if (waited >= ms || Interrupted()) return false;
    Pause(s, 1000);
  }
}

// A shot of what the viewer shows now with its record; nullopt when the harness wrote none.
std::optional<ShotPosition> Shot(Session& s, const std::string& name) {
  HWND h = FindWindow(shell::kHarnessClass, shell::kHarnessCaption);
  if (!h) return std::nullopt;
  COPYDATASTRUCT cd{shell::kShotRequest, static_cast<DWORD>(name.size()), const_cast<char*>(name.data())};
  DWORD_PTR result = 0;
  if (!SendMessageTimeout(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd), SMTO_NORMAL, 10000, &result) || !result)
    return std::nullopt;
  return ParseShotPosition(Slurp(s.Options().out / (name + ".json")));
}

// PSNR of two pictures by ffmpeg's psnr filter; infinity when identical, nullopt when unread.
std::optional<double> Psnr(const fs::path& a, const fs::path& b) {
  const std::string log = CommandOutput("ffmpeg -nostdin -v info -i " + ShellQuote(a.string()) + " -i " + ShellQuote(b.string()) +
                                 " -lavfi psnr -f null - 2>&1");
  static const std::regex avg(R"(average:(inf|[0-9.]+))");
  std::smatch m;
  if (!std::regex_search(log, m, avg)) return std::nullopt;
  return m[1] == "inf" ? std::numeric_limits<double>::infinity() : std::stod(m[1]);
}


std::string Describe(const fs::path& file, const ProbeResult& p) {
  char b[160];
  std::snprintf(b, sizeof b, "%s, %.1f s, %d stream(s)", file.filename().c_str(), p.duration, p.streams);
  return b;
}

// The schedule store's view of the main window, for writing a reservation from outside.
struct Outside : schedule::IMainWindow {
  void SetNextReservation(const schedule::TReserveItem&) override {}
  bool IsAlarmIdle() override { return true; }
  std::string RunningCode() override { return {}; }
  int DeviceCount() override { return 1; }
  std::vector<uint32_t> DeviceCapabilities() override { return {2}; }
  int StationChannelOfCode(const std::string& code) override { return schedule::GetGCodeChannel(code); }
};

// The file the manual recording step made, played back by the playback step.
fs::path manualRecording;

// Sends the harness a bar drag to `seconds`; false when the bar was not there to drag.
bool BarDrag(int32_t seconds) { return HarnessRequest(shell::kBarDragRequest, std::to_string(seconds)).value_or(0) != 0; }

// Asks the harness to show a hidden controller; false when it is not shown.
bool ShowController() { return HarnessRequest(shell::kShowControllerRequest, "").value_or(0) != 0; }

// A second start of the viewer with `file`: it hands the file to the running viewer and ends.
// It runs beside the driver's message loop, so that the running viewer's notifications to the
// driver are answered meanwhile; without the harness, so it never opens a harness window.
bool HandOverFile(Session& s, const fs::path& file, std::string* why) {
  const std::string log = (s.Options().out / "second-start.log").string();
  const std::string cmd = "env -u VANTRA_RUN_HARNESS timeout 45 " + ShellQuote(s.Options().viewer.string()) + " " +
                          ShellQuote(file.string()) + " >" + ShellQuote(log) + " 2>&1";
  std::atomic<bool> done{false};
  int rc = -1;
  std::thread second([&] {
    rc = std::system(cmd.c_str());
    done = true;
  });
  s.WaitFor([&] { return done.load(); }, 60000);
  second.join();
  if (rc != 0) *why = "the second start ended with status " + std::to_string(rc) + " (see " + log + ")";
  return rc == 0;
}

}  // namespace

// A second start hands the manual recording over; it plays from its start with a picture. A
// bar drag to its middle seeks there: the engine's position follows and the picture changes.
StepResult PlaybackBarDragStep(Session& s) {
  if (!ViewerHasControls(s)) return StepResult::NotBuilt();
  if (manualRecording.empty() || !fs::exists(manualRecording))
    return StepResult::Fail("no recording of the manual step to play");
  const auto probe = ProbeRecording(manualRecording.string());
  if (!probe) return StepResult::Fail("ffprobe cannot read " + manualRecording.string());
  std::string why;
  if (!HandOverFile(s, manualRecording, &why)) return StepResult::Fail(why);
  std::optional<ShotPosition> before;
  Poll(
      s,
      [&] {
        before = Shot(s, "playback-1");
        return before && before->picture && before->streamPosition > 0;
      },
      s.Options().patienceMs);
  if (!before || !before->picture) return StepResult::Fail("no picture of the file handed over");
  if (before->streamPosition <= 0) return StepResult::Fail("the file's position does not move");
  // The middle, or near the start when the playing reached the middle already.
  const int32_t middle = static_cast<int32_t>(probe->duration / 2);
  const int32_t target = std::abs(before->streamPosition - middle) > 4 ? middle : 2;
  if (!BarDrag(target)) {
    // A hidden controller (the T-DMB first start hides it) is shown first, as a user would.
    if (!ShowController()) return StepResult::Fail("the controller could not be shown for the bar");
    Pause(s, 500);
    if (!BarDrag(target)) return StepResult::Fail("the bar took no drag (not shown?)");
  }
  Pause(s, 1000);
  const auto after = Shot(s, "playback-2");
  if (!after) return StepResult::Fail("the harness wrote no record after the drag");
  // One second of playing after the seek, and the seek lands on a key frame before the target.
  if (after->streamPosition < target - 1 || after->streamPosition > target + 3)
    return StepResult::Fail("dragged to " + std::to_string(target) + " s, the engine reports " +
                            std::to_string(after->streamPosition) + " s (was " + std::to_string(before->streamPosition) +
                            " s)");
  std::string changed;
  if (after->picture) {
    const auto db = Psnr(s.Options().out / "playback-1.png", s.Options().out / "playback-2.png");
    if (!db) return StepResult::Fail("ffmpeg could not compare the shots before and after the drag");
    if (std::isinf(*db)) return StepResult::Fail("the picture stayed the same after the drag");
    changed = ", picture changed (" + std::to_string(static_cast<int>(*db)) + " dB)";
  }
  return StepResult::Pass(manualRecording.filename().string() + " from " + std::to_string(before->streamPosition) +
                          " s to " + std::to_string(after->streamPosition) + " s of " +
                          std::to_string(static_cast<int>(probe->duration)) + " s" + changed);
}

RecordSettingsGuard::RecordSettingsGuard()
    : HeldValues({{"DirectRecord", 1}, {"PreviewOnly", 0}}) {}

std::optional<ShotPosition> ParseShotPosition(const std::string& json) {
  static const std::regex led(R"re("positionLed":\s*"([-0-9:]*)")re"), pos(R"re("streamPosition":\s*(-?[0-9]+))re");
  std::smatch a, b;
  if (!std::regex_search(json, a, led) || !std::regex_search(json, b, pos)) return std::nullopt;
  ShotPosition p{a[1], static_cast<int32_t>(std::stol(b[1])), {}, {}};
  static const std::regex length(R"re("streamLength":\s*(-?[0-9]+))re");
  std::smatch l;
  if (std::regex_search(json, l, length)) p.streamLength = static_cast<int32_t>(std::stol(l[1]));
  static const std::regex next(R"re("nextReservation":\s*"([A-Za-z0-9]*)")re");
  std::smatch c;
  if (std::regex_search(json, c, next)) p.nextReservation = c[1];
  static const std::regex picture(R"re("picture":\s*true)re");
  p.picture = std::regex_search(json, picture);
  return p;
}

std::optional<ProbeResult> ProbeRecording(const std::string& file) {
  const std::string out = CommandOutput("ffprobe -v error -show_entries format=duration:stream=index -of default=nw=1 " +
                                 ShellQuote(file) + " 2>/dev/null");
  static const std::regex duration(R"(duration=([0-9.]+))"), stream(R"(index=([0-9]+))");
  std::smatch m;
  if (!std::regex_search(out, m, duration)) return std::nullopt;
  ProbeResult r;
  r.duration = std::stod(m[1]);
  // ffprobe names a stream again under each programme that carries it: count each once.
  std::set<std::string> indexes;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), stream); it != std::sregex_iterator(); ++it)
    indexes.insert((*it)[1]);
  r.streams = static_cast<int>(indexes.size());
  if (r.streams == 0) return std::nullopt;
  return r;
}

bool ViewerHasControls(Session& s) { return Shot(s, "controls").has_value(); }

std::optional<fs::path> RecordByKey(Session& s, int seconds, std::string* why) {
  const fs::path folder = shell::ControlOptions::Read().RecordPath;
  const std::set<fs::path> before = Recordings(folder);
  if (!s.Command(5194)) {
    *why = "the viewer's window is gone";
    return std::nullopt;
  }
  fs::path file;
  const bool started = s.WaitFor(
      [&] {
        for (const auto& f : Recordings(folder))
          if (!before.count(f) && SizeOf(f) > 0) file = f;
        return !file.empty();
      },
      s.Options().patienceMs);
  if (!started) {
    s.Command(5194);
    *why = "no recording appeared in " + folder.string();
    return std::nullopt;
  }
  Pause(s, seconds * 1000);
  if (!s.Command(5194)) {
    *why = "the viewer's window is gone";
    return std::nullopt;
  }
  // Stopped once the file no longer grows.
  uint64_t last = SizeOf(file);
  Poll(
      s,
      [&] {
        const uint64_t now = SizeOf(file);
        const bool still = now == last && now > 0;
        last = now;
        return still;
      },
      s.Options().patienceMs);
  return file;
}

StepResult ManualRecordingStep(Session& s) {
  if (!ViewerHasControls(s)) return StepResult::NotBuilt();
  std::string why;
  const auto file = RecordByKey(s, 20, &why);
  if (!file) return StepResult::Fail(why);
  manualRecording = *file;
  const auto probe = ProbeRecording(file->string());
  if (!probe) return StepResult::Fail("ffprobe cannot read " + file->string());
  if (probe->duration < 15 || probe->duration > 25) return StepResult::Fail("unexpected length: " + Describe(*file, *probe));
  return StepResult::Pass(Describe(*file, *probe));
}

// Playing on, the offset stays as it is while the broadcast comes in at its pace. On a loaded
// machine the broadcast may come in late (the device host held up): live then moves on less
// than the window's time while playing goes on through what the buffer holds, and the offset
// shrinks by as much. That shortfall, as the stream length measures it in whole seconds,
// widens the bound on that side only; a pause still in force makes the offset grow. The
// length counts only when it grew during the pause: a buffer at its longest holds still while
// live goes on.
std::optional<std::string> ResumedOffsetFault(const ShotPosition& paused1, const ShotPosition& paused2,
                                              const ShotPosition& resumed, const ShotPosition& later, double window) {
  auto length = [](const ShotPosition& p) { return p.streamLength.value_or(0); };
  int32_t liveShort = 0;
  if (length(paused2) > length(paused1) && length(paused1) > 0)
    liveShort = std::max(0, static_cast<int32_t>(window) - (length(later) - length(resumed)) - 1);
  const int32_t moved = later.streamPosition - resumed.streamPosition;
  if (moved >= -2 && moved <= 2 + liveShort) return std::nullopt;
  char why[200];
  std::snprintf(why, sizeof why, "resumed, but the offset went from %d to %d s in %.1f s, live %d s short (still paused?)",
                resumed.streamPosition, later.streamPosition, window, liveShort);
  return std::string(why);
}

// Time-shift by the remote's play/pause key: the first press switches time-shift on and the
// viewer pauses three ticks later, the second resumes. Paused, the engine's position falls
// further behind live with every second; resumed, it keeps its distance behind live. The
// remote's stop key then leaves time-shift and play/pause brings live TV back.
StepResult TimeShiftPauseResumeStep(Session& s) {
  if (!ViewerHasControls(s)) return StepResult::NotBuilt();
  const fs::path out = s.Options().out;
  if (!s.Command(5104, 11)) return StepResult::Fail("the viewer's window is gone");
  struct BackToLive {
    Session& s;
    ~BackToLive() {
      s.Command(5102);
      Pause(s, 2000);
      s.Command(5104, 11);
      Pause(s, 2000);
    }
  } live{s};
  // Paused once the position is behind live (slowly at first, see below).
  std::optional<ShotPosition> first;
  Poll(
      s,
      [&] {
        first = Shot(s, "paused-1");
        return first && first->streamPosition < 0;
      },
      60000);
  if (!first || first->streamPosition >= 0)
    return StepResult::Fail("no position behind live after the pause: LED " + (first ? first->positionLed : "-") +
                            ", position " + (first ? std::to_string(first->streamPosition) : "-"));
  // The ring counts time at the nominal rate of the format until it has seen a second of the
  // broadcast's PCRs: the offset may grow slowly at first, then at a second a second.
  std::optional<ShotPosition> second;
  Poll(
      s,
      [&] {
        second = Shot(s, "paused-2");
        return second && second->streamPosition <= first->streamPosition - 3;
      },
      60000);
  if (!second) return StepResult::Fail("the harness wrote no record of the paused picture");
  if (second->streamPosition > first->streamPosition - 3)
    return StepResult::Fail("paused, but the position stayed at " + std::to_string(second->streamPosition) +
                            " s behind live for a minute");
  if (second->positionLed.empty() || second->positionLed[0] != '-')
    return StepResult::Fail("the position LED shows no offset behind live: " + second->positionLed);
  // A paused picture stands still (compared only where both shots hold one).
  std::string still;
  if (first->picture && second->picture) {
    const auto db = Psnr(out / "paused-1.png", out / "paused-2.png");
    if (!db) return StepResult::Fail("ffmpeg could not compare the two paused shots");
    if (*db < 30) return StepResult::Fail("the paused picture moved (" + std::to_string(*db) + " dB)");
    still = ", picture still";
  }
  if (!s.Command(5104, 11)) return StepResult::Fail("the viewer's window is gone");
  Pause(s, 3000);
  const auto resumed = Shot(s, "resumed-1");
  const auto resumedAt = std::chrono::steady_clock::now();
  Pause(s, 4000);
  const auto later = Shot(s, "resumed-2");
  const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - resumedAt).count();
  if (!resumed || !later) return StepResult::Fail("the harness wrote no record after resuming");
  if (later->streamPosition >= 0) return StepResult::Fail("resumed at live, the offset was lost");
  if (auto fault = ResumedOffsetFault(*first, *second, *resumed, *later, window)) return StepResult::Fail(*fault);
  return StepResult::Pass("paused at " + second->positionLed + still + ", resumed " +
                          std::to_string(-later->streamPosition) + " s behind live");
}

StepResult ScheduledRecordingStep(Session& s) {
  if (!ViewerHasControls(s)) return StepResult::NotBuilt();
  const auto channel = s.TunedChannel();
  if (!channel) return StepResult::Fail("no state reply from the viewer");
  Outside outside;
  schedule::ScheduleDb db;
  schedule::ReservationStore store(db, outside);
  const double now = schedule::NowLocal();
  const double start = now + 60 * kSecond, end = start + 30 * kSecond;
  const std::string code =
      schedule::MakeGCode(schedule::GuidePrefix(settings::shared::CountryCode(), 'M'), 'M', *channel, start, end, 0);
  const std::string name = "vantra-demo reservation";
  if (store.InsertReservation(0, code, 0, true, "", name, schedule::PackAttribute({6, 0, 0}), end, start) <= 0)
    return StepResult::Fail("the reservation could not be written");
  // The reservation goes, whatever the outcome.
  struct Delete {
    schedule::ReservationStore& store;
    const std::string &code, &name;
    ~Delete() { store.DeleteReservation(code, name); }
  } cleanup{store, code, name};
  if (!PostMessage(s.ViewerWindow(), WM_TRAY_SYSTEM_MODE, 0, 0)) return StepResult::Fail("the viewer's window is gone");
  // The viewer reloads its reservations a few watchdog ticks later and waits for this one.
  std::optional<ShotPosition> taken;
  Poll(
      s,
      [&] {
        taken = Shot(s, "reservation");
        return taken && taken->nextReservation == code;
      },
      s.Options().patienceMs);
  if (!taken || taken->nextReservation != code) return StepResult::Fail("the viewer did not take the reservation");
  std::optional<schedule::TRecordedItem> row;
  Poll(
      s,
      [&] {
        schedule::RecordedStore recorded(db);
        recorded.LoadRecordedList();
        for (const auto& r : recorded.list())
          if (r.GCode == code) row = r;
        return row.has_value();
      },
      static_cast<int>((end - now) / kSecond * 1000) + 2 * s.Options().patienceMs);
  if (!row) return StepResult::Fail("no recorded-list row for the reservation");
  const auto probe = ProbeRecording(row->RecordFName);
  if (!probe) return StepResult::Fail("ffprobe cannot read " + row->RecordFName);
  return StepResult::Pass("recorded " + Describe(row->RecordFName, *probe));
}

}  // namespace vantra::rundemo
