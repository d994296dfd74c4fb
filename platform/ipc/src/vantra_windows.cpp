// vantra-windows: lists the windows the suite's programs have published (class, caption,
// process, thread), the global atoms and the registered message names of this user.
#include <cstdio>

#include "ipc/ipc.h"

int main() {
  std::printf("Windows (class, caption, process, thread):\n");
  for (const auto& w : ipc::ListWindows())
    std::printf("  \"%s\"  \"%s\"  %u  %u\n", w.class_name.c_str(), w.caption.c_str(), static_cast<unsigned>(w.process_id),
                static_cast<unsigned>(w.thread_id));
  std::printf("Atoms (atom, references, name):\n");
  for (const auto& a : ipc::ListAtoms())
    std::printf("  0x%04X  %u  \"%s\"\n", a.atom, static_cast<unsigned>(a.references), a.name.c_str());
  std::printf("Registered messages (number, name):\n");
  for (const auto& a : ipc::ListRegisteredMessages()) std::printf("  0x%04X  \"%s\"\n", a.atom, a.name.c_str());
  return 0;
}
