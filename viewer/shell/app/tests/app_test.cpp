// The viewer program end to end on Qt's offscreen platform against the stand-in engine: the
// run harness writes its picture, a second start is refused, remote digits tune, the remote's
// exit stores the last channel.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc.h"
#include "registry/reg_key.h"
#include "settings/settings.h"
#include "vantra/testing.h"
#include "win/messages.h"
#include "win/module.h"
#include "win/named.h"
#include "win/window.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Starts a program; its standard error goes to `errors` when given.
pid_t Start(const std::vector<std::string>& args, const fs::path& errors = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!errors.empty()) posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Ends a started program that is still running when the test leaves early.
struct Reaper {
  pid_t pid;
  ~Reaper() {
    if (pid > 0 && kill(pid, 0) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The exit status, or -1 when the process has not ended within `seconds`.
int WaitExit(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

template <class Pred>
bool WaitFor(Pred pred, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace

TEST(ViewerProgram, HarnessSecondStartRemoteDigitsAndExit) {
  vantra::testing::TempHome home;
  const fs::path out = home.path() / "out";
  setenv("VANTRA_PLUGIN_DIR", FAKE_ENGINE_DIR, 1);
  setenv("VANTRA_RUN_HARNESS", "1", 1);
  setenv("VANTRA_RUN_OUT", out.c_str(), 1);
  // The plug-ins registered in this home, as the main job does, so the engine builds its graphs.
  vantra::testing::run(vantra::testing::shell_quote(REGISTER_PROGRAM) + " --all " +
                       vantra::testing::shell_quote(VANTRA_PLUGIN_DIR) + " >/dev/null 2>&1");
  {
    vantra::registry::RegKey data(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", true);
    data.WriteDword("TaskPriority", 4);  // above normal
  }
  const fs::path log = home.path() / "viewer.log";
  const pid_t viewer = Start({VIEWER_PROGRAM, "--offscreen"}, log);
  ASSERT_GT(viewer, 0);
  Reaper reapViewer{viewer};
  ASSERT_TRUE(WaitFor([&] { return fs::exists(out / "live.png"); }, 60)) << "no live.png\n" << ReadFile(log);
  EXPECT_GT(fs::file_size(out / "live.png"), 0u);

  HWND main = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (main = FindWindow("VelmoLumacastApp", "VantraHDTV")) != nullptr; }, 30));
  EXPECT_NE(FindWindow("TDisplayForm", "HDTVDisplay"), nullptr);
  EXPECT_NE(FindWindow("TApplication", "VantraHDTV"), nullptr);

  std::string said;
  EXPECT_NE(vantra::testing::run(std::string(VIEWER_PROGRAM) + " --offscreen 2>&1", &said), 0);
  EXPECT_NE(said.find("Application is already running!"), std::string::npos) << said;

  // Copy-data from another user reaches the socket (opened up for the test) but is refused by
  // the viewer's same-user check, which says so in its log.
  if (geteuid() == 0 && vantra::testing::have_program("setpriv")) {
    fs::path sock;
    for (auto& e : fs::directory_iterator(win::run_folder()))
      if (e.path().extension() == ".sock") sock = e.path();
    ASSERT_FALSE(sock.empty());
    vantra::testing::open_socket_to_everyone(sock);
    std::string out;
    vantra::testing::run("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                             vantra::testing::shell_quote(IPC_TEST_PEER) + " rawsend " +
                             vantra::testing::shell_quote(sock.string()) + " " + std::to_string(WM_COPYDATA),
                         &out);
    EXPECT_EQ(out, "closed\n");
    EXPECT_TRUE(WaitFor([&] { return ReadFile(log).find("refused a connection from uid 65534") != std::string::npos; }, 30));
  }

  // The priority asked for: granted to root, refused (and logged) for anyone else.
  std::string nice;
  ASSERT_EQ(vantra::testing::run("ps -o ni= -p " + std::to_string(viewer), &nice), 0);
  if (geteuid() == 0) {
    EXPECT_EQ(std::stoi(nice), -5);
  } else {
    EXPECT_EQ(std::stoi(nice), getpriority(PRIO_PROCESS, 0));
    EXPECT_NE(ReadFile(log).find("TaskPriority 4: raising the priority was refused"), std::string::npos);
  }

  PostMessage(main, WM_REMOTE_COMMAND, 1, 5104);
  PostMessage(main, WM_REMOTE_COMMAND, 2, 5104);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // the key timer and the watchdog
  PostMessage(main, WM_REMOTE_COMMAND, 0, 5171);
  const int rc = WaitExit(viewer, 30);
  if (rc < 0) kill(viewer, SIGKILL), waitpid(viewer, nullptr, 0);
  ASSERT_EQ(rc, 0) << ReadFile(log);

  vantra::settings::Settings s;
  vantra::settings::SettingsEnvironment env;
  s.ReadRegistry(env);
  EXPECT_EQ(s.TuneSpaces[vantra::settings::kAir].DefaultChannel, 12);
  EXPECT_GT(s.Int("VideoWindowWidth"), 0);  // the display window's place
  EXPECT_TRUE(s.ints.count("Volume"));

  // Again, and a second start with a recording's name hands it to the running viewer and ends
  // quietly; playing that file, the exit keeps the stored channel (it is not the tuner's).
  const pid_t again = Start({VIEWER_PROGRAM, "--offscreen"}, log);
  ASSERT_GT(again, 0);
  Reaper reapAgain{again};
  ASSERT_TRUE(WaitFor([&] { return (main = FindWindow("VelmoLumacastApp", "VantraHDTV")) != nullptr; }, 30));
  // A second start with a recording's name hands it to the first viewer and ends quietly.
  const fs::path rec = home.path() / "rec.tp";
  std::ofstream(rec) << "x";
  said.clear();
  EXPECT_EQ(vantra::testing::run(std::string(VIEWER_PROGRAM) + " --offscreen " + rec.string() + " 2>&1", &said), 0);
  EXPECT_EQ(said, "");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(log).find("handed over: " + rec.string()) != std::string::npos; }, 30));

  PostMessage(main, WM_REMOTE_COMMAND, 0, 5171);
  const int rc2 = WaitExit(again, 60);  // an engine error box may stand for its 12 s first
  if (rc2 != 0) std::fprintf(stderr, "%s", ReadFile(log).c_str());
  if (rc2 < 0) kill(again, SIGKILL), waitpid(again, nullptr, 0);
  ASSERT_EQ(rc2, 0) << ReadFile(log);
  vantra::settings::Settings t;
  t.ReadRegistry(env);
  EXPECT_EQ(t.TuneSpaces[vantra::settings::kAir].DefaultChannel, 12);
}
