// The USB receiver on hidraw devices listed under a fake sysfs folder, its node a packet
// socket through the opening seam: which device is used, which reports are keys, the on and
// off switch around reading, and a device unplugged and plugged in again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
    places.inputSysfs = (home_.path() / "sys-input").string();
    places.inputDev = "/dev/input";
    places.open = [this](const std::string& path) {
      std::lock_guard g(m_);
      if (!plugged_ || path != node_) return -1;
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
  std::string node_ = "/dev/hidraw1";  // the node the opening seam serves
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

// Input events of a receiver bound as an input device: scan codes give the report bytes of the
// same keys, one per frame, none from a release or a dropped frame.
TEST(Evdev, FramesWithAScanCodeGiveOneKey) {
  using E = std::tuple<uint16_t, uint16_t, int32_t>;
  const E scan = {EV_MSC, MSC_SCAN, 0x00F925}, press = {EV_KEY, KEY_CHANNELUP, 1},
          release = {EV_KEY, KEY_CHANNELUP, 0}, repeat = {EV_KEY, KEY_CHANNELUP, 2}, syn = {EV_SYN, SYN_REPORT, 0},
          dropped = {EV_SYN, SYN_DROPPED, 0};
  const struct Case {
    std::vector<E> events;
    std::vector<uint8_t> codes;
  } cases[] = {
      {{scan, press, syn}, {0x25}},
      {{scan, release, syn}, {}},
      {{repeat, syn}, {}},
      {{scan, syn, scan, press, syn}, {0x25, 0x25}},            // a scan code alone is a key too
      {{{EV_MSC, MSC_SCAN, 0x01F925}, press, syn}, {}},          // 00 01 F9 25: not this receiver's
      {{{EV_MSC, MSC_SCAN, 0x01FE10}, press, syn}, {0x10}},
      {{scan, dropped, scan, press, syn, scan, press, syn}, {0x25}},
      {{scan, press}, {}},                                       // no frame end yet
  };
  for (const auto& c : cases) {
    EvdevKeys keys;
    std::vector<uint8_t> got;
    for (const auto& [t, code, v] : c.events)
      if (auto k = keys.Feed(t, code, v)) got.push_back(k->code);
    EXPECT_EQ(got, c.codes) << c.events.size();
  }
  // Whole events from a read; a cut-off last event is dropped.
  std::vector<uint8_t> bytes;
  for (const auto& [t, code, v] : {scan, press, syn}) {
    input_event e{};
    e.type = t, e.code = code, e.value = v;
    const auto* p = reinterpret_cast<const uint8_t*>(&e);
    bytes.insert(bytes.end(), p, p + sizeof e);
  }
  EvdevKeys keys;
  EXPECT_TRUE(keys.FeedBytes({bytes.data(), bytes.size() - 1}).empty());
  EXPECT_EQ(EvdevKeys().FeedBytes(bytes).size(), 1u);
}

TEST_F(UsbRemote, AReceiverBoundAsAnInputDeviceIsReadThroughEvdev) {
  // No hidraw node of the vendor; the input node event5 is its, event3 another maker's.
  fs::remove_all(home_.path() / "sys" / "hidraw1");
  fs::remove_all(home_.path() / "sys" / "hidraw2");
  for (const auto& [n, vendor] : {std::pair{3, "046d"}, std::pair{5, "1209"}}) {
    const fs::path id = home_.path() / "sys-input" / ("event" + std::to_string(n)) / "device" / "id";
    fs::create_directories(id);
    std::ofstream(id / "vendor") << vendor << "\n";
    std::ofstream(id / "product") << "0001\n";
  }
  node_ = "/dev/input/event5";
  HidDevices list;
  list.Enumerate();
  const auto found = list.FindEntry(0x1209, kAnyProduct);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, "/dev/input/event5");
  EXPECT_TRUE(found->evdev);

  ASSERT_EQ(receiver_->InitPort(window_, 0), 1);
  const auto frame = [this](int32_t scan, int32_t value) {
    std::vector<input_event> events(3);
    events[0].type = EV_MSC, events[0].code = MSC_SCAN, events[0].value = scan;
    events[1].type = EV_KEY, events[1].code = KEY_CHANNELUP, events[1].value = value;
    events[2].type = EV_SYN, events[2].code = SYN_REPORT;
    ASSERT_EQ(send(Peer(), events.data(), events.size() * sizeof(input_event), 0),
              ssize_t(events.size() * sizeof(input_event)));
  };
  frame(0x00F925, 1);
  HidKey k = NextKey();
  EXPECT_EQ(k.code, 0x25);
  EXPECT_EQ(k.set, 0xF9);
  frame(0x00F925, 0);  // the release
  frame(0x00FC07, 1);
  EXPECT_EQ(NextKey().code, 0x07);
  EXPECT_EQ(keys_.size(), 2u);
  EXPECT_EQ(receiver_->StopMonitoring(), 1);
  // The node closed with nothing written to it: an input node has no on/off switch.
  uint8_t b[8];
  EXPECT_EQ(recv(Peer(), b, sizeof b, MSG_DONTWAIT), 0);
}

