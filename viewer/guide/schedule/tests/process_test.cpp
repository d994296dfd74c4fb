// Several programs on one schedule database: three writers at once lose no update, and a
// writer killed in the middle of a write leaves a file that passes the integrity check.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "schedule/database.h"
#include "vantra/testing.h"

extern char** environ;

using namespace vantra::schedule;

namespace {

pid_t Spawn(const std::string& db, const std::string& count, const std::string& tag) {
  std::string prog = SCHEDULE_TEST_WRITER;
  char* argv[] = {prog.data(), const_cast<char*>(db.c_str()), const_cast<char*>(count.c_str()),
                  const_cast<char*>(tag.c_str()), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Kills and reaps a writer that is still running when the test leaves early (a failed
// assertion or an exception), so no writer outlives the test holding its output open.
struct WriterGuard {
  pid_t pid;
  ~WriterGuard() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      Wait(pid);
    }
  }
};

int64_t Scalar(ScheduleDb& db, const char* sql) {
  auto st = db.connection().Prepare(sql);
  st.Step();
  return st.Int(0);
}

}  // namespace

TEST(ScheduleProcesses, ThreeWritersLoseNoUpdate) {
  vantra::testing::TempHome home;
  const std::string path = ScheduleDatabasePath().string();
  {
    ScheduleDb db;
    db.connection().Exec("INSERT INTO ReserveList (GCode, ReservePgName, Attribute) VALUES ('X', 'counter', 0)");
  }
  const int n = 150;
  pid_t a = Spawn(path, std::to_string(n), "a"), b = Spawn(path, std::to_string(n), "b"), c = Spawn(path, std::to_string(n), "c");
  EXPECT_EQ(Wait(a), 0);
  EXPECT_EQ(Wait(b), 0);
  EXPECT_EQ(Wait(c), 0);
  ScheduleDb db;
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM ReserveList"), 3 * n + 1);
  EXPECT_EQ(Scalar(db, "SELECT Attribute FROM ReserveList WHERE ReservePgName = 'counter'"), 3 * n);
  EXPECT_TRUE(db.connection().IntegrityCheck());
}

TEST(ScheduleProcesses, AWriterKilledMidWriteLeavesASoundFile) {
  vantra::testing::TempHome home;
  const std::string path = ScheduleDatabasePath().string();
  {
    ScheduleDb db;
    db.connection().Exec("INSERT INTO ReserveList (GCode, ReservePgName, Attribute) VALUES ('X', 'counter', 0)");
  }
  {
    // The reading connection opens before the writer starts: opening takes the write lock
    // briefly, which a writer busy with its transactions can hold past the busy time-out.
    ScheduleDb reader;
    WriterGuard writer{Spawn(path, "0", "k")};
    for (int i = 0; i < 500 && Scalar(reader, "SELECT count(*) FROM ReserveList") < 200; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }  // the writer is killed mid-write here
  ScheduleDb db;
  std::string report;
  EXPECT_TRUE(db.connection().IntegrityCheck(&report)) << report;
  // Every whole transaction is there: one counter step per reservation row, give or take the
  // one that was cut off between its two transactions.
  const int64_t rows = Scalar(db, "SELECT count(*) FROM ReserveList") - 1;
  const int64_t counter = Scalar(db, "SELECT Attribute FROM ReserveList WHERE ReservePgName = 'counter'");
  EXPECT_GE(rows, 200);
  EXPECT_TRUE(counter == rows || counter == rows - 1) << rows << " " << counter;
  // Compaction on the recovered file keeps every row and a checked backup.
  std::string err;
  ASSERT_TRUE(db.Compact(&err)) << err;
  EXPECT_TRUE(std::filesystem::exists(ScheduleBackupPath()));
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM ReserveList") - 1, rows);
}
