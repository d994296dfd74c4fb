/*
 * Drives the window, message and timer calls through small scenarios and checks return values,
 * error codes and the thread on which a procedure ran. Some tests keep everything on the test
 * thread, while others put a window on a second thread and send to it from outside. Where timing
 * matters, a VirtualClock installed by ScopedClock replaces real waiting: the test first waits
 * until a known number of threads are blocked, then advances the time. Events called gates hold a
 * thread at a chosen point, and atomics carry handles and counts between threads. A looping window
 * thread must receive WM_CLOSE before it is joined, because that message makes its loop quit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "win/clock.h"
#include "win/messages.h"
#include "win/sync.h"
#include "win/window.h"

namespace {

// Spins until the count is at least n. It has no time limit of its own, so the awaited step must
// already be certain to happen.
void await(const std::atomic<int>& v, int n) {
  while (v.load() < n) std::this_thread::yield();
}

// Runs a window on its own thread with a message loop until WM_QUIT.
class WindowThread {
 public:
  // Returns only after the new thread has stored owner_ and hwnd_ and set ready_, so hwnd() and
  // owner() need no lock afterwards.
  explicit WindowThread(WndProc proc) {
    ready_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    thread_ = win::Thread([this, proc = std::move(proc)] {
      // Both members must be written before SetEvent, which is what lets the constructor return.
      owner_ = GetCurrentThreadId();
      hwnd_ = CreateWindow("TTestWindow", "Test", proc);
      SetEvent(ready_);
      MSG msg;
      while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
      // For WM_QUIT, wParam holds the code given to PostQuitMessage, and it becomes the thread's
      // exit value.
      return static_cast<DWORD>(msg.wParam);
    });
    WaitForSingleObject(ready_, INFINITE);
  }
  // Does not ask the loop to stop. The test has to close the window and call join() first.
  ~WindowThread() { CloseHandle(ready_); }
  HWND hwnd() const { return hwnd_; }
  DWORD owner() const { return owner_; }
  void join() { thread_.join(); }

 private:
  HANDLE ready_;
  HWND hwnd_ = nullptr;
  DWORD owner_ = 0;
  // Declared last, so it is destroyed before the members its lambda writes through this.
  win::Thread thread_;
};

}  // namespace

TEST(Windows, PostedMessagesArriveInOrderAndQuitEndsTheLoop) {
  std::vector<WPARAM> seen;
  HWND hwnd = CreateWindow("TTest", "Posted", [&](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
    if (msg == WM_PVR_DLL_EVENT) seen.push_back(w);
    return DefWindowProc(h, msg, w, l);
  });
  ASSERT_TRUE(IsWindow(hwnd));
  EXPECT_EQ(GetWindowClassName(hwnd), "TTest");
  // The index sits in the high half and a fixed 7 in the low half, giving 7, 65543, 131079 and so
  // on, so a lost or swapped message shows up in seen.
  for (WPARAM i = 0; i < 5; ++i) ASSERT_TRUE(PostMessage(hwnd, WM_PVR_DLL_EVENT, (i << 16) | 7, 0));
  // Called with five messages still queued. The loop must deliver all of them before GetMessage
  // reports the quit and returns 0.
  PostQuitMessage(3);
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0)) DispatchMessage(&msg);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
  ASSERT_EQ(seen.size(), 5u);
  for (WPARAM i = 0; i < 5; ++i) EXPECT_EQ(seen[i], (i << 16) | 7);
  // The loop consumed the quit message too, so nothing may be left in the queue.
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_TRUE(DestroyWindow(hwnd));
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(PostMessage(hwnd, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(Windows, SendFromTheOwnerThreadCallsTheProcedureDirectly) {
  HWND hwnd = CreateWindow("TTest", "Direct", [](HWND, UINT msg, WPARAM w, LPARAM) -> LRESULT {
    return msg == WM_USER ? static_cast<LRESULT>(w * 2) : 0;
  });
  EXPECT_EQ(SendMessage(hwnd, WM_USER, 21, 0), 42);
  DestroyWindow(hwnd);
  // The procedure would answer 42, so 0 shows that it is no longer called once the window is gone.
  EXPECT_EQ(SendMessage(hwnd, WM_USER, 21, 0), 0);
}

TEST(Windows, SendFromAnotherThreadRunsOnTheOwnerLoopAndWaitsForTheResult) {
  std::atomic<DWORD> handled_on{0};
  WindowThread wt([&](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
    if (msg == WM_RESERVATION_CHECK) {
      handled_on = GetCurrentThreadId();
      return 1234;
    }
    // PostQuitMessage acts on the calling thread's queue, which works here because the procedure
    // runs on the owner thread.
    if (msg == WM_CLOSE) PostQuitMessage(0);
    return DefWindowProc(h, msg, w, l);
  });
  // The call returns only after the handler has finished, so handled_on is already set when the
  // next line reads it.
  EXPECT_EQ(SendMessage(wt.hwnd(), WM_RESERVATION_CHECK, 0, 0), 1234);
  EXPECT_EQ(handled_on.load(), wt.owner());
  EXPECT_EQ(GetWindowThreadProcessId(wt.hwnd(), nullptr), wt.owner());
  SendMessage(wt.hwnd(), WM_CLOSE, 0, 0);  // destroys the window and ends the loop
  wt.join();
  EXPECT_FALSE(IsWindow(wt.hwnd()));
}

TEST(Windows, SendsBetweenTwoThreadsDoNotLockUp) {
  // Each window, while handling a message, sends one to the other thread's window.
  std::atomic<HWND> main_window{nullptr};
  HWND mine = CreateWindow("TTest", "Main", [](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
    return msg == WM_APP ? 7 : 0;
  });
  main_window = mine;
  WindowThread wt([&](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
    if (msg == WM_USER) return SendMessage(main_window, WM_APP, 0, 0) + 1;
    if (msg == WM_CLOSE) PostQuitMessage(0);
    return DefWindowProc(h, msg, w, l);
  });
  // The test thread is blocked in this send while the other thread sends WM_APP back to it. It
  // must serve that incoming message while it waits: the inner send gives 7, and the handler adds
  // 1 to make 8.
  EXPECT_EQ(SendMessage(wt.hwnd(), WM_USER, 0, 0), 8);
  PostMessage(wt.hwnd(), WM_CLOSE, 0, 0);
  wt.join();
  DestroyWindow(mine);
}

TEST(Windows, SendTimeoutWithdrawsAMessageTheOwnerNeverTook) {
  win::VirtualClock vc;
  win::ScopedClock use(vc);
  HANDLE gate = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> user_seen{0};
  std::atomic<HWND> hwnd{nullptr};
  win::Thread owner([&] {
    hwnd = CreateWindow("TTest", "Busy", [&](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
      if (msg == WM_USER) user_seen++;
      if (msg == WM_CLOSE) PostQuitMessage(0);
      return DefWindowProc(h, msg, w, l);
    });
    WaitForSingleObject(gate, INFINITE);  // busy: its loop does not run
    MSG msg;
    while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
    return DWORD{0};
  });
  // The owner stores hwnd before it blocks on the gate, so one waiter also means that the handle
  // is ready to use.
  vc.wait_for_waiters(1);
  // The starting values 99 and 1 differ from a failed call's outcome, so the checks can tell "left
  // untouched" from "set to 0".
  DWORD_PTR result = 99;
  LRESULT ok = 1;
  DWORD err = 0;
  {
    win::Thread sender([&] {
      ok = SendMessageTimeout(hwnd, WM_USER, 0, 0, SMTO_NORMAL, 1000, &result);
      // The last error belongs to the calling thread, so it has to be read here and not in the
      // test body.
      err = GetLastError();
      return DWORD{0};
    });
    // The second waiter is the sender inside its timed send. Advancing the clock earlier could let
    // its 1000 ms start after the jump and never run out.
    vc.wait_for_waiters(2);
    vc.advance_ms(1000);
  }
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_EQ(result, 99u);
  SetEvent(gate);
  // The owner's loop runs at last. A WM_USER still pending from the timed-out send would be
  // handled now and raise user_seen above 0.
  SendMessage(hwnd, WM_CLOSE, 0, 0);
  owner.join();
  EXPECT_EQ(user_seen, 0);
  CloseHandle(gate);
}

TEST(Windows, SendToAWindowWhoseThreadEndsReturnsZero) {
  win::VirtualClock vc;  // used only to see who is waiting
  win::ScopedClock use(vc);
  HANDLE gate = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::atomic<HWND> hwnd{nullptr};
  win::Thread owner([&] {
    hwnd = CreateWindow("TTest", "Leaving", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 5; });
    WaitForSingleObject(gate, INFINITE);
    return DWORD{0};  // ends without running its loop
  });
  vc.wait_for_waiters(1);
  LRESULT r = -1;
  {
    win::Thread sender([&] {
      r = SendMessage(hwnd, WM_USER, 0, 0);
      return DWORD{0};
    });
    // Two waiters mean that the send is pending while the owner still sits at the gate, so the
    // thread ends with a message outstanding.
    vc.wait_for_waiters(2);
    SetEvent(gate);
  }
  // The procedure would have returned 5 and r began at -1, so 0 can only come from the send being
  // released when the thread ended.
  EXPECT_EQ(r, 0);
  EXPECT_FALSE(IsWindow(hwnd));
  CloseHandle(gate);
}

TEST(Timers, FireThroughTheLoopAndCoalesceWhileAHandlerBlocks) {
  win::VirtualClock vc;
  win::ScopedClock use(vc);
  HANDLE gate = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> ticks{0};
  WindowThread wt([&](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
    if (msg == WM_TIMER && w == 17) {
      // The count rises before the wait, so await(ticks, 1) can return while the first handler is
      // still blocked. Later ticks do not block.
      if (++ticks == 1) WaitForSingleObject(gate, INFINITE);  // a long handler
      return 0;
    }
    if (msg == WM_CLOSE) PostQuitMessage(0);
    return DefWindowProc(h, msg, w, l);
  });
  ASSERT_EQ(SetTimer(wt.hwnd(), 17, 100, nullptr), 17u);
  vc.wait_for_waiters(1);  // the loop waits for the timer
  // The period is 100 ms: 99 must not fire it, and the single millisecond that follows must.
  vc.advance_ms(99);
  EXPECT_EQ(ticks, 0);
  vc.advance_ms(1);
  await(ticks, 1);
  vc.wait_for_waiters(1);  // the handler blocks
  vc.advance_ms(1000);     // ten periods pass meanwhile
  SetEvent(gate);
  await(ticks, 2);
  vc.wait_for_waiters(1);  // the loop is waiting again
  EXPECT_EQ(ticks, 2) << "periods missed while the handler ran give one message";
  vc.advance_ms(100);
  await(ticks, 3);
  vc.wait_for_waiters(1);
  EXPECT_TRUE(KillTimer(wt.hwnd(), 17));
  // Ten more periods pass after KillTimer, and the final count of 3 shows that none of them
  // produced a message.
  vc.advance_ms(1000);
  PostMessage(wt.hwnd(), WM_CLOSE, 0, 0);
  wt.join();
  EXPECT_EQ(ticks, 3);
  CloseHandle(gate);
}

TEST(Windows, OnlyTheOwnerDestroysAndPeekLeavesMessagesWhenAsked) {
  HWND hwnd = CreateWindow("TTest", "Mine", nullptr);
  // Starts as TRUE so that the later check proves the other thread's call really returned FALSE.
  BOOL destroyed = TRUE;
  {
    win::Thread other([&] {
      destroyed = DestroyWindow(hwnd);
      return DWORD{0};
    });
  }
  EXPECT_FALSE(destroyed);
  PostMessage(hwnd, WM_APP + 1, 1, 2);
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE));
  // The range WM_APP to WM_APP + 5 includes the posted WM_APP + 1. Finding it here shows that
  // PM_NOREMOVE left it queued.
  ASSERT_TRUE(PeekMessage(&msg, hwnd, WM_APP, WM_APP + 5, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_APP + 1);
  EXPECT_EQ(msg.lParam, 2);
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_TRUE(DestroyWindow(hwnd));
}

namespace {

TEST(Windows, ParentsHideChildrenFromTheTopLevelAndFindWindowExWalksThem) {
  HWND guide = CreateWindow("TGuide", "EpgForm", nullptr);
  HWND video = CreateWindow("VideoRenderer", "ActiveMovie Window", nullptr);
  HWND label = CreateWindow("TLabel", "Now", nullptr);
  EXPECT_EQ(FindWindow("videorenderer", nullptr), video);  // top-level while it has no parent
  // SetParent returns the previous parent, and null is the right answer for a window that was
  // top-level.
  EXPECT_EQ(SetParent(video, guide), nullptr);
  EXPECT_EQ(SetParent(label, guide), nullptr);
  EXPECT_EQ(GetParent(video), guide);
  EXPECT_EQ(FindWindow("VideoRenderer", nullptr), nullptr);
  // A null second argument starts at the first child. Passing a child continues after it, so the
  // walk gives video, then label, then null.
  EXPECT_EQ(FindWindowEx(guide, nullptr, nullptr, nullptr), video);
  EXPECT_EQ(FindWindowEx(guide, video, nullptr, nullptr), label);
  EXPECT_EQ(FindWindowEx(guide, label, nullptr, nullptr), nullptr);
  EXPECT_EQ(FindWindowEx(guide, nullptr, "VIDEORENDERER", "activemovie window"), video);
  // No loops: a window cannot go below itself or its own child.
  EXPECT_EQ(SetParent(guide, video), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetParent(guide), nullptr);
  // Moving the child elsewhere answers the old parent; the parent's death frees its children.
  HWND menu = CreateWindow("TMenu", "Menu", nullptr);
  EXPECT_EQ(SetParent(video, menu), guide);
  EXPECT_EQ(FindWindowEx(menu, nullptr, nullptr, nullptr), video);
  EXPECT_TRUE(DestroyWindow(menu));
  EXPECT_EQ(GetParent(video), nullptr);
  EXPECT_EQ(FindWindow("VideoRenderer", nullptr), video);
  for (HWND h : {label, video, guide}) DestroyWindow(h);
}

TEST(Windows, SendNotifyReturnsAtOnceAndTheOwnerHandlesIt) {
  std::atomic<int> handled{0};
  HANDLE release = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  WindowThread w([&](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_APP) {
      // The 5000 ms limit keeps a broken build from hanging: if the notify call waited for the
      // handler, handled would already be 1 at the check below.
      WaitForSingleObject(release, 5000);
      ++handled;
    }
    if (m == WM_CLOSE) PostQuitMessage(0);
    return DefWindowProc(h, m, wp, lp);
  });
  EXPECT_TRUE(SendNotifyMessage(w.hwnd(), WM_APP, 0, 0));
  EXPECT_EQ(handled.load(), 0);  // still blocked in the handler, and we did not wait
  SetEvent(release);
  await(handled, 1);
  SendMessage(w.hwnd(), WM_CLOSE, 0, 0);
  w.join();
  CloseHandle(release);
}

}  // namespace
