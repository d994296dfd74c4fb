/*
 * Wraps one registry key so that callers can use it without testing each call for failure. The
 * constructor stores whether the key opened in opened_, and the other methods look at that first:
 * on a closed key reads give the fallback or 0, writes do nothing, and tests and deletions give
 * false.
 */
#include "settings/pvr_registry.h"

namespace vantra::settings {


TPvrRegistry::TPvrRegistry(HKEY root, std::string_view path) : key_(root) {
  opened_ = key_.OpenKey(path, true);
}

bool TPvrRegistry::ValueExists(std::string_view name) const { return opened_ && key_.ValueExists(name); }

// The size is checked before the value is read, so a value that does not hold exactly 4 bytes
// gives the fallback instead of a partial number.
int32_t TPvrRegistry::ReadInteger(std::string_view name, int32_t fallback) const {
  if (!opened_) return fallback;
  auto size = key_.GetDataSize(name);
  if (!size || *size != 4) return fallback;
  auto v = key_.ReadDword(name);
  return v ? static_cast<int32_t>(*v) : fallback;
}

void TPvrRegistry::ReadString(std::string_view name, std::string_view fallback, std::string& out) const {
  out = fallback;
  if (!opened_) return;
  if (auto s = key_.ReadString(name)) out = *s;
}

// Returns the number of bytes read; 0 covers a closed key and a failed read alike, so callers test
// for > 0.
uint32_t TPvrRegistry::ReadBinary(std::string_view name, void* buffer, uint32_t size) const {
  if (!opened_) return 0;
  size_t got = 0;
  if (!key_.ReadBinary(name, buffer, size, &got)) return 0;
  return static_cast<uint32_t>(got);
}

void TPvrRegistry::WriteInteger(std::string_view name, int32_t value) {
  if (opened_) key_.WriteInteger(name, value);
}
void TPvrRegistry::WriteString(std::string_view name, std::string_view value) {
  if (opened_) key_.WriteString(name, value);
}
void TPvrRegistry::WriteBinary(std::string_view name, const void* buffer, uint32_t size) {
  if (opened_) key_.WriteBinary(name, buffer, size);
}
bool TPvrRegistry::DeleteValue(std::string_view name) {
  return opened_ && key_.ValueExists(name) && key_.DeleteValue(name);
}
bool TPvrRegistry::DeleteKey(std::string_view path) { return opened_ && key_.DeleteKey(path); }

}  // namespace vantra::settings
