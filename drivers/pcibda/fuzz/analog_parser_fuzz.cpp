// The analog stream parser on arbitrary bytes: the settings from the first byte, the stream
// through a small ring in pieces of varying size. No write outside the frame, VBI and audio
// buffers, no read outside the ring, every byte accounted for.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pcibda/analog_parser.h"

namespace {
struct Outputs : pcibda::AnalogOutputs {
  const uint8_t *frame = nullptr, *vbi = nullptr, *audio = nullptr;
  ULONG audioBlock = 0;
  void VideoFrame(const uint8_t* f) override {
    if (f != frame) std::abort();
  }
  void ClockStep() override {}
  void VbiFrame(int field, const uint8_t* line) override {
    if ((field != 1 && field != 2) || line != vbi + pcibda::kCaptionSlotOffset) std::abort();
  }
  void VbiDropped() override {}
  void Captions(uint8_t, uint8_t) override {}
  void AudioBlock(const uint8_t* block, ULONG length) override {
    if (block != audio || length != audioBlock) std::abort();
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  pcibda::AnalogParserSettings s;
  s.halfWidth = data[0] & 1;
  s.chipModel = data[0] & 2 ? 1 : 2;
  s.sVideo = data[0] & 4;
  s.vbiRunning = data[0] & 8;
  s.captionsRunning = data[0] & 16;
  s.audioBlock = data[0] & 32 ? 1280 : 1764;
  const ULONG ringBytes = 1500 + data[1] * 37;
  const ULONG line = s.halfWidth ? pcibda::kAnalogHalfLine : pcibda::kAnalogLine;
  std::vector<uint8_t> frame(size_t(line) * 2 * pcibda::kAnalogFieldLines), vbi(pcibda::kVbiBufferBytes),
      audio(s.audioBlock), ring(ringBytes);
  Outputs out;
  out.frame = frame.data();
  out.vbi = vbi.data();
  out.audio = audio.data();
  out.audioBlock = s.audioBlock;
  pcibda::AnalogParser p;
  p.Init(s, frame.data(), vbi.data(), audio.data(), &out);
  ULONG write = 0, read = 0, unread = 0;
  size_t at = 2;
  while (at < size) {
    const ULONG n = ULONG(std::min<size_t>({size_t(1 + data[at] % 251), size - at, size_t(ringBytes - unread)}));
    for (ULONG i = 0; i < n; ++i) ring[(write + i) % ringBytes] = data[at + i];
    write = (write + n) % ringBytes;
    unread += n;
    at += n;
    const ULONG used = p.Run(ring.data(), ringBytes, &read, unread);
    if (used > unread || read >= ringBytes) std::abort();
    unread -= used;
    // A parser that waits for a line while the ring is full would stall: it never needs more
    // than a line.
    if (unread == ringBytes) std::abort();
  }
  return 0;
}
