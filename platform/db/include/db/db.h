// SQLite for the suite's own databases (the schedule database). Every statement is a fixed
// text; values go in through named parameters only (":name"), so no outside text ever changes
// what a statement does. Connections run in WAL mode with a busy time-out, so several
// programs share one file; changes are grouped in transactions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vantra::db {

// A failure of the database: cannot open, busy past the time-out, constraint, disk full, a
// parameter name the statement does not have or a parameter left unbound.
struct DbError : std::runtime_error {
  DbError(const std::string& what, int code) : std::runtime_error(what), code(code) {}
  int code;  // SQLite's result code, 0 for errors of this layer
  bool busy() const;
};

class Connection;

// A prepared statement of a connection. Bind every named parameter, then Step() through the
// rows or Execute(); the statement is reset (bindings cleared) when it is prepared again.
class Statement {
 public:
  Statement(Statement&& o) noexcept : st_(o.st_), db_(o.db_), bound_(std::move(o.bound_)) { o.st_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& Bind(std::string_view name, int64_t v);
  Statement& Bind(std::string_view name, int v) { return Bind(name, int64_t{v}); }
  Statement& Bind(std::string_view name, double v);
  Statement& Bind(std::string_view name, std::string_view v);
  Statement& Bind(std::string_view name, const char* v) { return Bind(name, std::string_view(v)); }
  Statement& Bind(std::string_view name, const std::string& v) { return Bind(name, std::string_view(v)); }
  Statement& BindNull(std::string_view name);

  // Next row; false when done. Throws when a parameter is unbound or the step fails.
  bool Step();
  // Runs to the end; returns the rows changed.
  int64_t Execute();
  // Ready to run again: back to its first row with every parameter unbound, so a statement
  // run once per row is prepared once.
  Statement& Reset();

  int Columns() const;
  std::string ColumnName(int i) const;
  bool IsNull(int i) const;
  int64_t Int(int i) const;
  double Real(int i) const;
  std::string Text(int i) const;
  // The column's value only when it has the wanted storage type (integer or, for Real, a
  // number); NULL, text where a number is wanted and the like give nullopt.
  std::optional<int64_t> IntValue(int i) const;
  std::optional<double> RealValue(int i) const;
  std::optional<std::string> TextValue(int i) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* st, sqlite3* db);
  int index(std::string_view name);
  void check(int rc) const;
  sqlite3_stmt* st_;
  sqlite3* db_;
  std::vector<bool> bound_;
};

struct OpenOptions {
  int busy_timeout_ms = 5000;
  bool create = true;
  bool read_only = false;
};

class Connection {
 public:
  // Opens (creating when allowed) the file, switches it to WAL and sets the busy time-out.
  explicit Connection(const std::filesystem::path& path, OpenOptions options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::filesystem::path& path() const { return path_; }
  sqlite3* handle() const { return db_; }

  // A statement of a fixed text (bound by name only).
  Statement Prepare(std::string_view sql);
  // Runs a fixed text without parameters (schema, pragmas).
  void Exec(const char* sql);
  int64_t LastInsertRowid() const;
  bool InTransaction() const;

  // PRAGMA integrity_check: true when it answers "ok"; otherwise its lines go to `report`.
  bool IntegrityCheck(std::string* report = nullptr);

  // Compacts the live file: VACUUM INTO a copy beside it, which becomes `backup` once it
  // passes the integrity check; then VACUUM in place (one transaction under SQLite's own
  // lock, so other connections keep theirs). Never renames anything over the live file; on
  // any failure the live file stays as it was and the reason goes to `error`.
  bool Compact(const std::filesystem::path& backup, std::string* error = nullptr);

 private:
  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
};

// One transaction: BEGIN IMMEDIATE (a writer waits for others within the busy time-out),
// rolled back unless Commit() ran. Inside another transaction of the connection it is a
// savepoint of that one.
class Transaction {
 public:
  explicit Transaction(Connection& c, bool write = true);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  Connection& c_;
  bool nested_;
  bool done_ = false;
};

// When `path` is missing and `backup` exists: removes stale -wal and -shm files of `path`
// (they belong to a file that no longer exists and would be replayed into the copy), copies
// the backup beside it and moves the copy into place. True when a restore happened; false
// when nothing was to be done or it failed (then `error` says why and nothing changed).
bool RestoreFromBackup(const std::filesystem::path& path, const std::filesystem::path& backup,
                       std::string* error = nullptr);

// Escapes `text` for a LIKE pattern with ESCAPE '\': '%', '_' and '\' match themselves.
std::string EscapeLike(std::string_view text);

}  // namespace vantra::db
