// HID input reports of any length: a key only from a report of at least four bytes whose
// second and third bytes name one of the three code sets. The same bytes read as input
// events: never more keys than whole events.
#include <cstddef>
#include <cstdint>

#include "usb_remote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto key = remokey::DecodeHidReport({data, size});
  if (key && (size < 4 || key->code != data[3] || key->set != data[2])) __builtin_trap();
  const auto keys = remokey::EvdevKeys().FeedBytes({data, size});
  if (keys.size() > size / 24) __builtin_trap();
  return 0;
}
