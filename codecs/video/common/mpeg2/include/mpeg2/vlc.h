// Variable-length code tables of MPEG-2 video (ISO/IEC 13818-2 Annex B), decoded by table
// lookup on the next bits of the stream.
#pragma once

#include <cstdint>
#include <memory>

#include "vantra/bits.h"

namespace vantra::mpeg2 {

// Result of one lookup: the value and the code length; length 0 when the bits match no code.
// An entry of the first level with `sub_bits` set points instead at a second-level table at
// offset `value`, indexed by the `sub_bits` bits after the first level's.
struct VlcEntry {
  int16_t value = 0;
  uint8_t length = 0;
  uint8_t sub_bits = 0;
};

// One decoding table over codes of at most `max_bits` bits, in two levels: a first level of at
// most kRootBits bits holds every short code, and each prefix shared by longer codes leads to a
// small second level just wide enough for them. The tables stay a few kilobytes, so lookups
// hit the cache where one flat table of 2^max_bits entries would not.
class VlcTable {
 public:
  static constexpr int kRootBits = 10;
  struct Code {
    const char* bits;  // the code as '0'/'1' characters
    int value;
  };
  VlcTable(const Code* codes, int count, int max_bits);

  // The entry for the code at the top of `window` (the next 32 bits, most significant first;
  // bits past the data's end as zeros). length 0: no code matches.
  VlcEntry lookup(uint32_t window) const {
    VlcEntry e = table_[window >> (32 - root_bits_)];
    if (e.sub_bits) e = table_[static_cast<size_t>(e.value) + ((window << root_bits_) >> (32 - e.sub_bits))];
    return e;
  }

  // Reads one code; false (nothing consumed) when the next bits match none. Inline: it runs for
  // every code of every macroblock.
  bool read(BitReader& r, int& value) const {
    const VlcEntry e = lookup(r.peek(32));
    if (e.length == 0 || e.length > r.bits_left()) return false;
    r.skip(e.length);
    value = e.value;
    return true;
  }

 private:
  int root_bits_;
  std::unique_ptr<VlcEntry[]> table_;
};

extern const VlcTable kMbAddressIncrement;  // values 1..33, kMbEscape, kMbStuffing
constexpr int kMbEscape = 34, kMbStuffing = 35;
extern const VlcTable kMbTypeI, kMbTypeP, kMbTypeB;  // macroblock_type bits (dxvakit::kType*)
extern const VlcTable kCodedBlockPattern;
extern const VlcTable kMotionCode;  // magnitude 0..16 (sign read after)
extern const VlcTable kDmVector;    // -1, 0, 1
extern const VlcTable kDcSizeLuma, kDcSizeChroma;

// DCT coefficient tables B.14 (zero) and B.15 (one): value = run * 256 + level, or kDctEob,
// kDctEscape. The sign bit follows the code.
constexpr int kDctEob = -1, kDctEscape = -2;
extern const VlcTable kDctTableZero, kDctTableOne;

}  // namespace vantra::mpeg2
