// The executor over arbitrary picture parameters, control and residual buffers: the first 44
// bytes are the picture parameters, two bytes the control size, the rest control then residual.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "dxva/executor.h"

using namespace vantra::dxva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  PictureParameters pp;
  if (!PictureParameters::parse(in, pp) || size < PictureParameters::kSize + 3) return 0;
  in = in.subspan(PictureParameters::kSize);
  const size_t ctl_size = std::min<size_t>(in[0] | in[1] << 8, in.size() - 2);
  in = in.subspan(2);
  static std::vector<Surface> surfaces(4, Surface(SurfaceFormat::NV12, 64, 64));
  Executor ex(surfaces, ExecutorConfig{(ctl_size & 1) != 0, (ctl_size & 2) != 0});
  ex.execute(pp, in.first(ctl_size), in.subspan(ctl_size), static_cast<uint32_t>(ctl_size / 16));
  return 0;
}
