// The Reg* calls over the store. A handle names a logical key (root and path); every call
// finds the key again in its own transaction, so a key deleted by anyone reads as deleted.
#include <cstring>
#include <new>

#include "store.h"
#include "win/debug.h"

using namespace vantra::registry::detail;

// An open key. Plain data, so that a handle opened by one module of the process is understood
// by another module's copy of this library.
struct HKEY__ {
  // target_of and RegCloseKey refuse a handle whose magic differs; RegCloseKey zeroes it before
  // the delete.
  static constexpr uint32_t kMagic = 0x5245474B;  // "REGK"
  uint32_t magic = kMagic;
  Root root = Root::CurrentUser;
  std::vector<std::string> path;  // below the root (for HKEY_CLASSES_ROOT, below Software\Classes)
  // Stored as the opener asked for it; allowed() tests writes against it, while reads never look
  // at it.
  REGSAM sam = 0;
};

namespace {

// Thrown by keys_of inside a call's lambda and turned into ERROR_KEY_DELETED by run(). It leaves
// run() before commit(), so the call makes no change permanent.
struct KeyDeleted {};

// A private copy of what a handle names. The calls append sub-key components to `path` here, so
// the caller's handle keeps its own path.
struct Target {
  Root root;
  std::vector<std::string> path;
  REGSAM sam;
  bool predefined;
};

// Fills `t` from either kind of handle; false for null or a wrong magic. The predefined roots are
// plain numbers cast to pointers, so they must be recognised before anything reads through `key`.
bool target_of(HKEY key, Target& t) {
  if (!key) return false;
  if (predefined_root(key, t.root)) {
    t.path.clear();
    // A predefined root carries every right, so writes directly on it pass allowed().
    t.sam = KEY_ALL_ACCESS;
    t.predefined = true;
    return true;
  }
  if (key->magic != HKEY__::kMagic) return false;
  t.root = key->root;
  t.path = key->path;
  t.sam = key->sam;
  t.predefined = false;
  return true;
}

// Every bit of `need` must be present. KEY_WRITE (0x20006) & KEY_SET_VALUE (0x2) gives 0x2 and
// passes; KEY_READ (0x20019) & 0x2 gives 0 and is refused.
bool allowed(const Target& t, REGSAM need) { return (t.sam & need) == need; }

// One per thread, so a failure on one thread does not replace the text another is about to read.
thread_local std::string t_last_error;

// Runs one call in a transaction; a write commits when the call succeeds. A database failure
// leaves its text (with the file's path) for last_error() and the debug trace.
template <class F>
LONG run(bool write, F&& f) {
  // Cleared before the work, so an older failure's text does not outlive a later call that gets
  // this far.
  t_last_error.clear();
  try {
    Txn tx(write);
    LONG rc = f(tx);
    // Any other code skips the commit: a lambda can return an error after it has begun changing
    // things, and the changes are not made permanent.
    if (rc == ERROR_SUCCESS && write) tx.commit();
    return rc;
  } catch (const KeyDeleted&) {
    return ERROR_KEY_DELETED;
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  } catch (const DbError& e) {
    t_last_error = e.what();
    OutputDebugStringA((t_last_error + "\n").c_str());
    return write ? ERROR_CANTWRITE : ERROR_CANTREAD;
  }
}

// The physical keys of a handle's own key; a handle whose key is gone throws KeyDeleted (the
// predefined roots always exist, HKEY_CLASSES_ROOT possibly as an empty view).
std::vector<int64_t> keys_of(Txn& tx, const Target& t) {
  // HKEY_CLASSES_ROOT can give two ids, the user's key before the machine's; callers that take the
  // first hit depend on that order.
  auto ids = physical(tx, t.root, t.path);
  if (ids.empty() && !(t.predefined && t.root == Root::ClassesRoot)) throw KeyDeleted{};
  return ids;
}

// Copies `text` and its NUL into a caller's buffer of `*len` chars; `*len` becomes its length.
LONG put_name(const std::string& text, char* buf, DWORD* len) {
  // `*len` must have room for the NUL: "Software" needs 9 and leaves 8 in `*len`. When the buffer
  // is too small `*len` stays as it was, unlike put_data, which reports the size needed.
  if (!buf || !len) return ERROR_INVALID_PARAMETER;
  if (text.size() + 1 > *len) return ERROR_MORE_DATA;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  *len = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

// Hands a value to a caller as RegQueryValueEx does.
LONG put_data(const Value& v, DWORD* type, BYTE* data, DWORD* size) {
  // Set before the size check, so the caller learns the type even with ERROR_MORE_DATA or when
  // asking for the size only.
  if (type) *type = v.type;
  DWORD n = static_cast<DWORD>(v.data.size());
  if (!data) {
    if (size) *size = n;
    return ERROR_SUCCESS;
  }
  if (!size) return ERROR_INVALID_PARAMETER;
  if (*size < n) {
    *size = n;
    return ERROR_MORE_DATA;
  }
  if (n) std::memcpy(data, v.data.data(), n);
  *size = n;
  return ERROR_SUCCESS;
}

void zero_filetime(void* last_write) {
  if (last_write) std::memset(last_write, 0, 8);
}

// Item `index` of a key's list (sub-keys or values), for the enumeration calls.
template <class List, class Item>
LONG nth(const Target& t, DWORD index, List list, Item& found) {
  // The whole list is built again for each index, so a change between two calls shifts the rest:
  // once item 0 is deleted, the former item 1 answers to index 0. A caller that deletes while
  // enumerating has to allow for this.
  return run(false, [&](Txn& tx) -> LONG {
    auto ids = keys_of(tx, t);
    auto items = list(tx, ids);
    if (index >= items.size()) return ERROR_NO_MORE_ITEMS;
    found = std::move(items[index]);
    return ERROR_SUCCESS;
  });
}

// A string_view must not be built from a null pointer, so null becomes the empty name, which is
// the default value.
std::string_view value_name(const char* name) { return name ? std::string_view(name) : std::string_view(); }

}  // namespace

LONG RegOpenKeyEx(HKEY key, const char* sub_key, DWORD, REGSAM sam, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Target t;
  if (!target_of(key, t)) return ERROR_INVALID_HANDLE;
  // Appends to the handle's own path already in `t.path`; a null or empty sub_key leaves the
  // handle's key itself as the target.
  if (sub_key && !split_path(sub_key, t.path)) return ERROR_INVALID_PARAMETER;
  LONG rc = run(false, [&](Txn& tx) -> LONG {
    // The merged root opens even when neither tree has a Classes key yet; physical() would find
    // nothing there.
    if (t.path.empty() && t.root == Root::ClassesRoot) return ERROR_SUCCESS;
    return physical(tx, t.root, t.path).empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  // The handle holds only the root, path and rights, no database resource, so it can outlive the
  // transaction that checked the key. The caller owns it until RegCloseKey.
  auto* h = new (std::nothrow) HKEY__;
  if (!h) return ERROR_OUTOFMEMORY;
  h->root = t.root;
  h->path = std::move(t.path);
  h->sam = sam;
  *result = h;
  return ERROR_SUCCESS;
}

LONG RegCreateKeyEx(HKEY key, const char* sub_key, DWORD, const char*, DWORD, REGSAM sam, const void*, PHKEY result,
                    DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Target t;
  if (!target_of(key, t)) return ERROR_INVALID_HANDLE;
  // Marks where the handle's own path ends. A handle on "Software\App" with sub_key "A\B" gives
  // four components and parent_len 2, so the lambda can look up the first two alone.
  const size_t parent_len = t.path.size();
  if (sub_key && !split_path(sub_key, t.path)) return ERROR_INVALID_PARAMETER;
  bool created = false;
  LONG rc = run(true, [&](Txn& tx) -> LONG {
    if (!physical(tx, t.root, t.path).empty() || (t.path.empty() && t.root == Root::ClassesRoot))
      return ERROR_SUCCESS;  // opens what exists, in either tree of HKEY_CLASSES_ROOT
    // Tested only once the key is known to be missing: opening an existing key through this call
    // needs no create right.
    if (!allowed(t, KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    std::span<const std::string> parent(t.path.data(), parent_len);
    // Called for its throw, not its result. create_key makes every missing key on the path, so
    // without this check a handle to a deleted key would quietly bring that key back.
    if (!t.predefined) keys_of(tx, Target{t.root, {parent.begin(), parent.end()}, t.sam, false});
    create_key(tx, t.root, t.path, &created);
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  auto* h = new (std::nothrow) HKEY__;
  if (!h) return ERROR_OUTOFMEMORY;
  h->root = t.root;
  h->path = std::move(t.path);
  h->sam = sam;
  *result = h;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  Root r;
  // Comes first because a predefined root is not an allocated object: its magic cannot be read and
  // it must not be deleted.
  if (predefined_root(key, r)) return ERROR_SUCCESS;
  if (!key || key->magic != HKEY__::kMagic) return ERROR_INVALID_HANDLE;
  key->magic = 0;
  delete key;
  return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, const char* name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  Target t;
  if (!target_of(key, t)) return ERROR_INVALID_HANDLE;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  std::optional<Value> v;
  LONG rc = run(false, [&](Txn& tx) -> LONG {
    // The first key that has the value wins, so through HKEY_CLASSES_ROOT a user's value hides the
    // machine's one of the same name.
    for (int64_t id : keys_of(tx, t))
      if ((v = tx.value(id, value_name(name)))) return ERROR_SUCCESS;
    return ERROR_FILE_NOT_FOUND;
  });
  if (rc != ERROR_SUCCESS) return rc;
  return put_data(*v, type, data, size);
}

LONG RegSetValueEx(HKEY key, const char* name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  Target t;
  if (!target_of(key, t)) return ERROR_INVALID_HANDLE;
  if (!allowed(t, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  // Null data is accepted only with size 0, which stores an empty value.
  if ((!data && size) || value_name(name).size() > REG_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> stored;
  // Done before run(), so data that does not fit its type is refused without starting a write
  // transaction.
  if (!normalise_data(type, std::span<const uint8_t>(data, data ? size : 0), stored)) return ERROR_INVALID_PARAMETER;
  return run(true, [&](Txn& tx) -> LONG {
    int64_t id;
    if (t.root == Root::ClassesRoot) {
      // The key may exist only in the machine's tree; create_key supplies the user's copy, so the
      // write lands there and the machine's value stays as it is.
      id = create_key(tx, t.root, t.path, nullptr);
    } else {
      // front() is valid here: for the roots that reach this branch keys_of throws rather than
      // return an empty list.
      id = keys_of(tx, t).front();
    }
    tx.set_value(id, value_name(name), type, stored);
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValue(HKEY key, const char* name) {
  Target t;
  if (!target_of(key, t)) return ERROR_INVALID_HANDLE;
  if (!allowed(t, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  return run(true, [&](Txn& tx) -> LONG {
    bool any = false;
    // delete_value stands to the left of || so that it runs for every id. The other way round, a
    // hit in the user's tree would skip the machine's.
    for (int64_t id : keys_of(tx, t)) any = tx.delete_value(id, value_name(name)) || any;
    return any ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

namespace {

// Shared by RegDeleteKey (`tree` false) and RegDeleteTree. With no sub_key only the tree form goes
// on, and it empties the key instead of removing it.
LONG delete_key(HKEY key, const char* sub_key, bool tree) {
  Target t;
  if (!target_of(key, t)) return ERROR_INVALID_HANDLE;
  const bool self = !sub_key || !*sub_key;
  if (self && !tree) return ERROR_INVALID_PARAMETER;
  if (self && !allowed(t, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (sub_key && !split_path(sub_key, t.path)) return ERROR_INVALID_PARAMETER;
  if (!self && t.path.empty()) return ERROR_ACCESS_DENIED;  // a root cannot go
  return run(true, [&](Txn& tx) -> LONG {
    auto ids = physical(tx, t.root, t.path);
    // Emptying a predefined root that holds nothing yet succeeds, since there is nothing to
    // remove; any other missing key is an error.
    if (ids.empty()) return self && t.predefined ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    // A sub-key in either tree of HKEY_CLASSES_ROOT is enough to refuse, and all ids are checked
    // before the first is deleted.
    if (!tree)
      for (int64_t id : ids)
        if (tx.has_sub_keys(id)) return ERROR_ACCESS_DENIED;
    // The second argument is true when the handle's own key is the target: its contents go and the
    // key stays.
    for (int64_t id : ids) tx.delete_tree(id, self || t.path.empty());
    return ERROR_SUCCESS;
  });
}

}  // namespace

LONG RegDeleteKey(HKEY key, const char* sub_key) { return delete_key(key, sub_key, false); }

LONG RegDeleteTree(HKEY key, const char* sub_key) { return delete_key(key, sub_key, true); }

LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* name_len, DWORD*, char* class_name, DWORD* class_len,
                  void* last_write) {
  Target t;
  if (!target_of(key, t)) return ERROR_INVALID_HANDLE;
  if (!name || !name_len) return ERROR_INVALID_PARAMETER;
  std::string found;
  LONG rc = nth(t, index, merged_sub_keys, found);
  if (rc != ERROR_SUCCESS) return rc;
  // Copied before the optional outputs are touched, so a name buffer that is too small leaves them
  // unset.
  if ((rc = put_name(found, name, name_len)) != ERROR_SUCCESS) return rc;
  if (class_name && class_len && *class_len) class_name[0] = 0;
  if (class_len) *class_len = 0;
  zero_filetime(last_write);
  return ERROR_SUCCESS;
}

LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* name_len, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  Target t;
  if (!target_of(key, t)) return ERROR_INVALID_HANDLE;
  if (!name || !name_len || (data && !size)) return ERROR_INVALID_PARAMETER;
  Value found;
  LONG rc = nth(t, index, merged_values, found);
  if (rc != ERROR_SUCCESS) return rc;
  // The name goes out before the data. If put_data then returns ERROR_MORE_DATA, `*name_len`
  // already holds the name's length, and the caller must reset it to the buffer's size before
  // trying again.
  if ((rc = put_name(found.name, name, name_len)) != ERROR_SUCCESS) return rc;
  return put_data(found, type, data, size);
}

LONG RegQueryInfoKey(HKEY key, char* class_name, DWORD* class_len, DWORD*, DWORD* sub_keys, DWORD* max_sub_key_len,
                     DWORD* max_class_len, DWORD* values, DWORD* max_value_name_len, DWORD* max_value_len,
                     DWORD* security_descriptor_size, void* last_write) {
  Target t;
  if (!target_of(key, t)) return ERROR_INVALID_HANDLE;
  std::vector<std::string> names;
  std::vector<Value> vals;
  // Both lists come from one transaction, so the counts and the longest lengths describe the same
  // state.
  LONG rc = run(false, [&](Txn& tx) -> LONG {
    auto ids = keys_of(tx, t);
    names = merged_sub_keys(tx, ids);
    vals = merged_values(tx, ids);
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  DWORD longest_key = 0, longest_name = 0, longest_data = 0;
  // Lengths leave out the NUL: for "App" and "Settings" the result is 8, and RegEnumKeyEx then
  // needs a buffer of 9.
  for (const auto& n : names) longest_key = std::max<DWORD>(longest_key, static_cast<DWORD>(n.size()));
  for (const auto& v : vals) {
    longest_name = std::max<DWORD>(longest_name, static_cast<DWORD>(v.name.size()));
    longest_data = std::max<DWORD>(longest_data, static_cast<DWORD>(v.data.size()));
  }
  if (class_name && class_len && *class_len) class_name[0] = 0;
  if (class_len) *class_len = 0;
  if (sub_keys) *sub_keys = static_cast<DWORD>(names.size());
  if (max_sub_key_len) *max_sub_key_len = longest_key;
  if (max_class_len) *max_class_len = 0;
  if (values) *values = static_cast<DWORD>(vals.size());
  if (max_value_name_len) *max_value_name_len = longest_name;
  if (max_value_len) *max_value_len = longest_data;
  if (security_descriptor_size) *security_descriptor_size = 0;
  zero_filetime(last_write);
  return ERROR_SUCCESS;
}

LONG RegFlushKey(HKEY key) {
  // Only the handle's form is checked; a key deleted since still gives ERROR_SUCCESS.
  Target t;
  return target_of(key, t) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace vantra::registry {

// Compares handle values, so a handle opened on a root with an empty sub_key is a different handle
// and gives "".
std::string root_name(HKEY root) {
  if (root == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
  if (root == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  if (root == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  if (root == HKEY_USERS) return "HKEY_USERS";
  return {};
}

// Matches the whole name, long or short, in any case: "hkcu" gives HKEY_CURRENT_USER,
// "HKCU\Software" gives nullptr.
HKEY root_from_name(std::string_view name) {
  struct Alias {
    const char* full;
    const char* brief;
    HKEY key;
  };
  static const Alias aliases[] = {{"HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT},
                                  {"HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER},
                                  {"HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE},
                                  {"HKEY_USERS", "HKU", HKEY_USERS}};
  for (const auto& a : aliases)
    if (iequals(name, a.full) || iequals(name, a.brief)) return a.key;
  return nullptr;
}

}  // namespace vantra::registry

namespace vantra::registry {

std::string last_error() { return t_last_error; }

}  // namespace vantra::registry
