/*
 * Has the tray agent make a reservation and checks that a recording comes of it. TrayAgent finds
 * or starts the agent; the step fills the tray's editor by a harness request, reads the
 * reservation back from the schedule database and polls for the recorded-list row with the same
 * code, whose file ffprobe must then read. When no viewer runs beforehand, the tray must also
 * start one, and the step ends it afterwards.
 */
#include "rundemo/tray_steps.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "rundemo/record_steps.h"
#include "rundemo/session.h"
#include "schedule/database.h"
#include "schedule/recorded.h"
#include "schedule/reservations.h"
#include "tray/harness.h"
#include "win/messages.h"
#include "win/window.h"

extern char** environ;

namespace vantra::rundemo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTitle = "vantra-demo tray reservation";

HWND TrayWindow() { return FindWindow(kTrayWindow.class_name, kTrayWindow.caption); }

// Sends a harness request to the tray; true when it answered that it was done.
bool TrayRequest(ULONG_PTR code, const std::string& text) {
  // Looked up for each request, so nothing is kept from an agent that has ended.
  HWND tray = TrayWindow();
  if (!tray) return false;
  // The size leaves out the terminating NUL, so the receiver has to go by the length.
  COPYDATASTRUCT cd{code, static_cast<DWORD>(text.size()), const_cast<char*>(text.data())};
  DWORD_PTR result = 0;
  return SendMessageTimeout(tray, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd), SMTO_NORMAL, 10000, &result) &&
         result == 1;
}

// The device and channel tables the viewer wrote: the channel row of `channel` on the first
// device that lists it.
std::optional<schedule::ChannelRow> ListedChannel(int32_t channel) {
  schedule::ScheduleDb db;
  for (const auto& row : schedule::RecordedStore(db).ReadChannelList())
    if (row.Vir_Ch == channel) return row;
  return std::nullopt;
}

// The first match wins, so a reservation left over under the same title could be taken for the new
// one.
std::optional<schedule::TReserveItem> ReservationTitled(const std::string& title) {
  schedule::ScheduleDb db;
  for (const auto& item : schedule::ReadReserveList(db.connection(), nullptr))
    if (item.ReservePgName == title) return item;
  return std::nullopt;
}

// Opens the database and loads the list anew on each call, so that a row filed by another process
// since the last call is seen.
std::optional<schedule::TRecordedItem> RecordedRow(const std::string& code) {
  schedule::ScheduleDb db;
  schedule::RecordedStore recorded(db);
  recorded.LoadRecordedList();
  for (const auto& r : recorded.list())
    if (r.GCode == code) return r;
  return std::nullopt;
}

void Pause(Session& s, int ms) { s.WaitFor([] { return false; }, ms); }

}  // namespace

TrayAgent::TrayAgent(fs::path program, fs::path log, bool offscreen)
    : program_(std::move(program)), log_(std::move(log)), offscreen_(offscreen) {}

// Without a session there is no message wait here, so it goes straight to SIGTERM and blocks until
// the agent ends. After Stop there is nothing left to do.
TrayAgent::~TrayAgent() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

// An agent that already runs will do, even if the program file is absent.
bool TrayAgent::Available() const { return TrayWindow() != nullptr || fs::exists(program_); }

// An agent that was already running is used but not owned: pid_ stays unset, so neither Stop nor
// the destructor ends it.
bool TrayAgent::Ensure(Session& s, std::string* why) {
  if (TrayWindow()) return true;
  if (!fs::exists(program_)) {
    *why = "no tray agent at " + program_.string();
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Appends, so a restarted agent keeps the earlier lines of the log.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The harness switch is set by the session already; the tray, and a viewer it starts, run
  // offscreen when the viewer does.
  if (offscreen_) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::string path = program_.string();
  char* argv[] = {path.data(), nullptr};
  const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // Keeps Stop and the destructor from signalling a process that never started.
    pid_ = -1;
    *why = "cannot start " + path + ": " + std::strerror(rc);
    return false;
  }
  // On a timeout pid_ stays set, so the agent can still be stopped.
  if (s.WaitFor([] { return TrayWindow() != nullptr; }, 2 * s.Options().patienceMs)) return true;
  *why = "the tray agent's window did not appear (see " + log_.filename().string() + ")";
  return false;
}

