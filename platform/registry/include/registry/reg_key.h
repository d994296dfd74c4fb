// RegKey: the convenient way to the registry that most callers use (settings classes, tools):
// a root, one current key, and typed reads and writes on it. A value of another type than the
// one asked for reads as missing.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry.h"

namespace vantra::registry {

class RegKey {
 public:
  explicit RegKey(HKEY root = HKEY_CURRENT_USER) : root_(root) {}
  // Opens `path` below `root` at once (create: make it when missing).
  RegKey(HKEY root, std::string_view path, bool create, REGSAM sam = KEY_ALL_ACCESS);
  ~RegKey() { CloseKey(); }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  RegKey(RegKey&& o) noexcept;
  RegKey& operator=(RegKey&& o) noexcept;

  // Makes `path` the current key. A path starting with "\" or given while no key is open is
  // below the root, otherwise below the current key. With `create`, missing keys are made.
  bool OpenKey(std::string_view path, bool create, REGSAM sam = KEY_ALL_ACCESS);
  bool OpenKeyReadOnly(std::string_view path) { return OpenKey(path, false, KEY_READ); }
  void CloseKey();
  bool IsOpen() const { return key_ != nullptr; }
  // The open key's handle (the root when none is open).
  HKEY Handle() const { return key_ ? key_ : root_; }
  HKEY Root() const { return root_; }

  bool KeyExists(std::string_view path) const;  // below the current key (or root, as OpenKey)
  bool ValueExists(std::string_view name) const;
  std::optional<DWORD> GetDataType(std::string_view name) const;
  std::optional<DWORD> GetDataSize(std::string_view name) const;
  bool HasSubKeys() const;
  std::vector<std::string> GetKeyNames() const;    // case-insensitive order
  std::vector<std::string> GetValueNames() const;  // creation order

  std::optional<DWORD> ReadDword(std::string_view name) const;
  DWORD ReadDword(std::string_view name, DWORD fallback) const { return ReadDword(name).value_or(fallback); }
  // A REG_DWORD seen as a signed integer.
  std::optional<int32_t> ReadInteger(std::string_view name) const;
  int32_t ReadInteger(std::string_view name, int32_t fallback) const { return ReadInteger(name).value_or(fallback); }
  std::optional<QWORD> ReadQword(std::string_view name) const;
  // REG_SZ or REG_EXPAND_SZ (not expanded).
  std::optional<std::string> ReadString(std::string_view name) const;
  std::string ReadString(std::string_view name, std::string_view fallback) const {
    auto s = ReadString(name);
    return s ? *s : std::string(fallback);
  }
  std::optional<std::vector<std::string>> ReadMultiString(std::string_view name) const;
  std::optional<std::vector<uint8_t>> ReadBinary(std::string_view name) const;
  // Into a fixed buffer: true (and `*got` bytes) when the value is REG_BINARY and fits; the
  // buffer is left untouched otherwise.
  bool ReadBinary(std::string_view name, void* buffer, size_t size, size_t* got = nullptr) const;

  bool WriteDword(std::string_view name, DWORD value);
  bool WriteInteger(std::string_view name, int32_t value) { return WriteDword(name, static_cast<DWORD>(value)); }
  bool WriteQword(std::string_view name, QWORD value);
  bool WriteString(std::string_view name, std::string_view value);
  bool WriteExpandString(std::string_view name, std::string_view value);
  bool WriteMultiString(std::string_view name, const std::vector<std::string>& value);
  bool WriteBinary(std::string_view name, const void* data, size_t size);
  bool WriteBinary(std::string_view name, const std::vector<uint8_t>& data) {
    return WriteBinary(name, data.data(), data.size());
  }
  // Any type, data as stored.
  bool WriteValue(std::string_view name, DWORD type, const void* data, size_t size);

  bool DeleteValue(std::string_view name);
  // Deletes a key below the current one (or the root, as OpenKey) with everything under it.
  bool DeleteKey(std::string_view path);

  // The result of the last call (ERROR_SUCCESS after a success). Reads and writes may run on
  // several threads through one RegKey; this is then the result of whichever finished last.
  LONG LastError() const { return last_; }

 private:
  std::optional<std::vector<uint8_t>> read(std::string_view name, DWORD type) const;
  // Handle and sub-path for a path given to OpenKey/KeyExists/DeleteKey.
  HKEY base_for(std::string_view& path) const;

  HKEY root_;
  HKEY key_ = nullptr;
  mutable std::atomic<LONG> last_{ERROR_SUCCESS};
};

// A key used like an ini file: sections are its sub-keys, idents their values. Integers are
// kept as decimal text, as ini files keep them; a REG_DWORD reads as an integer too.
class RegIniFile {
 public:
  // `path` below HKEY_CURRENT_USER (or `root`), created when missing.
  explicit RegIniFile(std::string_view path, HKEY root = HKEY_CURRENT_USER);

  std::string ReadString(std::string_view section, std::string_view ident, std::string_view fallback) const;
  int32_t ReadInteger(std::string_view section, std::string_view ident, int32_t fallback) const;
  bool ReadBool(std::string_view section, std::string_view ident, bool fallback) const {
    return ReadInteger(section, ident, fallback ? 1 : 0) != 0;
  }
  bool WriteString(std::string_view section, std::string_view ident, std::string_view value);
  bool WriteInteger(std::string_view section, std::string_view ident, int32_t value);
  bool WriteBool(std::string_view section, std::string_view ident, bool value) {
    return WriteInteger(section, ident, value ? 1 : 0);
  }
  std::vector<std::string> ReadSections() const;
  std::vector<std::string> ReadSection(std::string_view section) const;  // the idents
  bool EraseSection(std::string_view section);
  bool DeleteKey(std::string_view section, std::string_view ident);

 private:
  std::string section_path(std::string_view section) const;
  HKEY root_;
  std::string path_;
};

}  // namespace vantra::registry
