// Bounds-checked readers and writers for outside data: sections, descriptors, PES, teletext,
// subtitles and audio/video bitstreams all parse through these.
//
// A read past the end never touches memory outside the buffer: it yields zeros, leaves the
// position at the end and clears ok() for good. Parsers read a whole structure and check
// ok() once, instead of testing every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vantra {

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const uint8_t* data, size_t size) : p_(data), size_(data ? size : 0) {}
  explicit ByteReader(std::span<const uint8_t> s) : ByteReader(s.data(), s.size()) {}

  size_t size() const { return size_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  bool ok() const { return ok_; }
  bool empty() const { return pos_ >= size_; }
  bool has(size_t n) const { return n <= size_ - pos_; }
  const uint8_t* data() const { return p_; }
  const uint8_t* cur() const { return p_ + pos_; }

  // Marks the reader failed (a parser found the content inconsistent).
  void fail() { ok_ = false; }

  uint8_t u8() {
    if (pos_ >= size_) return overrun();
    return p_[pos_++];
  }
  uint16_t u16be() { return static_cast<uint16_t>(be(2)); }
  uint32_t u24be() { return static_cast<uint32_t>(be(3)); }
  uint32_t u32be() { return static_cast<uint32_t>(be(4)); }
  uint64_t u64be() { return be(8); }
  uint16_t u16le() { return static_cast<uint16_t>(le(2)); }
  uint32_t u24le() { return static_cast<uint32_t>(le(3)); }
  uint32_t u32le() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64le() { return le(8); }

  // Byte at pos()+off without moving; 0 (and no failure) when outside.
  uint8_t peek(size_t off = 0) const { return off < size_ - pos_ ? p_[pos_ + off] : 0; }

  bool skip(size_t n) {
    if (!has(n)) {
      pos_ = size_;
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }
  bool seek(size_t pos) {
    if (pos > size_) {
      pos_ = size_;
      ok_ = false;
      return false;
    }
    pos_ = pos;
    return true;
  }

  // The next n bytes (advancing); an empty span and failure when fewer remain.
  std::span<const uint8_t> bytes(size_t n) {
    if (!has(n)) {
      pos_ = size_;
      ok_ = false;
      return {};
    }
    std::span<const uint8_t> s(p_ + pos_, n);
    pos_ += n;
    return s;
  }

  // Copies n bytes into dst; on overrun dst is zero-filled and the reader fails.
  bool copy(void* dst, size_t n) {
    auto s = bytes(n);
    if (s.size() != n) {
      std::memset(dst, 0, n);
      return false;
    }
    if (n) std::memcpy(dst, s.data(), n);
    return true;
  }

  // A reader over the next n bytes (advancing past them). When fewer remain, the child covers
  // what is left and both readers are marked failed: a length field that runs past its loop.
  ByteReader sub(size_t n) {
    size_t take = has(n) ? n : remaining();
    ByteReader r(p_ + pos_, take);
    pos_ += take;
    if (take != n) {
      ok_ = false;
      r.ok_ = false;
    }
    return r;
  }

 private:
  uint8_t overrun() {
    ok_ = false;
    return 0;
  }
  uint64_t be(size_t n) {
    if (!has(n)) {
      pos_ = size_;
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p_[pos_ + i];
    pos_ += n;
    return v;
  }
  uint64_t le(size_t n) {
    if (!has(n)) {
      pos_ = size_;
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p_[pos_ + i]) << (8 * i);
    pos_ += n;
    return v;
  }

  const uint8_t* p_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Most-significant-bit-first bit reader (MPEG, A/52, H.264 headers, DVB pixel strings).
class BitReader {
 public:
  BitReader() = default;
  BitReader(const uint8_t* data, size_t size) : p_(data), size_(data ? size : 0) {}
  explicit BitReader(std::span<const uint8_t> s) : BitReader(s.data(), s.size()) {}

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  size_t size_bytes() const { return size_; }
  uint64_t bit_pos() const { return bit_; }
  uint64_t bits_total() const { return static_cast<uint64_t>(size_) * 8; }
  uint64_t bits_left() const { return bits_total() - bit_; }
  size_t byte_pos() const { return static_cast<size_t>(bit_ >> 3); }
  bool byte_aligned() const { return (bit_ & 7) == 0; }

  // Reads n bits (0..32). Past the end: zeros, position at the end, ok() false.
  uint32_t bits(unsigned n) {
    if (n == 0) return 0;
    if (n > 32 || n > bits_left()) {
      bit_ = bits_total();
      ok_ = false;
      return 0;
    }
    uint32_t v = peek_unchecked(n);
    bit_ += n;
    return v;
  }
  bool bit() { return bits(1) != 0; }
  // Reads n bits (0..64): the wide time stamps and clock references of sync-layer headers.
  uint64_t bits64(unsigned n) {
    if (n <= 32) return bits(n);
    if (n > 64) {
      bit_ = bits_total();
      ok_ = false;
      return 0;
    }
    uint64_t hi = bits(n - 32);
    return hi << 32 | bits(32);
  }
  int32_t sbits(unsigned n) {  // two's complement field of n bits
    uint32_t v = bits(n);
    if (n == 0 || n >= 32) return static_cast<int32_t>(v);
    uint32_t sign = 1u << (n - 1);
    return static_cast<int32_t>((v ^ sign) - sign);
  }
  // Next n bits without moving; bits past the end read as zero (no failure).
  uint32_t peek(unsigned n) const {
    if (n == 0 || n > 32) return 0;
    if (n <= bits_left()) return peek_unchecked(n);
    unsigned have = static_cast<unsigned>(bits_left());
    return have ? peek_unchecked(have) << (n - have) : 0;
  }
  bool skip(uint64_t n) {
    if (n > bits_left()) {
      bit_ = bits_total();
      ok_ = false;
      return false;
    }
    bit_ += n;
    return true;
  }
  void align() {
    uint64_t a = (bit_ + 7) & ~uint64_t{7};
    bit_ = a > bits_total() ? bits_total() : a;
  }
  bool seek_bits(uint64_t pos) {
    if (pos > bits_total()) {
      bit_ = bits_total();
      ok_ = false;
      return false;
    }
    bit_ = pos;
    return true;
  }
  // Exp-Golomb codes (H.264 headers); a code longer than 32 bits fails.
  uint32_t ue() {
    unsigned zeros = 0;
    while (ok_ && !bit()) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    if (!ok_) return 0;
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + bits(zeros));
  }
  int32_t se() {
    uint32_t k = ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }

 private:
  uint32_t peek_unchecked(unsigned n) const {
    size_t byte = static_cast<size_t>(bit_ >> 3);
    unsigned shift = static_cast<unsigned>(bit_ & 7);
    uint64_t w = 0;
    size_t avail = size_ - byte;
    if (avail >= 8) {
      uint64_t raw;
      // Only reached with 8 bytes in hand; GCC cannot see that for small constant buffers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
      std::memcpy(&raw, p_ + byte, 8);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
      w = __builtin_bswap64(raw);
    } else {
      for (size_t i = 0; i < avail; ++i) w |= static_cast<uint64_t>(p_[byte + i]) << (56 - 8 * i);
    }
    return static_cast<uint32_t>((w << shift) >> (64 - n));
  }

  const uint8_t* p_ = nullptr;
  size_t size_ = 0;
  uint64_t bit_ = 0;
  bool ok_ = true;
};

// Most-significant-bit-first writer into a caller's buffer (headers we emit, test streams).
// Writing past the end drops the bits and clears ok().
class BitWriter {
 public:
  BitWriter(uint8_t* data, size_t size) : p_(data), size_(size) {
    if (p_ && size_) std::memset(p_, 0, size_);
  }
  bool ok() const { return ok_; }
  uint64_t bit_pos() const { return bit_; }
  size_t bytes_used() const { return static_cast<size_t>((bit_ + 7) >> 3); }

  void put(unsigned n, uint64_t v) {
    for (unsigned i = n; i-- > 0;) {
      size_t byte = static_cast<size_t>(bit_ >> 3);
      if (byte >= size_) {
        ok_ = false;
        return;
      }
      if ((v >> i) & 1) p_[byte] |= static_cast<uint8_t>(0x80u >> (bit_ & 7));
      ++bit_;
    }
  }
  void align(bool one_bits = false) {
    while (bit_ & 7) put(1, one_bits ? 1 : 0);
  }

 private:
  uint8_t* p_;
  size_t size_;
  uint64_t bit_ = 0;
  bool ok_ = true;
};

}  // namespace vantra
