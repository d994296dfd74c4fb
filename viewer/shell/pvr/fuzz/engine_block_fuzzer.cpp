// Channel tables as the engine answers them: any bytes, any length, counts past the table,
// names without a terminator.
#include <vector>

#include "shell/pvr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> raw(data, data + size);
  vantra::psi::VirtualChannelBlock out;
  vantra::shell::TPvr::CompactVirtualChannels(raw, out);
  if (out.count > sizeof out.entries / sizeof out.entries[0]) __builtin_trap();
  (void)vantra::shell::TPvr::IsChannelTableComplete(out);
  return 0;
}
