// Named objects between real processes: a mutex held by a running (then killed) program or
// by util-linux flock(1), the slots of a process that died holding them, and waitable timers
// on the virtual clock.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "vantra/testing.h"
#include "win/clock.h"
#include "win/messages.h"
#include "win/named.h"
#include "win/process.h"
#include "win/seams.h"
#include "win/sync.h"

namespace {

namespace fs = std::filesystem;

// Waits (bounded, real time) for `done`.
bool await(const std::function<bool()>& done) {
  // 2000 tries with 5 ms between them give about 10 seconds before giving up.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    Sleep(5);
  }
  return false;
}

// Starts the helper program and returns from the constructor once its ready file exists. The
// helper writes that file after taking its object, so from then on the object is held. The struct
// owns the process handle and ends the process if the test has not.
struct Child {
  HANDLE process = nullptr;
  DWORD pid = 0;
  explicit Child(const std::vector<std::string>& args, const fs::path& ready) {
    process = win::start_process(NAMED_CHILD, args, &pid);
    EXPECT_NE(process, nullptr);
    EXPECT_TRUE(await([&] { return fs::exists(ready); }));
  }
  // SIGKILL cannot be caught, so no destructor in the child runs and nothing is released by its
  // code. The wait makes sure the process is gone before the test goes on.
  void kill9() {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
  }
  ~Child() {
    // A zero wait asks whether the process has already ended, so a pid that may since belong to
    // another process is not signalled a second time.
    if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) kill9();
    CloseHandle(process);
  }
};