// Asks by WM_CLOSE first and sends SIGTERM only if the agent outlasts the wait. The wait cannot be
// interrupted, so a stop signal still leaves the agent time to close.
void TrayAgent::Stop(Session& s) {
  if (pid_ <= 0) return;
  if (HWND tray = TrayWindow()) PostMessage(tray, WM_CLOSE, 0, 0);
  int status = 0;
  const bool ended = s.WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, s.Options().patienceMs, false);
  if (!ended) {
    kill(pid_, SIGTERM);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

// Builds one key=value pair per line. The date is padded with zeros but the times are not: 09:05
// becomes hour=9 and minute=5.
std::string TrayEditRequest(const std::string& channel, const std::string& title, const schedule::CivilTime& start,
                            int minutes) {
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", start.year, start.month, start.day);
  return "channel=" + channel + "\ntitle=" + title + "\ndate=" + date + "\nhour=" + std::to_string(start.hour) +
         "\nminute=" + std::to_string(start.minute) + "\nduration=" + std::to_string(minutes) + "\n";
}

// Rounds up to a whole minute, so the start is never less than `lead` seconds away, give or take
// the tolerance: with a lead of 120, 10:00:30 gives 10:03 and 10:00:00 gives 10:02. The 1e-6 keeps
// a rounding error just above a whole minute from adding another.
schedule::CivilTime StartAfter(schedule::TDateTime now, int lead) {
  // Whole minutes of the day, counted from the date's start so that the day rolls over.
  const double minutes = (now + lead * schedule::kOneSecond) / schedule::kOneMinute;
  schedule::CivilTime t = schedule::DecodeDateTime(std::ceil(minutes - 1e-6) * schedule::kOneMinute);
  t.second = 0;
  return t;
}

// `viewerRunning` picks the case: with true the running viewer is expected to record, with false
// the tray has to start one by itself.
StepResult TrayReservationStep(Session& s, TrayAgent& tray, bool viewerRunning, int32_t channel) {
  if (!tray.Available()) return StepResult::NotBuilt();
  std::string why;
  if (!tray.Ensure(s, &why)) return StepResult::Fail(why);
  const auto listed = ListedChannel(channel);
  if (!listed) return StepResult::Fail("channel " + std::to_string(channel) + " is not in the channel list the tray reads");
  // Two minutes ahead, one minute long.
  const schedule::CivilTime start = StartAfter(schedule::NowLocal(), 120);
  // The end uses the same one minute that the request below gives as its duration.
  const schedule::TDateTime startAt = schedule::EncodeDateTime(start), endAt = startAt + schedule::kOneMinute;
  if (!TrayRequest(tray::kHarnessFillEditor, TrayEditRequest(listed->ChNm, kTitle, start, 1)))
    return StepResult::Fail("the tray's editor refused the reservation (see tray.log)");
  // The reservation goes, whatever the outcome (a one-time reservation the viewer started is
  // gone already).
  struct Delete {
    // Deletes by title rather than by code, so it also works when the reservation could not be
    // read back.
    ~Delete() { TrayRequest(tray::kHarnessDeleteRow, std::string("title=") + kTitle); }
  } cleanup;
  const auto reserved = ReservationTitled(kTitle);
  if (!reserved) return StepResult::Fail("the tray stored no reservation");
  const std::string code = reserved->GCode;
  // A viewer still open here would later be mistaken for one the tray started.
  if (!viewerRunning && s.ViewerWindow()) return StepResult::Fail("the viewer still runs");
  // Recorded once its row is filed, a little after the end.
  const int wait = static_cast<int>((endAt - schedule::NowLocal()) / schedule::kOneSecond * 1000) +
                   4 * s.Options().patienceMs;
  std::optional<schedule::TRecordedItem> row;
  bool started = viewerRunning;
  // Counts pauses, not clock time, so the time spent reading the database comes on top of `wait`.
  for (int waited = 0; waited < wait && !Interrupted(); waited += 1000) {
    // Remembered once seen, because that viewer may be gone again by the time the row is found.
    if (!started && s.ViewerWindow()) started = true;
    if ((row = RecordedRow(code))) break;
    Pause(s, 1000);
  }
  std::string ended;
  if (!viewerRunning) {
    // The viewer the tray started ends by the remote's exit code.
    s.Command(5171);
    // Waits for the window to go, since the session did not start this process and ViewerRunning
    // knows nothing of it.
    if (!s.WaitFor([&] { return s.ViewerWindow() == nullptr; }, 2 * s.Options().patienceMs))
      ended = "; the viewer the tray started did not end";
  }
  if (!row) {
    // Reported ahead of the missing row, as it is the likelier cause of it.
    if (!started) return StepResult::Fail("the tray did not start the viewer for its reservation");
    return StepResult::Fail("no recorded-list row for the tray's reservation " + code);
  }
  const auto probe = ProbeRecording(row->RecordFName);
  if (!probe) return StepResult::Fail("ffprobe cannot read " + row->RecordFName);
  const std::string said = "recorded " + fs::path(row->RecordFName).filename().string() + ", " +
                           std::to_string(static_cast<int>(probe->duration)) + " s, " +
                           std::to_string(probe->streams) + " stream(s)" + (viewerRunning ? "" : ", the tray started the viewer");
  // Judged last, so a missing or unreadable recording is reported before a viewer that stayed
  // open.
  if (!ended.empty()) return StepResult::Fail(said + ended);
  return StepResult::Pass(said);
}

}  // namespace vantra::rundemo
