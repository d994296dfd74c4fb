// Writer process for the multi-process registry tests.
//   registry_test_writer write <key> <prefix> <count>: <count> values "<prefix><i>" = i, and
//       for each one a sub-key shared with the other writers holding a value of this writer.
//   registry_test_writer churn <key>: rewrites a large value, a counter and a key tree without
//       end; prints "ready" once everything exists.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "registry/reg_key.h"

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

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "write") == 0) return write_values(argv[2], argv[3], std::atoi(argv[4]));
  if (argc == 3 && std::strcmp(argv[1], "churn") == 0) return churn(argv[2]);
  std::fprintf(stderr, "usage: registry_test_writer write <key> <prefix> <count> | churn <key>\n");
  return 1;
}