TEST(NamedAcrossProcesses, SecondStartSeesTheMutexAndAfterKill9ANewOneStarts) {
  vantra::testing::TempHome home;
  Child first({"mutex", kViewerMutexName, (home.path() / "ready").string()}, home.path() / "ready");
  HANDLE m = CreateMutex(nullptr, TRUE, kViewerMutexName);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // CreateMutex hands back a handle even when the name was taken, so this one has to be closed
  // before the retry.
  CloseHandle(m);
  first.kill9();
  m = CreateMutex(nullptr, TRUE, kViewerMutexName);
  EXPECT_NE(m, nullptr);
  EXPECT_NE(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(m);
}

TEST(NamedAcrossProcesses, FlockHoldingOurLockFileMeansAlreadyExists) {
  if (!vantra::testing::have_program("flock")) GTEST_SKIP() << "util-linux flock is missing";
  vantra::testing::TempHome home;
  const std::string path = win::named_object_path(kTrayMutexName, ".mutex");
  DWORD pid = 0;
  // With -o, flock closes its lock descriptor before starting the command, so the lock belongs to
  // the flock process alone and killing that frees it. The sleep can outlive it, and the
  // redirections keep it from holding the test's output open.
  HANDLE flock = win::start_process("flock", {"-o", path, "-c", "exec sleep 20 </dev/null >/dev/null 2>&1"}, &pid);
  ASSERT_NE(flock, nullptr);
  // With -n, flock fails at once when the lock is taken, so a non-zero exit means that the other
  // process has it.
  const std::string probe = "flock -n " + vantra::testing::shell_quote(path) + " true";
  ASSERT_TRUE(await([&] { return vantra::testing::run(probe) != 0; }));
  {
    win::NamedMutex ours(kTrayMutexName);
    EXPECT_TRUE(ours.already_existed());
    EXPECT_FALSE(ours.owned());
  }
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  WaitForSingleObject(flock, 10000);
  CloseHandle(flock);
  win::NamedMutex again(kTrayMutexName);
  EXPECT_TRUE(again.owned());
}

TEST(NamedAcrossProcesses, ADeadHoldersSlotsAreRepairedAndFreed) {
  vantra::testing::TempHome home;
  const char* kBlock = "DeviceUseInfoSharedMem";
  // Opened here before the child starts and kept open, so the bytes the child wrote are still
  // there after it is killed.
  win::SharedMemory block(kBlock, 1024);
  ASSERT_TRUE(block.valid());
  auto* bytes = static_cast<uint8_t*>(block.data());
  Child holder({"slot", kBlock, "3", (home.path() / "ready").string()}, home.path() / "ready");
  win::SlotOwners owners(kBlock, 16);
  ASSERT_TRUE(owners.valid());
  EXPECT_EQ(owners.holder(3), holder.pid);
  EXPECT_FALSE(owners.claim(3));
  EXPECT_TRUE(owners.reclaim_dead().empty());  // alive: nothing to repair
  // The record starts at 8 + 32 * slot and its flag is 20 bytes in: slot 3 gives 8 + 96 + 20 =
  // 124.
  EXPECT_EQ(bytes[8 + 32 * 3 + 20], 1);
  EXPECT_TRUE(owners.claim(5));

  holder.kill9();
  std::vector<size_t> repaired;
  // The callback is given the slot so that the caller can mend the shared record; the freed slots
  // also come back as a list. Claiming and reclaiming track ownership, while the flag byte is left
  // to the callers.
  EXPECT_EQ(owners.reclaim_dead([&](size_t slot) {
    bytes[8 + 32 * slot + 20] = 0;
    repaired.push_back(slot);
  }), std::vector<size_t>{3});
  EXPECT_EQ(repaired, std::vector<size_t>{3});
  EXPECT_EQ(bytes[8 + 32 * 3 + 20], 0);
  EXPECT_EQ(owners.holder(3), 0u);
  EXPECT_EQ(owners.holder(5), GetCurrentProcessId());  // ours is not taken for dead
  EXPECT_TRUE(owners.claim(3));
  // Ownership goes by SlotOwners object and not just by process: a second object here cannot claim
  // a slot the first one holds.
  win::SlotOwners other(kBlock, 16);  // a second user in this process sees ours as held
  EXPECT_FALSE(other.claim(3));
  EXPECT_TRUE(other.reclaim_dead().empty());
}

TEST(WaitableTimers, FireOnTheVirtualClockAndTheResumeFlagReachesTheWakeSeam) {
  win::VirtualClock vc;
  win::ScopedClock sc(vc);
  std::vector<int64_t> alarms;
  win::Seam<win::WakeAlarm(int64_t)>::Scoped wake(win::seams::wake_alarm(), [&](int64_t at) {
    alarms.push_back(at);
    return win::WakeAlarm::kSet;
  });
  HANDLE t = CreateWaitableTimer(nullptr, TRUE, "VelmoWaitableTimer");
  ASSERT_NE(t, nullptr);
  HANDLE again = CreateWaitableTimer(nullptr, TRUE, "VelmoWaitableTimer");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  LARGE_INTEGER due;
  // A negative due time is relative, in units of 100 ns, so 480 s is 4,800,000,000 units, too many
  // for 32 bits. The alarm seam gets the absolute time, the wall clock plus that amount.
  due.QuadPart = -480LL * 10000000;  // 480 s from now
  const int64_t wall = vc.system_time();
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, TRUE));
  EXPECT_EQ(alarms, std::vector<int64_t>{wall + 480LL * 10000000});
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT);
  // The clock is moved once something waits on it, so that the timer is in place to notice.
  // 479,000 ms leaves it one second short, and the next 1,000 ms reach 480 s.
  vc.wait_for_waiters(1);
  vc.advance_ms(479000);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  vc.advance_ms(1000);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);  // manual reset: stays signalled

  // Cancel clears the alarm; without a wake-up alarm the call still succeeds and says so.
  EXPECT_TRUE(CancelWaitableTimer(t));
  EXPECT_EQ(alarms.back(), 0);
  {
    win::Seam<win::WakeAlarm(int64_t)>::Scoped none(win::seams::wake_alarm(),
                                                     [](int64_t) { return win::WakeAlarm::kUnsupported; });
    EXPECT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);  // setting it made it unsignalled
  }
  CloseHandle(again);
  CloseHandle(t);
  // With both handles closed the name is gone, so it can no longer be opened.
  EXPECT_EQ(OpenWaitableTimer(TIMER_ALL_ACCESS, FALSE, "VelmoWaitableTimer"), nullptr);
}

TEST(WaitableTimers, AutoResetWithAPeriodFiresAgain) {
  win::VirtualClock vc;
  win::ScopedClock sc(vc);
  HANDLE t = CreateWaitableTimer(nullptr, FALSE, nullptr);
  LARGE_INTEGER due;
  due.QuadPart = -10000000;  // 1 s
  ASSERT_TRUE(SetWaitableTimer(t, &due, 500, nullptr, nullptr, FALSE));
  vc.wait_for_waiters(1);
  vc.advance_ms(1000);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);  // taken by the wait
  // The timer has to be waiting for its next period before the clock moves again; 500 ms then
  // fires it a second time without a new SetWaitableTimer.
  vc.wait_for_waiters(1);
  vc.advance_ms(500);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  CloseHandle(t);
}

}  // namespace
