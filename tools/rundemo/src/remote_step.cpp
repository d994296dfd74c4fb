#include "rundemo/remote_step.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "registry/reg_key.h"
#include "rundemo/session.h"

extern char** environ;

namespace vantra::rundemo {
namespace {

namespace fs = std::filesystem;

// Starts a program; its output goes to `log` when one is named.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& log = {}) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!log.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int Reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Presses `word` on the board's receiver through the device host; false when the host refused.
bool PressIr(const fs::path& bin, uint32_t word) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", word);
  // Shorter than one poll of the driver (333 ms), and than the remote program's pause after a
  // key where it reads the receiver itself (250 ms), so a press is reported at most once.
  const pid_t pid = Spawn({(bin / "vantra-devhost").string(), "--press-ir", hex, "200"});
  return pid && Reap(pid) == 0;
}

// How often the remote program's log says it sent `command` to the viewer.
size_t CommandsSent(const fs::path& log, int command) {
  const std::string text = Slurp(log), line = "command " + std::to_string(command) + "\n";
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// Presses `word` until the viewer reports a channel other than `from`; the remote program's
// board poller starts a few seconds after the program, so early presses go unread. A press the
// remote program sent on as `command` is not repeated while the viewer tunes (a BDA board's
// retune takes seconds): a second press would move it twice.
std::optional<int32_t> PressUntilMoved(Session& s, const fs::path& bin, const fs::path& log, uint32_t word,
                                       int command, int32_t from) {
  const size_t sent = CommandsSent(log, command);
  for (int i = 0; i < 20 && !Interrupted(); ++i) {
    if (!PressIr(bin, word)) return std::nullopt;
    // Queried between pauses: a query waits for its reply by itself.
    const int rounds = 2 * s.Options().patienceMs / 500;
    for (int check = 0; check < rounds && !Interrupted(); ++check) {
      const auto now = s.TunedChannel();
      if (now && *now != from) return now;
      if (check >= 2 && CommandsSent(log, command) == sent) break;  // not read: press again
      s.WaitFor([] { return false; }, 500);
    }
  }
  return std::nullopt;
}

// Ends the remote program: WM_CLOSE to its window, then a stop signal if it stays.
void EndRemote(Session& s, pid_t pid) {
  if (HWND w = FindWindow("TVantraRC", nullptr)) PostMessage(w, 16 /* WM_CLOSE */, 0, 0);
  int status = 0;
  const bool ended = s.WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000, false);
  if (!ended) {
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
  }
}

}  // namespace

StepResult RemoteKeyStep(Session& s) {
  const fs::path bin = s.Options().viewer.parent_path();
  // The remote program and the device host beside the viewer, or the step has nothing to run.
  if (!fs::exists(bin / "VantraRc") || !fs::exists(bin / "vantra-devhost")) return StepResult::NotBuilt();
  {
    // The viewer's folder as its setup writes it: the remote program's profile for it.
    registry::RegKey k(HKEY_CURRENT_USER);
    if (k.OpenKey("Software\\Velmo\\OskaHDTV\\data", true) && k.ReadString("SetupDir", "").empty())
      k.WriteString("SetupDir", bin.string());
  }
  const auto first = s.TunedChannel();
  if (!first) return StepResult::Fail("no state reply from the viewer");
  const fs::path log = s.Options().out / "VantraRc.log";
  const pid_t remote = Spawn({(bin / "VantraRc").string()}, log);
  if (!remote) return StepResult::Fail("VantraRc did not start");
  if (!s.WaitFor([] { return FindWindow("TVantraRC", nullptr) != nullptr; }, 10000)) {
    EndRemote(s, remote);
    return StepResult::Fail("VantraRc showed no window");
  }
  const auto up = PressUntilMoved(s, bin, log, kIrChannelUp, 5108, *first);
  if (!up) {
    EndRemote(s, remote);
    const bool sent = Slurp(log).find("command 5108") != std::string::npos;
    return StepResult::Fail("Ch Up on the board's remote left the viewer on channel " + std::to_string(*first) +
                            (sent ? " (VantraRc sent it the channel-up command)" : " (VantraRc sent no command)"));
  }
  // Back where it was, after the viewer's pause between zaps.
  s.WaitFor([] { return false; }, 2000);
  const auto back = PressUntilMoved(s, bin, log, kIrChannelDown, 5107, *up);
  EndRemote(s, remote);
  if (!back) return StepResult::Fail("Ch Down did not come back from channel " + std::to_string(*up));
  return StepResult::Pass("board remote: channel " + std::to_string(*first) + " -> " + std::to_string(*up) + " -> " +
                          std::to_string(*back));
}

}  // namespace vantra::rundemo
