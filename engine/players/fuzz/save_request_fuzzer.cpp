// Fuzz target: the save request's check over any block (counts, names with and without their
// terminators, any bytes in them, outputs in any folder); the answer is 0 or the parameter code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>

#include "players/ts_file_player.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto block = std::make_unique<players::SaveRequestBlock>();
  std::memset(block.get(), 0, sizeof *block);
  std::memcpy(block.get(), data, std::min(size, sizeof *block));
  const int32_t r = players::CheckSaveRequest(*block);
  if (r != 0 && r != players::errParam) std::abort();
  return 0;
}
