// Test side: DAB / T-DMB ensembles as ETI-NI frames. The FIC carries FIGs 0/0, 0/1, 0/2, 1/0
// and 1/1 in CRC-protected blocks, three a frame; each sub-channel runs at its bit rate with
// equal error protection 3-A. A DMB sub-channel carries a transport stream under the outer
// code (RS(204,188) and the byte interleaver); a DAB sub-channel MUSICAM frames as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hw/eti.h"

namespace tdmb::testing {

struct DabSubchannel {
  uint8_t id = 0;
  uint16_t kbps = 128;  // a multiple of 8
  bool dmb = false;     // a transport stream (whole packets), else MUSICAM bytes
  std::vector<uint8_t> payload;
};

struct DabService {
  uint16_t sId = 0;
  std::string label;
  uint8_t subChId = 0;  // its one component
  bool video = false;   // a stream-mode data service (T-DMB video), else a programme service
};

struct DabEnsemble {
  uint16_t eId = 0xCE15;
  std::string label;
  std::vector<DabSubchannel> subchannels;
  std::vector<DabService> services;
};

// `frames` frames from frame number 0; a stream that runs out goes on with null packets (DMB)
// or zero bytes (DAB).
std::vector<hw::EtiBytes> WriteEnsemble(const DabEnsemble& e, size_t frames);
// The frames back to back, as an ETI-NI file.
std::vector<uint8_t> JoinFrames(const std::vector<hw::EtiBytes>& frames);
// MPEG-1/2 Layer II frames made DAB audio frames at `kbps`: each frame of `mp2`, encoded at a
// lower rate that selects the same allocation table, is stretched to the frame length of `kbps`
// (its header saying so, with the header CRC a DAB receiver asks for), and its tail carries
// the scale-factor CRC of the next frame and two F-PAD bytes (no X-PAD). The audio bits are
// kept as they are, so every decoder reads the same samples.
std::vector<uint8_t> DabAudioFrames(const std::vector<uint8_t>& mp2, uint16_t kbps);
// `n` transport packets on `pid`, each carrying its number in its first two payload bytes, so
// that every packet is told apart.
std::vector<uint8_t> NumberedPackets(size_t n, uint16_t pid);

}  // namespace tdmb::testing
