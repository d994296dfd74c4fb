// Arbitrary bytes as a T-DMB transport stream: the ring, the stream description stages and both
// access-unit assemblies (file or live variant and audio choice from the first byte). The seed
// corpus holds a whole service from the ensemble writer, so mutations start from a stream whose
// description completes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tdmb/systems.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tdmb::CDmbParser* parser = new tdmb::CDmbParser();
  if (size < 1) return 0;
  parser->FullReset();
  parser->ClearRing();
  bool live = data[0] & 1;
  parser->SelectAudio(data[0] >> 4);
  // Copy so that every read past the end is caught.
  std::vector<uint8_t> body(data + 1, data + size);
  parser->PutBytes(body.data(), body.size());
  uint8_t packet[188];
  while (parser->NextPacket(packet)) {
    tdmb::TsHeader h;
    if (!tdmb::ParseTsHeader(packet, h)) continue;
    if (!parser->ParseStreamDescription(h)) continue;
    parser->AddVideoPacket(h, live);
    parser->AddAudioPacket(h, live);
  }
  tdmb::DmbFrame f;
  while (parser->Queues().PopVideo(f)) {
  }
  while (parser->Queues().PopAudio(f)) {
  }
  return 0;
}
