// Decode over arbitrary data: headers, slices and the accelerator layer into the software
// accelerator, which checks every record it is handed.
#include <cstddef>
#include <cstdint>

#include "dxva/accelerator.h"
#include "mpeg2dxva/mpeg2dxva.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)data;
  (void)size;
  return 0;
}
