// The USB receiver on hidraw devices listed under a fake sysfs folder, its node a packet
// socket through the opening seam: which device is used, which reports are keys, the on and
// off switch around reading, and a device unplugged and plugged in again.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "usb_remote.h"
#include "vantra/testing.h"
#include "win/clock.h"
#include "win/messages.h"
#include "win/window.h"

namespace remokey {
namespace {

namespace fs = std::filesystem;
constexpr UINT kGotKey = 0x8002;

TEST(HidReport, KeysAreTheThreeCodeSetsOnly) {
  const struct Case {
    std::vector<uint8_t> report;
    bool key;
    uint8_t code, set;
  } cases[] = {
      {{0x00, 0x00, 0xF9, 0x25}, true, 0x25, 0xF9},  {{0x00, 0x00, 0xFC, 0x01}, true, 0x01, 0xFC},
      {{0x00, 0x01, 0xFE, 0x10, 0x55}, true, 0x10, 0xFE}, {{0x00, 0x01, 0xF9, 0x25}, false, 0, 0},
      {{0x00, 0x00, 0xFE, 0x25}, false, 0, 0},        {{0x00, 0x00, 0xF9}, false, 0, 0},
      {{}, false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto k = DecodeHidReport(c.report);
    ASSERT_EQ(k.has_value(), c.key) << c.report.size();
    if (k) {
      EXPECT_EQ(k->code, c.code);
      EXPECT_EQ(k->set, c.set);
    }
  }
}

class UsbRemote : public ::testing::Test {
 protected:
  UsbRemote() {
    Device(0, "HID_ID=0003:0000046D:0000C52B");
    Device(1, "HID_ID=0003:00001209:00000001");
    Device(2, "HID_ID=0003:00001209:00000002");
    Device(3, "HID_ID=zz");
    Device(10, "DRIVER=hid-generic");
    HidPlaces places;
    places.sysfs = (home_.path() / "sys").string();
    places.dev = "/dev";
    places.open = [this](const std::string& path) {
      std::lock_guard g(m_);
      if (!plugged_ || path != "/dev/hidraw1") return -1;
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
      peers_.push_back(pair[1]);
      opened_.notify_all();
      return pair[0];
    };
    previous_ = SetHidPlaces(places);
    window_ = CreateWindow("UsbTestHost", "host", [this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == WM_REMOTE_KEY) {
        keys_.push_back({uint8_t(w), uint8_t(l)});
        PostMessage(h, kGotKey, 0, 0);
        return 0;
      }
      return DefWindowProc(h, m, w, l);
    });
  }
  ~UsbRemote() override {
    receiver_.reset();
    DestroyWindow(window_);
    SetHidPlaces(previous_);
    for (int fd : peers_) close(fd);
  }
  void Device(int n, const std::string& uevent) {
    const fs::path dir = home_.path() / "sys" / ("hidraw" + std::to_string(n)) / "device";
    fs::create_directories(dir);
    std::ofstream(dir / "uevent") << "MAJOR=240\n" << uevent << "\n";
  }
  // The device end of the `n`th opening (the probe's and the reader's count), once made.
  int Peer(size_t n) {
    std::unique_lock g(m_);
    win::clock().wait_for_ms(opened_, g, 10000, [&] { return peers_.size() >= n; });
    return peers_.size() >= n ? peers_[n - 1] : -1;
  }
  int Peer() { return Peer(peer_); }
  std::vector<uint8_t> Receive() {
    uint8_t b[64];
    const ssize_t n = recv(Peer(), b, sizeof b, 0);
    return std::vector<uint8_t>(b, b + std::max<ssize_t>(n, 0));
  }
  void Report(std::vector<uint8_t> r) { ASSERT_EQ(send(Peer(), r.data(), r.size(), 0), ssize_t(r.size())); }
  HidKey NextKey() {
    const size_t had = keys_.size();
    MSG m{};
    while (keys_.size() == had && GetMessage(&m, nullptr, 0, 0)) {
    }
    return keys_.back();
  }

  vantra::testing::TempHome home_;
  std::mutex m_;
  std::condition_variable opened_;
  size_t peer_ = 2;  // the probe opens first, then the reader
  bool plugged_ = true;
  std::vector<int> peers_;
  HidPlaces previous_;
  HWND window_ = nullptr;
  std::vector<HidKey> keys_;
  std::unique_ptr<CUsbRemote> receiver_ = std::make_unique<CUsbRemote>();
};

TEST_F(UsbRemote, ListsDevicesInOrderAndFindsTheFirstOfTheVendor) {
  HidDevices list;
  list.Enumerate();
  ASSERT_EQ(list.entries().size(), 5u);
  EXPECT_EQ(list.entries()[4].path, "/dev/hidraw10");
  EXPECT_EQ(list.entries()[3].vendor, 0) << "unreadable ids stay 0";
  EXPECT_EQ(list.Find(0x1209, kAnyProduct), "/dev/hidraw1");
  EXPECT_EQ(list.Find(0x1209, 2), "/dev/hidraw2");
  EXPECT_EQ(list.Find(0x046D, 0x1234), std::nullopt);
}

TEST_F(UsbRemote, ReportsBecomeKeysWhileSwitchedOnAndAnUnplugStopsThem) {
  ASSERT_EQ(receiver_->InitPort(window_, 0), 1);
  EXPECT_EQ(Receive(), (std::vector<uint8_t>{0, 1})) << "switched on";
  Report({0x00, 0x00, 0xF9, 0x25});
  HidKey k = NextKey();
  EXPECT_EQ(k.code, 0x25);
  EXPECT_EQ(k.set, 0xF9);
  Report({0x00, 0x01, 0xF9, 0x25});  // not a key of this receiver
  Report({0x00, 0x00});
  Report({0x00, 0x01, 0xFE, 0x10});
  k = NextKey();
  EXPECT_EQ(k.code, 0x10);
  EXPECT_EQ(k.set, 0xFE);
  EXPECT_EQ(keys_.size(), 2u);

  // Unplugged: the list no longer holds it and the reader stops, switching it off.
  {
    std::lock_guard g(m_);
    plugged_ = false;
  }
  fs::remove_all(home_.path() / "sys" / "hidraw1");
  fs::remove_all(home_.path() / "sys" / "hidraw2");
  EXPECT_EQ(receiver_->DeviceChangeEvent(), 1);
  EXPECT_EQ(Receive(), (std::vector<uint8_t>{0, 0})) << "switched off";

  // Plugged in again.
  {
    std::lock_guard g(m_);
    plugged_ = true;
  }
  Device(1, "HID_ID=0003:00001209:00000001");
  EXPECT_EQ(receiver_->DeviceChangeEvent(), 1);
  peer_ = 5;  // the probes of the change and of the restart, then the reader
  EXPECT_EQ(Receive(), (std::vector<uint8_t>{0, 1}));
  Report({0x00, 0x00, 0xFC, 0x07});
  EXPECT_EQ(NextKey().code, 0x07);
  EXPECT_EQ(receiver_->StopMonitoring(), 1);
  EXPECT_EQ(Receive(), (std::vector<uint8_t>{0, 0}));
}

}  // namespace
}  // namespace remokey
