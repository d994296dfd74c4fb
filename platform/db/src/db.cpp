/*
 * Wraps SQLite connections, statements and transactions so that failures arrive as DbError, and
 * adds compaction and restore of a database file. A Connection owns the handle; the statements it
 * prepares borrow that handle and own only their compiled form. Values are bound by name, and a
 * statement refuses to step until all its parameters have been bound. Transactions read the
 * nesting state from SQLite itself, so they also notice one begun through Exec. Compact and
 * RestoreFromBackup both prepare a copy under a temporary name and then rename it.
 */
#include "db/db.h"

#include <sqlite3.h>

#include <system_error>

namespace fs = std::filesystem;

namespace vantra::db {

namespace {

// The message is copied into the exception before the throw, so a caller may close the connection
// while the error travels on.
[[noreturn]] void fail(sqlite3* db, int rc, const std::string& what) {
  std::string msg = what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  throw DbError(msg, rc);
}

// Removes a file, ignoring its absence.
bool remove_file(const fs::path& p, std::string* error) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec && error) *error = "cannot remove " + p.string() + ": " + ec.message();
  return !ec;
}

}  // namespace

// Extended codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xFF is 5, SQLITE_BUSY. Errors of this layer carry 0 and are never busy.
bool DbError::busy() const { return (code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED; }

Statement::Statement(sqlite3_stmt* st, sqlite3* db)
    : st_(st), db_(db), bound_(static_cast<size_t>(sqlite3_bind_parameter_count(st)), false) {}

Statement::~Statement() {
  if (st_) sqlite3_finalize(st_);
}

// Accepts "n" as well as ":n" by adding the colon when no prefix is there. SQLite numbers
// parameters from 1 and returns 0 for an unknown name, while bound_ counts from 0. A name used
// twice in the text has one number, so one Bind covers both places.
int Statement::index(std::string_view name) {
  std::string n(name);
  if (!n.empty() && n[0] != ':' && n[0] != '@' && n[0] != '$') n.insert(n.begin(), ':');
  int i = sqlite3_bind_parameter_index(st_, n.c_str());
  if (i == 0) throw DbError("statement has no parameter " + n + ": " + sqlite3_sql(st_), 0);
  bound_[static_cast<size_t>(i - 1)] = true;
  return i;
}

// Needed before binding again once the statement has been stepped, as SQLite refuses to bind to a
// statement that was not reset.
Statement& Statement::Reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  bound_.assign(bound_.size(), false);
  return *this;
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) fail(db_, rc, "bind");
}

Statement& Statement::Bind(std::string_view name, int64_t v) {
  check(sqlite3_bind_int64(st_, index(name), v));
  return *this;
}
Statement& Statement::Bind(std::string_view name, double v) {
  check(sqlite3_bind_double(st_, index(name), v));
  return *this;
}
Statement& Statement::Bind(std::string_view name, std::string_view v) {
  // SQLite binds NULL for a null pointer, so a view without data gets a real pointer and stays
  // empty text. SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may be a
  // temporary.
  check(sqlite3_bind_text(st_, index(name), v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_TRANSIENT));
  return *this;
}
Statement& Statement::BindNull(std::string_view name) {
  check(sqlite3_bind_null(st_, index(name)));
  return *this;
}

bool Statement::Step() {
  for (size_t i = 0; i < bound_.size(); ++i)
    if (!bound_[i]) {
      const char* n = sqlite3_bind_parameter_name(st_, static_cast<int>(i + 1));
      throw DbError(std::string("parameter ") + (n ? n : "?") + " left unbound: " + sqlite3_sql(st_), 0);
    }
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The reset ends the failed run; SQLite still reports that run's error afterwards, so the
  // message below is the right one.
  sqlite3_reset(st_);
  fail(db_, rc, "step");
}

int64_t Statement::Execute() {
  while (Step()) {
  }
  // SQLite keeps this count per connection, for its latest INSERT, UPDATE or DELETE, so use the
  // result only after such a statement.
  return sqlite3_changes64(db_);
}

