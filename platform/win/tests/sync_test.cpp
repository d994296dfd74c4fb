/*
 * Exercises events, semaphores, threads, critical sections and interlocked arithmetic through
 * their results and error codes. Where several threads take part, win::Thread objects live in an
 * inner block; leaving it joins them, so counters read afterwards are final. Successful waits use
 * up an auto-reset event or one unit of a semaphore but leave a manual-reset event set, and many
 * expected values rest on that difference. A timeout of 0 serves as a poll of the current state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "win/clock.h"
#include "win/sync.h"

namespace {
// Waits (in real time) until `v` reaches `n`.
void await(const std::atomic<int>& v, int n) {
  while (v.load() < n) std::this_thread::yield();
}
}  // namespace

TEST(Events, AutoResetWakesOneWaiterPerSet) {
  win::VirtualClock vc;
  win::ScopedClock use(vc);
  HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> woken{0}, timed_out{0};
  {
    std::vector<win::Thread> threads;
    for (int i = 0; i < 3; ++i)
      threads.emplace_back([&] {
        (WaitForSingleObject(ev, 10'000) == WAIT_OBJECT_0 ? woken : timed_out)++;
        return DWORD{0};
      });
    // All three must be blocked before the set, since the test is about waking waiters, not about
    // a thread that finds the event already set.
    vc.wait_for_waiters(3);
    ASSERT_TRUE(SetEvent(ev));
    await(woken, 1);
    vc.wait_for_waiters(2);  // the other two are back waiting: the set was taken once
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    // The virtual clock has stood still so far, so advancing it by the full timeout makes both
    // remaining waits expire without a real ten-second delay.
    vc.advance_ms(10'000);
  }
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(timed_out, 2);
  CloseHandle(ev);
}

TEST(Events, ManualResetReleasesEveryWaiterAndStaysSet) {
  HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> woken{0};
  {
    std::vector<win::Thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        if (WaitForSingleObject(ev, INFINITE) == WAIT_OBJECT_0) woken++;
        return DWORD{0};
      });
    // No need to wait for the threads to block first: the event stays set, so one that arrives
    // late passes as well.
    SetEvent(ev);
  }
  EXPECT_EQ(woken, 4);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  ResetEvent(ev);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST(Waits, WaitAnyAnswersTheLowestSignalledIndexAndTakesOnlyIt) {
  std::vector<HANDLE> evs;
  for (int i = 0; i < 50; ++i) evs.push_back(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  // Set out of order on purpose. The answers come back as 7, 30, 49, so index decides, not the
  // order of signalling, and each wait resets just the event it reports.
  SetEvent(evs[30]);
  SetEvent(evs[7]);
  SetEvent(evs[49]);
  EXPECT_EQ(WaitForMultipleObjects(50, evs.data(), FALSE, 0), WAIT_OBJECT_0 + 7);
  EXPECT_EQ(WaitForMultipleObjects(50, evs.data(), FALSE, 0), WAIT_OBJECT_0 + 30);
  EXPECT_EQ(WaitForMultipleObjects(50, evs.data(), FALSE, 0), WAIT_OBJECT_0 + 49);
  EXPECT_EQ(WaitForMultipleObjects(50, evs.data(), FALSE, 0), WAIT_TIMEOUT);
  for (HANDLE h : evs) CloseHandle(h);
}

TEST(Waits, WaitAllTakesEverythingAtOnceOrNothing) {
  HANDLE a = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  HANDLE b = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE sem = CreateSemaphore(nullptr, 1, 2, nullptr);
  HANDLE all[] = {a, b, sem};
  // a and sem are ready but b is not, so the whole wait times out.
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 0), WAIT_TIMEOUT);
  // Nothing was taken by the failed wait.
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
  // Puts back the unit the check above took; without it the endless wait below could not be
  // satisfied.
  ReleaseSemaphore(sem, 1, nullptr);
  {
    win::Thread setter([&] {
      SetEvent(b);
      return DWORD{0};
    });
    EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, INFINITE), WAIT_OBJECT_0);
  }
  // The successful wait reset both events and took the semaphore from 1 to 0, so each poll times
  // out.
  for (HANDLE h : all) EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  // Naming one object twice in a wait for all is an error, not a timeout.
  HANDLE twice[] = {a, a};
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  for (HANDLE h : all) CloseHandle(h);
}

TEST(Waits, BadHandlesAndCountsFail) {
  HANDLE ev = CreateEvent(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(ev);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(ev));
  EXPECT_FALSE(CloseHandle(ev));
  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, ev);
  EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(many.size()), many.data(), FALSE, 0), WAIT_FAILED);
  // Named events are refused: creation returns null.
  EXPECT_EQ(CreateEvent(nullptr, TRUE, TRUE, "named"), nullptr);
}

TEST(Waits, RealClockTimeOutReturns) {
  HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(ev, 20), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST(Semaphores, CountAndMaximum) {
  HANDLE s = CreateSemaphore(nullptr, 0, 2, nullptr);
  LONG prev = -1;
  // The count goes from 0 to 2, and prev receives the value before the release.
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &prev));
  EXPECT_EQ(prev, 0);
  // One more would pass the maximum of 2. The refused release adds nothing, which the two
  // successful waits and the timeout below confirm.
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  // An initial count above the maximum is rejected.
  EXPECT_EQ(CreateSemaphore(nullptr, 3, 2, nullptr), nullptr);
  CloseHandle(s);
}

TEST(Threads, ExitCodeWaitAndJoin) {
  HANDLE gate = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  DWORD tid = 0;
  std::atomic<DWORD> seen_tid{0};
  // The thread receives a pointer to the local gate, so gate must stay alive until the thread has
  // read it. It stays blocked there until the test sets the event.
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        WaitForSingleObject(*static_cast<HANDLE*>(p), INFINITE);
        return 42;
      },
      &gate, 0, &tid);
  ASSERT_NE(t, nullptr);
  // This overload takes a callable. It overwrites tid, so the comparison below concerns t2, and
  // the wait on t2 ensures seen_tid has been written.
  HANDLE t2 = CreateThread([&] {
    seen_tid = GetCurrentThreadId();
    return DWORD{0};
  }, &tid);
  EXPECT_EQ(WaitForSingleObject(t2, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(seen_tid.load(), tid);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  // Until the thread returns, its exit code reads as STILL_ACTIVE; after the gate opens it becomes
  // 42.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_LOWEST));
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_LOWEST);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  SetEvent(gate);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  for (HANDLE h : {t, t2, gate}) CloseHandle(h);
}

TEST(Threads, ClosingTheLastHandleJoinsARunningThread) {
  std::atomic<bool> finished{false};
  HANDLE gate = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = CreateThread([&] {
    WaitForSingleObject(gate, INFINITE);
    finished = true;
    return DWORD{0};
  });
  // A second thread must open the gate, because this one blocks in CloseHandle until t ends. Were
  // that call to return early, finished could still be false.
  win::Thread opener([&] {
    SetEvent(gate);
    return DWORD{0};
  });
  CloseHandle(t);  // returns only once the thread has ended
  EXPECT_TRUE(finished);
  CloseHandle(gate);
}

TEST(CriticalSections, ReentrantAndExclusive) {
  win::CriticalSection cs;
  win::CritSecLock outer(cs);
  {
    win::CritSecLock inner(cs);  // the same thread again
  }
  // Starts true, so the test also fails if the thread never stores its result.
  std::atomic<bool> other_got_it{true};
  {
    // The attempt must come from another thread, as the owner could simply enter again. The inner
    // lock has been released, but outer still holds the section.
    win::Thread t([&] {
      other_got_it = cs.try_lock();
      if (other_got_it) cs.unlock();
      return DWORD{0};
    });
  }
  EXPECT_FALSE(other_got_it);
}

TEST(Interlocked, CountsExactlyUnderContention) {
  volatile LONG counter = 0;
  volatile LONGLONG big = 0;
  {
    std::vector<win::Thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        // Four threads of 10,000 rounds give 40,000 increments and, at 3 a round, 120,000; a lost
        // update would show as a smaller total.
        for (int k = 0; k < 10000; ++k) {
          InterlockedIncrement(&counter);
          InterlockedExchangeAdd64(&big, 3);
        }
        return DWORD{0};
      });
  }
  EXPECT_EQ(counter, 40000);
  EXPECT_EQ(big, 120000);
  LONG v = 5;
  // The arguments are target, new value, expected value, and the old value is returned. 5 is not
  // 4, so v keeps 5; the second call matches and stores 9.
  EXPECT_EQ(InterlockedCompareExchange(&v, 9, 4), 5);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(InterlockedCompareExchange(&v, 9, 5), 5);
  EXPECT_EQ(v, 9);
}
