// TPvrRegistry: the viewer's way into its settings in the registry. Each use opens one key
// (created when missing), reads or writes a group of values and goes away; nothing is cached.
// Reads never fail: a missing value, a value of another type or size, or a key that could not
// be opened all read as the caller's default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "registry/reg_key.h"

namespace vantra::settings {

// The key under HKEY_CURRENT_USER that holds every viewer setting.
inline constexpr std::string_view kDataKey = "\\Software\\Velmo\\OskaHDTV\\Data";
inline constexpr std::string_view kData2Key = "\\Software\\Velmo\\OskaHDTV\\Data2";

class TPvrRegistry {
 public:
  TPvrRegistry(HKEY root, std::string_view path);
  TPvrRegistry(const TPvrRegistry&) = delete;
  TPvrRegistry& operator=(const TPvrRegistry&) = delete;

  bool opened() const { return opened_; }
  bool ValueExists(std::string_view name) const;
  // A REG_DWORD of four bytes, else `fallback`.
  int32_t ReadInteger(std::string_view name, int32_t fallback) const;
  // `out` gets the default first; a REG_SZ or REG_EXPAND_SZ value overwrites it.
  void ReadString(std::string_view name, std::string_view fallback, std::string& out) const;
  std::string ReadString(std::string_view name, std::string_view fallback) const {
    std::string s;
    ReadString(name, fallback, s);
    return s;
  }
  // A REG_BINARY value no larger than `size`: copied into `buffer`, its size returned. Else 0
  // and the buffer is left untouched.
  uint32_t ReadBinary(std::string_view name, void* buffer, uint32_t size) const;
  void WriteInteger(std::string_view name, int32_t value);
  void WriteString(std::string_view name, std::string_view value);
  void WriteBinary(std::string_view name, const void* buffer, uint32_t size);
  bool DeleteValue(std::string_view name);
  bool DeleteKey(std::string_view path);

 private:
  registry::RegKey key_;
  bool opened_ = false;
};

}  // namespace vantra::settings
