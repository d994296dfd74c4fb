// VantraRc in its own process against a fake viewer published by this test: a second start
// leaves the first copy alone, and a key from a serial receiver (a pty set as COM3) reaches the
// viewer in front as its channel-up command.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc.h"
#include "registry/reg_key.h"
#include "vantra/testing.h"
#include "win/messages.h"
#include "win/window.h"

extern char** environ;

namespace {

constexpr WORD kChannelUp = 5108;

pid_t Start() {
  const std::string program = std::string(VANTRA_BINARY_DIR) + "/bin/VantraRc";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  return posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : 0;
}

// Handles this thread's messages until `done` holds or `seconds` pass.
bool Pump(const std::function<bool()>& done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  MSG m{};
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    vantra::registry::RegKey ports(HKEY_CURRENT_USER, "Software\\Vantra\\Remote\\Serial Ports", true);
    ASSERT_TRUE(ports.WriteString("COM3", ptsname(master_)));
    vantra::registry::RegKey general(HKEY_CURRENT_USER, "Software\\Velmo\\VantraRemote\\General", true);
    ASSERT_TRUE(general.WriteDword("Port", 2));  // COM3
    vantra::registry::RegKey viewer(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\data", true);
    ASSERT_TRUE(viewer.WriteString("SetupDir", home_.path().string()));

    main_ = CreateWindow("VelmoLumacastApp", "VantraHDTV", [this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == WM_REMOTE_COMMAND) commands_.push_back(WORD(l));
      return DefWindowProc(h, m, w, l);
    });
    app_ = CreateWindow("TApplication", "VantraHDTV", DefWindowProc);
    ASSERT_TRUE(ipc::Publish(main_));
    ASSERT_TRUE(ipc::Publish(app_));
  }
  void TearDown() override {
    for (pid_t p : pids_) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    DestroyWindow(main_);
    DestroyWindow(app_);
    if (master_ >= 0) close(master_);
  }
  int Count(const char* cls) {
    int n = 0;
    for (const auto& w : ipc::ListWindows()) n += w.class_name == cls;
    return n;
  }

  vantra::testing::TempHome home_;
  int master_ = -1;
  HWND main_ = nullptr, app_ = nullptr;
  std::vector<WORD> commands_;
  std::vector<pid_t> pids_;
};

TEST_F(Program, OneCopyPerUserAndASerialKeyChangesTheViewersChannel) {
  const pid_t first = Start();
  ASSERT_NE(first, 0);
  pids_.push_back(first);
  ASSERT_TRUE(Pump([] { return FindWindow("TVantraRC", nullptr) != nullptr; }, 30)) << "no main window";

  const pid_t second = Start();
  ASSERT_NE(second, 0);
  int status = -1;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Count("TVantraRC"), 1);

  // Ch Up as a serial receiver sends it: the code, then its complement; repeated until the
  // port is open (it opens two seconds after the receiver is chosen).
  const uint8_t pair[2] = {0x00, 0xFF};
  ASSERT_TRUE(Pump(
      [&] {
        if (!commands_.empty()) return true;
        (void)!write(master_, pair, sizeof pair);
        return false;
      },
      30))
      << "no command reached the viewer";
  EXPECT_EQ(commands_.front(), kChannelUp);

  PostMessage(FindWindow("TVantraRC", nullptr), WM_CLOSE, 0, 0);
  ASSERT_EQ(waitpid(first, &status, 0), first);
  pids_.clear();
  EXPECT_TRUE(WIFEXITED(status));
}

}  // namespace
