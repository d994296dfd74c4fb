// The wake-up clock library against the CX2388x card's clock model and its driver in this
// process: the bytes each command writes to the clock, the refusals, and the machine's wake
// alarm (a fake sysfs folder) asked and withdrawn beside the board's.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "power/power.h"
#include "rtc/rtc_control.h"
#include "support/cx88_rig.h"
#include "vantra/testing.h"
#include "win/clock.h"
#include "win/seams.h"

namespace {

using Writes = std::vector<std::pair<uint8_t, uint8_t>>;

// Real waits (the driver and the board run on them) and a calendar the test sets.
class SetCalendar final : public win::Clock {
 public:
  int64_t now() override { return real_.now(); }
  int64_t system_time() override { return at_.load(); }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline) override {
    return real_.wait_until(cv, lock, deadline);
  }
  void Set(int y, int mo, int d, int h, int mi, int s) {
    SYSTEMTIME st{uint16_t(y), uint16_t(mo), 0, uint16_t(d), uint16_t(h), uint16_t(mi), uint16_t(s), 0};
    FILETIME ft{};
    win::SystemTimeToFileTime(&st, &ft);
    at_ = win::from_filetime(ft);
  }

 private:
  win::RealClock real_;
  std::atomic<int64_t> at_{0};
};

// The library as its callers load it: by absolute path from the program folder.
struct Library {
  void* lib = dlopen(VANTRA_BINARY_DIR "/bin/OskaRtc.so", RTLD_NOW | RTLD_LOCAL);
  int32_t (*handler)(int32_t, void*) =
      lib ? reinterpret_cast<int32_t (*)(int32_t, void*)>(dlsym(lib, "IRtcControlHandler")) : nullptr;
  ~Library() {
    if (lib) dlclose(lib);
  }
  int32_t operator()(int32_t command, const std::vector<uint16_t>& time = {}) {
    uint16_t block[8] = {};
    std::memcpy(block, time.data(), std::min<size_t>(time.size(), 8) * 2);
    return handler(command, block);
  }
  int32_t Has() {
    int32_t block[4] = {-1, 0, 0, 0};
    handler(rtc::kRtcHasRtc, block);
    return block[0];
  }
};

