#include "store.h"

#include "win/files.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unordered_map>

namespace fs = std::filesystem;

namespace vantra::registry {

std::string database_path() { return (win::vantra_home() / "registry.db").string(); }

namespace {
std::atomic<uint64_t> g_writes{0};
}

uint64_t write_generation() { return g_writes.load(std::memory_order_acquire); }

}  // namespace vantra::registry

namespace vantra::registry::detail {
namespace {

// How long a call waits for another process's transaction before it fails.
constexpr int kBusyTimeoutMs = 15000;

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
  UNIQUE(parent, name));
CREATE TABLE IF NOT EXISTS vals(
  id INTEGER PRIMARY KEY,
  key INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, name));
INSERT OR IGNORE INTO keys(id, parent, name) VALUES
  (1, 0, 'HKEY_LOCAL_MACHINE'), (2, 0, 'HKEY_CURRENT_USER'), (3, 0, 'HKEY_USERS');
INSERT OR IGNORE INTO keys(parent, name) VALUES (3, '.DEFAULT');
)sql";

// The process's connection. Reopened when VANTRA_HOME points elsewhere, and in the child of a
// fork(): a connection must never be used by two processes, so the child leaves the parent's
// alone and opens its own. (SQLite keeps per-file state in the process that a forked child
// inherits, so programs start others with posix_spawn or exec before using the registry.)
struct Connection {
  std::mutex mutex;
  sqlite3* db = nullptr;
  std::string path;
  std::string env;  // the variables that chose `path`, as they were then
  pid_t pid = 0;
  std::unordered_map<const char*, sqlite3_stmt*> statements;

  void close() {
    if (db && pid == getpid()) {
      for (auto& [sql, st] : statements) sqlite3_finalize(st);
      sqlite3_close(db);
    }
    statements.clear();
    db = nullptr;
  }
  ~Connection() { close(); }
};

Connection& connection() {
  static Connection c;
  return c;
}

// Failures name the database file and give SQLite's own text, so a user can see why.
[[noreturn]] void fail(sqlite3* db, const char* what) {
  throw DbError(std::string(what) + " " + database_path() + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "error";
    sqlite3_free(err);
    throw DbError("registry " + database_path() + ": " + msg);
  }
}

// Switching a new database to WAL takes an exclusive lock that SQLite may refuse at once
// (without its busy handler) while another process does the same; such a refusal is retried
// until the busy time-out.
void exec_retrying(sqlite3* db, const char* sql) {
  for (int waited = 0;; waited += 10) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return;
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || waited >= kBusyTimeoutMs) {
      exec(db, sql);  // once more, throwing the error if it stands
      return;
    }
    usleep(10'000);
  }
}

// Opens the file read-write (created when missing) in WAL mode with the schema in place.
sqlite3* open_writable(const std::string& path) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw DbError("registry: cannot open " + path + ": " + msg);
  }
  try {
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (sqlite3_db_readonly(db, "main") == 1) throw DbError("registry: cannot write " + path + ": read-only file");
    exec_retrying(db, "PRAGMA journal_mode=WAL");
    exec(db, "PRAGMA synchronous=NORMAL");
    exec_retrying(db, "BEGIN IMMEDIATE");
    try {
      exec(db, kSchema);
      exec(db, "COMMIT");
    } catch (...) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  } catch (const DbError& e) {
    sqlite3_close(db);
    std::string what = e.what();
    if (what.find(path) == std::string::npos) what = "registry: cannot open " + path + ": " + what;
    throw DbError(what);
  }
  return db;
}

// Opens an existing database for reading only, where it cannot be written (a read-only
// folder, file or disk): first as usual (SQLite reads a WAL database when its -shm file is
// there), else as an immutable file (no -shm, no locks: nobody can be writing it). Null when
// neither reads it; the file is never changed.
sqlite3* open_read_only(const std::string& path) {
  std::string uri = "file:";
  for (char ch : path) {
    if (ch == '%' || ch == '?' || ch == '#') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(ch));
      uri += hex;
    } else {
      uri += ch;
    }
  }
  for (const char* query : {"?mode=ro", "?mode=ro&immutable=1"}) {
    sqlite3* db = nullptr;
    std::string name = uri + query;
    int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(db, kBusyTimeoutMs);
      rc = sqlite3_exec(db, "SELECT 1 FROM keys LIMIT 1; SELECT 1 FROM vals LIMIT 1", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) return db;
    }
    sqlite3_close(db);
  }
  return nullptr;
}

