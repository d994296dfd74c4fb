/*
 * Checks named mutexes and shared memory between this process and forked children, along with the
 * Win32 calls for them. Each test works in its own temporary home, so names do not collide with a
 * running program. Children report by exit status or through a pipe, because a failed expectation
 * inside a fork would not reach the parent's results. Lifetimes matter throughout: a name counts
 * as existing while some holder is alive, so the inner blocks decide when it becomes free.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "vantra/testing.h"
#include "win/messages.h"
#include "win/named.h"
#include "win/sync.h"

using vantra::testing::TempHome;

namespace {
// Runs `child` in a forked process and returns its exit status.
int in_child(const std::function<int()>& child) {
  const pid_t pid = fork();
  // _exit ends the child without running the exit handlers and static destructors copied from the
  // test program. A child that dies from a signal is reported as -1.
  if (pid == 0) _exit(child());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

TEST(NamedMutex, SecondHolderInAnotherProcessSeesItExists) {
  TempHome home;
  // The mutex is a temporary that is destroyed within the expression, so the probe does not keep
  // the name held.
  auto probe = [] { return win::NamedMutex(kViewerMutexName).already_existed() ? 1 : 0; };
  {
    win::NamedMutex first(kViewerMutexName);
    ASSERT_TRUE(first.owned());
    EXPECT_FALSE(first.already_existed());
    EXPECT_EQ(in_child(probe), 1);
    win::NamedMutex again(kViewerMutexName);  // in this process too
    EXPECT_TRUE(again.already_existed());
    EXPECT_FALSE(again.owned());
  }
  EXPECT_EQ(in_child(probe), 0);
}

TEST(NamedMutex, DeathOfTheHolderFreesIt) {
  TempHome home;
  // Two pipes order the steps: the child reports on ready once it has tried for the mutex, then
  // blocks on done, so the parent can test the name while the child is surely alive.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    win::NamedMutex m(kTrayMutexName);
    char c = m.owned() ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);  // never releases it: the process just ends
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_TRUE(win::NamedMutex(kTrayMutexName).already_existed());
  ASSERT_EQ(write(done[1], "x", 1), 1);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(win::NamedMutex(kTrayMutexName).owned());
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST(NamedMutex, WindowsCallReportsAlreadyExists) {
  TempHome home;
  HANDLE a = CreateMutex(nullptr, FALSE, "Global\\Ledgerwick");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  // The "Global\" prefix is ignored, so this is the same mutex as the one above. The call still
  // returns a usable handle, and only the last error shows that the name existed.
  HANDLE b = CreateMutex(nullptr, FALSE, "Ledgerwick");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(b);
  CloseHandle(a);
  HANDLE c = CreateMutex(nullptr, FALSE, "Ledgerwick");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(c);
}

TEST(NamedObjects, NamesStayInsideTheRunFolder) {
  TempHome home;
  const std::string p = win::named_object_path("../../etc/x", ".mutex");
  EXPECT_EQ(std::filesystem::path(p).parent_path(), home.path() / "run");
  // The name ".." becomes "_..", and adding ".shm" gives "_...shm", an ordinary file name. An
  // empty name has no path at all.
  EXPECT_EQ(win::named_object_path("..", ".shm"), (home.path() / "run" / "_...shm").string());
  EXPECT_TRUE(win::named_object_path("", ".shm").empty());
}

TEST(SharedMemory, CreatorZeroFillsAndOthersShareTheBytes) {
  TempHome home;
  {
    win::SharedMemory mem("DeviceUseInfoSharedMem", 1024);
    ASSERT_TRUE(mem.valid());
    EXPECT_FALSE(mem.already_existed());
    auto* bytes = static_cast<unsigned char*>(mem.data());
    for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(bytes[i], 0) << i;
    bytes[0] = 0xA5;
    // Another process sees the bytes, is told the mapping existed, and writes back.
    EXPECT_EQ(in_child([] {
                win::SharedMemory other("DeviceUseInfoSharedMem", 1024);
                auto* b = static_cast<unsigned char*>(other.data());
                if (!other.valid() || !other.already_existed() || b[0] != 0xA5) return 1;
                b[1023] = 0x5A;
                return 0;
              }),
              0);
    EXPECT_EQ(bytes[1023], 0x5A);
  }
  // Nobody has it open any more: the next user starts from zeros again.
  EXPECT_EQ(in_child([] {
              win::SharedMemory fresh("DeviceUseInfoSharedMem", 1024);
              auto* b = static_cast<unsigned char*>(fresh.data());
              return fresh.valid() && !fresh.already_existed() && b[0] == 0 && b[1023] == 0 ? 0 : 1;
            }),
            0);
}

TEST(SharedMemory, WindowsCallsMapViewsThatOutliveTheHandle) {
  TempHome home;
  EXPECT_EQ(OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, kViewerMappingName), nullptr);
  // INVALID_HANDLE_VALUE asks for memory not backed by a file of the caller's; the two size halves
  // 0 and 1 make it one byte long.
  HANDLE m = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1, kViewerMappingName);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  auto* view = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 1));
  ASSERT_NE(view, nullptr);
  *view = 1;
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 2), nullptr);  // past the end
  HANDLE again = OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, kViewerMappingName);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(again);
  CloseHandle(m);
  EXPECT_EQ(*view, 1);  // still mapped
  EXPECT_TRUE(UnmapViewOfFile(view));
  // The first call removed the view, so the same address is no longer accepted.
  EXPECT_FALSE(UnmapViewOfFile(view));
}
