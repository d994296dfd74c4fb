// The sampled infrared bits the boards' remote filters deliver (40 bytes, 320 samples, each
// byte from bit 7 to bit 0) as a 32-bit code: every run of 1 samples ended by a 0 is one bit,
// 1 when the run is 5 samples or longer; the first 32 bits, the first one decoded in bit 31
// and the next ones from bit 0 up. A frame's leader space is its first bit, so a remote's
// address, code-set and key bytes land in bytes 0, 1 and 2; a bare repeat frame (one long run)
// gives 0x40000000.
#pragma once

#include <cstdint>
#include <span>

namespace remokey {

inline constexpr size_t kIrSampleBytes = 40;
inline constexpr uint32_t kIrRepeat = 0x40000000;

// 0 for a sample of any other length.
uint32_t DecodeIrSamples(std::span<const uint8_t> samples);

}  // namespace remokey
