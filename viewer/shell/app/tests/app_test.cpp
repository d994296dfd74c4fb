// The viewer program end to end on Qt's offscreen platform against the stand-in engine: the
// run harness writes its picture, a second start is refused, remote digits tune, the remote's
// exit stores the last channel.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc.h"
#include "settings/settings.h"
#include "vantra/testing.h"
#include "win/messages.h"
#include "win/window.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

pid_t Start(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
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
  const pid_t viewer = Start({VIEWER_PROGRAM, "--offscreen"});
  ASSERT_GT(viewer, 0);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(out / "live.png"); }, 60)) << "no live.png";
  EXPECT_GT(fs::file_size(out / "live.png"), 0u);

  HWND main = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (main = FindWindow("VelmoLumacastApp", "VantraHDTV")) != nullptr; }, 30));
  EXPECT_NE(FindWindow("TDisplayForm", "HDTVDisplay"), nullptr);
  EXPECT_NE(FindWindow("TApplication", "VantraHDTV"), nullptr);

  std::string said;
  EXPECT_NE(vantra::testing::run(std::string(VIEWER_PROGRAM) + " --offscreen 2>&1", &said), 0);
  EXPECT_NE(said.find("Application is already running!"), std::string::npos) << said;

  PostMessage(main, WM_REMOTE_COMMAND, 1, 5104);
  PostMessage(main, WM_REMOTE_COMMAND, 2, 5104);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // the key timer and the watchdog
  PostMessage(main, WM_REMOTE_COMMAND, 0, 5171);
  const int rc = WaitExit(viewer, 30);
  if (rc < 0) kill(viewer, SIGKILL), waitpid(viewer, nullptr, 0);
  ASSERT_EQ(rc, 0);

  vantra::settings::Settings s;
  vantra::settings::SettingsEnvironment env;
  s.ReadRegistry(env);
  EXPECT_EQ(s.TuneSpaces[vantra::settings::kAir].DefaultChannel, 12);
}
