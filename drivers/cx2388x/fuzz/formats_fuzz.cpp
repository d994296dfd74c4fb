// Arbitrary data ranges and formats from user mode through the video intersection, the
// capture pins' data-intersection requests and the set-format checks of every range, and arbitrary VBI headers through the VBI check: no read
// outside the request, no write outside the answer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cx88/capture_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cx88;
  // The request in a buffer of its own size, so a read past it is caught.
  std::vector<uint8_t> request(data, data + size);
  for (const VideoRange& r : kVideoRanges) {
    size_t needed = 0;
    IntersectVideo(request.data(), request.size(), r, nullptr, 0, &needed);
    std::vector<uint8_t> out(size % 512);
    IntersectVideo(request.data(), request.size(), r, out.data(), out.size(), &needed);
    KsVideoInfoHeader previous{};
    if (size >= vlayout::kFormatMin) std::memcpy(&previous, data + vlayout::kFormatHeader, sizeof previous);
    CheckVideoFormat(request.data(), request.size(), r, nullptr, false);
    CheckVideoFormat(request.data(), request.size(), r, &previous, size & 1);
  }
  if (size >= sizeof(KsVbiInfoHeader) + 16) {
    GUID specifier;
    KsVbiInfoHeader h;
    std::memcpy(&specifier, data, 16);
    std::memcpy(&h, data + 16, sizeof h);
    CheckVbiFormat(specifier, h, h.VideoStandard, size & 2);
    CheckVbiFormat(KSDATAFORMAT_SPECIFIER_VBI, h, h.VideoStandard & 0xFFFFF, size & 4);
  }
  // A whole data-intersection request for each pin.
  for (CapturePinKind kind : {CapturePinKind::Video, CapturePinKind::Vbi, CapturePinKind::Pcm}) {
    size_t got = 0;
    std::vector<uint8_t> answer(size % 384);
    IntersectRequest(kind, size & 16 ? 0x10 : 1, size & 32, request.data(), request.size(), answer.data(),
                     answer.size(), &got);
    IntersectRequest(kind, 1, false, request.data(), request.size(), nullptr, 0, &got);
  }
  FrameDecimator d;
  int64_t tpf = 0;
  if (size >= 8) std::memcpy(&tpf, data, 8);
  if (d.Create(size & 8, tpf))
    for (int i = 0; i < 64; ++i) d.Next();
  return 0;
}
