#include "teletext/hamming.h"

#include <array>
#include <cstring>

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
}  // namespace

const std::array<uint8_t, 256> kUnham84 = make_unham84();

const std::array<uint8_t, 256> kReverseBits = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
    t[b] = r;
  }
  return t;
}();

namespace {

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

// Data bits sit at positions 3, 5-7, 9-15 and 17-23.
constexpr uint32_t extract2418(uint32_t w) {
  return ((w >> 2) & 1) | ((w >> 4) & 7) << 1 | ((w >> 8) & 0x7F) << 4 | ((w >> 16) & 0x7F) << 11;
}

// The positions each of the five checks covers.
constexpr std::array<uint32_t, 5> make_cover() {
  std::array<uint32_t, 5> c{};
  for (int k = 0; k < 5; ++k) {
    for (int pos = 1; pos <= 23; ++pos) {
      if ((pos >> k) & 1) c[k] |= 1u << (pos - 1);
    }
  }
  return c;
}
constexpr std::array<uint32_t, 5> kCover = make_cover();

// The parities of the five checks and of the whole word (bit 5) that one byte of the triplet
// contributes; the three bytes' contributions XOR to the word's.
constexpr std::array<std::array<uint8_t, 256>, 3> make_parity_tables() {
  std::array<std::array<uint8_t, 256>, 3> t{};
  for (int byte = 0; byte < 3; ++byte) {
    for (uint32_t v = 0; v < 256; ++v) {
      uint32_t w = v << (8 * byte);
      uint8_t p = static_cast<uint8_t>(parity(w) << 5);
      for (int k = 0; k < 5; ++k) p = static_cast<uint8_t>(p | parity(w & kCover[k]) << k);
      t[byte][v] = p;
    }
  }
  return t;
}
constexpr auto kParity2418 = make_parity_tables();

// Syndrome: the five position checks and the overall parity, set where a parity is even
// (every check is odd parity); 0 for a valid code word.
inline uint32_t syndrome2418(const uint8_t* t) {
  return (kParity2418[0][t[0]] ^ kParity2418[1][t[1]] ^ kParity2418[2][t[2]]) ^ 0x3Fu;
}

}  // namespace

uint8_t ham84(uint8_t nibble) { return encode84(nibble & 15); }

int32_t unham2418(const uint8_t* t) {
  uint32_t w = t[0] | (uint32_t{t[1]} << 8) | (uint32_t{t[2]} << 16);
  uint32_t s = syndrome2418(t);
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


void reverse_bytes(const uint8_t* in, uint8_t* out, size_t n, uint8_t mask) {
  // Sixteen bytes at a time in a vector register where the compiler has one.
  typedef uint8_t v16 __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    v16 v;
    std::memcpy(&v, in + i, 16);
    v = (v >> 4) | (v << 4);
    v = ((v & 0xCC) >> 2) | ((v & 0x33) << 2);
    v = ((v & 0xAA) >> 1) | ((v & 0x55) << 1);
    v &= mask;
    std::memcpy(out + i, &v, 16);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    w = (w & 0xF0F0F0F0F0F0F0F0ull) >> 4 | (w & 0x0F0F0F0F0F0F0F0Full) << 4;
    w = (w & 0xCCCCCCCCCCCCCCCCull) >> 2 | (w & 0x3333333333333333ull) << 2;
    w = (w & 0xAAAAAAAAAAAAAAAAull) >> 1 | (w & 0x5555555555555555ull) << 1;
    w &= 0x0101010101010101ull * mask;
    std::memcpy(out + i, &w, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(kReverseBits[in[i]] & mask);
}

Triplet decode_triplet(const uint8_t* t) {
  int32_t v = unham2418(t);
  if (v < 0) return {};
  return {static_cast<uint8_t>(v & 0x3F), static_cast<uint8_t>((v >> 6) & 0x1F),
          static_cast<uint8_t>((v >> 11) & 0x7F)};
}

}  // namespace vantra::teletext
