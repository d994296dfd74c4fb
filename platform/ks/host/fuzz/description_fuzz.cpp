// The board description reader on arbitrary text: a description or a clear error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ks/host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    ks::host::parse_descriptions(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
  } catch (const ks::host::DescriptionError&) {
  }
  return 0;
}