// The environment that places the home folder. While it stays the same the open connection
// is the right one, without resolving (and creating) the folder again on every call.
std::string home_environment() {
  std::string env;
  for (const char* name : {"VANTRA_HOME", "XDG_DATA_HOME", "HOME"}) {
    const char* v = std::getenv(name);
    env += v ? v : "";
    env += '\0';
  }
  return env;
}

sqlite3* open_database(Connection& c) {
  std::string env = home_environment();
  if (c.db && c.pid == getpid() && c.env == env) return c.db;
  std::string path = database_path();
  if (c.db && c.pid == getpid() && c.path == path) {
    c.env = std::move(env);
    return c.db;
  }
  c.close();
  sqlite3* db = nullptr;
  try {
    db = open_writable(path);
  } catch (const DbError&) {
    std::error_code ec;
    if (!fs::exists(path, ec) || !(db = open_read_only(path))) throw;
    // Read-only from here on: writes fail with SQLite's "readonly database" and the path.
  }
  c.db = db;
  c.path = path;
  c.env = std::move(env);
  c.pid = getpid();
  return db;
}

// Resets a statement when the step that used it is over.
struct Reset {
  sqlite3_stmt* st;
  ~Reset() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

void bind_text(sqlite3* db, sqlite3_stmt* st, int i, std::string_view s) {
  if (sqlite3_bind_text(st, i, s.data() ? s.data() : "", static_cast<int>(s.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    fail(db, "bind");
}

void bind_blob(sqlite3* db, sqlite3_stmt* st, int i, std::span<const uint8_t> b) {
  static const uint8_t empty = 0;  // a null pointer would bind SQL NULL
  if (sqlite3_bind_blob(st, i, b.empty() ? &empty : b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    fail(db, "bind");
}

// Steps a statement; true while it yields rows.
bool step(sqlite3* db, sqlite3_stmt* st) {
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db, "registry");
}

std::string column_text(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))) : std::string();
}

Value read_value(sqlite3_stmt* st) {
  Value v;
  v.name = column_text(st, 0);
  v.type = static_cast<DWORD>(sqlite3_column_int64(st, 1));
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 2));
  int n = sqlite3_column_bytes(st, 2);
  if (p && n > 0) v.data.assign(p, p + n);
  return v;
}

}  // namespace

Txn*& Txn::outer() {
  thread_local Txn* t = nullptr;
  return t;
}

Txn::Txn(bool write) : write_(write) {
  if (Txn* o = outer()) {
    db_ = o->db_;
    joined_ = true;
    exec(db_, "SAVEPOINT call");
    return;
  }
  lock_ = std::unique_lock(connection().mutex);
  db_ = open_database(connection());
  exec(db_, write ? "BEGIN IMMEDIATE" : "BEGIN");
}

Txn::~Txn() {
  if (done_) return;
  sqlite3_exec(db_, joined_ ? "ROLLBACK TO call; RELEASE call" : "ROLLBACK", nullptr, nullptr, nullptr);
}

void Txn::commit() {
  exec(db_, joined_ ? "RELEASE call" : "COMMIT");
  done_ = true;
  if (write_) g_writes.fetch_add(1, std::memory_order_acq_rel);
}

sqlite3_stmt* Txn::prepare(const char* sql) {
  auto& cache = connection().statements;
  if (auto it = cache.find(sql); it != cache.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) fail(db_, "prepare");
  cache.emplace(sql, st);
  return st;
}

std::optional<int64_t> Txn::find(int64_t from, std::span<const std::string> path) {
  static const char* sql = "SELECT id FROM keys WHERE parent = ?1 AND name = ?2";
  sqlite3_stmt* st = prepare(sql);
  int64_t id = from;
  if (path.empty() && !exists(id)) return std::nullopt;
  for (const auto& part : path) {
    Reset r{st};
    sqlite3_bind_int64(st, 1, id);
    bind_text(db_, st, 2, part);
    if (!step(db_, st)) return std::nullopt;
    id = sqlite3_column_int64(st, 0);
  }
  return id;
}

