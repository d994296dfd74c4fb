// The demodulator's polling thread on the platform clock: first delay, poll period, stop and
// join; and the delay routine's limits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "usbstick/system_thread.h"
#include "win/clock.h"

namespace {

std::atomic<int> g_polls{0};
void count_poll(void*) { ++g_polls; }

TEST(PollingThread, PollsAfterTheFirstDelayThenEveryPeriodUntilStopped) {
  win::VirtualClock clock;
  win::ScopedClock scoped(clock);
  g_polls = 0;
  usbstick::CPollingObject o;
  o.firstDelayMs = 10;
  o.pollPeriodMs = 100;
  o.poll = count_poll;
  ASSERT_EQ(usbstick::StartSystemThread(&o), STATUS_SUCCESS);
  EXPECT_EQ(usbstick::StartSystemThread(&o), STATUS_INVALID_PARAMETER);  // one thread per object
  clock.wait_for_waiters(1);
  EXPECT_EQ(g_polls.load(), 0);
  clock.advance_ms(10);
  while (g_polls.load() < 1) std::this_thread::yield();
  clock.wait_for_waiters(1);  // now in the poll period
  EXPECT_EQ(g_polls.load(), 1);
  clock.advance_ms(100);
  clock.wait_for_waiters(1);  // the next first delay
  clock.advance_ms(10);
  while (g_polls.load() < 2) std::this_thread::yield();

  std::thread stopper([&] { usbstick::StopSystemThread(&o); });
  clock.wait_for_waiters(1);
  clock.advance_ms(100);  // ends the period; the loop sees the flag
  stopper.join();
  EXPECT_EQ(o.thread, nullptr);
  EXPECT_EQ(g_polls.load(), 2);
  usbstick::StopSystemThread(&o);  // nothing runs: nothing happens
}

TEST(PollingThread, DelaysOfZeroAndAboveFourSecondsAreSkipped) {
  win::VirtualClock clock;
  win::ScopedClock scoped(clock);
  const int64_t start = clock.now();
  usbstick::DelayMs(0);
  usbstick::DelayMs(4001);  // would block on the stopped clock if it slept
  EXPECT_EQ(clock.now(), start);

  g_polls = 0;
  usbstick::CPollingObject o;  // no delays at all: polls back to back
  o.poll = count_poll;
  ASSERT_EQ(usbstick::StartSystemThread(&o), STATUS_SUCCESS);
  while (g_polls.load() < 3) std::this_thread::yield();
  usbstick::StopSystemThread(&o);
  const int after = g_polls.load();
  EXPECT_GE(after, 3);
}

}  // namespace
