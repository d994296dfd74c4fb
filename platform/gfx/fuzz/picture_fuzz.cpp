// The JPEG and BMP readers over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "gfx/image_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantra::gfx::Surface s;
  vantra::gfx::read_bmp({data, size}, &s);
  vantra::gfx::read_jpeg({data, size}, &s);
  return 0;
}
