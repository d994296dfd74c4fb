// The USB receiver without its device falls back to the board's infrared: the default board
// in the device host, its key pressed through the host's infrared request, reaches the host
// window as WM_REMOTE_KEY; code words of other sets never do. The host's board coming and
// going reaches the receiver through the remote program's device watch. The T-DMB card offers no
// remote at all.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dshow/setup.h"
#include "ks/proxy.h"
#include "oska_remote.h"
#include "pci_remote.h"
#include "registry/reg_key.h"
#include "remote/device_watch.h"
#include "usb_remote.h"
#include "vantra/devhost.h"
#include "vantra/testing.h"
#include "win/messages.h"
#include "win/window.h"

namespace remokey {
namespace {

TEST(BoardWord, OnlyTheUsbCodeSetsAreKeys) {
  const struct {
    uint32_t word;
    int code, set;  // -1: no key
  } cases[] = {
      {0x2500F900u, -1, -1},     {0x25F90000u, 0x25, 0xF9}, {0x07FC0000u, 0x07, 0xFC},
      {0x10FE0100u, 0x10, 0xFE}, {0x25F90100u, -1, -1},     {0x10FE0000u, -1, -1},
      {0u, -1, -1},              {kNoCode, -1, -1},         {0x00303400u, -1, -1},  // the idle marker
  };
  for (const auto& c : cases) {
    const auto k = DecodeBoardWord(c.word);
    ASSERT_EQ(k.has_value(), c.code >= 0) << std::hex << c.word;
    if (k) {
      EXPECT_EQ(k->code, c.code);
      EXPECT_EQ(k->set, c.set);
    }
  }
}

TEST(BoardWord, TheBoardReceiverTakesOnlyB1One) {
  const struct {
    uint32_t word;
    int code, set;
  } cases[] = {
      {0x25F90100u, 0x25, 0xF9}, {0x07FC0100u, 0x07, 0xFC}, {0x10FE0100u, 0x10, 0xFE},
      {0x25F90000u, -1, -1},     {0x25F90200u, -1, -1},     {0x25300100u, -1, -1},
      {0u, -1, -1},              {kNoCode, -1, -1},
  };
  for (const auto& c : cases) {
    const auto k = DecodePciWord(c.word);
    ASSERT_EQ(k.has_value(), c.code >= 0) << std::hex << c.word;
    if (k) {
      EXPECT_EQ(k->code, c.code);
      EXPECT_EQ(k->set, c.set);
    }
  }
}

class BoardFallback : public ::testing::Test {
 protected:
  // The host's arguments: its default board unless a test names another.
  virtual std::vector<std::string> HostArgs() const { return {"--no-pacing"}; }
  void SetUp() override {
    ASSERT_TRUE(host_.Start(HostArgs()));
    dshow::RegisterSystemClasses();
    ks::proxy::RegisterKsDevices();
    HidPlaces places;  // no HID device at all
    places.sysfs = (home_.path() / "sys").string();
    places.open = [](const std::string&) { return -1; };
    previous_ = SetHidPlaces(places);
    window_ = CreateWindow("BoardTestHost", "host", [this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == WM_REMOTE_KEY) {
        keys_.push_back({uint8_t(w), uint8_t(l)});
        return 0;
      }
      if (m == vantra::remote::kWmDeviceChange) {  // as the remote program's window passes them on
        changes_.push_back(w);
        if (receiver_) receiver_->DeviceChangeEvent();
        return 0;
      }
      return DefWindowProc(h, m, w, l);
    });
  }
  void TearDown() override {
    receiver_.reset();
    DestroyWindow(window_);
    SetHidPlaces(previous_);
    host_.Stop();
  }
  // Presses `word` on the board's receiver for `hold` ms through the host program.
  static bool Press(uint32_t word, int hold) {
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, "%s/bin/vantra-devhost --press-ir %08X %d", VANTRA_BINARY_DIR, word, hold);
    return std::system(cmd) == 0;
  }
  // Starts the receiver on the host's board and presses key 0x25 of set 0xF9 (as the receiver
  // reads it) for `hold` ms at a time until it reaches the window. The board's poller starts a
  // few seconds after the fallback; until then presses go unseen.
  void MonitorAndPressUntilAKeyCame(int hold) {
    COskaRemote probe;
    EXPECT_EQ(probe.Exists(nullptr), 1) << "the board reads its infrared";
    ASSERT_EQ(receiver_->InitPort(window_, 0), 1);
    ASSERT_EQ(receiver_->StartMonitoring(), 1);
    for (int i = 0; i < 30 && keys_.empty(); ++i) {
      ASSERT_TRUE(Press(0x0025F900u, hold));
      Pump(1, 300);
    }
    ASSERT_FALSE(keys_.empty()) << "no key from the board";
  }
  // Runs the window's messages until `count` keys came or `ms` passed.
  void Pump(size_t count, uint32_t ms) {
    PumpUntil([&] { return keys_.size() >= count; }, ms);
  }
  void PumpUntil(const std::function<bool()>& done, uint32_t ms) {
    const UINT_PTR timer = SetTimer(window_, 1, ms, nullptr);
    MSG m{};
    while (!done() && GetMessage(&m, nullptr, 0, 0)) {
      if (m.message == WM_TIMER && m.hwnd == window_) break;
      DispatchMessage(&m);
    }
    KillTimer(window_, timer);
  }

