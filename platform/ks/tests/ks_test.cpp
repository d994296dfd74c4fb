/*
 * Checks the small services driver code builds on: a clock that steps instead of sleeping, a
 * tagged pool with failures on demand, formatted debug output and locks. Clock cases install or
 * read a SteppingClock, so long delays pass without real waiting. The pool and debug cases change
 * shared settings and leave them as they were.
 */
#include "ks/ks.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(KsClock, SteppingDelaysCostNothingAndAddUp) {
  ks::SteppingClock vc;
  win::ScopedClock use(vc);
  uint64_t t0 = ks::now_us();
  // 27 steps of 50 ms make 1350 ms, or 1,350,000 µs, and the stall adds 40.
  for (int i = 0; i < 27; ++i) ks::delay_ms(50);  // a 1.35 s lock wait
  ks::stall_us(40);
  EXPECT_EQ(ks::now_us() - t0, 1350000u + 40u);
}

TEST(KsPool, TagsCountAndInjectedFailures) {
  constexpr uint32_t tag = ks::pool_tag("Tst1");
  // The first character takes the lowest byte: T is 54 and 1 is 31, giving 0x31747354.
  EXPECT_EQ(tag, 0x31747354u);
  int* a = ks::pool_new<int>(tag, 5);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ks::pool_outstanding(tag), 1u);
  // One allocation passes, the next one fails, and after that the pool works normally again.
  ks::pool_fail_after(1, 1);
  int* b = ks::pool_new<int>(tag, 6);  // skipped, succeeds
  int* c = ks::pool_new<int>(tag, 7);  // fails
  int* d = ks::pool_new<int>(tag, 8);  // back to normal
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  ks::pool_delete(a, tag);
  ks::pool_delete(b, tag);
  ks::pool_delete(d, tag);
  EXPECT_EQ(ks::pool_outstanding(tag), 0u);
}

TEST(KsDebug, PrintsBracketedDriverAndLevel) {
  std::vector<std::string> lines;
  auto old = ks::set_debug_sink([&](const std::string& l) { lines.push_back(l); });
  ks::dbg_print("chiplib", ks::DebugLevel::Warning, "tuner %d at %02X", 22, 0xC0);
  // The sink refers to the local vector, so the old one goes back before that vector is gone.
  ks::set_debug_sink(old);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[chiplib] WARNING: tuner 22 at C0");
}

TEST(KsLocks, MutexIsReentrantAndExcludesOthers) {
  ks::Mutex m;
  int counter = 0;
  auto work = [&] {
    for (int i = 0; i < 1000; ++i) {
      std::lock_guard<ks::Mutex> g(m);
      std::lock_guard<ks::Mutex> again(m);  // the owner may take it twice
      // A plain int, so the total of 2000 depends on the lock keeping the threads apart.
      ++counter;
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  EXPECT_EQ(counter, 2000);
  ks::SpinLock s;
  s.acquire();
  s.release();
}

TEST(KsClock, SteppingClockCalendarStartsAt2026) {
  ks::SteppingClock vc;
  FILETIME ft = win::to_filetime(vc.system_time());
  SYSTEMTIME st{};
  ASSERT_TRUE(win::FileTimeToSystemTime(&ft, &st));
  EXPECT_EQ(st.wYear, 2026);
  EXPECT_EQ(st.wMonth, 1);
  EXPECT_EQ(st.wDay, 1);
}
