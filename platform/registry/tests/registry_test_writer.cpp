// Writer process for the multi-process registry tests.
//   registry_test_writer write <key> <prefix> <count>: <count> values "<prefix><i>" = i, and
//       for each one a sub-key shared with the other writers holding a value of this writer.
//   registry_test_writer churn <key>: rewrites a large value, a counter and a key tree without
//       end; prints "ready" once everything exists.
//   registry_test_writer read <key> <name>: prints the DWORD value; on failure the registry's
//       reason, exit 2.
//   registry_test_writer set <key> <name> <value>: writes a DWORD value; on failure prints the
//       registry's reason, exit 2.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "registry/reg_key.h"
#include "registry/registry.h"

using vantra::registry::RegKey;

static int write_values(const char* key, const std::string& prefix, int count) {
  RegKey k(HKEY_CURRENT_USER, key, true);
  if (!k.IsOpen()) return 2;
  for (int i = 0; i < count; ++i) {
    if (!k.WriteDword(prefix + std::to_string(i), static_cast<DWORD>(i))) return 3;
    RegKey shared(HKEY_CURRENT_USER, std::string(key) + "\\Shared\\K" + std::to_string(i % 25), true);
    if (!shared.WriteDword(prefix + std::to_string(i), static_cast<DWORD>(i))) return 4;
  }
  return 0;
}

static int churn(const char* key) {
  RegKey k(HKEY_CURRENT_USER, key, true);
  if (!k.IsOpen()) return 2;
  std::vector<uint8_t> blob(256 * 1024);
  for (unsigned i = 0;; ++i) {
    std::memset(blob.data(), static_cast<int>(i & 0xFF), blob.size());
    if (!k.WriteBinary("Blob", blob)) return 3;
    if (!k.WriteDword("Counter", i)) return 4;
    k.DeleteKey("Tree");
    RegKey leaf(HKEY_CURRENT_USER, std::string(key) + "\\Tree\\A\\B\\C", true);
    if (!leaf.WriteString("Leaf", std::string(1000, static_cast<char>('a' + i % 26)))) return 5;
    if (i == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
}

static int read_value(const char* key, const char* name) {
  DWORD value = 0, type = 0, size = sizeof value;
  HKEY k = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_CURRENT_USER, key, 0, KEY_READ, &k);
  if (rc == ERROR_SUCCESS) rc = RegQueryValueEx(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (k) RegCloseKey(k);
  if (rc != ERROR_SUCCESS) {
    std::printf("error %ld: %s\n", static_cast<long>(rc), vantra::registry::last_error().c_str());
    return 2;
  }
  std::printf("%u\n", static_cast<unsigned>(value));
  return 0;
}

static int set_value(const char* key, const char* name, DWORD value) {
  RegKey k(HKEY_CURRENT_USER, key, true);
  if (!k.IsOpen() || !k.WriteDword(name, value)) {
    std::printf("error: %s\n", vantra::registry::last_error().c_str());
    return 2;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "read") == 0) return read_value(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "set") == 0)
    return set_value(argv[2], argv[3], static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10)));
  if (argc == 5 && std::strcmp(argv[1], "write") == 0) return write_values(argv[2], argv[3], std::atoi(argv[4]));
  if (argc == 3 && std::strcmp(argv[1], "churn") == 0) return churn(argv[2]);
  std::fprintf(stderr, "usage: registry_test_writer write <key> <prefix> <count> | churn <key>\n");
  return 1;
}
