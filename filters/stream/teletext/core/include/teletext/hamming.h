// Teletext error protection: Hamming 8/4 (addresses, page headers, links) and Hamming 24/18
// (enhancement triplets), single-bit errors corrected and double errors detected. Bytes are
// in transmission order, first bit in bit 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vantra::teletext {

extern const std::array<uint8_t, 256> kUnham84;

// The 4-bit value of a Hamming 8/4 byte, or 0xFF when it cannot be corrected.
inline uint8_t unham84(uint8_t byte) { return kUnham84[byte]; }
// The Hamming 8/4 byte that carries `nibble`.
uint8_t ham84(uint8_t nibble);

// The 18-bit value of a Hamming 24/18 triplet (three bytes, first byte first), or -1 when it
// cannot be corrected.
int32_t unham2418(const uint8_t* triplet);
// Encodes an 18-bit value as a triplet.
void ham2418(uint32_t value, uint8_t* triplet);

extern const std::array<uint8_t, 256> kReverseBits;

// The byte with its bit order reversed (bit 0 becomes bit 7).
inline uint8_t reverse_bits(uint8_t b) { return kReverseBits[b]; }

// Reverses the bits of every byte of in[0..n) into out, then ANDs each byte with `mask`
// (0x7F drops the parity bit of text). Eight bytes at a time.
void reverse_bytes(const uint8_t* in, uint8_t* out, size_t n, uint8_t mask = 0xFF);

// One enhancement triplet: address (6 bits), mode (5 bits), data (7 bits); all 0xFF when the
// triplet cannot be corrected.
struct Triplet {
  uint8_t address = 0xFF, mode = 0xFF, data = 0xFF;
  bool ok() const { return address != 0xFF; }
};
Triplet decode_triplet(const uint8_t* triplet);

}  // namespace vantra::teletext
