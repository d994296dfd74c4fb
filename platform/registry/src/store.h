// The registry's storage: one SQLite connection per process, one transaction per call.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vantra::registry::detail {

// A failure of the database (cannot open, busy past the time-out, disk full...).
struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The physical roots; HKEY_CLASSES_ROOT is a view over two of them.
enum class Root : uint8_t { ClassesRoot = 0, LocalMachine = 1, CurrentUser = 2, Users = 3 };
constexpr int64_t root_id(Root r) { return static_cast<int64_t>(r); }

struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
};

// One transaction on this process's connection; holds the process-wide lock while it lives.
// Rolled back unless commit() ran.
class Txn {
 public:
  explicit Txn(bool write);
  ~Txn();
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  void commit();
  // The outer transaction (RegTransaction) this thread holds, if any: a Txn made while it
  // lives joins it as a savepoint instead of taking the lock and beginning its own.
  static Txn*& outer();

  // Key id of `path` below key `from`; nullopt when a key on the way is missing.
  std::optional<int64_t> find(int64_t from, std::span<const std::string> path);
  // Same, creating every missing key; `created` says whether the last one is new.
  int64_t create(int64_t from, std::span<const std::string> path, bool* created);
  bool exists(int64_t id);
  std::vector<std::string> sub_keys(int64_t id);  // case-insensitive name order
  bool has_sub_keys(int64_t id);
  std::optional<Value> value(int64_t id, std::string_view name);
  std::vector<Value> values(int64_t id);  // creation order
  void set_value(int64_t id, std::string_view name, DWORD type, std::span<const uint8_t> data);
  bool delete_value(int64_t id, std::string_view name);
  // Deletes the key, its values and every key below it; with keep_self the key itself stays.
  void delete_tree(int64_t id, bool keep_self);

 private:
  // Statements are cached by the address of their text: pass string literals only.
  sqlite3_stmt* prepare(const char* sql);
  bool any_row(const char* sql, int64_t id);
  std::unique_lock<std::mutex> lock_;
  sqlite3* db_ = nullptr;
  bool done_ = false;
  bool joined_ = false;
  bool write_ = false;
};

// The physical keys behind a logical key, highest priority first: one key, or for
// HKEY_CLASSES_ROOT the user's and the machine's Software\Classes keys that exist.
std::vector<int64_t> physical(Txn& tx, Root root, std::span<const std::string> path);
// Opens or creates a logical key for writing: for HKEY_CLASSES_ROOT, under the user's tree.
int64_t create_key(Txn& tx, Root root, std::span<const std::string> path, bool* created);
// Sub-keys of several physical keys, merged without repeats, in case-insensitive order.
std::vector<std::string> merged_sub_keys(Txn& tx, std::span<const int64_t> ids);
// Values of several physical keys, the first key's spelling and data winning, in creation order.
std::vector<Value> merged_values(Txn& tx, std::span<const int64_t> ids);
// Root of a predefined handle; false for any other handle.
bool predefined_root(HKEY key, Root& root);
// Case-insensitive (ASCII) ordering, ties broken by the bytes.
bool iless(std::string_view a, std::string_view b);

// Splits a key path at backslashes, dropping empty and "Wow6432Node" parts. False when a part
// is longer than REG_MAX_KEY_NAME.
bool split_path(std::string_view path, std::vector<std::string>& out);
bool iequals(std::string_view a, std::string_view b);

// Stored form of a value: strings up to their first NUL, then terminated; multi-strings as
// NUL-terminated parts plus a final NUL. False when the data does not fit the type.
bool normalise_data(DWORD type, std::span<const uint8_t> in, std::vector<uint8_t>& out);

}  // namespace vantra::registry::detail