class RtcBoard : public ::testing::Test {
 protected:
  RtcBoard() {
    if (const char* tz = std::getenv("TZ")) tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~RtcBoard() override {
    rig_.Stop([] {});
    if (tz_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", tz_.c_str(), 1);
    tzset();
  }
  // What the clock received since `from`.
  Writes Since(size_t from) {
    const auto& all = rig_.board->clock().writes();
    return Writes(all.begin() + long(from), all.end());
  }
  std::string WakeAlarm() {
    std::ifstream in(sysfs_.path() / "rtc0" / "wakealarm");
    std::string s;
    std::getline(in, s);
    return s;
  }

  std::string tz_;
  vantra::testing::TempHome home_;
  vantra::testing::TempHome sysfs_;
  SetCalendar calendar_;
  win::ScopedClock scoped_{calendar_};
  tuners::testing::Cx88Rig rig_;
};

TEST_F(RtcBoard, SetsTheClockArmsAndCancelsTheAlarmWithTheMachinesWakeAlarm) {
  std::filesystem::create_directories(sysfs_.path() / "rtc0");
  std::ofstream(sysfs_.path() / "rtc0" / "wakealarm") << "\n";
  win::Seam<win::WakeAlarm(int64_t)>::Scoped keep(win::seams::wake_alarm(), nullptr);
  power::InstallWakeAlarm(sysfs_.path().string());

  rig_.Start(hw::Cx88Board::Kind::Dvbt, 267);
  calendar_.Set(2009, 7, 31, 23, 59, 58);
  Library rtc;
  ASSERT_NE(rtc.handler, nullptr) << dlerror();
  EXPECT_EQ(rtc.Has(), 0) << "no clock before the object is created";
  ASSERT_EQ(rtc(rtc::kRtcCreate), 0);
  EXPECT_NE(rtc(rtc::kRtcCreate), 0) << "a second create is refused";
  EXPECT_EQ(rtc.Has(), 1);

  size_t at = rig_.board->clock().writes().size();
  const std::vector<uint16_t> christmas = {2009, 12, 4, 24, 13, 5, 0, 0};
  EXPECT_EQ(rtc(rtc::kRtcSetAlarm, christmas), 0);
  EXPECT_EQ(Since(at), Writes{}) << "no alarm before the clock is set";

  EXPECT_EQ(rtc(rtc::kRtcSetTime), 1);
  EXPECT_EQ(Since(at), (Writes{{7, 0x10}, {0, 0x58}, {1, 0x59}, {2, 0xA3}, {3, 0x31}, {4, 0x07}, {5, 0x09}, {6, 0}}));

  // Times the clock cannot hold are outside input: nothing is written.
  at = rig_.board->clock().writes().size();
  for (const auto& bad : std::vector<std::vector<uint16_t>>{{2009, 13, 0, 24, 13, 5, 0, 0},
                                                           {2009, 12, 0, 0, 13, 5, 0, 0},
                                                           {2009, 12, 0, 24, 24, 5, 0, 0},
                                                           {2009, 12, 0, 24, 13, 60, 0, 0}})
    EXPECT_EQ(rtc(rtc::kRtcSetAlarm, bad), 0);
  EXPECT_EQ(Since(at), Writes{});

  // Another client of the wake alarm (a resume timer) asked for a later time first.
  const int other = 0;
  const int64_t later = (1262304000LL /* 2010-01-01 */) * UNITS + win::kFiletimeUnixEpoch;
  ASSERT_EQ(win::RequestWakeAlarm(&other, later), win::WakeAlarm::kSet);
  EXPECT_EQ(WakeAlarm(), "1262304000");

  EXPECT_EQ(rtc(rtc::kRtcSetAlarm, christmas), 0);
  EXPECT_EQ(Since(at), (Writes{{12, 0x80}, {13, 0x85}, {14, 0x93}, {15, 0xA4}, {16, 0x92}, {8, 0x40}}));
  EXPECT_TRUE(rig_.board->clock().alarm_armed());
  // 2009-12-24 13:05:00 UTC in seconds since 1970: the earlier of the two.
  EXPECT_EQ(WakeAlarm(), "1261659900");

  at = rig_.board->clock().writes().size();
  EXPECT_EQ(rtc(rtc::kRtcCancelAlarm), 0);
  EXPECT_EQ(Since(at), (Writes{{8, 0}}));
  EXPECT_FALSE(rig_.board->clock().alarm_armed());
  EXPECT_EQ(WakeAlarm(), "1262304000") << "the other client's time stays";
  EXPECT_EQ(rtc(rtc::kRtcCancelAlarm), 0);
  EXPECT_EQ(WakeAlarm(), "1262304000");
  win::RequestWakeAlarm(&other, 0);
  EXPECT_EQ(WakeAlarm(), "0");

  EXPECT_EQ(rtc(rtc::kRtcDestroy), 0);
  at = rig_.board->clock().writes().size();
  EXPECT_EQ(rtc(rtc::kRtcSetTime), 0) << "nothing after the object is gone";
  EXPECT_EQ(rtc.Has(), 0);
  EXPECT_EQ(Since(at), Writes{});
}

// Without a board that carries the clock the library says so and touches nothing.
TEST(RtcNoBoard, NoClockNoTimeNoAlarm) {
  vantra::testing::TempHome home;
  int64_t asked = -1;
  win::Seam<win::WakeAlarm(int64_t)>::Scoped wake(win::seams::wake_alarm(), [&](int64_t t) {
    asked = t;
    return win::WakeAlarm::kSet;
  });
  Library rtc;
  ASSERT_NE(rtc.handler, nullptr) << dlerror();
  ASSERT_EQ(rtc(rtc::kRtcCreate), 0);
  EXPECT_EQ(rtc.Has(), 0);
  EXPECT_EQ(rtc(rtc::kRtcSetTime), 0);
  EXPECT_EQ(rtc(rtc::kRtcSetAlarm, {2030, 1, 0, 1, 0, 0, 0, 0}), 0);
  EXPECT_EQ(rtc(rtc::kRtcCancelAlarm), 0);
  EXPECT_EQ(rtc(9999), 0);
  EXPECT_EQ(rtc(rtc::kRtcDestroy), 0);
  EXPECT_EQ(asked, -1);
}

}  // namespace
