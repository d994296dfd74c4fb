// Favourite values from the registry (replaceable by anyone with the user's rights): any bytes
// decode within bounds, and a decoded value encodes back to the same 52 bytes.
#include <cstring>
#include <vector>

#include "shell/favourites.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> exact(data, data + size);
  const auto s = vantra::shell::DecodeFavourite(exact);
  if (!s) {
    if (size == vantra::shell::kFavouriteValueSize) __builtin_trap();
    return 0;
  }
  if (s->name.size() > 40) __builtin_trap();
  const auto again = vantra::shell::EncodeFavourite(*s);
  // Bytes after a name's terminator are not kept; the fields and the name are.
  if (std::memcmp(again.data(), data, 12 + s->name.size()) != 0) __builtin_trap();
  return 0;
}
