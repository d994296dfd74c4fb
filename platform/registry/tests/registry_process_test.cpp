#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "registry/reg_key.h"
#include "registry/registry.h"
#include "vantra/testing.h"

extern char** environ;

using vantra::registry::RegKey;

namespace {

// Starts the writer program; with `out`, its standard output comes through a pipe.
pid_t spawn_writer(const std::vector<std::string>& args, int* out = nullptr) {
  std::vector<char*> argv;
  std::string prog = REGISTRY_TEST_WRITER;
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int fds[2] = {-1, -1};
  if (out) {
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (out) {
    close(fds[1]);
    *out = fds[0];
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace

// Several processes write different values into the same keys at once: none is lost.
TEST(RegistryProcesses, ConcurrentWritersLoseNoWrite) {
  vantra::testing::TempHome home;
  constexpr int kCount = 150;
  const char* key = "Software\\Velmo\\OskaHDTV\\Data";
  std::vector<pid_t> pids;
  for (const char* prefix : {"a", "b", "c"}) pids.push_back(spawn_writer({"write", key, prefix, std::to_string(kCount)}));
  for (pid_t p : pids) {
    ASSERT_GT(p, 0);
    EXPECT_EQ(wait_exit(p), 0);
  }
  RegKey data(HKEY_CURRENT_USER, key, false);
  ASSERT_TRUE(data.IsOpen());
  EXPECT_EQ(data.GetValueNames().size(), 3u * kCount);
  for (const char* prefix : {"a", "b", "c"})
    for (int i = 0; i < kCount; ++i) {
      std::string name = prefix + std::to_string(i);
      EXPECT_EQ(data.ReadDword(name), static_cast<DWORD>(i)) << name;
      RegKey shared(HKEY_CURRENT_USER, std::string(key) + "\\Shared\\K" + std::to_string(i % 25), false);
      EXPECT_EQ(shared.ReadDword(name), static_cast<DWORD>(i)) << name;
    }
  RegKey shared(HKEY_CURRENT_USER, std::string(key) + "\\Shared", false);
  EXPECT_EQ(shared.GetKeyNames().size(), 25u);  // created once each, whoever came first
}

// A writer killed in the middle of its writes leaves a database that is whole and usable.
TEST(RegistryProcesses, KilledWriterLeavesTheDatabaseConsistent) {
  vantra::testing::TempHome home;
  const char* key = "Software\\Churn";
  for (int round = 0; round < 4; ++round) {
    int out = -1;
    pid_t pid = spawn_writer({"churn", key}, &out);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(read_line(out), "ready");
    // Let it get well into its loop, then kill it wherever it is.
    RegKey k(HKEY_CURRENT_USER, key, false);
    DWORD start = k.ReadDword("Counter", 0);
    int status = 0;
    while (k.ReadDword("Counter", 0) < start + 3 + static_cast<DWORD>(round))
      ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the writer stopped by itself";
    kill(pid, SIGKILL);
    EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
    close(out);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(vantra::registry::database_path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);
    sqlite3_close(db);

    // Every value is whole: one byte pattern over the full size.
    auto blob = k.ReadBinary("Blob");
    ASSERT_TRUE(blob.has_value());
    ASSERT_EQ(blob->size(), 256u * 1024);
    for (uint8_t b : *blob) ASSERT_EQ(b, blob->front());
    EXPECT_TRUE(k.ReadDword("Counter").has_value());
    RegKey leaf(HKEY_CURRENT_USER, std::string(key) + "\\Tree\\A\\B\\C", false);
    if (auto s = leaf.ReadString("Leaf")) {
      EXPECT_EQ(s->size(), 1000u);
      EXPECT_EQ(s->find_first_not_of(s->front()), std::string::npos);
    }
    // And the next writer goes on at once.
    RegKey w(HKEY_CURRENT_USER, key, true);
    EXPECT_TRUE(w.WriteDword("After", static_cast<DWORD>(round)));
  }
}

namespace {

// Runs the writer program and returns its output; as root the program runs as "nobody" (no
// capability to override file permissions), so a folder without write permission is read-only
// to it as to a user.
int run_writer_as_user(const std::string& args, std::string* out, bool as_user = true) {
  std::string prog = vantra::testing::shell_quote(REGISTRY_TEST_WRITER);
  std::string cmd = as_user && geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " + prog : prog;
  return vantra::testing::run(cmd + " " + args + " 2>&1", out);
}

// Lets "nobody" reach the home folder (temporary folders are the owner's only), then takes
// write permission away from it.
void make_read_only(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  fs::permissions(home.parent_path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  for (const auto& e : fs::directory_iterator(home))
    fs::permissions(e.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
  fs::permissions(home, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
}

}  // namespace

// A registry in a folder the process cannot write is read, read-only: while another process
// keeps it open (its -shm file present) and after every process closed it (no -shm: opened as
// an immutable file). Writes fail with SQLite's reason and the file's path.
TEST(RegistryProcesses, ReadOnlyFolderIsReadWithOrWithoutTheShmFile) {
  namespace fs = std::filesystem;
  if (!vantra::testing::have_program("setpriv") && geteuid() == 0) GTEST_SKIP() << "setpriv missing";
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "-shm present" : "immutable");
    vantra::testing::TempDir outer;
    fs::path home = outer / "home";
    fs::create_directories(home);
    {
      vantra::testing::TempHome scope;
      setenv("VANTRA_HOME", home.c_str(), 1);
      ASSERT_TRUE(RegKey(HKEY_CURRENT_USER, "Software\\Vantra\\RO", true).WriteDword("Answer", 42));
      if (!shm) {
        // Another database: this process's connection to the first one closes, and with it
        // the last connection: its -wal and -shm files go.
        setenv("VANTRA_HOME", scope.path().c_str(), 1);
        RegKey(HKEY_CURRENT_USER, "Software", true);
      }
      EXPECT_EQ(fs::exists(home / "registry.db-shm"), shm);
      make_read_only(home);
      std::string out;
      setenv("VANTRA_HOME", home.c_str(), 1);
      EXPECT_EQ(run_writer_as_user("read 'Software\\Vantra\\RO' Answer", &out), 0) << out;
      EXPECT_EQ(out, "42\n");
      EXPECT_NE(run_writer_as_user("set 'Software\\Vantra\\RO' Other 1", &out), 0);
      EXPECT_NE(out.find((home / "registry.db").string()), std::string::npos) << out;
      EXPECT_NE(out.find("readonly"), std::string::npos) << out;
      fs::permissions(home, fs::perms::owner_all, fs::perm_options::add);
      setenv("VANTRA_HOME", scope.path().c_str(), 1);
    }
  }
}

// A damaged database is reported with SQLite's text and the path, and left as it is.
TEST(RegistryProcesses, DamagedDatabaseIsReportedAndKept) {
  vantra::testing::TempHome home;
  std::vector<uint8_t> junk(8192, 0x5A);
  vantra::testing::write_file(home.path() / "registry.db", junk);
  std::string out;
  EXPECT_NE(run_writer_as_user("read Software Answer", &out, false), 0);
  EXPECT_NE(out.find((home.path() / "registry.db").string() + ": file is not a database"), std::string::npos) << out;
  EXPECT_NE(run_writer_as_user("set Software Answer 1", &out, false), 0);
  EXPECT_NE(out.find("file is not a database"), std::string::npos) << out;
  EXPECT_FALSE(RegKey(HKEY_CURRENT_USER, "Software", true).IsOpen());
  EXPECT_NE(vantra::registry::last_error().find("file is not a database"), std::string::npos);
  EXPECT_EQ(vantra::testing::read_file(home.path() / "registry.db"), junk);
}