int64_t Txn::create(int64_t from, std::span<const std::string> path, bool* created) {
  static const char* sql = "INSERT INTO keys(parent, name) VALUES(?1, ?2)";
  bool made = false;
  int64_t id = from;
  if (!exists(id)) throw DbError("registry: key deleted");
  for (size_t i = 0; i < path.size(); ++i) {
    if (auto next = find(id, path.subspan(i, 1))) {
      id = *next;
      made = false;
      continue;
    }
    sqlite3_stmt* st = prepare(sql);
    Reset r{st};
    sqlite3_bind_int64(st, 1, id);
    bind_text(db_, st, 2, path[i]);
    step(db_, st);
    id = sqlite3_last_insert_rowid(db_);
    made = true;
  }
  if (created) *created = made;
  return id;
}

bool Txn::any_row(const char* sql, int64_t id) {
  sqlite3_stmt* st = prepare(sql);
  Reset r{st};
  sqlite3_bind_int64(st, 1, id);
  return step(db_, st);
}

bool Txn::exists(int64_t id) { return any_row("SELECT 1 FROM keys WHERE id = ?1", id); }

std::vector<std::string> Txn::sub_keys(int64_t id) {
  static const char* sql = "SELECT name FROM keys WHERE parent = ?1";
  sqlite3_stmt* st = prepare(sql);
  Reset r{st};
  sqlite3_bind_int64(st, 1, id);
  std::vector<std::string> out;
  while (step(db_, st)) out.push_back(column_text(st, 0));
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return iless(a, b); });
  return out;
}

bool Txn::has_sub_keys(int64_t id) { return any_row("SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1", id); }

std::optional<Value> Txn::value(int64_t id, std::string_view name) {
  static const char* sql = "SELECT name, type, data FROM vals WHERE key = ?1 AND name = ?2";
  sqlite3_stmt* st = prepare(sql);
  Reset r{st};
  sqlite3_bind_int64(st, 1, id);
  bind_text(db_, st, 2, name);
  if (!step(db_, st)) return std::nullopt;
  return read_value(st);
}

std::vector<Value> Txn::values(int64_t id) {
  static const char* sql = "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id";
  sqlite3_stmt* st = prepare(sql);
  Reset r{st};
  sqlite3_bind_int64(st, 1, id);
  std::vector<Value> out;
  while (step(db_, st)) out.push_back(read_value(st));
  return out;
}

void Txn::set_value(int64_t id, std::string_view name, DWORD type, std::span<const uint8_t> data) {
  // An existing value keeps its row (its place in the enumeration order) and its spelling.
  static const char* sql =
      "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
      "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data";
  sqlite3_stmt* st = prepare(sql);
  Reset r{st};
  sqlite3_bind_int64(st, 1, id);
  bind_text(db_, st, 2, name);
  sqlite3_bind_int64(st, 3, type);
  bind_blob(db_, st, 4, data);
  step(db_, st);
}

bool Txn::delete_value(int64_t id, std::string_view name) {
  static const char* sql = "DELETE FROM vals WHERE key = ?1 AND name = ?2";
  sqlite3_stmt* st = prepare(sql);
  Reset r{st};
  sqlite3_bind_int64(st, 1, id);
  bind_text(db_, st, 2, name);
  step(db_, st);
  return sqlite3_changes(db_) > 0;
}

void Txn::delete_tree(int64_t id, bool keep_self) {
  static const char* vals_sql =
      "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) "
      "DELETE FROM vals WHERE key IN t";
  static const char* keys_sql =
      "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) "
      "DELETE FROM keys WHERE id IN t AND (id <> ?1 OR ?2 = 0)";
  for (const char* sql : {vals_sql, keys_sql}) {
    sqlite3_stmt* st = prepare(sql);
    Reset r{st};
    sqlite3_bind_int64(st, 1, id);
    if (sql == keys_sql) sqlite3_bind_int(st, 2, keep_self ? 1 : 0);
    step(db_, st);
  }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool split_path(std::string_view path, std::vector<std::string>& out) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.size() > REG_MAX_KEY_NAME) return false;
    if (!part.empty() && !iequals(part, "Wow6432Node")) out.emplace_back(part);
    start = end + 1;
  }
  return true;
}