// A host window that keeps the remote keys it is sent.
HWND KeysWindow(const char* className, std::vector<HidKey>& keys) {
  return CreateWindow(className, "host", [&keys](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_REMOTE_KEY) {
      keys.push_back({uint8_t(w), uint8_t(l)});
      return 0;
    }
    return DefWindowProc(h, m, w, l);
  });
}

// A host whose key handler takes a while (it brings the viewer forward and waits) is handed the
// key once, not again each time the sender's wait runs out.
TEST(SendKeyToHost, ASlowHostGetsTheKeyOnce) {
  int keys = 0;
  HWND host = CreateWindow("SlowKeyHost", "host", [&keys](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m != WM_REMOTE_KEY) return DefWindowProc(h, m, w, l);
    ++keys;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
  });
  ASSERT_NE(host, nullptr);
  std::atomic<bool> sent{false}, result{false};
  std::thread sender([&] {
    // Stopping after two seconds, or a sender that kept sending would never end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    result = SendKeyToHost(host, {0x25, 0xF9}, [until] { return std::chrono::steady_clock::now() > until; });
    sent = true;
    PostMessage(host, WM_NULL, 0, 0);  // wakes the loop below
  });
  MSG m{};
  while (!sent && GetMessage(&m, nullptr, 0, 0)) DispatchMessage(&m);
  sender.join();
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  EXPECT_TRUE(result);
  EXPECT_EQ(keys, 1);
  DestroyWindow(host);
}

// A receiver the kernel really makes: a uhid device of the vendor with a four-byte input
// report (vendor page) appears as a hidraw node; the receiver switches it on (the kernel hands
// the output report to the device's end) and its reports become keys. Needs /dev/uhid (and
// the node's permissions), skipped with a message where the machine has neither.
TEST(UsbRemoteUhid, AKernelHidDeviceOfTheVendorGivesKeys) {
  const int uhid = open("/dev/uhid", O_RDWR | O_CLOEXEC);
  if (uhid < 0) GTEST_SKIP() << "/dev/uhid cannot be opened here (" << std::strerror(errno) << "): uhid check skipped";
  static const uint8_t kDescriptor[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00,
                                        0x75, 0x08, 0x95, 0x04, 0x09, 0x01, 0x81, 0x02, 0x95, 0x02, 0x09, 0x01,
                                        0x91, 0x02, 0xC0};
  const auto send_event = [uhid](const uhid_event& ev) { return write(uhid, &ev, sizeof ev) == ssize_t(sizeof ev); };
  {
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    std::strcpy(reinterpret_cast<char*>(ev.u.create2.name), "Vantra test remote");
    ev.u.create2.rd_size = sizeof kDescriptor;
    std::memcpy(ev.u.create2.rd_data, kDescriptor, sizeof kDescriptor);
    ev.u.create2.bus = BUS_USB;
    ev.u.create2.vendor = kDefaultUsbVendor;
    ev.u.create2.product = 0x7E57;
    ASSERT_TRUE(send_event(ev));
  }
  const auto destroy = [&] {
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    send_event(ev);
    close(uhid);
  };
  HidDevices list;
  std::optional<std::string> node;
  vantra::testing::poll_until([&] {
    list.Enumerate();
    node = list.Find(kDefaultUsbVendor, 0x7E57);
    return node && access(node->c_str(), R_OK | W_OK) == 0;
  });
  if (!node || access(node->c_str(), R_OK | W_OK) != 0) {
    destroy();
    GTEST_SKIP() << "no usable hidraw node for the uhid device: uhid check skipped";
  }
  std::vector<HidKey> keys;
  HWND window = KeysWindow("UhidTestHost", keys);
  {
    CUsbRemote receiver;
    ASSERT_EQ(receiver.InitPort(window, 0), 1);
    // The switch-on output report shows the receiver has the node open.
    bool on = false;
    for (int i = 0; i < 100 && !on; ++i) {
      pollfd p = {uhid, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uhid_event ev{};
      if (read(uhid, &ev, sizeof ev) > 0 && ev.type == UHID_OUTPUT)
        on = ev.u.output.size >= 1 && ev.u.output.data[ev.u.output.size - 1] == 1;
    }
    ASSERT_TRUE(on);
    uhid_event input{};
    input.type = UHID_INPUT2;
    const uint8_t report[] = {0x00, 0x00, 0xF9, 0x25};
    input.u.input2.size = sizeof report;
    std::memcpy(input.u.input2.data, report, sizeof report);
    ASSERT_TRUE(send_event(input));
    EXPECT_TRUE(vantra::testing::poll_until([&] {
      MSG m{};
      while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
      return !keys.empty();
    }));
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys[0].code, 0x25);
    EXPECT_EQ(keys[0].set, 0xF9);
    receiver.StopMonitoring();
  }
  DestroyWindow(window);
  destroy();
}


