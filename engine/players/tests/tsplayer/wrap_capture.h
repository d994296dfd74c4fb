// A capture across the 33-bit PCR wrap, shared by the player tests that play over it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hw/broadcast.h"
#include "vantra/testing.h"

namespace tsplayer_test {

namespace vt = vantra::testing;

// `seconds` of the broadcast source's carrier playing the MPEG-2 capture with its first PCR
// ten seconds before the 33-bit wrap, as the board would deliver it.
inline std::string WrapCapture(const vt::TempDir& dir, int seconds) {
  hw::FeedPlan plan;
  plan.capture = "dvb-mpeg2-sd-mp2.ts";
  plan.pcr_start = (uint64_t{1} << 33) - 10 * 90000;
  auto gen = hw::TsGenerator(hw::load_feed(plan, 0));
  std::vector<uint8_t> bytes;
  uint8_t packet[188];
  for (int64_t due = 0; due < int64_t(seconds) * 27'000'000;) {
    gen.next(packet, &due);
    bytes.insert(bytes.end(), packet, packet + 188);
  }
  const std::string file = (dir / "wrap.ts").string();
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return {};
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok ? file : std::string();
}

}  // namespace tsplayer_test
