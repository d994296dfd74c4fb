/*
 * Starts real child programs through win::start_process and follows each by its process handle:
 * wait, read the exit code, close. The programs sh and sleep must be findable by bare name.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "win/process.h"
#include "win/sync.h"

TEST(Processes, ExitCodeAfterTheProgramEnds) {
  DWORD pid = 0;
  HANDLE p = win::start_process("sh", {"-c", "exit 7"}, &pid);
  ASSERT_NE(p, nullptr);
  EXPECT_GT(pid, 0u);
  EXPECT_EQ(WaitForSingleObject(p, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(p);
}

TEST(Processes, TimedWaitOnARunningProgram) {
  DWORD pid = 0;
  HANDLE p = win::start_process("sleep", {"30"}, &pid);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(WaitForSingleObject(p, 10), WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  kill(static_cast<pid_t>(pid), SIGTERM);
  EXPECT_EQ(WaitForSingleObject(p, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(p, &code));
  // A program ended by a signal reports 128 plus the signal number, so SIGTERM (15) gives 143.
  EXPECT_EQ(code, 128u + SIGTERM);
  CloseHandle(p);
}

TEST(Processes, MissingProgramFails) {
  EXPECT_EQ(win::start_process("/nonexistent/VantraHDTV", {}), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}
