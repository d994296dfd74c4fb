// Table-driven registry queries and single-value writes over platform/registry, with the
// path conventions drivers use (absolute, services, control, device map, current user, or an
// open key).
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "ks/pnp.h"
#include "registry/registry.h"
#include "win/text.h"

namespace {

constexpr size_t kMaxPath = 2048;     // bytes of a path handed in
constexpr ULONG kMaxData = 1u << 20;  // bytes of one value read or written
constexpr ULONG kMaxValues = 4096;    // values one enumerating entry visits

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(uint8_t(c)));
  return s;
}

bool is_string(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Where (`relativeTo`, `path`) leads: a root and the path below it.
NTSTATUS resolve(ULONG relativeTo, const char* path, HKEY* root, std::string* sub) {
  if (relativeTo & RTL_REGISTRY_HANDLE) {
    *root = reinterpret_cast<HKEY>(const_cast<char*>(path));
    sub->clear();
    return path ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  }
  if (!path) return STATUS_INVALID_PARAMETER;
  const size_t n = strnlen(path, kMaxPath + 1);
  if (n > kMaxPath) return STATUS_OBJECT_NAME_INVALID;
  std::string p(path, n);
  *root = HKEY_LOCAL_MACHINE;
  switch (relativeTo & ~RTL_REGISTRY_OPTIONAL) {
    case RTL_REGISTRY_ABSOLUTE: {
      const std::string machine = "\\registry\\machine\\", user = "\\registry\\user\\";
      const std::string l = lower(p);
      if (l.rfind(machine, 0) == 0) {
        *sub = p.substr(machine.size());
      } else if (l.rfind(user, 0) == 0) {
        // "\Registry\User\<who>\...": one user here, the current one.
        std::string rest = p.substr(user.size());
        const size_t cut = rest.find('\\');
        *root = HKEY_CURRENT_USER;
        *sub = cut == std::string::npos ? "" : rest.substr(cut + 1);
      } else {
        return STATUS_OBJECT_NAME_INVALID;
      }
      return STATUS_SUCCESS;
    }
    case RTL_REGISTRY_SERVICES: *sub = "System\\CurrentControlSet\\Services\\" + p; break;
    case RTL_REGISTRY_CONTROL: *sub = "System\\CurrentControlSet\\Control\\" + p; break;
    case RTL_REGISTRY_DEVICEMAP: *sub = "Hardware\\DeviceMap\\" + p; break;
    case RTL_REGISTRY_USER:
      *root = HKEY_CURRENT_USER;
      *sub = p;
      break;
    default: return STATUS_INVALID_PARAMETER;
  }
  while (!sub->empty() && sub->back() == '\\') sub->pop_back();
  return STATUS_SUCCESS;
}

// A key opened for one query; closed unless it is the caller's handle or a root.
struct Key {
  HKEY k = nullptr;
  bool owned = false;
  ~Key() { reset(); }
  void reset() {
    if (owned && k) RegCloseKey(k);
    k = nullptr;
    owned = false;
  }
};

bool open(HKEY root, const std::string& sub, REGSAM access, Key* out) {
  out->reset();
  if (sub.empty()) {
    out->k = root;
    return true;
  }
  HKEY k = nullptr;
  if (RegOpenKeyEx(root, sub.c_str(), 0, access, &k) != ERROR_SUCCESS) return false;
  out->k = k;
  out->owned = true;
  return true;
}

// Registry text (UTF-8) as the callers see it: UTF-16 with a terminator (REG_MULTI_SZ keeps
// its inner terminators and ends with two).
std::vector<uint8_t> to_utf16(ULONG type, const std::vector<uint8_t>& raw) {
  std::string text(raw.begin(), raw.end());
  if (type != REG_MULTI_SZ) {
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
  } else {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    text.push_back('\0');
  }
  std::u16string w = win::utf8_to_utf16(text);
  w.push_back(u'\0');
  std::vector<uint8_t> out(w.size() * 2);
  std::memcpy(out.data(), w.data(), out.size());
  return out;
}

// A string default of the table: UTF-16; length 0 means up to its terminator (two for a
// REG_MULTI_SZ).
std::vector<uint8_t> default_data(const RTL_QUERY_REGISTRY_TABLE& e) {
  const auto* b = static_cast<const uint8_t*>(e.DefaultData);
  if (!b) return {};
  ULONG len = e.DefaultLength;
  if (len == 0 && is_string(e.DefaultType)) {
    const auto* w = static_cast<const WCHAR*>(e.DefaultData);
    size_t n = 0;
    const size_t limit = kMaxData / 2;
    if (e.DefaultType == REG_MULTI_SZ) {
      while (n + 1 < limit && !(w[n] == 0 && w[n + 1] == 0)) ++n;
      n += 2;
    } else {
      while (n < limit && w[n] != 0) ++n;
      n += 1;
    }
    len = ULONG(n * 2);
  }
  if (len > kMaxData) return {};
  return std::vector<uint8_t>(b, b + len);
}

// Stores a value into a direct entry's target.
NTSTATUS store_direct(const RTL_QUERY_REGISTRY_TABLE& e, ULONG type, const std::vector<uint8_t>& data) {
  if (!e.EntryContext) return STATUS_INVALID_PARAMETER;
  ULONG expected = REG_NONE;
  if (e.Flags & RTL_QUERY_REGISTRY_TYPECHECK)
    expected = e.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
  else
    expected = e.DefaultType;
  // The target's shape follows the type the caller expects: a string value must never be
  // written through a ULONG, nor a number through a string record.
  if (expected != REG_NONE) {
    if (is_string(expected) != is_string(type)) return STATUS_OBJECT_TYPE_MISMATCH;
    if ((e.Flags & RTL_QUERY_REGISTRY_TYPECHECK) && expected != type) return STATUS_OBJECT_TYPE_MISMATCH;
  }
  if (is_string(type)) {
    auto* s = static_cast<UNICODE_STRING*>(e.EntryContext);
    if (!s->Buffer) return STATUS_INVALID_PARAMETER;
    // `data` ends with its terminator.
    const size_t body = data.size() >= 2 ? data.size() - 2 : 0;
    if (data.size() > s->MaximumLength || body > 0xFFFF) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(s->Buffer, data.data(), data.size());
    s->Length = USHORT(body);
    return STATUS_SUCCESS;
  }
  if (data.size() > sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(e.EntryContext, data.data(), data.size());
  return STATUS_SUCCESS;
}

// Hands one value (strings already UTF-16) to the entry's routine or target.
NTSTATUS deliver(const RTL_QUERY_REGISTRY_TABLE& e, const char* name, ULONG type, std::vector<uint8_t> data,
                 void* context) {
  if (e.Flags & RTL_QUERY_REGISTRY_DIRECT) return store_direct(e, type, data);
  if (!e.QueryRoutine) return STATUS_INVALID_PARAMETER;
  if (type == REG_MULTI_SZ && !(e.Flags & RTL_QUERY_REGISTRY_NOEXPAND)) {
    const auto* w = reinterpret_cast<const WCHAR*>(data.data());
    const size_t n = data.size() / 2;
    size_t i = 0;
    while (i < n && w[i] != 0) {
      size_t end = i;
      while (end < n && w[end] != 0) ++end;
      std::vector<WCHAR> one(w + i, w + end);
      one.push_back(0);
      const NTSTATUS st =
          e.QueryRoutine(name, REG_SZ, one.data(), ULONG(one.size() * 2), context, e.EntryContext);
      if (!NT_SUCCESS(st)) return st;
      i = end + 1;
    }
    return STATUS_SUCCESS;
  }
  return e.QueryRoutine(name, type, data.empty() ? nullptr : data.data(), ULONG(data.size()), context,
                        e.EntryContext);
}

// Reads a value; false when there is none (or it is too large to hand out).
bool read_value(HKEY k, const char* name, ULONG* type, std::vector<uint8_t>* data) {
  if (!k) return false;
  DWORD t = 0, size = 0;
  if (RegQueryValueEx(k, name, nullptr, &t, nullptr, &size) != ERROR_SUCCESS) return false;
  if (size > kMaxData) return false;
  data->assign(size, 0);
  if (size && RegQueryValueEx(k, name, nullptr, &t, data->data(), &size) != ERROR_SUCCESS) return false;
  data->resize(size);
  if (is_string(t)) *data = to_utf16(t, *data);
  *type = t;
  return true;
}

// Every value of `k` to the entry's routine.
NTSTATUS enumerate(const RTL_QUERY_REGISTRY_TABLE& e, HKEY k, void* context) {
  if (!k) return STATUS_SUCCESS;
  if (e.Flags & RTL_QUERY_REGISTRY_DIRECT) return STATUS_INVALID_PARAMETER;
  for (DWORD i = 0; i < kMaxValues; ++i) {
    char name[REG_MAX_VALUE_NAME + 1];
    DWORD nameLen = sizeof name;
    if (RegEnumValue(k, i, name, &nameLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    ULONG type = 0;
    std::vector<uint8_t> data;
    if (!read_value(k, name, &type, &data)) continue;
    const NTSTATUS st = deliver(e, name, type, std::move(data), context);
    if (!NT_SUCCESS(st)) return st;
  }
  return STATUS_SUCCESS;
}

void check_passive(const char* what) {
  if (ks::current_irql() > PASSIVE_LEVEL) ks::report_violation(std::string(what) + " above PASSIVE_LEVEL");
}

}  // namespace

NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, const char* path, PRTL_QUERY_REGISTRY_TABLE table, void* context,
                                void*) {
  check_passive("RtlQueryRegistryValues");
  if (!table) return STATUS_INVALID_PARAMETER;
  HKEY root = nullptr;
  std::string sub;
  NTSTATUS st = resolve(relativeTo, path, &root, &sub);
  if (!NT_SUCCESS(st)) return st;
  Key base;
  if (!open(root, sub, KEY_READ, &base)) {
    if (!(relativeTo & RTL_REGISTRY_OPTIONAL)) return STATUS_OBJECT_NAME_NOT_FOUND;
    base.k = nullptr;  // no key: the entries see only their defaults
  }
  Key subkey;
  HKEY current = base.k;
  for (size_t i = 0;; ++i) {
    const RTL_QUERY_REGISTRY_TABLE& e = table[i];
    if (!e.QueryRoutine && !e.Name) break;
    if (e.Flags & RTL_QUERY_REGISTRY_TOPKEY) {
      subkey.reset();
      current = base.k;
      if (!e.QueryRoutine) continue;
    }
    if (e.Flags & RTL_QUERY_REGISTRY_SUBKEY) {
      if (!e.Name || strnlen(e.Name, REG_MAX_KEY_NAME * 8 + 1) > REG_MAX_KEY_NAME * 8)
        return STATUS_INVALID_PARAMETER;
      subkey.reset();
      current = nullptr;
      if (base.k && open(base.k, e.Name, KEY_READ, &subkey)) current = subkey.k;
      if (!current && (e.Flags & RTL_QUERY_REGISTRY_REQUIRED)) return STATUS_OBJECT_NAME_NOT_FOUND;
      // A routine on the subkey's entry sees every value of the subkey.
      if (e.QueryRoutine) {
        st = enumerate(e, current, context);
        if (!NT_SUCCESS(st)) return st;
      }
      continue;
    }
    if (e.Flags & RTL_QUERY_REGISTRY_NOVALUE) {
      if (!e.QueryRoutine) return STATUS_INVALID_PARAMETER;
      st = e.QueryRoutine(e.Name, REG_NONE, nullptr, 0, context, e.EntryContext);
      if (!NT_SUCCESS(st)) return st;
      continue;
    }
    if (!e.Name) {
      st = enumerate(e, current, context);
      if (!NT_SUCCESS(st)) return st;
      continue;
    }
    if (strnlen(e.Name, REG_MAX_VALUE_NAME + 1) > REG_MAX_VALUE_NAME) return STATUS_INVALID_PARAMETER;
    ULONG type = 0;
    std::vector<uint8_t> data;
    const bool found = read_value(current, e.Name, &type, &data);
    if (!found) {
      if ((e.DefaultType & 0xFFFFFF) == REG_NONE || !e.DefaultData) {
        if (e.Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
        continue;
      }
      type = e.DefaultType & 0xFFFFFF;
      data = default_data(e);
      if (is_string(type) && (data.size() < 2 || data.size() % 2)) return STATUS_INVALID_PARAMETER;
    }
    st = deliver(e, e.Name, type, std::move(data), context);
    if (!NT_SUCCESS(st)) return st;
    if (found && (e.Flags & RTL_QUERY_REGISTRY_DELETE)) RegDeleteValue(current, e.Name);
  }
  return STATUS_SUCCESS;
}

NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, const char* path, const char* valueName, ULONG valueType,
                               const void* valueData, ULONG valueLength) {
  check_passive("RtlWriteRegistryValue");
  if (!valueName || strnlen(valueName, REG_MAX_VALUE_NAME + 1) > REG_MAX_VALUE_NAME) return STATUS_INVALID_PARAMETER;
  if (valueLength > kMaxData || (valueLength && !valueData)) return STATUS_INVALID_PARAMETER;
  HKEY root = nullptr;
  std::string sub;
  NTSTATUS st = resolve(relativeTo, path, &root, &sub);
  if (!NT_SUCCESS(st)) return st;
  HKEY k = root;
  bool owned = false;
  if (!sub.empty()) {
    if (RegCreateKeyEx(root, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS)
      return STATUS_OBJECT_NAME_NOT_FOUND;
    owned = true;
  }
  std::vector<uint8_t> bytes;
  if (is_string(valueType)) {
    // UTF-16 in, the registry's UTF-8 out; an odd byte count is no UTF-16 text.
    if (valueLength % 2) {
      if (owned) RegCloseKey(k);
      return STATUS_INVALID_PARAMETER;
    }
    std::u16string w(static_cast<const char16_t*>(valueData), valueLength / 2);
    std::string text = win::utf16_to_utf8(w);
    if (valueType != REG_MULTI_SZ) {
      const size_t nul = text.find('\0');
      if (nul != std::string::npos) text.resize(nul);
      text.push_back('\0');
    }
    bytes.assign(text.begin(), text.end());
  } else if (valueLength) {
    const auto* b = static_cast<const uint8_t*>(valueData);
    bytes.assign(b, b + valueLength);
  }
  const LONG r = RegSetValueEx(k, valueName, 0, valueType, bytes.data(), DWORD(bytes.size()));
  if (owned) RegCloseKey(k);
  return r == ERROR_SUCCESS ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}