int Statement::Columns() const { return sqlite3_column_count(st_); }
std::string Statement::ColumnName(int i) const {
  const char* n = sqlite3_column_name(st_, i);
  return n ? n : "";
}
// Ask for the type before calling Text on a number: SQLite leaves the reported type undefined
// after a conversion.
bool Statement::IsNull(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
int64_t Statement::Int(int i) const { return sqlite3_column_int64(st_, i); }
double Statement::Real(int i) const { return sqlite3_column_double(st_, i); }
std::string Statement::Text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  // The text call must come first because it may convert the value, and the byte count belongs to
  // the converted form. Using the count keeps embedded zeros.
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, i))) : std::string();
}
std::optional<int64_t> Statement::IntValue(int i) const {
  if (sqlite3_column_type(st_, i) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(st_, i);
}
std::optional<double> Statement::RealValue(int i) const {
  int t = sqlite3_column_type(st_, i);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_double(st_, i);
}
std::optional<std::string> Statement::TextValue(int i) const {
  if (sqlite3_column_type(st_, i) == SQLITE_NULL) return std::nullopt;
  return Text(i);
}

Connection::Connection(const fs::path& path, OpenOptions options) : path_(path) {
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  // NOMUTEX leaves out SQLite's lock on the connection, so two threads must not use one Connection
  // at the same time.
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // A failed open usually still yields a handle, which has to be closed after its message is
    // copied.
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError("cannot open " + path.string() + ": " + msg, rc);
  }
  sqlite3_busy_timeout(db_, options.busy_timeout_ms);
  sqlite3_extended_result_codes(db_, 1);
  if (!options.read_only) {
    try {
      // Switching to WAL needs a moment alone with the file; the busy handler does not cover
      // it, so a refusal while another process does the same is retried.
      for (int waited = 0;; waited += 10) {
        rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) break;
        if (((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) || waited >= options.busy_timeout_ms)
          fail(db_, rc, "journal mode of " + path.string());
        sqlite3_sleep(10);
      }
      Exec("PRAGMA synchronous=NORMAL");
    } catch (...) {
      // The destructor does not run when a constructor throws, so the handle is closed here.
      sqlite3_close(db_);
      throw;
    }
  }
}

Connection::~Connection() {
  // close_v2 puts off the real close until the last statement is finalized, so a Statement may be
  // destroyed after its Connection.
  if (db_) sqlite3_close_v2(db_);
}

Statement Connection::Prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) fail(db_, rc, "prepare \"" + std::string(sql) + "\"");
  // Text holding only blanks or comments compiles without error to no statement at all.
  if (!st) throw DbError("empty statement", 0);
  return Statement(st, db_);
}

void Connection::Exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DbError(std::string(sql).substr(0, 60) + ": " + msg, rc);
  }
}

int64_t Connection::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

bool Connection::IntegrityCheck(std::string* report) {
  auto st = Prepare("PRAGMA integrity_check");
  std::string lines;
  bool ok = false;
  while (st.Step()) {
    std::string line = st.Text(0);
    if (line == "ok") ok = true;
    lines += line + "\n";
  }
  if (!ok && report) *report = lines;
  return ok;
}

bool Connection::Compact(const fs::path& backup, std::string* error) {
  std::string scratch;
  std::string& err = error ? *error : scratch;
  fs::path copy = path_;
  copy += ".compact";
  try {
    // VACUUM cannot run inside a transaction; testing first leaves the existing backup untouched.
    if (InTransaction()) throw DbError("a transaction is open", 0);
    if (!remove_file(copy, &err)) return false;
    Prepare("VACUUM INTO :path").Bind(":path", copy.string()).Execute();
    {
      // The inner block closes this connection before the rename, so the copy is no longer open
      // when it becomes the backup.
      Connection check(copy, {.busy_timeout_ms = 1000, .create = false});
      std::string report;
      if (!check.IntegrityCheck(&report)) throw DbError("the compacted copy fails the integrity check: " + report, 0);
    }
    std::error_code ec;
    fs::rename(copy, backup, ec);  // the backup, never the live file
    if (ec) throw DbError("cannot keep the copy as " + backup.string() + ": " + ec.message(), 0);
    Exec("VACUUM");
    return true;
  } catch (const std::exception& e) {
    err = e.what();
    remove_file(copy, nullptr);
    return false;
  }
}

Transaction::Transaction(Connection& c, bool write) : c_(c), nested_(c.InTransaction()) {
  // Savepoints may share a name: SQLite picks the innermost match, so deeper nesting works.
  c_.Exec(nested_ ? "SAVEPOINT nested" : write ? "BEGIN IMMEDIATE" : "BEGIN");
}
Transaction::~Transaction() {
  // Calls SQLite directly because Exec throws, which a destructor must not do. ROLLBACK TO leaves
  // the savepoint open, hence the RELEASE.
  if (!done_) sqlite3_exec(c_.handle(), nested_ ? "ROLLBACK TO nested; RELEASE nested" : "ROLLBACK", nullptr, nullptr, nullptr);
}
void Transaction::Commit() {
  c_.Exec(nested_ ? "RELEASE nested" : "COMMIT");
  // Set only after success, so a COMMIT that fails is still rolled back by the destructor.
  done_ = true;
}

bool RestoreFromBackup(const fs::path& path, const fs::path& backup, std::string* error) {
  std::error_code ec;
  if (fs::exists(path, ec) || !fs::exists(backup, ec)) return false;
  fs::path wal = path, shm = path, copy = path;
  wal += "-wal";
  shm += "-shm";
  copy += ".restore";
  if (!remove_file(wal, error) || !remove_file(shm, error)) return false;
  fs::copy_file(backup, copy, fs::copy_options::overwrite_existing, ec);
  // The rename puts the file in place whole, so an interrupted copy never appears under the live
  // name.
  if (!ec) fs::rename(copy, path, ec);
  if (ec) {
    if (error) *error = "cannot restore " + path.string() + " from " + backup.string() + ": " + ec.message();
    remove_file(copy, nullptr);
    return false;
  }
  return true;
}

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // "0% [HD]_" becomes "0\% [HD]\_"; brackets have no meaning in LIKE and pass through.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace vantra::db