  vantra::testing::TempHome home_;
  vantra::testing::DeviceHost host_;
  HidPlaces previous_;
  HWND window_ = nullptr;
  std::vector<HidKey> keys_;
  std::vector<WPARAM> changes_;
  std::unique_ptr<CUsbRemote> receiver_ = std::make_unique<CUsbRemote>();
};

TEST_F(BoardFallback, AKeyOnTheDefaultBoardsRemoteReachesTheHostWindow) {
  ASSERT_NO_FATAL_FAILURE(MonitorAndPressUntilAKeyCame(400));
  // A word of another code set: the driver reports it, the receiver drops it.
  ASSERT_TRUE(Press(0x0025F901u, 400));
  ASSERT_TRUE(Press(0x0007FC00u, 400));
  while (keys_.back().code != 0x07) {
    const size_t had = keys_.size();
    Pump(had + 1, 5000);
    ASSERT_GT(keys_.size(), had) << "no key after the other set";
  }
  for (const auto& k : keys_)
    EXPECT_TRUE((k.code == 0x25 && k.set == 0xF9) || (k.code == 0x07 && k.set == 0xFC)) << int(k.code) << " " << int(k.set);
  EXPECT_EQ(receiver_->StopMonitoring(), 1);
}

// The FX2 stick's remote edition in the host: its tuner driver polls the receiver on the
// stick's bus, and the host's key press reaches it as it reaches a PCI card's.
class StickFallback : public BoardFallback {
 protected:
  std::vector<std::string> HostArgs() const override {
    return {"--no-pacing", "--board", std::string(VANTRA_BINARY_DIR) + "/bin/boards/pellwick-remote.board"};
  }
};

TEST_F(StickFallback, AKeyOnTheSticksRemoteReachesTheHostWindow) {
  ASSERT_NO_FATAL_FAILURE(MonitorAndPressUntilAKeyCame(500));
  EXPECT_EQ(keys_.front().code, 0x25);
  EXPECT_EQ(keys_.front().set, 0xF9);
  EXPECT_EQ(receiver_->StopMonitoring(), 1);
}

// The receiver started while no host ran: no board. The host's board arriving starts the
// fallback, its going and coming again restart it, as the device watch tells the window.
TEST_F(BoardFallback, TheHostsBoardArrivingAndGoingRestartsTheFallback) {
  host_.Stop();
  vantra::remote::DeviceWatch watch;
  int none[2];  // no kernel events here: only the host's
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, none), 0);
  ASSERT_TRUE(watch.Start(window_, none[0]));
  ASSERT_EQ(receiver_->InitPort(window_, 0), 1);
  ASSERT_EQ(receiver_->StartMonitoring(), 1);
  auto keyFromBoard = [&] {
    keys_.clear();
    for (int i = 0; i < 30 && keys_.empty(); ++i) {
      if (!Press(0x0025F900u, 400)) return false;
      Pump(1, 300);
    }
    return !keys_.empty();
  };
  for (int round = 0; round < 2; ++round) {
    changes_.clear();
    ASSERT_TRUE(host_.Start({"--no-pacing"}));
    PumpUntil([&] { return !changes_.empty(); }, 10000);
    ASSERT_EQ(changes_, std::vector<WPARAM>{vantra::remote::kDbtDeviceArrival}) << "round " << round;
    EXPECT_TRUE(keyFromBoard()) << "round " << round;
    host_.Stop();
    PumpUntil([&] { return changes_.size() >= 2; }, 10000);
    EXPECT_EQ(changes_.back(), vantra::remote::kDbtDeviceRemoveComplete) << "round " << round;
  }
  EXPECT_EQ(receiver_->StopMonitoring(), 1);
  watch.Stop();
  close(none[1]);
  // The library keeps the adapter list it read without a host until the next device change,
  // which the next test's host does not send.
  ForgetAdapters();
}

// The default board offers no remote filters ("RMC" absent): the board receiver is kept, keeps
// trying, and stops (twice) without waiting out its retry.
TEST_F(BoardFallback, BoardReceiverWithoutRemoteFiltersKeepsTryingAndStops) {
  CPCIRemote pci;
  EXPECT_EQ(pci.InitPort(window_, kTypeBoard), 0);
  EXPECT_EQ(pci.StartMonitoring(), 1);
  EXPECT_EQ(pci.DeviceChangeEvent(), 0);
  EXPECT_EQ(pci.StopMonitoring(), 1);
  EXPECT_EQ(pci.StopMonitoring(), 1);
  EXPECT_TRUE(keys_.empty());
}