// A receiver the kernel binds as an input device: python3-evdev makes one of the vendor through
// uinput; the receiver reads it on the evdev path, where scan code 0xF925 is key 0x25 of set
// 0xF9 and the release frame gives nothing. Needs /dev/uinput and python3-evdev, skipped with
// a message where the machine has neither.
TEST(UsbRemoteUinput, AnInputDeviceOfTheVendorGivesKeys) {
  namespace vt = vantra::testing;
  if (access("/dev/uinput", W_OK) != 0) GTEST_SKIP() << "/dev/uinput is not usable here: uinput check skipped";
  if (vt::run("/usr/bin/python3 -c 'import evdev' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-evdev is not installed (scripts/setup installs it): uinput check skipped";
  vt::TempDir dir;
  const fs::path folder = dir.path();
  // Where the machine has udevadm, its monitor of the kernel's input events watches the
  // arrival from before the device is made, so that the node we find is the one it announces.
  const fs::path udevLog = folder / "udev";
  const bool udev = vt::run("command -v udevadm >/dev/null 2>&1") == 0;
  if (udev) {
    ASSERT_EQ(vt::run("timeout 20 udevadm monitor --kernel --subsystem-match=input >" + vt::shell_quote(udevLog.string()) +
                      " 2>&1 &"),
              0);
    vt::poll_until([&] { return fs::exists(udevLog) && fs::file_size(udevLog) > 0; });
  }
  ASSERT_EQ(vt::run("/usr/bin/python3 " + vt::shell_quote(UINPUT_REMOTE_SCRIPT) + " " + vt::shell_quote(folder.string()) +
                    " 0x1209 0x7E58 0xF925 >" + vt::shell_quote((folder / "log").string()) + " 2>&1 &"),
            0);
  // Ends the device however the test ends.
  struct End {
    fs::path folder;
    ~End() { std::ofstream(folder / "end") << ""; }
  } end{folder};
  if (!vt::poll_until([&] { return fs::exists(folder / "ready"); })) {
    std::ifstream in(folder / "log");
    GTEST_SKIP() << "the uinput device could not be made (" << std::string(std::istreambuf_iterator<char>(in), {})
                 << "): uinput check skipped";
  }
  HidDevices list;
  std::optional<std::string> node;
  ASSERT_TRUE(vt::poll_until([&] {
    list.Enumerate();
    node = list.Find(kDefaultUsbVendor, 0x7E58);
    return node && access(node->c_str(), R_OK) == 0;
  }));
  EXPECT_NE(node->find("event"), std::string::npos) << *node;
  if (udev) {
    const std::string name = "/" + fs::path(*node).filename().string();
    std::string seen;
    EXPECT_TRUE(vt::poll_until([&] {
      std::ifstream in(udevLog);
      seen.assign(std::istreambuf_iterator<char>(in), {});
      return seen.find("add") != std::string::npos && seen.find(name) != std::string::npos;
    })) << "udevadm monitor did not announce " << *node << ":\n" << seen;
  } else {
    std::printf("udevadm is not installed: the arrival was not compared with its monitor\n");
  }
  std::vector<HidKey> keys;
  HWND window = KeysWindow("UinputTestHost", keys);
  {
    CUsbRemote receiver;
    ASSERT_EQ(receiver.InitPort(window, 0), 1);
    std::ofstream(folder / "go") << "";
    auto pump = [&] {
      MSG m{};
      while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
      return !keys.empty();
    };
    EXPECT_TRUE(vt::poll_until(pump));
    // Anything the release frame would give has come by now.
    vt::poll_until([&] { return pump() && false; }, std::chrono::milliseconds(50), 10);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].code, 0x25);
    EXPECT_EQ(keys[0].set, 0xF9);
    receiver.StopMonitoring();
  }
  DestroyWindow(window);
}

}  // namespace
}  // namespace remokey
