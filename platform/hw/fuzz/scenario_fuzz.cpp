// Scenario reader: any text gives carriers or a ScenarioError, nothing else.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hw/broadcast.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    hw::parse_scenario(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
  } catch (const hw::ScenarioError&) {
  }
  return 0;
}
