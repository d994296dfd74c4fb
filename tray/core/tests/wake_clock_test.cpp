// The wake-up clock client against a fake library with the real exports.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tray/wake_clock.h"
#include "tray_test_support.h"

namespace vantra::tray::test {
namespace {

// Steers the fake library through environment variables and reads back the commands it logs, one
// per line. The variables are unset afterwards so that later tests in the process don't inherit
// them.
class WakeClockTest : public TrayTest {
 protected:
  WakeClockTest() {
    setenv("FAKE_RTC_LOG", log_.c_str(), 1);
    setenv("FAKE_RTC_HAS", "1", 1);
    setenv("FAKE_RTC_SET", "1", 1);
  }
  ~WakeClockTest() override {
    unsetenv("FAKE_RTC_LOG");
    unsetenv("FAKE_RTC_HAS");
    unsetenv("FAKE_RTC_SET");
  }
  std::vector<std::string> Commands() {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Initialised before the constructor body, which passes this path to setenv.
  std::string log_ = (home_.path() / "rtc.log").string();
  const std::string zero_ = " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
};

TEST_F(WakeClockTest, ArmsOnlyAFutureTimeAndCancelsOtherwise) {
  {
    // The inner scope destroys the clock before the log is read, so the expected list covers its
    // shutdown too.
    WakeClock clock(FAKE_RTC_DIR, FAKE_RTC_NAME);
    ASSERT_TRUE(clock.Load(nullptr));
    EXPECT_TRUE(clock.present());
    const TDateTime now = At(2026, 12, 24, 21, 0);
    // Neither this past time nor the zero below may add a 3027 line.
    EXPECT_FALSE(clock.SetAlarm(now - 1, now));
    // The 30 seconds are dropped: in the expected little-endian words, 16 00 37 00 00 00 reads
    // 22:55:00.
    clock.ArmOnClose(At(2026, 12, 24, 22, 55, 30), now);
    clock.ArmOnClose(0, now);
  }
  // 2026 = 0x07ea, December, weekday 0, the 24th, 22:55, seconds and milliseconds 0.
  EXPECT_EQ(Commands(), (std::vector<std::string>{
                            "3024" + zero_, "3029 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "3026" + zero_,
                            "3027 ea 07 0c 00 00 00 18 00 16 00 37 00 00 00 00 00", "3028" + zero_, "3025" + zero_}));
}

TEST_F(WakeClockTest, NoLibraryNoClockAndASilentClockArmsNothing) {
  // The fresh home holds no such library, so loading fails.
  WakeClock missing(home_.path(), "OskaRtc.so");
  std::string error;
  EXPECT_FALSE(missing.Load(&error));
  EXPECT_EQ(error, "Failed to load a library(OskaRtc.so).");
  EXPECT_FALSE(missing.present());
  missing.ArmOnClose(At(2030, 1, 1), At(2026, 1, 1));

  setenv("FAKE_RTC_SET", "0", 1);
  WakeClock silent(FAKE_RTC_DIR, FAKE_RTC_NAME);
  ASSERT_TRUE(silent.Load(nullptr));
  EXPECT_FALSE(silent.SetAlarm(At(2030, 1, 1), At(2026, 1, 1)));
  setenv("FAKE_RTC_HAS", "0", 1);
  WakeClock none(FAKE_RTC_DIR, FAKE_RTC_NAME);
  ASSERT_TRUE(none.Load(nullptr));
  EXPECT_FALSE(none.present());
  // The log is shared by the clocks of this test. 3027 carries the alarm time, so a refused alarm
  // has to stop before that command.
  for (const auto& c : Commands()) EXPECT_NE(c.substr(0, 4), "3027") << c;
}

}  // namespace
}  // namespace vantra::tray::test
