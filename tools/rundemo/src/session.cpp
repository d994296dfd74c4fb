/*
 * Runs the viewer as a child process and talks to it through window messages. The session owns a
 * published window; commands and queries are posted to the viewer's main window, and state replies
 * come back to the session's own window, where they are queued. Replies arrive only while WaitFor
 * dispatches messages, so waits in a step should go through it rather than sleep. SIGINT and
 * SIGTERM merely set a flag that ends interruptible waits.
 */
#include "rundemo/session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "ipc/ipc.h"
#include "win/clock.h"
#include "win/messages.h"

extern char** environ;

namespace vantra::rundemo {

// Atomic because the signal handler may set it at any moment. Nothing here clears it, so once set
// it ends later interruptible waits too.
std::atomic<bool>& Interrupted() {
  static std::atomic<bool> flag{false};
  return flag;
}

namespace {
void OnStopSignal(int) { Interrupted() = true; }
}  // namespace

void InstallStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// The window procedure keeps `this`, so the session must stay at one address while the window
// exists.
Session::Session(SessionOptions options) : options_(std::move(options)) {
  window_ = CreateWindow(kOldMainWindow.class_name, kOldMainWindow.caption,
                         [this](HWND h, UINT msg, WPARAM w, LPARAM l) { return OnMessage(h, msg, w, l); });
  if (!ipc::Publish(window_)) throw std::runtime_error("the driver's control window cannot be published");
}

// The viewer goes first: stopping it waits with a timer on window_.
Session::~Session() {
  StopViewer();
  DestroyWindow(window_);
}

LRESULT Session::OnMessage(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_REMOTE_STATE) {
    replies_.emplace_back(static_cast<int32_t>(w), static_cast<int32_t>(l));
    return 0;
  }
  return DefWindowProc(h, msg, w, l);
}

// Returns the last value of `pred`, which is tested before any waiting and after each message; one
// that stays false makes a plain pause. `pred` must not call WaitFor itself: the inner call would
// kill timer 1 and could leave the outer GetMessage asleep. Teardown passes interruptible = false,
// or a stop signal would cut its waits short.
bool Session::WaitFor(const std::function<bool()>& pred, int ms, bool interruptible) {
  const int64_t deadline = win::clock().now() + int64_t(ms) * MILLISECONDS;
  // The timer wakes the message wait often enough to see the clock and an interruption.
  SetTimer(window_, 1, 50, nullptr);
  bool ok = pred();
  while (!ok && !(interruptible && Interrupted()) && win::clock().now() < deadline) {
    MSG m;
    // GetMessage gives 0 for WM_QUIT and -1 for an error.
    if (GetMessage(&m, nullptr, 0, 0) <= 0) break;
    DispatchMessage(&m);
    ok = pred();
  }
  KillTimer(window_, 1);
  return ok;
}

HWND Session::ViewerWindow() { return FindWindow(kViewerMainWindow.class_name, kViewerMainWindow.caption); }

bool Session::StartViewer(std::string* why) {
  if (ViewerWindow()) {
    *why = "a viewer runs already for this user";
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(options_.out, ec);
  const std::string log = (options_.out / "viewer.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Truncated at each start, so ViewerLog never shows an earlier run's lines.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Set in this process, so programs started later inherit the harness switch as well.
  setenv("VANTRA_RUN_HARNESS", "1", 1);
  setenv("VANTRA_RUN_OUT", options_.out.c_str(), 1);
  std::vector<std::string> args{options_.viewer.string()};
  args.insert(args.end(), options_.viewerArgs.begin(), options_.viewerArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&viewer_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // Marks that there is no child, so ViewerRunning never waits on a stale pid.
    viewer_ = -1;
    *why = "cannot start " + options_.viewer.string() + ": " + std::strerror(rc);
    return false;
  }
  // Cleared before the wait, as ViewerRunning reports false while an earlier status is held.
  exitStatus_.reset();
  // Loading the engine and the first graph may take a while.
  if (WaitFor([&] { return ViewerWindow() != nullptr || !ViewerRunning(); }, 4 * options_.patienceMs) &&
      ViewerRunning())
    return true;
  *why = ViewerRunning() ? "its main window did not appear"
                         : "it ended at once (status " + std::to_string(exitStatus_.value_or(-1)) + ", see viewer.log)";
  return false;
}

// Also reaps the child. waitpid hands out an exit status once, so it is kept; death by signal 9 is
// stored as 137.
bool Session::ViewerRunning() {
  if (viewer_ < 0 || exitStatus_) return false;
  int status = 0;
  if (waitpid(viewer_, &status, WNOHANG) != viewer_) return true;
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

std::optional<int> Session::WaitViewerExit(int ms) {
  WaitFor([&] { return !ViewerRunning(); }, ms);
  return exitStatus_;
}

// Asks by command, then by SIGTERM, then kills, moving on only when the viewer outlasts the wait.
void Session::StopViewer() {
  if (!ViewerRunning()) return;
  const auto ended = [&](int ms) { return WaitFor([&] { return !ViewerRunning(); }, ms, false); };
  Command(5171);
  if (ended(options_.patienceMs)) return;
  kill(viewer_, SIGTERM);
  if (ended(5000)) return;
  kill(viewer_, SIGKILL);
  int status = 0;
  waitpid(viewer_, &status, 0);
  exitStatus_ = 128 + SIGKILL;
}

std::optional<std::pair<int32_t, int32_t>> Session::Query(int kind, int item) {
  HWND viewer = ViewerWindow();
  if (!viewer) return std::nullopt;
  // Replies carry no query number, so a late one from an earlier query must go before the new one
  // is posted.
  replies_.clear();
  if (!PostMessage(viewer, WM_REMOTE_STATE, static_cast<WPARAM>(kind), item)) return std::nullopt;
  if (!WaitFor([&] { return !replies_.empty(); }, options_.patienceMs)) return std::nullopt;
  return replies_.front();
}

// True means posted, not carried out. The code travels in lParam and the argument in wParam.
bool Session::Command(int code, int argument) {
  HWND viewer = ViewerWindow();
  return viewer && PostMessage(viewer, WM_REMOTE_COMMAND, static_cast<WPARAM>(argument), code);
}

std::string Session::ViewerLog() const {
  std::ifstream f(options_.out / "viewer.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace vantra::rundemo
