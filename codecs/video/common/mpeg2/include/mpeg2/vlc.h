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
  // every code of every macroblock. `Reader`: a BitReader, or a reader with the same peek, skip
  // and bits_left.
  template <class Reader>
  bool read(Reader& r, int& value) const {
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

// The short codes of a coefficient table looked up with their sign in one step: indexed by the
// next 11 bits, each code of at most 10 bits gives its run, its signed level and the bits it
// takes with the sign; the end-of-block code gives level 0. Length 0: anything else (escape,
// longer codes, no code), which the table itself decodes.
class RunLevelTable {
 public:
  static constexpr int kBits = 11;
  struct Entry {
    int16_t level = 0;
    uint8_t run = 0;
    uint8_t length = 0;
  };
  explicit RunLevelTable(const VlcTable& t);
  // A table that answers nothing: every code goes to its own table.
  constexpr RunLevelTable() = default;
  // The entry for the code at the top of `window` (the next 32 bits).
  const Entry& at(uint32_t window) const { return entries_[window >> (32 - kBits)]; }

 private:
  Entry entries_[1 << kBits];
};
extern const RunLevelTable kRunLevelZero, kRunLevelOne;
extern const RunLevelTable kRunLevelNone;  // answers nothing
// The short-code table of kDctTableZero or kDctTableOne; null for any other table.
inline const RunLevelTable* RunLevelsOf(const VlcTable& t) {
  return &t == &kDctTableZero ? &kRunLevelZero : &t == &kDctTableOne ? &kRunLevelOne : nullptr;
}

}  // namespace vantra::mpeg2