bool normalise_data(DWORD type, std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  out.clear();
  switch (type) {
    case REG_DWORD:
      if (in.size() != 4) return false;
      break;
    case REG_QWORD:
      if (in.size() != 8) return false;
      break;
    case REG_SZ:
    case REG_EXPAND_SZ: {
      size_t n = 0;
      while (n < in.size() && in[n] != 0) ++n;
      out.assign(in.begin(), in.begin() + static_cast<ptrdiff_t>(n));
      out.push_back(0);
      return true;
    }
    case REG_MULTI_SZ: {
      // Parts up to the first empty one (or the end of the data), each terminated.
      size_t i = 0;
      while (i < in.size()) {
        size_t j = i;
        while (j < in.size() && in[j] != 0) ++j;
        if (j == i) break;
        out.insert(out.end(), in.begin() + static_cast<ptrdiff_t>(i), in.begin() + static_cast<ptrdiff_t>(j));
        out.push_back(0);
        i = j + 1;
      }
      out.push_back(0);
      return true;
    }
    default:
      break;
  }
  out.assign(in.begin(), in.end());
  return true;
}

}  // namespace vantra::registry::detail

namespace vantra::registry::detail {
namespace {
const std::string kClasses[] = {"Software", "Classes"};

std::vector<std::string> classes_path(std::span<const std::string> path) {
  std::vector<std::string> full(std::begin(kClasses), std::end(kClasses));
  full.insert(full.end(), path.begin(), path.end());
  return full;
}

// Names order as the original registry orders them: compared in upper case.
char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

bool iless(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = fold(a[i]), y = fold(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::vector<int64_t> physical(Txn& tx, Root root, std::span<const std::string> path) {
  std::vector<int64_t> ids;
  if (root != Root::ClassesRoot) {
    if (auto id = tx.find(root_id(root), path)) ids.push_back(*id);
    return ids;
  }
  auto full = classes_path(path);
  for (Root r : {Root::CurrentUser, Root::LocalMachine})
    if (auto id = tx.find(root_id(r), full)) ids.push_back(*id);
  return ids;
}

int64_t create_key(Txn& tx, Root root, std::span<const std::string> path, bool* created) {
  if (root != Root::ClassesRoot) return tx.create(root_id(root), path, created);
  auto full = classes_path(path);
  return tx.create(root_id(Root::CurrentUser), full, created);
}

std::vector<std::string> merged_sub_keys(Txn& tx, std::span<const int64_t> ids) {
  if (ids.size() == 1) return tx.sub_keys(ids[0]);  // already in order
  std::vector<std::string> all;
  for (int64_t id : ids)
    for (auto& name : tx.sub_keys(id)) {
      bool seen = false;
      for (const auto& have : all) seen = seen || iequals(have, name);
      if (!seen) all.push_back(std::move(name));
    }
  std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) { return iless(a, b); });
  return all;
}

std::vector<Value> merged_values(Txn& tx, std::span<const int64_t> ids) {
  if (ids.size() == 1) return tx.values(ids[0]);
  std::vector<Value> all;
  for (int64_t id : ids)
    for (auto& v : tx.values(id)) {
      bool seen = false;
      for (const auto& have : all) seen = seen || iequals(have.name, v.name);
      if (!seen) all.push_back(std::move(v));
    }
  return all;
}

bool predefined_root(HKEY key, Root& root) {
  if (key == HKEY_CLASSES_ROOT) root = Root::ClassesRoot;
  else if (key == HKEY_CURRENT_USER) root = Root::CurrentUser;
  else if (key == HKEY_LOCAL_MACHINE) root = Root::LocalMachine;
  else if (key == HKEY_USERS) root = Root::Users;
  else return false;
  return true;
}

}  // namespace vantra::registry::detail
