// The video engine's packet parser and worker on arbitrary isochronous transfers: the first
// bytes pick the geometry (720, 640 or 360 wide, 480 or 576 lines, or a small picture) and the
// options, then each packet is a length (16 bits), a status byte and its bytes, with lengths
// that may claim more than the transfer holds. Nothing may be read or written outside the
// transfer, the frame records and the VBI areas (the sanitizers watch).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "usbstick/video_engine.h"

namespace {

struct Pins : usbstick::CVideoPins {
  std::vector<uint8_t> frame, vbi = std::vector<uint8_t>(usbstick::CVideoState::kVbiFallbackBytes);
  ULONG frameBytes = 0;
  bool direct = false;
  uint8_t* NextVideoBuffer(void** held) override {
    *held = direct ? this : nullptr;
    return direct ? frame.data() : nullptr;
  }
  uint8_t* NextVbiBuffer(void** held) override {
    *held = direct ? this : nullptr;
    return direct ? vbi.data() : nullptr;
  }
  bool DeliverVideo(usbstick::CFrameRecord* f) override {
    const uint8_t* data = f->ksBuffer ? f->writeBase : f->frameBuffer;
    if (!f->ksBuffer) std::memcpy(frame.data(), data, frameBytes);
    return true;
  }
  void DeliverVbi(usbstick::CVideoState* s) override {
    std::memmove(vbi.data() + s->vbiOutputOffset, s->vbiOutput, s->vbiOutputLength);
  }
};

struct Host : usbstick::CVideoHost {
  NTSTATUS RestartCapture() override { return STATUS_SUCCESS; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr ULONG widths[4] = {720, 640, 360, 16}, heights[4] = {480, 576, 480, 32};
  const uint8_t pick = data[0], options = data[1];
  usbstick::CVideoState state;
  if (!NT_SUCCESS(usbstick::SetVideoGeometry(&state, widths[pick & 3], heights[(pick >> 2) & 3]))) return 0;
  state.frameBuffers = options & 1 ? 8 : 3;
  state.optionA = options >> 1 & 1;
  state.runningVideo = options >> 2 & 1;
  state.runningVbi = options >> 3 & 1;
  Pins pins;
  pins.frameBytes = state.width * 2 * state.height;
  pins.frame.resize(pins.frameBytes);
  pins.direct = options >> 4 & 1;
  Host host;
  usbstick::CVideoEngine engine(nullptr, &host);
  engine.BindVideoState(&state);
  engine.SetPins(&pins);
  engine.SetFrameSkip(options >> 5 & 1);
  if (!NT_SUCCESS(engine.Allocate()) || !NT_SUCCESS(engine.ResetForParsing())) return 0;
  // The transfer: packets back to back; a descriptor's length is taken as given.
  std::vector<uint8_t> buffer;
  std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets;
  for (size_t at = 2; at + 3 <= size && packets.size() < usbstick::CVideoEngine::kPackets;) {
    USBD_ISO_PACKET_DESCRIPTOR d{};
    d.Length = ULONG(data[at] | data[at + 1] << 8);
    d.Status = data[at + 2] & 1 ? USBD_STATUS(0xC0000011) : 0;
    d.Offset = ULONG(buffer.size());
    at += 3;
    const size_t n = std::min<size_t>(d.Length, size - at);
    buffer.insert(buffer.end(), data + at, data + at + n);
    at += n;
    packets.push_back(d);
  }
  engine.ParsePackets(buffer.data(), ULONG(buffer.size()), packets.data(), ULONG(packets.size()));
  engine.DeliverFinishedFrames();
  engine.Stop();
  return 0;
}
