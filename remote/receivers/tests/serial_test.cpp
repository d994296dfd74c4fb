// The receiver library with its serial receiver on a pseudo-terminal set as the port: keys
// from code/complement pairs reach the host window, a stop ends them, the load is one per user
// (a second load here shows the box, another process cannot take it), and ports that cannot
// be had give null with the load given back.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "receivers/remokey.h"
#include "registry/reg_key.h"
#include "serial_port.h"
#include "serial_remote.h"
#include "vantra/testing.h"
#include "win/clock.h"
#include "win/debug.h"
#include "win/messages.h"
#include "win/named.h"
#include "win/window.h"

namespace {

constexpr UINT kMarker = 0x8001;  // WM_APP + 1

class SerialRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(lib_, nullptr) << dlerror();
    load_ = reinterpret_cast<decltype(load_)>(dlsym(lib_, "Load_Remokey"));
    stop_ = reinterpret_cast<decltype(stop_)>(dlsym(lib_, "Stop_Remokey"));
    unload_ = reinterpret_cast<decltype(unload_)>(dlsym(lib_, "Unload_Remokey"));
    ASSERT_TRUE(load_ && stop_ && unload_);
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = ptsname(master_);
    // Keep the line up while the receiver reopens it.
    hold_ = open(slave_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(hold_, 0);
    window_ = CreateWindow("RemokeyTestHost", "host", [](HWND h, UINT m, WPARAM w, LPARAM l) {
      return DefWindowProc(h, m, w, l);
    });
    win::clear_recorded_message_boxes();
  }
  void TearDown() override {
    unload_();
    if (window_) DestroyWindow(window_);
    if (hold_ >= 0) close(hold_);
    if (master_ >= 0) close(master_);
  }
  void SetPort(int n, const std::string& path) {
    vantra::registry::RegKey key(HKEY_CURRENT_USER, remokey::kSerialPortsKey, true);
    ASSERT_TRUE(key.WriteString("COM" + std::to_string(n), path));
  }
  // Loads through the two-second wait before the port opens, on the virtual clock.
  remokey::IRemoteReceiver* Load(int32_t type) {
    std::thread mover([&] {
      clock_.wait_for_waiters(1);
      clock_.advance_ms(remokey::CSerialRemote::kOpenDelayMs);
    });
    auto* r = load_(window_, type);
    mover.join();
    return r;
  }
  void Send(std::vector<uint8_t> bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // The next message of this thread's queue (blocks until there is one).
  MSG Next() {
    MSG m{};
    GetMessage(&m, nullptr, 0, 0);
    return m;
  }
  // The keys that arrive before a marker posted now.
  std::vector<WPARAM> KeysUntilMarker() {
    PostMessage(window_, kMarker, 0, 0);
    std::vector<WPARAM> keys;
    for (MSG m = Next(); m.message != kMarker; m = Next())
      if (m.message == WM_REMOTE_KEY) keys.push_back(m.wParam);
    return keys;
  }
  // Whether another process could take the load now.
  bool OtherProcessCanLoad() {
    const std::string lock = (win::run_folder() / "Remokey.lock").string();
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
      _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  vantra::testing::TempHome home_;
  win::VirtualClock clock_{0};
  win::ScopedClock scoped_{clock_};
  void* lib_ = dlopen(VANTRA_BINARY_DIR "/bin/Remokey.so", RTLD_NOW | RTLD_LOCAL);
  remokey::IRemoteReceiver* (*load_)(HWND, int32_t) = nullptr;
  int32_t (*stop_)() = nullptr;
  int32_t (*unload_)() = nullptr;
  int master_ = -1, hold_ = -1;
  std::string slave_;
  HWND window_ = nullptr;
};

TEST_F(SerialRemote, PairsBecomeKeysUntilStoppedOnComThreeAndComSeven) {
  SetPort(3, slave_);
  ASSERT_NE(Load(3), nullptr);
  // 9600 baud, 8 data bits, no parity, one stop bit (the master shares the line's settings).
  termios t{};
  ASSERT_EQ(tcgetattr(master_, &t), 0);
  EXPECT_EQ(cfgetispeed(&t), speed_t(B9600));
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t(CS8));
  // The same as stty sees it, where it may open the held line (the line is exclusive; root
  // passes).
  if (FILE* p = popen(("stty -a -F " + slave_ + " 2>/dev/null").c_str(), "r")) {
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    if (pclose(p) == 0) {
      for (const char* want : {"speed 9600 baud", " cs8 ", "-parenb ", "-cstopb "})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    } else {
      std::cout << "stty could not open the exclusive line; checked through the master only\n";
    }
  }
  EXPECT_FALSE(OtherProcessCanLoad());

  Send({0x12, 0xED});
  MSG m = Next();
  EXPECT_EQ(m.message, WM_REMOTE_KEY);
  EXPECT_EQ(m.wParam, 0x12u);
  EXPECT_EQ(m.lParam, 0);
  Send({0x34, 0x56, 0xCB});
  m = Next();
  EXPECT_EQ(m.wParam, 0x34u);

  EXPECT_EQ(stop_(), -1);
  EXPECT_TRUE(OtherProcessCanLoad());
  Send({0x12, 0xED});
  EXPECT_EQ(KeysUntilMarker(), std::vector<WPARAM>{}) << "no key after the stop";
  EXPECT_EQ(unload_(), -1) << "nothing to unload after a stop";

  // COM7 like the others; the stopped receiver is deleted first, freeing the line.
  SetPort(7, slave_);
  ASSERT_NE(Load(7), nullptr);
  Send({0x80, 0x7F});
  m = Next();
  EXPECT_EQ(m.wParam, 0x80u);
  EXPECT_EQ(unload_(), -1);
}

TEST_F(SerialRemote, OneLoadAtATimeAndPortsThatCannotBeHadGiveNull) {
  SetPort(3, slave_);
  SetPort(4, "/dev/vantra-no-such-port");
  SetPort(2, "/dev/../tmp/port");
  SetPort(1, "tty0");
  for (int32_t type : {4, 2, 1, 0, -3}) {
    EXPECT_EQ(Load(type), nullptr) << type;
    EXPECT_TRUE(OtherProcessCanLoad()) << "the load is given back after type " << type;
  }
  // The USB receiver loads without a device (it waits for one to arrive), and so does the
  // board receiver without a board (it keeps trying); each holds the load until unloaded.
  for (int32_t type : {remokey::kTypeUsb, remokey::kTypeBoard}) {
    EXPECT_NE(load_(window_, type), nullptr) << type;
    EXPECT_FALSE(OtherProcessCanLoad()) << type;
    EXPECT_EQ(unload_(), -1);
    EXPECT_TRUE(OtherProcessCanLoad()) << type;
  }

  ASSERT_NE(Load(3), nullptr);
  EXPECT_EQ(load_(window_, 3), nullptr) << "a second load while one runs";
  const auto boxes = win::recorded_message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "InterlockedIncrement");
  EXPECT_EQ(boxes[0].caption, "ERROR");
  EXPECT_EQ(boxes[0].type, MB_ICONERROR);
  Send({0x21, 0xDE});
  EXPECT_EQ(Next().wParam, 0x21u) << "the first receiver runs on";
}

}  // namespace
