// The database layer: named binding only, transactions, restore and compaction that never
// lose the live file.
#include <gtest/gtest.h>

#include <fstream>

#include "db/db.h"
#include "vantra/testing.h"

using namespace vantra::db;
namespace fs = std::filesystem;

namespace {

int64_t Count(Connection& c) {
  auto st = c.Prepare("SELECT count(*) FROM t");
  st.Step();
  return st.Int(0);
}

}  // namespace

TEST(Db, BindsByNameOnlyAndRefusesUnknownOrUnboundParameters) {
  vantra::testing::TempDir dir;
  Connection c(dir / "a.db");
  c.Exec("CREATE TABLE t (name TEXT, n INTEGER, x REAL)");
  // Outside text goes in as a value: quotes and SQL in it change nothing.
  const std::string evil = "x'); DROP TABLE t; --";
  c.Prepare("INSERT INTO t VALUES (:name, :n, :x)").Bind(":name", evil).Bind("n", 7).Bind(":x", 1.5).Execute();
  auto st = c.Prepare("SELECT name, n, x FROM t WHERE name = :name");
  st.Bind(":name", evil);
  ASSERT_TRUE(st.Step());
  EXPECT_EQ(st.Text(0), evil);
  EXPECT_EQ(st.IntValue(1), 7);
  EXPECT_EQ(st.RealValue(2), 1.5);
  EXPECT_EQ(st.IntValue(0), std::nullopt);  // text is no number

  EXPECT_THROW(c.Prepare("SELECT * FROM t WHERE n = :n").Bind(":m", 1), DbError);
  auto unbound = c.Prepare("SELECT * FROM t WHERE n = :n AND name = :name");
  unbound.Bind(":n", 1);
  EXPECT_THROW(unbound.Step(), DbError);

  // A statement run again after Reset takes new values and must have all of them again.
  auto again = c.Prepare("SELECT count(*) FROM t WHERE n = :n AND x = :x");
  ASSERT_TRUE(again.Bind(":n", 7).Bind(":x", 1.5).Step());
  EXPECT_EQ(again.Int(0), 1);
  ASSERT_TRUE(again.Reset().Bind(":n", 8).Bind(":x", 1.5).Step());
  EXPECT_EQ(again.Int(0), 0);
  again.Reset().Bind(":n", 7);
  EXPECT_THROW(again.Step(), DbError);

  // LIKE with escaped outside text matches the text itself, not a pattern.
  c.Prepare("INSERT INTO t VALUES (:name, 0, 0)").Bind(":name", "100% [HD]_x").Execute();
  c.Prepare("INSERT INTO t VALUES (:name, 0, 0)").Bind(":name", "1000 [HD]ax").Execute();
  auto like = c.Prepare("SELECT count(*) FROM t WHERE name LIKE '%' || :p || '%' ESCAPE '\\'");
  like.Bind(":p", EscapeLike("0% [HD]_"));
  like.Step();
  EXPECT_EQ(like.Int(0), 1);
}

TEST(Db, TransactionsCommitOrRollBackWhole) {
  vantra::testing::TempDir dir;
  Connection c(dir / "a.db");
  c.Exec("CREATE TABLE t (n INTEGER)");
  {
    Transaction tx(c);
    c.Prepare("INSERT INTO t VALUES (:n)").Bind(":n", 1).Execute();
    c.Prepare("INSERT INTO t VALUES (:n)").Bind(":n", 2).Execute();
  }  // no commit
  EXPECT_EQ(Count(c), 0);
  {
    Transaction tx(c);
    c.Prepare("INSERT INTO t VALUES (:n)").Bind(":n", 1).Execute();
    tx.Commit();
  }
  EXPECT_EQ(Count(c), 1);
  {
    Transaction outer(c);
    c.Prepare("INSERT INTO t VALUES (:n)").Bind(":n", 2).Execute();
    {
      Transaction inner(c);  // a savepoint: rolled back alone
      c.Prepare("INSERT INTO t VALUES (:n)").Bind(":n", 3).Execute();
    }
    outer.Commit();
  }
  EXPECT_EQ(Count(c), 2);

  // A second connection holding the write lock makes the first wait its time-out, then fail.
  Connection other(dir / "a.db");
  Connection quick(dir / "a.db", {.busy_timeout_ms = 50});
  Transaction held(other);
  bool busy = false;
  try {
    Transaction t(quick);
  } catch (const DbError& e) {
    busy = e.busy();
  }
  EXPECT_TRUE(busy);
}

TEST(Db, CompactionKeepsABackupThatPassesTheCheckAndNeverLosesTheLiveFile) {
  vantra::testing::TempDir dir;
  const fs::path live = dir / "s.db", bak = dir / "s.Bak";
  Connection c(live);
  c.Exec("CREATE TABLE t (n INTEGER, pad TEXT)");
  for (int i = 0; i < 500; ++i)
    c.Prepare("INSERT INTO t VALUES (:n, :p)").Bind(":n", i).Bind(":p", std::string(200, 'x')).Execute();
  c.Exec("DELETE FROM t WHERE n >= 10");
  c.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const auto before = fs::file_size(live);
  Connection reader(live);  // another program's connection stays open throughout
  std::string err;
  ASSERT_TRUE(c.Compact(bak, &err)) << err;
  EXPECT_TRUE(fs::exists(bak));
  EXPECT_FALSE(fs::exists(dir / "s.db.compact"));
  EXPECT_EQ(Count(reader), 10);
  EXPECT_TRUE(c.IntegrityCheck());
  c.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_LT(fs::file_size(live), before);
  {
    Connection b(bak);
    EXPECT_EQ(Count(b), 10);
  }

  // Inside an open transaction nothing happens and the file stays as it was.
  {
    Transaction tx(c);
    EXPECT_FALSE(c.Compact(bak, &err));
    EXPECT_NE(err.find("transaction"), std::string::npos);
  }
  // A backup path that cannot be written: the live file keeps its rows.
  EXPECT_FALSE(c.Compact(dir / "missing" / "s.Bak", &err));
  EXPECT_EQ(Count(c), 10);
}

TEST(Db, RestoreFromBackupRemovesStaleWalFirst) {
  vantra::testing::TempDir dir;
  const fs::path live = dir / "s.db", bak = dir / "s.Bak";
  {
    Connection c(bak);
    c.Exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1);");
  }
  // Left-overs of a live file that was lost: replaying them into the copy would corrupt it.
  std::ofstream(dir / "s.db-wal") << std::string(4096, '\x5a');
  std::ofstream(dir / "s.db-shm") << std::string(100, '\x01');
  std::string err;
  ASSERT_TRUE(RestoreFromBackup(live, bak, &err)) << err;
  EXPECT_TRUE(fs::exists(bak));
  Connection c(live);
  EXPECT_TRUE(c.IntegrityCheck());
  EXPECT_EQ(Count(c), 1);
  // With the live file present nothing is touched.
  EXPECT_FALSE(RestoreFromBackup(live, bak, &err));
}
