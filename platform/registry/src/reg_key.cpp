/*
 * Wraps the Reg* calls in a key object that owns one open handle, and puts INI-style access by
 * section and name on top of it. Typed reads go through read(), which checks the stored type, and
 * typed writes through WriteValue(); both leave the call's result in last_. A path starting with a
 * backslash counts from the root, any other from the key now open. The INI class keeps no handle:
 * each call opens a temporary key for its section, so only the root and the path last between
 * calls.
 */
#include "registry/reg_key.h"

#include <cstring>
#include <string>
#include <utility>

namespace vantra::registry {
namespace {

// A string_view need not end in a NUL, which the Reg* calls require. The temporary lives to the
// end of the full expression, long enough for a c_str() passed in the same call.
std::string z(std::string_view s) { return std::string(s); }

// Reads a whole value. Most values fit the first buffer (one call); a larger one is read again
// at its size, and again if another writer made it grow meanwhile.
LONG query(HKEY key, std::string_view name, DWORD* type, std::vector<uint8_t>& out) {
  std::string n = z(name);
  out.resize(512);
  for (;;) {
    // Set again on each pass, because the call overwrites it. For a value of 2000 bytes the first
    // pass offers 512 and gets back 2000, and the second reads it.
    DWORD size = static_cast<DWORD>(out.size());
    LONG rc = RegQueryValueEx(key, n.c_str(), nullptr, type, out.data(), &size);
    if (rc == ERROR_MORE_DATA) {
      out.resize(size);
      continue;
    }
    // Trims the buffer to the bytes really read, so callers can rely on out.size().
    if (rc == ERROR_SUCCESS) out.resize(size);
    return rc;
  }
}

}  // namespace

// A failed open does not throw; its code is in last_.
RegKey::RegKey(HKEY root, std::string_view path, bool create, REGSAM sam) : root_(root) {
  OpenKey(path, create, sam);
}

// The source gives up its handle, so only one of the two objects closes it.
RegKey::RegKey(RegKey&& o) noexcept
    : root_(o.root_), key_(std::exchange(o.key_, nullptr)), last_(o.last_.load()) {}

RegKey& RegKey::operator=(RegKey&& o) noexcept {
  // Without this test a self-move would close the very handle it is about to keep.
  if (this != &o) {
    CloseKey();
    root_ = o.root_;
    key_ = std::exchange(o.key_, nullptr);
    last_ = o.last_.load();
  }
  return *this;
}

// Picks the handle a path counts from and strips the leading backslash from the caller's view:
// "\Software\App" gives root_ and "Software\App", while "App" gives the open key, or root_ when
// none is open. Call it before copying the path into a string, or the backslash stays in.
HKEY RegKey::base_for(std::string_view& path) const {
  if (!path.empty() && path.front() == '\\') {
    path.remove_prefix(1);
    return root_;
  }
  return key_ ? key_ : root_;
}

bool RegKey::OpenKey(std::string_view path, bool create, REGSAM sam) {
  HKEY base = base_for(path);
  std::string p = z(path);
  HKEY next = nullptr;
  last_ = create ? RegCreateKeyEx(base, p.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, &next, nullptr)
                 : RegOpenKeyEx(base, p.c_str(), 0, sam, &next);
  if (last_ != ERROR_SUCCESS) return false;
  // Closed only now: the old key may have been the base of this open, and after a failed open it
  // stays the current key.
  CloseKey();
  key_ = next;
  return true;
}

void RegKey::CloseKey() {
  if (key_) RegCloseKey(std::exchange(key_, nullptr));
}

// Probes with a handle of its own, so neither the current key nor last_ changes.
bool RegKey::KeyExists(std::string_view path) const {
  HKEY base = base_for(path);
  HKEY k = nullptr;
  if (RegOpenKeyEx(base, z(path).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// Also false when the query fails for another reason, such as a deleted key; last_ tells them
// apart.
bool RegKey::ValueExists(std::string_view name) const { return GetDataType(name).has_value(); }

std::optional<DWORD> RegKey::GetDataType(std::string_view name) const {
  DWORD type = 0;
  // With data and size both null the call reports just the type and copies nothing.
  last_ = RegQueryValueEx(Handle(), z(name).c_str(), nullptr, &type, nullptr, nullptr);
  return last_ == ERROR_SUCCESS ? std::optional<DWORD>(type) : std::nullopt;
}

// In bytes as stored, so a string counts its NUL: "abc" gives 4.
std::optional<DWORD> RegKey::GetDataSize(std::string_view name) const {
  DWORD size = 0;
  last_ = RegQueryValueEx(Handle(), z(name).c_str(), nullptr, nullptr, nullptr, &size);
  return last_ == ERROR_SUCCESS ? std::optional<DWORD>(size) : std::nullopt;
}

bool RegKey::HasSubKeys() const {
  DWORD n = 0;
  last_ = RegQueryInfoKey(Handle(), nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr);
  return last_ == ERROR_SUCCESS && n > 0;
}

std::vector<std::string> RegKey::GetKeyNames() const {
  std::vector<std::string> out;
  // Holds the longest key name allowed plus its NUL, so a name never fails for lack of room.
  std::string buf(REG_MAX_KEY_NAME + 1, '\0');
  for (DWORD i = 0;; ++i) {
    // The call replaces len with the name's length, so the full size must be given again for each
    // index.
    DWORD len = static_cast<DWORD>(buf.size());
    LONG rc = RegEnumKeyEx(Handle(), i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    // Any code but success ends the list; ERROR_NO_MORE_ITEMS is the ordinary one. last_ is not
    // set here.
    if (rc != ERROR_SUCCESS) break;
    out.emplace_back(buf.data(), len);
  }
  return out;
}

std::vector<std::string> RegKey::GetValueNames() const {
  std::vector<std::string> out;
  std::string buf(REG_MAX_VALUE_NAME + 1, '\0');
  for (DWORD i = 0;; ++i) {
    DWORD len = static_cast<DWORD>(buf.size());
    LONG rc = RegEnumValue(Handle(), i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) break;
    out.emplace_back(buf.data(), len);
  }
  return out;
}

std::optional<std::vector<uint8_t>> RegKey::read(std::string_view name, DWORD type) const {
  std::vector<uint8_t> data;
  DWORD got = 0;
  last_ = query(Handle(), name, &got, data);
  if (last_ != ERROR_SUCCESS) return std::nullopt;
  // A plain string read also accepts an expandable string, whose text comes back with its
  // variables unexpanded.
  bool match = got == type || (type == REG_SZ && got == REG_EXPAND_SZ);
  if (!match) {
    last_ = ERROR_INVALID_DATA;
    return std::nullopt;
  }
  return data;
}

std::optional<DWORD> RegKey::ReadDword(std::string_view name) const {
  auto d = read(name, REG_DWORD);
  if (!d || d->size() != 4) return std::nullopt;
  // Puts the little-endian bytes together whatever the host's byte order: 10 27 00 00 gives
  // 0x2710, or 10000. The casts come before the shifts so that a high top byte does not shift into
  // an int's sign bit.
  return DWORD{(*d)[0]} | (DWORD{(*d)[1]} << 8) | (DWORD{(*d)[2]} << 16) | (DWORD{(*d)[3]} << 24);
}

std::optional<int32_t> RegKey::ReadInteger(std::string_view name) const {
  auto v = ReadDword(name);
  // Same bits read as signed: 0xFFFFFFFF becomes -1.
  return v ? std::optional<int32_t>(static_cast<int32_t>(*v)) : std::nullopt;
}

std::optional<QWORD> RegKey::ReadQword(std::string_view name) const {
  auto d = read(name, REG_QWORD);
  if (!d || d->size() != 8) return std::nullopt;
  QWORD v = 0;
  // Starts at the last byte, the most significant, and pushes it up as the lower ones follow.
  for (int i = 7; i >= 0; --i) v = (v << 8) | (*d)[static_cast<size_t>(i)];
  return v;
}

std::optional<std::string> RegKey::ReadString(std::string_view name) const {
  auto d = read(name, REG_SZ);
  if (!d) return std::nullopt;
  // Stops at the first NUL or at the end of the data, so a value without a terminator is read
  // within its bounds.
  size_t n = 0;
  while (n < d->size() && (*d)[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(d->data()), n);
}

std::optional<std::vector<std::string>> RegKey::ReadMultiString(std::string_view name) const {
  auto d = read(name, REG_MULTI_SZ);
  if (!d) return std::nullopt;
  std::vector<std::string> out;
  size_t i = 0;
  while (i < d->size()) {
    size_t j = i;
    while (j < d->size() && (*d)[j] != 0) ++j;
    // An empty string marks the end of the list. For "a", NUL, "b", NUL, NUL the loop takes "a" at
    // 0 and "b" at 2, then stops at 4.
    if (j == i) break;
    out.emplace_back(reinterpret_cast<const char*>(d->data()) + i, j - i);
    i = j + 1;
  }
  return out;
}

std::optional<std::vector<uint8_t>> RegKey::ReadBinary(std::string_view name) const { return read(name, REG_BINARY); }

bool RegKey::ReadBinary(std::string_view name, void* buffer, size_t size, size_t* got) const {
  auto d = read(name, REG_BINARY);
  if (!d) return false;
  // A value that does not fit is refused whole: neither buffer nor `got` is written.
  if (d->size() > size) {
    last_ = ERROR_MORE_DATA;
    return false;
  }
  if (!d->empty()) std::memcpy(buffer, d->data(), d->size());
  if (got) *got = d->size();
  return true;
}

bool RegKey::WriteValue(std::string_view name, DWORD type, const void* data, size_t size) {
  // The cast to DWORD below would cut a larger size short: 0x100000001 would be passed as 1.
  if (size > 0xFFFFFFFFu) {
    last_ = ERROR_INVALID_PARAMETER;
    return false;
  }
  last_ = RegSetValueEx(Handle(), z(name).c_str(), 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
  return last_ == ERROR_SUCCESS;
}

bool RegKey::WriteDword(std::string_view name, DWORD value) {
  // Lowest byte first, the order ReadDword expects, whatever the host's own.
  uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  return WriteValue(name, REG_DWORD, b, 4);
}

bool RegKey::WriteQword(std::string_view name, QWORD value) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return WriteValue(name, REG_QWORD, b, 8);
}

bool RegKey::WriteString(std::string_view name, std::string_view value) {
  std::string s(value);
  // The copy guarantees a NUL after the text, and size() + 1 stores it too.
  return WriteValue(name, REG_SZ, s.c_str(), s.size() + 1);
}

bool RegKey::WriteExpandString(std::string_view name, std::string_view value) {
  std::string s(value);
  return WriteValue(name, REG_EXPAND_SZ, s.c_str(), s.size() + 1);
}

// Each part ends in a NUL and one more closes the list: {"a", "b"} takes 5 bytes. Parts must not
// be empty, since ReadMultiString takes an empty one as the end.
bool RegKey::WriteMultiString(std::string_view name, const std::vector<std::string>& value) {
  std::string s;
  for (const auto& part : value) {
    s += part;
    s += '\0';
  }
  s += '\0';
  return WriteValue(name, REG_MULTI_SZ, s.data(), s.size());
}

bool RegKey::WriteBinary(std::string_view name, const void* data, size_t size) {
  return WriteValue(name, REG_BINARY, data, size);
}

bool RegKey::DeleteValue(std::string_view name) {
  last_ = RegDeleteValue(Handle(), z(name).c_str());
  return last_ == ERROR_SUCCESS;
}

bool RegKey::DeleteKey(std::string_view path) {
  HKEY base = base_for(path);
  // RegDeleteTree would take an empty path as an order to empty `base`. A lone "\" ends up here
  // too, as base_for has stripped it.
  if (path.empty()) {  // never the current key or the root itself
    last_ = ERROR_INVALID_PARAMETER;
    return false;
  }
  last_ = RegDeleteTree(base, z(path).c_str());
  return last_ == ERROR_SUCCESS;
}

RegIniFile::RegIniFile(std::string_view path, HKEY root) : root_(root), path_(path) {
  // A temporary used only to create the key; no handle is kept.
  RegKey(root_, path_, true);
}

std::string RegIniFile::section_path(std::string_view section) const { return path_ + "\\" + std::string(section); }

std::string RegIniFile::ReadString(std::string_view section, std::string_view ident, std::string_view fallback) const {
  return RegKey(root_, section_path(section), false, KEY_READ).ReadString(ident, fallback);
}

int32_t RegIniFile::ReadInteger(std::string_view section, std::string_view ident, int32_t fallback) const {
  RegKey k(root_, section_path(section), false, KEY_READ);
  // A stored REG_DWORD wins; otherwise the value is parsed as text, which is the form WriteInteger
  // stores.
  if (auto v = k.ReadInteger(ident)) return *v;
  auto text = k.ReadString(ident);
  if (!text) return fallback;
  // Decimal, or hexadecimal with a "0x" or "$" prefix; anything else is the fallback.
  std::string_view t = *text;
  int base = 10;
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.starts_with("0x") || t.starts_with("0X")) {
    base = 16;
    t.remove_prefix(2);
  } else if (t.starts_with("$")) {
    base = 16;
    t.remove_prefix(1);
  }
  // Ten digits at most, sign and prefix not counted, keep `v` far inside int64_t even in base 16,
  // so the loop needs no overflow check.
  if (t.empty() || t.size() > 10) return fallback;
  int64_t v = 0;
  for (char c : t) {
    // 99 is above either base, so a character that is no digit fails the next test, as "a" does in
    // decimal.
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (d >= base) return fallback;
    v = v * base + d;
  }
  if (negative) v = -v;
  // Hexadecimal may use all 32 bits: "0xFFFFFFFF" passes and becomes -1 in the cast below, while
  // decimal "4294967295" gives the fallback.
  if (base == 10 ? (v < INT32_MIN || v > INT32_MAX) : (v < INT32_MIN || v > UINT32_MAX)) return fallback;
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

bool RegIniFile::WriteString(std::string_view section, std::string_view ident, std::string_view value) {
  // Opens with create set, so the first write to a section makes its key; the reads open without
  // it and leave no empty sections behind.
  return RegKey(root_, section_path(section), true).WriteString(ident, value);
}

bool RegIniFile::WriteInteger(std::string_view section, std::string_view ident, int32_t value) {
  // Stored as decimal text, so ReadString can read it as well.
  return WriteString(section, ident, std::to_string(value));
}

std::vector<std::string> RegIniFile::ReadSections() const { return RegKey(root_, path_, false, KEY_READ).GetKeyNames(); }

std::vector<std::string> RegIniFile::ReadSection(std::string_view section) const {
  return RegKey(root_, section_path(section), false, KEY_READ).GetValueNames();
}

// Removes the section's key with everything below it; an empty name is refused before any key is
// opened.
bool RegIniFile::EraseSection(std::string_view section) {
  if (section.empty()) return false;
  return RegKey(root_, path_, false).DeleteKey(section);
}

// Removes one value, not a registry key: "key" here is the name of an entry within a section.
bool RegIniFile::DeleteKey(std::string_view section, std::string_view ident) {
  return RegKey(root_, section_path(section), false).DeleteValue(ident);
}

}  // namespace vantra::registry
