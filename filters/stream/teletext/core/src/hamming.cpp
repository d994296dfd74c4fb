#include "teletext/hamming.h"

#include <array>

namespace vantra::teletext {
namespace {

constexpr uint8_t parity(uint32_t v) { return static_cast<uint8_t>(__builtin_popcount(v) & 1); }

// Hamming 8/4: P1 D1 P2 D2 P3 D3 P4 D4 from bit 0 up; P1..P3 odd parity over their data bits,
// P4 odd parity over the whole byte.
constexpr uint8_t encode84(uint8_t n) {
  uint8_t d1 = n & 1, d2 = (n >> 1) & 1, d3 = (n >> 2) & 1, d4 = (n >> 3) & 1;
  uint8_t p1 = 1 ^ d1 ^ d3 ^ d4, p2 = 1 ^ d1 ^ d2 ^ d4, p3 = 1 ^ d1 ^ d2 ^ d3;
  uint8_t b = static_cast<uint8_t>(p1 | d1 << 1 | p2 << 2 | d2 << 3 | p3 << 4 | d3 << 5);
  uint8_t p4 = 1 ^ parity(b | d4 << 7);
  return static_cast<uint8_t>(b | p4 << 6 | d4 << 7);
}

// Every byte decodes to the code word at distance 0 or 1; bytes at distance 2 from all code
// words (double errors) are uncorrectable.
constexpr std::array<uint8_t, 256> make_unham84() {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    t[b] = 0xFF;
    for (uint8_t n = 0; n < 16; ++n) {
      if (__builtin_popcount(static_cast<unsigned>(b ^ encode84(n))) <= 1) t[b] = n;
    }
  }
  return t;
}
constexpr std::array<uint8_t, 256> kUnham84 = make_unham84();

// Hamming 24/18: parity bits at positions 1, 2, 4, 8, 16 (1-based, first bit 1) give odd
// parity over the positions whose index has that bit set; position 24 gives odd parity over
// the whole triplet. Data bits fill the other positions in order.
constexpr int kDataPos[18] = {3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 22, 23};

constexpr uint32_t encode2418(uint32_t v) {
  uint32_t w = 0;
  for (int i = 0; i < 18; ++i) {
    if ((v >> i) & 1) w |= 1u << (kDataPos[i] - 1);
  }
  for (int k = 0; k < 5; ++k) {
    uint32_t covered = 0;
    for (int pos = 1; pos <= 23; ++pos) {
      if ((pos >> k) & 1) covered |= 1u << (pos - 1);
    }
    if (!parity(w & covered)) w |= 1u << ((1 << k) - 1);
  }
  if (!parity(w)) w |= 1u << 23;
  return w;
}

constexpr uint32_t extract2418(uint32_t w) {
  uint32_t v = 0;
  for (int i = 0; i < 18; ++i) v |= ((w >> (kDataPos[i] - 1)) & 1u) << i;
  return v;
}

// Syndrome: the five position checks and the overall parity, 0 for a valid code word.
constexpr uint32_t syndrome2418(uint32_t w) {
  uint32_t s = 0;
  for (int k = 0; k < 5; ++k) {
    uint32_t covered = 0;
    for (int pos = 1; pos <= 23; ++pos) {
      if ((pos >> k) & 1) covered |= 1u << (pos - 1);
    }
    if (!parity(w & covered)) s |= 1u << k;
  }
  if (!parity(w)) s |= 0x20;
  return s;
}

}  // namespace

uint8_t unham84(uint8_t byte) { return kUnham84[byte]; }
uint8_t ham84(uint8_t nibble) { return encode84(nibble & 15); }

int32_t unham2418(const uint8_t* t) {
  uint32_t w = t[0] | (uint32_t{t[1]} << 8) | (uint32_t{t[2]} << 16);
  uint32_t s = syndrome2418(w);
  if (s == 0) return static_cast<int32_t>(extract2418(w));
  // A single error flips the overall parity; the position checks then name its position
  // (0 names the overall parity bit at position 24). An even overall parity with a non-zero
  // syndrome is a double error.
  if (!(s & 0x20)) return -1;
  uint32_t pos = s & 0x1F;
  if (pos > 23) return -1;  // no single bit fails exactly these checks
  if (pos == 0) pos = 24;
  w ^= 1u << (pos - 1);
  return static_cast<int32_t>(extract2418(w));
}

void ham2418(uint32_t value, uint8_t* t) {
  uint32_t w = encode2418(value & 0x3FFFF);
  t[0] = static_cast<uint8_t>(w);
  t[1] = static_cast<uint8_t>(w >> 8);
  t[2] = static_cast<uint8_t>(w >> 16);
}

uint8_t reverse_bits(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

Triplet decode_triplet(const uint8_t* t) {
  int32_t v = unham2418(t);
  if (v < 0) return {};
  return {static_cast<uint8_t>(v & 0x3F), static_cast<uint8_t>((v >> 6) & 0x1F),
          static_cast<uint8_t>((v >> 11) & 0x7F)};
}

}  // namespace vantra::teletext
