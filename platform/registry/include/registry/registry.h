// The registry: hives of keys holding typed values, shared by every program of the suite.
// One SQLite database under VANTRA_HOME holds all hives; every call is its own transaction
// and nothing is cached, so each process sees another's write at its next read.
//
// The calls have the shape the ported code uses (RegOpenKeyEx, RegQueryValueEx...). Text is
// UTF-8 ("ANSI" calls); key and value names compare case-insensitively (ASCII) and keep the
// spelling of whoever created them.
//
// HKEY_CLASSES_ROOT is a merged view of HKEY_LOCAL_MACHINE\Software\Classes and
// HKEY_CURRENT_USER\Software\Classes: reads look in the user's tree first, then the machine's;
// every write and create through it goes to the user's tree; a delete through it removes the
// key or value from both trees. "Wow6432Node" path components are dropped: there is one view.
#pragma once

#include <cstdint>
#include <string>

#include "win/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

// Predefined root handles (never closed).
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t{0x80000000u});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001u});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002u});
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(uintptr_t{0x80000003u});

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Access rights. Writes (values, sub-keys, deletes) need KEY_SET_VALUE or KEY_CREATE_SUB_KEY
// on the handle; reads are always allowed. The 32/64-bit view flags are accepted and ignored.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;  // kept like any other key
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Limits on names, in bytes of UTF-8.
constexpr size_t REG_MAX_KEY_NAME = 255;
constexpr size_t REG_MAX_VALUE_NAME = 16383;

// Opens an existing key. `sub_key` null or "" opens a new handle on `key` itself.
// ERROR_FILE_NOT_FOUND when the key is missing.
LONG RegOpenKeyEx(HKEY key, const char* sub_key, DWORD options, REGSAM sam, PHKEY result);

// Opens or creates a key, creating every missing key on the path. `disposition` (optional)
// receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. `class_name` and `security` are
// accepted and ignored.
LONG RegCreateKeyEx(HKEY key, const char* sub_key, DWORD reserved, const char* class_name, DWORD options,
                    REGSAM sam, const void* security, PHKEY result, DWORD* disposition);

LONG RegCloseKey(HKEY key);

// Reads a value. With `data` null and `size` given: the size only. With a buffer smaller than
// the value: ERROR_MORE_DATA, `*size` set to the size needed, the buffer left untouched.
// Strings come with their terminating NUL (multi-strings with both). `name` null or "" is the
// default value. ERROR_FILE_NOT_FOUND when the value is missing.
LONG RegQueryValueEx(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);

// Writes a value (created or replaced; a replaced value keeps its place in RegEnumValue's
// order). REG_DWORD needs exactly 4 bytes and REG_QWORD 8 (little-endian); strings are stored
// up to their first NUL and come back terminated.
LONG RegSetValueEx(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);

LONG RegDeleteValue(HKEY key, const char* name);

// Deletes a key that has no sub-keys (ERROR_ACCESS_DENIED otherwise), with its values.
LONG RegDeleteKey(HKEY key, const char* sub_key);

// Deletes a key with all its sub-keys and values; with `sub_key` null or "", empties `key`
// (its sub-keys and values go, the key stays).
LONG RegDeleteTree(HKEY key, const char* sub_key);

// Sub-key `index` in case-insensitive name order. `name_len`: in, the buffer's size in chars
// including the NUL; out, the name's length without it. ERROR_NO_MORE_ITEMS past the end,
// ERROR_MORE_DATA when the buffer is too small. `class_name`, `class_len` and `last_write`
// (a FILETIME, zeroed when given) are optional.
LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* name_len, DWORD* reserved, char* class_name,
                  DWORD* class_len, void* last_write);

// Value `index` in the order the values were created. `name_len` as for RegEnumKeyEx;
// `type`, `data` and `size` as for RegQueryValueEx (each optional).
LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* name_len, DWORD* reserved, DWORD* type,
                  BYTE* data, DWORD* size);

// Counts and longest lengths (names in chars without NUL, data in bytes); every output optional.
LONG RegQueryInfoKey(HKEY key, char* class_name, DWORD* class_len, DWORD* reserved, DWORD* sub_keys,
                     DWORD* max_sub_key_len, DWORD* max_class_len, DWORD* values, DWORD* max_value_name_len,
                     DWORD* max_value_len, DWORD* security_descriptor_size, void* last_write);

// Every write is already durable: nothing to flush.
LONG RegFlushKey(HKEY key);

namespace vantra::registry {

// The database file: $VANTRA_HOME/registry.db (VANTRA_HOME defaults to $XDG_DATA_HOME/vantra,
// else ~/.local/share/vantra).
std::string database_path();

// Why the last registry call of this thread failed on the database (SQLite's own text and the
// file's path: "registry: cannot open /home/u/.local/share/vantra/registry.db: file is not a
// database"); empty when that call did not fail so. Every call sets it.
std::string last_error();

// Moves on with every write transaction this process commits (writes of other processes are
// not counted): a cache of stored values is still good while it stays the same.
uint64_t write_generation();

// "HKEY_CURRENT_USER" etc. for a predefined root, "" for any other handle.
std::string root_name(HKEY root);
// The predefined root for "HKEY_CURRENT_USER", "HKCU" etc., nullptr when unknown.
HKEY root_from_name(std::string_view name);

}  // namespace vantra::registry
