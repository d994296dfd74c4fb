// The other process of the named-object tests: takes something by name, says so by creating
// the file given last, and waits to be killed.
//   mutex NAME READY            holds the named mutex
//   slot BLOCK SLOT READY       marks the slot's record in use in the 1,024-byte block and holds the slot
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win/clock.h"
#include "win/named.h"

namespace {
[[noreturn]] void ready_and_wait(const char* path) {
  if (FILE* f = std::fopen(path, "w")) std::fclose(f);
  for (;;) Sleep(1000);
}
}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "mutex" && argc == 4) {
    win::NamedMutex m(argv[2]);
    if (!m.owned()) return 3;
    ready_and_wait(argv[3]);
  }
  if (cmd == "slot" && argc == 5) {
    win::SharedMemory block(argv[2], 1024);
    win::SlotOwners owners(argv[2], 16);
    const size_t slot = std::strtoul(argv[3], nullptr, 10);
    if (!block.valid() || !owners.claim(slot)) return 3;
    static_cast<uint8_t*>(block.data())[8 + 32 * slot + 20] = 1;  // the record's "in use"
    ready_and_wait(argv[4]);
  }
  std::fprintf(stderr, "usage: named_child mutex NAME READY | slot BLOCK SLOT READY\n");
  return 2;
}
