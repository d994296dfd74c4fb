// The kernel's device events as the remote program's device changes: which messages count
// (receiver subsystems, add and remove, kernel messages only), and the watch thread posting
// them to a window from a datagram socket in the kernel's place, stopped and joined; the
// device host's boards coming and going with its socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "remote/device_watch.h"
#include "vantra/testing.h"
#include "win/clock.h"
#include "win/debug.h"
#include "win/named.h"
#include "win/window.h"

namespace vantra::remote {
namespace {

std::string Uevent(const std::string& action, const std::string& subsystem, const std::string& node) {
  std::string m = action + "@/devices/virtual/" + subsystem + "/" + node;
  m += '\0';
  m += "ACTION=" + action + '\0' + "DEVPATH=/devices/virtual/" + subsystem + "/" + node + '\0' + "SUBSYSTEM=" + subsystem +
       '\0' + "DEVNAME=" + node + '\0' + "SEQNUM=4711";
  return m;
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A window that records the device changes it gets, and a datagram pair whose first end the
// watch reads in the kernel's place.
struct Receiving {
  Receiving() {
    window = CreateWindow("DeviceWatchTest", "host", [this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == kWmDeviceChange) changes.push_back(w);
      return DefWindowProc(h, m, w, l);
    });
    paired = socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) == 0;
  }
  ~Receiving() {
    if (paired) close(pair[1]);
    DestroyWindow(window);
  }
  std::vector<WPARAM> changes;
  HWND window = nullptr;
  int pair[2] = {-1, -1};
  bool paired = false;
};

TEST(DeviceWatch, ReceiverSubsystemsAddAndRemoveOnly) {
  const struct {
    std::string message;
    std::optional<WPARAM> change;
  } cases[] = {
      {Uevent("add", "hidraw", "hidraw3"), kDbtDeviceArrival},
      {Uevent("remove", "input", "event7"), kDbtDeviceRemoveComplete},
      {Uevent("add", "tty", "ttyUSB0"), kDbtDeviceArrival},
      {Uevent("change", "hidraw", "hidraw3"), std::nullopt},
      {Uevent("add", "usb", "1-1"), std::nullopt},
      {"libudev" + std::string(1, '\0') + "ACTION=add" + std::string(1, '\0') + "SUBSYSTEM=hidraw", std::nullopt},
      {"add@/devices/x", std::nullopt},
      {"", std::nullopt},
      {"ACTION=add" + std::string(1, '\0') + "SUBSYSTEM=hidraw", kDbtDeviceArrival},
      {"ACTION=add" + std::string(1, '\0') + "SUBSYSTEM=hidraw2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ReceiverChangeOf(Bytes(c.message)), c.change) << c.message;
}

TEST(DeviceWatch, ChangesReachTheWindowUntilStopped) {
  Receiving r;
  ASSERT_TRUE(r.paired);
  auto& changes = r.changes;
  HWND window = r.window;
  int* pair = r.pair;
  {
    DeviceWatch watch;
    ASSERT_TRUE(watch.Start(window, pair[0]));
    for (const std::string& m : {Uevent("add", "usb", "1-1"), Uevent("add", "hidraw", "hidraw3"),
                                 Uevent("bind", "hidraw", "hidraw3"), Uevent("remove", "hidraw", "hidraw3")})
      ASSERT_EQ(send(pair[1], m.data(), m.size(), 0), ssize_t(m.size()));
    MSG msg{};
    while (changes.size() < 2 && GetMessage(&msg, nullptr, 0, 0)) DispatchMessage(&msg);
    EXPECT_EQ(changes, (std::vector<WPARAM>{kDbtDeviceArrival, kDbtDeviceRemoveComplete}));
  }
  // The kernel's own events: read where the machine lets us, refused with a reason elsewhere.
  DeviceWatch kernel;
  std::string why;
  if (!kernel.Start(window, -1, &why)) {
    EXPECT_FALSE(why.empty());
  }
  kernel.Stop();
}

// The host binds its socket once its boards are up, then listens; it closes and removes the
// socket before it removes the boards. Other files of the run folder are no device change.
TEST(DeviceWatch, TheDeviceHostsBoardsComeAndGoWithItsSocket) {
  vantra::testing::TempHome home;
  Receiving r;
  ASSERT_TRUE(r.paired);
  auto& changes = r.changes;
  HWND window = r.window;
  int* pair = r.pair;
  const auto folder = win::run_folder();
  const std::string path = (folder / kDeviceHostSocket).string();
  {
    DeviceWatch watch;
    std::string why;
    ASSERT_TRUE(watch.Start(window, pair[0], &why));
    EXPECT_EQ(why, "");
    std::ofstream(folder / "other.sock") << "x";
    std::filesystem::remove(folder / "other.sock");
    const int host = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(host, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(host, 4), 0);
    MSG msg{};
    while (changes.empty() && GetMessage(&msg, nullptr, 0, 0)) DispatchMessage(&msg);
    close(host);
    unlink(path.c_str());
    while (changes.size() < 2 && GetMessage(&msg, nullptr, 0, 0)) DispatchMessage(&msg);
    EXPECT_EQ(changes, (std::vector<WPARAM>{kDbtDeviceArrival, kDbtDeviceRemoveComplete}));
  }
}

// A socket that is bound but not yet listened on is asked again for 2 s of the platform
// clock, not of real time: on a clock that stands still the arrival still comes after more
// than 2 s of real time; moved on by 2 s, the watch gives up with a line in the log.
TEST(DeviceWatch, TheHostIsAwaitedForTwoSecondsOfThePlatformClock) {
  vantra::testing::TempHome home;
  win::VirtualClock clock;
  win::ScopedClock installed(clock);
  win::DebugCapture log;
  Receiving r;
  ASSERT_TRUE(r.paired);
  const std::string path = (win::run_folder() / kDeviceHostSocket).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  auto bindHost = [&] {
    const int host = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(host, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return host;
  };
  // Handles messages until `count` changes came (or 10 s of real time passed).
  auto pump = [&](size_t count) {
    vantra::testing::poll_until([&] {
      MSG msg{};
      while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
      return r.changes.size() >= count;
    });
  };
  const char* gaveUp = "VantraRc: the device host's socket came but takes no connections\n";
  auto loggedGiveUp = [&] {
    for (const std::string& line : log.lines())
      if (line == gaveUp) return true;
    return false;
  };
  DeviceWatch watch;
  ASSERT_TRUE(watch.Start(r.window, r.pair[0]));

  int host = bindHost();
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  ASSERT_EQ(listen(host, 4), 0);
  pump(1);
  EXPECT_EQ(r.changes, std::vector<WPARAM>{kDbtDeviceArrival});
  EXPECT_FALSE(loggedGiveUp());
  close(host);
  unlink(path.c_str());
  pump(2);

  host = bindHost();
  // Once the watch asks (it has seen the socket), two seconds pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  clock.advance_ms(2000);
  EXPECT_TRUE(vantra::testing::poll_until(loggedGiveUp));
  close(host);
  unlink(path.c_str());
  pump(3);
  EXPECT_EQ(r.changes, (std::vector<WPARAM>{kDbtDeviceArrival, kDbtDeviceRemoveComplete, kDbtDeviceRemoveComplete}));
}

}  // namespace
}  // namespace vantra::remote
