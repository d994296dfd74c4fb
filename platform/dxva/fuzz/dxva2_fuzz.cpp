// The second decoding front over arbitrary calls: surfaces and a decoder of a size and
// configuration from the input, then a series of commands (begin or end a frame, fill a buffer,
// Execute buffer descriptions) with their bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dxva/dxva2.h"

using namespace vantra::dxva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  auto byte = [&]() -> uint32_t { return at < size ? data[at++] : 0; };
  AcceleratorSettings s;
  s.control_bytes = 512;
  s.residual_bytes = 2048;
  s.worker = byte() & 1;
  DecoderService service(s);
  const VideoDesc desc{int(byte() % 80), int(byte() % 80), byte() & 1 ? SurfaceFormat::YUY2 : SurfaceFormat::NV12};
  std::shared_ptr<RenderTargets> targets;
  if (service.CreateSurfaces(desc, int(byte() % 6), &targets) != S_OK) return 0;
  std::unique_ptr<VideoDecoder> decoder;
  const ConfigPictureDecode config{Mpeg2ConfigRow(int(byte() % 9)), byte() % 6};
  if (service.CreateVideoDecoder(kModeMpeg2Idct, desc, config, targets, &decoder) != S_OK) return 0;
  while (at < size) {
    switch (byte() % 4) {
      case 0:
        decoder->BeginFrame(byte() % 6);
        break;
      case 1:
        decoder->EndFrame();
        break;
      case 2: {
        std::span<uint8_t> b;
        const uint32_t type = byte() % 4;
        if (decoder->GetBuffer(type, &b) != S_OK) break;
        const size_t n = std::min<size_t>({byte() * 16, b.size(), size - at});
        std::copy(data + at, data + at + n, b.begin());
        at += n;
        decoder->ReleaseBuffer(type);
        break;
      }
      default: {
        std::vector<DecodeBufferDesc> descs(byte() % 4);
        for (auto& d : descs) d = DecodeBufferDesc{byte() % 4, byte() % 2, byte() * 4, byte() * 16, 0, byte()};
        decoder->Execute(descs);
      }
    }
  }
  return 0;
}
