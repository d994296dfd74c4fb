// What a transport-stream capture pin delivered, against what a carrier of the scenario plays.
// A carrier plays its capture and then again without a seam (continuity counters and time
// stamps carried on), so its first pass is the capture byte for byte; the packets dropped
// while a capture restarts around a retune move where the delivered stream starts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "hw/broadcast.h"

namespace drvtesting {

// True when the carrier's first pass is `capture` byte for byte.
inline bool FirstPassIsTheCapture(const hw::Carrier& carrier, const std::vector<uint8_t>& capture) {
  if (!carrier.feed || capture.size() % 188) return false;
  hw::TsGenerator source(carrier.feed);
  uint8_t packet[188];
  for (size_t at = 0; at < capture.size(); at += 188) {
    int64_t due = 0;
    source.next(packet, &due);
    if (!std::equal(packet, packet + 188, capture.begin() + long(at))) return false;
  }
  return true;
}

// The fewest packets of `got` (whole packets from its start) that differ from the carrier's,
// over every place of its first `passes` passes where got's first packet is found (a packet
// without time stamps recurs every 16 passes, so each place is tried); got's packet count when
// it is found nowhere.
inline size_t PacketsOffTheCarrier(const hw::Carrier& carrier, const std::vector<uint8_t>& got, size_t passes = 64) {
  const size_t packets = got.size() / 188;
  if (!carrier.feed || !packets) return packets;
  uint8_t packet[188];
  auto differing = [&](hw::TsGenerator g) {
    size_t n = 0;
    for (size_t k = 1; k < packets; ++k) {
      int64_t due = 0;
      g.next(packet, &due);
      n += !std::equal(packet, packet + 188, got.begin() + long(k * 188));
    }
    return n;
  };
  hw::TsGenerator played(carrier.feed);
  const size_t perPass = carrier.feed->capture ? std::max<size_t>(1, carrier.feed->capture->packets()) : 1;
  size_t fewest = packets;
  for (size_t n = 0; n < passes * perPass && fewest; ++n) {
    int64_t due = 0;
    played.next(packet, &due);
    if (std::equal(packet, packet + 188, got.begin())) fewest = std::min(fewest, differing(played));
  }
  return fewest;
}

}  // namespace drvtesting
