// Key-table chunks, profile records and received codes of any length and content.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "remote/keys.h"

// Runs the same bytes through the table, profile and key-code readers in turn, discarding results,
// so only a crash or sanitizer report signals failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantra::remote;
  KeyTable table = DefaultKeyTable();
  // Only an input of exactly 1824 bytes fills rows; any other length exercises the refusal.
  for (int c = 0; c < 4; ++c) ReadTableChunk(table, c, std::span<const uint8_t>(data, size));
  for (const auto& r : table) (void)r.path();
  if (size >= sizeof(StoredProfile)) {
    StoredProfile p;
    std::memcpy(&p, data, sizeof p);
    // Copied bytes may hold no terminator, so both fields get one before being read as text.
    p.title[sizeof p.title - 1] = 0;
    p.path[sizeof p.path - 1] = 0;
    (void)p.Title();
    (void)p.Path();
  }
  for (size_t i = 0; i + 1 < size; i += 2) (void)TranslateKey(data[i], data[i + 1]);
  return 0;
}
