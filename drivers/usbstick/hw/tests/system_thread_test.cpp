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

// Moves the stopped clock a millisecond at a time until `done` holds (other threads may wait
// on the clock too, so waiter counts say nothing about the polling thread); returns the
// milliseconds it moved.
template <class Done>
int64_t step_until(win::VirtualClock& clock, Done done) {
  int64_t ms = 0;
  while (!done()) {
    clock.advance_ms(1);
    ++ms;
    std::this_thread::yield();
  }
  return ms;
}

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
  // The first poll comes no sooner than the first delay, the next no sooner than the period
  // and the first delay again.
  // Counted from the start: the first poll may be seen a step after it came.
  const int64_t first = step_until(clock, [] { return g_polls.load() >= 1; });
  EXPECT_GE(first, 10);
  EXPECT_GE(first + step_until(clock, [] { return g_polls.load() >= 2; }), 120);

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    usbstick::StopSystemThread(&o);
    stopped = true;
  });
  step_until(clock, [&] { return stopped.load(); });  // the loop sees the flag when its sleep ends
  stopper.join();
  EXPECT_EQ(o.thread, nullptr);
  const int atStop = g_polls.load();
  clock.advance_ms(1000);  // the thread is gone: no more polls
  EXPECT_EQ(g_polls.load(), atStop);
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