// The board's DriverData keys holding `value` (under the machine's class keys).
std::vector<std::string> DriverDataKeys(const char* value) {
  std::vector<std::string> found;
  const std::string root = "SYSTEM\\CurrentControlSet\\Control\\Class";
  vantra::registry::RegKey classes(HKEY_LOCAL_MACHINE);
  if (!classes.OpenKeyReadOnly(root)) return found;
  for (const auto& c : classes.GetKeyNames()) {
    vantra::registry::RegKey cls(HKEY_LOCAL_MACHINE);
    if (!cls.OpenKeyReadOnly(root + "\\" + c)) continue;
    for (const auto& d : cls.GetKeyNames()) {
      const std::string path = root + "\\" + c + "\\" + d + "\\DriverData";
      vantra::registry::RegKey data(HKEY_LOCAL_MACHINE);
      if (data.OpenKeyReadOnly(path) && data.ValueExists(value)) found.push_back(path);
    }
  }
  return found;
}

TEST_F(BoardFallback, TunerInfraredOneReadsTheCodeOverTheTunersI2c) {
  const auto keys = DriverDataKeys("TunerIrEnabled");
  ASSERT_FALSE(keys.empty()) << "the driver wrote no TunerIrEnabled";
  for (const auto& k : keys) {
    vantra::registry::RegKey data(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(data.OpenKey(k, false));
    data.WriteDword("TunerIrEnabled", 1);
  }
  COskaRemote board;
  ASSERT_EQ(board.Exists(nullptr), 1);
  ASSERT_EQ(board.Run(), 0);
  uint32_t word = 0;
  board.GetCode(&word);
  EXPECT_EQ(word, 0u) << "no key held: the receiver reads nothing";
  // Held while read: the host holds the key for the time given.
  std::thread press([] { Press(0x0025F900u, 3000); });
  for (int i = 0; i < 100 && DecodeBoardWord(word) == std::nullopt; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    board.GetCode(&word);
  }
  press.join();
  const auto key = DecodeBoardWord(word);
  ASSERT_TRUE(key) << std::hex << word;
  EXPECT_EQ(key->code, 0x25);
  EXPECT_EQ(key->set, 0xF9);
  EXPECT_EQ(board.Stop(), 0);
}

// The Bt878 DVB-T card in the host: its tuner driver runs no poller and offers the receiver
// over the tuner's bus ("TunerIrEnabled" 1), where the host's key press reaches the window.
class Bt878Fallback : public BoardFallback {
 protected:
  std::vector<std::string> HostArgs() const override {
    return {"--no-pacing", "--board", std::string(VANTRA_BINARY_DIR) + "/bin/boards/bt878-dvbt.board"};
  }
};

TEST_F(Bt878Fallback, AKeyOnTheCardsRemoteIsReadOverTheTunersBus) {
  const auto keys = DriverDataKeys("TunerIrEnabled");
  ASSERT_EQ(keys.size(), 1u);
  vantra::registry::RegKey data(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(data.OpenKeyReadOnly(keys[0]));
  EXPECT_EQ(data.ReadDword("TunerIrEnabled"), 1u);
  ASSERT_NO_FATAL_FAILURE(MonitorAndPressUntilAKeyCame(400));
  EXPECT_EQ(keys_.front().code, 0x25);
  EXPECT_EQ(keys_.front().set, 0xF9);
  EXPECT_EQ(receiver_->StopMonitoring(), 1);
}

// The T-DMB card in the host: its tuner driver knows the card as a T-DMB board outside its
// table of boards with a remote, so it switches no infrared on (the card's receiver stays
// unread): no board offers a remote, and the board's front object has none to run.
class TdmbFallback : public BoardFallback {
 protected:
  std::vector<std::string> HostArgs() const override {
    return {"--no-pacing", "--board", std::string(VANTRA_BINARY_DIR) + "/bin/boards/tdmb.board"};
  }
};

TEST_F(TdmbFallback, TheCardOffersNoRemote) {
  const auto tuners = DriverDataKeys("TunerType");
  ASSERT_EQ(tuners.size(), 1u) << "the card's tuner driver installed";
  vantra::registry::RegKey tuner(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(tuner.OpenKeyReadOnly(tuners[0]));
  EXPECT_EQ(tuner.ReadDword("TunerType"), 23u) << "the T-DMB tuner";
  EXPECT_TRUE(DriverDataKeys("TunerIrEnabled").empty());
  EXPECT_TRUE(DriverDataKeys("OskaIrCode").empty()) << "no infrared poller";
  COskaRemote board;
  EXPECT_EQ(board.Exists(nullptr), 0);
  EXPECT_EQ(board.Run(), 7);
  uint32_t word = 0;
  board.GetCode(&word);
  EXPECT_EQ(word, 0xDEADBEEFu);
}

}  // namespace
}  // namespace remokey
