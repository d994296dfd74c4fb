/*
 * Turns lists of variable-length codes, written as strings of 0s and 1s, into lookup tables for
 * the MPEG-2 macroblock layer. Each VlcTable is built when the program starts: the strings are
 * parsed, the space for second levels is measured and laid out, and every slot whose leading bits
 * match a code gets that code's value and length. The two coefficient tables are then run through
 * RunLevelTable, which resolves short codes together with their sign bit in one step. Those fast
 * tables read the finished VlcTables, so their definitions have to stay below them.
 */
#include "mpeg2/vlc.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dxvakit/packer.h"

namespace vantra::mpeg2 {

// Builds a table of at most two levels. The first level is indexed by the next root_bits_ bits;
// codes longer than that go through a link to a second level sized for the longest code sharing
// their prefix. The codes must be prefix-free, because nothing here checks it and a clash would
// silently overwrite slots.
VlcTable::VlcTable(const Code* codes, int count, int max_bits) : root_bits_(std::min(max_bits, kRootBits)) {
  struct Parsed {
    uint32_t bits;
    int length, value;
  };
  std::vector<Parsed> parsed;
  for (int i = 0; i < count; ++i) {
    const int len = static_cast<int>(std::strlen(codes[i].bits));
    uint32_t bits = 0;
    // The first character becomes the most significant bit, so "011" gives bits 3 with length 3.
    // The length is kept apart because leading zeros vanish from the number: "01" and "001" both
    // give 1.
    for (int b = 0; b < len; ++b) bits = bits << 1 | (codes[i].bits[b] == '1' ? 1u : 0u);
    parsed.push_back({bits, len, codes[i].value});
  }
  // Width of the second level under each first-level prefix: the longest code beneath it.
  const size_t root_size = size_t{1} << root_bits_;
  std::vector<int> sub_bits(root_size, 0);
  for (const Parsed& c : parsed)
    if (c.length > root_bits_) {
      // With a first level of 10 bits, the 16-bit code 0000000000010011 falls under prefix 0 and
      // asks for 6 more bits there. A 15-bit code under the same prefix asks for 5, and the
      // maximum keeps 6.
      int& w = sub_bits[c.bits >> (c.length - root_bits_)];
      w = std::max(w, c.length - root_bits_);
    }
  std::vector<size_t> offset(root_size, 0);
  size_t total = root_size;
  for (size_t p = 0; p < root_size; ++p)
    if (sub_bits[p]) {
      // Second levels are packed one after another behind the first level. With 10 root bits,
      // coefficient table zero needs 1024 slots plus 112 for its eight long prefixes, 1136 in all.
      // Offsets are later stored as int16_t, so the total has to stay within 32767.
      offset[p] = total;
      total += size_t{1} << sub_bits[p];
    }
  // This form of new only default-initialises the entries, so the zero length of a slot that no
  // code reaches has to come from VlcEntry itself.
  table_.reset(new VlcEntry[total]);
  // A link holds the offset of its second level and that level's width, with length 0 so that it
  // can't be taken for a decoded code. Links go in before the leaves.
  for (size_t p = 0; p < root_size; ++p)
    if (sub_bits[p]) table_[p] = VlcEntry{static_cast<int16_t>(offset[p]), 0, static_cast<uint8_t>(sub_bits[p])};
  for (const Parsed& c : parsed) {
    // The leaf stores the length of the whole code even when it sits in a second level, so a
    // reader can advance by it from the start of the code.
    const VlcEntry leaf{static_cast<int16_t>(c.value), static_cast<uint8_t>(c.length), 0};
    if (c.length <= root_bits_) {
      // A short code owns each index that begins with it, whatever bits follow. With 10 root bits,
      // "011" starts at 3 << 7 = 384 and fills 128 slots, 384 to 511.
      const uint32_t first = c.bits << (root_bits_ - c.length), n = 1u << (root_bits_ - c.length);
      for (uint32_t k = 0; k < n; ++k) table_[first + k] = leaf;
    } else {
      const size_t p = c.bits >> (c.length - root_bits_);
      const int rest = c.length - root_bits_, w = sub_bits[p];
      // The part after the prefix indexes the second level and is repeated when shorter than its
      // width. For 000000000011000 with 10 root bits and width 6, rest is 5 and tail is 24, so it
      // fills slots 48 and 49 of that level.
      const uint32_t tail = c.bits & ((1u << rest) - 1);
      const size_t first = offset[p] + (size_t{tail} << (w - rest)), n = size_t{1} << (w - rest);
      for (size_t k = 0; k < n; ++k) table_[first + k] = leaf;
    }
  }
}

namespace {

using C = VlcTable::Code;
using namespace dxvakit;

// The two last codes are not increments: escape and stuffing share this code space and come back
// as special values that the caller has to tell apart from 1 to 33.
const C kAddr[] = {
    {"1", 1},           {"011", 2},          {"010", 3},          {"0011", 4},         {"0010", 5},
    {"00011", 6},       {"00010", 7},        {"0000111", 8},      {"0000110", 9},      {"00001011", 10},
    {"00001010", 11},   {"00001001", 12},    {"00001000", 13},    {"00000111", 14},    {"00000110", 15},
    {"0000010111", 16}, {"0000010110", 17},  {"0000010101", 18},  {"0000010100", 19},  {"0000010011", 20},
    {"0000010010", 21}, {"00000100011", 22}, {"00000100010", 23}, {"00000100001", 24}, {"00000100000", 25},
    {"00000011111", 26}, {"00000011110", 27}, {"00000011101", 28}, {"00000011100", 29}, {"00000011011", 30},
    {"00000011010", 31}, {"00000011001", 32}, {"00000011000", 33}, {"00000001000", kMbEscape},
    {"00000001111", kMbStuffing},
};

// Macroblock type values are sets of flags combined with OR, so callers test single bits. The same
// bits mean different things in I, P and B pictures: "01" is intra with a quantiser here but
// pattern only in a P picture.
const C kTypeICodes[] = {{"1", kTypeIntra}, {"01", kTypeIntra | kTypeQuant}};
const C kTypePCodes[] = {
    {"1", kTypeForward | kTypePattern},
    {"01", kTypePattern},
    {"001", kTypeForward},
    {"00011", kTypeIntra},
    {"00010", kTypeForward | kTypePattern | kTypeQuant},
    {"00001", kTypePattern | kTypeQuant},
    {"000001", kTypeIntra | kTypeQuant},
};
const C kTypeBCodes[] = {
    {"10", kTypeForward | kTypeBackward},
    {"11", kTypeForward | kTypeBackward | kTypePattern},
    {"010", kTypeBackward},
    {"011", kTypeBackward | kTypePattern},
    {"0010", kTypeForward},
    {"0011", kTypeForward | kTypePattern},
    {"00011", kTypeIntra},
    {"00010", kTypeForward | kTypeBackward | kTypePattern | kTypeQuant},
    {"000011", kTypeForward | kTypePattern | kTypeQuant},
    {"000010", kTypeBackward | kTypePattern | kTypeQuant},
    {"000001", kTypeIntra | kTypeQuant},
};

// The value has one bit per block, with the four luma blocks in the upper bits: 60 is binary
// 111100, all luma and no chroma.
const C kCbp[] = {
    {"111", 60},       {"1101", 4},       {"1100", 8},       {"1011", 16},      {"1010", 32},
    {"10011", 12},     {"10010", 48},     {"10001", 20},     {"10000", 40},     {"01111", 28},
    {"01110", 44},     {"01101", 52},     {"01100", 56},     {"01011", 1},      {"01010", 61},
    {"01001", 2},      {"01000", 62},     {"001111", 24},    {"001110", 36},    {"001101", 3},
    {"001100", 63},    {"0010111", 5},    {"0010110", 9},    {"0010101", 17},   {"0010100", 33},
    {"0010011", 6},    {"0010010", 10},   {"0010001", 18},   {"0010000", 34},   {"00011111", 7},
    {"00011110", 11},  {"00011101", 19},  {"00011100", 35},  {"00011011", 13},  {"00011010", 49},
    {"00011001", 21},  {"00011000", 41},  {"00010111", 14},  {"00010110", 50},  {"00010101", 22},
    {"00010100", 42},  {"00010011", 15},  {"00010010", 51},  {"00010001", 23},  {"00010000", 43},
    {"00001111", 25},  {"00001110", 37},  {"00001101", 26},  {"00001100", 38},  {"00001011", 29},
    {"00001010", 45},  {"00001001", 53},  {"00001000", 57},  {"00000111", 30},  {"00000110", 46},
    {"00000101", 54},  {"00000100", 58},  {"000000111", 31}, {"000000110", 47}, {"000000101", 55},
    {"000000100", 59}, {"000000011", 27}, {"000000010", 39}, {"000000001", 0},
};

// Only magnitudes are listed. For a non-zero value the sign is a separate bit after the code, so
// "01" followed by 0 means +1 and "01" followed by 1 means -1.
const C kMotion[] = {
    {"1", 0},           {"01", 1},          {"001", 2},         {"0001", 3},        {"000011", 4},
    {"0000101", 5},     {"0000100", 6},     {"0000011", 7},     {"000001011", 8},   {"000001010", 9},
    {"000001001", 10},  {"0000010001", 11}, {"0000010000", 12}, {"0000001111", 13}, {"0000001110", 14},
    {"0000001101", 15}, {"0000001100", 16},
};

// Unlike the motion codes, these carry the sign inside the code.
const C kDmv[] = {{"0", 0}, {"10", 1}, {"11", -1}};

// The value is the number of differential bits that follow, not the differential. The codes use up
// every bit pattern, as do the chroma ones, so no pattern is left undefined.
const C kDcLuma[] = {{"100", 0},       {"00", 1},         {"01", 2},          {"101", 3},
                     {"110", 4},       {"1110", 5},       {"11110", 6},       {"111110", 7},
                     {"1111110", 8},   {"11111110", 9},   {"111111110", 10},  {"111111111", 11}};
const C kDcChroma[] = {{"00", 0},        {"01", 1},          {"10", 2},           {"110", 3},
                       {"1110", 4},      {"11110", 5},       {"111110", 6},       {"1111110", 7},
                       {"11111110", 8},  {"111111110", 9},   {"1111111110", 10},  {"1111111111", 11}};

// Packs a pair into one table value, run in the upper byte and unsigned level in the lower: rl(1,
// 15) is 271. Levels must stay below 256; the largest result here, rl(31, 1) = 7937, fits the
// int16_t of an entry.
constexpr int rl(int run, int level) { return run * 256 + level; }

// Codes shared by both coefficient tables (10 bits and longer where they agree).
#define VANTRA_DCT_LONG_CODES                                                                                         \
  {"000000011100", rl(3, 3)}, {"000000010010", rl(4, 3)}, {"000000011110", rl(6, 2)}, {"000000010101", rl(7, 2)},     \
      {"000000010001", rl(8, 2)}, {"000000011111", rl(17, 1)}, {"000000011010", rl(18, 1)},                           \
      {"000000011001", rl(19, 1)}, {"000000010111", rl(20, 1)}, {"000000010110", rl(21, 1)},                          \
      {"0000000010110", rl(1, 6)}, {"0000000010101", rl(1, 7)}, {"0000000010100", rl(2, 5)},                          \
      {"0000000010011", rl(3, 4)}, {"0000000010010", rl(5, 3)}, {"0000000010001", rl(9, 2)},                          \
      {"0000000010000", rl(10, 2)}, {"0000000011111", rl(22, 1)}, {"0000000011110", rl(23, 1)},                       \
      {"0000000011101", rl(24, 1)}, {"0000000011100", rl(25, 1)}, {"0000000011011", rl(26, 1)},                       \
      {"00000000011111", rl(0, 16)}, {"00000000011110", rl(0, 17)}, {"00000000011101", rl(0, 18)},                    \
      {"00000000011100", rl(0, 19)}, {"00000000011011", rl(0, 20)}, {"00000000011010", rl(0, 21)},                    \
      {"00000000011001", rl(0, 22)}, {"00000000011000", rl(0, 23)}, {"00000000010111", rl(0, 24)},                    \
      {"00000000010110", rl(0, 25)}, {"00000000010101", rl(0, 26)}, {"00000000010100", rl(0, 27)},                    \
      {"00000000010011", rl(0, 28)}, {"00000000010010", rl(0, 29)}, {"00000000010001", rl(0, 30)},                    \
      {"00000000010000", rl(0, 31)}, {"000000000011000", rl(0, 32)}, {"000000000010111", rl(0, 33)},                  \
      {"000000000010110", rl(0, 34)}, {"000000000010101", rl(0, 35)}, {"000000000010100", rl(0, 36)},                 \
      {"000000000010011", rl(0, 37)}, {"000000000010010", rl(0, 38)}, {"000000000010001", rl(0, 39)},                 \
      {"000000000010000", rl(0, 40)}, {"000000000011111", rl(1, 8)}, {"000000000011110", rl(1, 9)},                   \
      {"000000000011101", rl(1, 10)}, {"000000000011100", rl(1, 11)}, {"000000000011011", rl(1, 12)},                 \
      {"000000000011010", rl(1, 13)}, {"000000000011001", rl(1, 14)}, {"0000000000010011", rl(1, 15)},                \
      {"0000000000010010", rl(1, 16)}, {"0000000000010001", rl(1, 17)}, {"0000000000010000", rl(1, 18)},              \
      {"0000000000010100", rl(6, 3)}, {"0000000000011010", rl(11, 2)}, {"0000000000011001", rl(12, 2)},               \
      {"0000000000011000", rl(13, 2)}, {"0000000000010111", rl(14, 2)}, {"0000000000010110", rl(15, 2)},              \
      {"0000000000010101", rl(16, 2)}, {"0000000000011111", rl(27, 1)}, {"0000000000011110", rl(28, 1)},              \
      {"0000000000011101", rl(29, 1)}, {"0000000000011100", rl(30, 1)}, {"0000000000011011", rl(31, 1)}

// Table zero; "10" is end of block (the first coefficient's "1s" is handled by the reader).
const C kDct0[] = {
    {"10", kDctEob},
    {"11", rl(0, 1)},
    {"011", rl(1, 1)},
    {"0100", rl(0, 2)},
    {"0101", rl(2, 1)},
    {"00101", rl(0, 3)},
    {"00111", rl(3, 1)},
    {"00110", rl(4, 1)},
    {"000110", rl(1, 2)},
    {"000111", rl(5, 1)},
    {"000101", rl(6, 1)},
    {"000100", rl(7, 1)},
    {"0000110", rl(0, 4)},
    {"0000100", rl(2, 2)},
    {"0000111", rl(8, 1)},
    {"0000101", rl(9, 1)},
    {"000001", kDctEscape},
    {"00100110", rl(0, 5)},
    {"00100001", rl(0, 6)},
    {"00100101", rl(1, 3)},
    {"00100100", rl(3, 2)},
    {"00100111", rl(10, 1)},
    {"00100011", rl(11, 1)},
    {"00100010", rl(12, 1)},
    {"00100000", rl(13, 1)},
    {"0000001010", rl(0, 7)},
    {"0000001100", rl(1, 4)},
    {"0000001011", rl(2, 3)},
    {"0000001111", rl(4, 2)},
    {"0000001001", rl(5, 2)},
    {"0000001110", rl(14, 1)},
    {"0000001101", rl(15, 1)},
    {"0000001000", rl(16, 1)},
    {"000000011101", rl(0, 8)},
    {"000000011000", rl(0, 9)},
    {"000000010011", rl(0, 10)},
    {"000000010000", rl(0, 11)},
    {"000000011011", rl(1, 5)},
    {"000000010100", rl(2, 4)},
    {"0000000011010", rl(0, 12)},
    {"0000000011001", rl(0, 13)},
    {"0000000011000", rl(0, 14)},
    {"0000000010111", rl(0, 15)},
    VANTRA_DCT_LONG_CODES,
};

// Table one (intra blocks with intra_vlc_format 1).
const C kDct1[] = {
    {"0110", kDctEob},
    {"10", rl(0, 1)},
    {"010", rl(1, 1)},
    {"110", rl(0, 2)},
    {"00101", rl(2, 1)},
    {"0111", rl(0, 3)},
    {"00111", rl(3, 1)},
    {"000110", rl(4, 1)},
    {"00110", rl(1, 2)},
    {"000111", rl(5, 1)},
    {"0000110", rl(6, 1)},
    {"0000100", rl(7, 1)},
    {"11100", rl(0, 4)},
    {"0000111", rl(2, 2)},
    {"0000101", rl(8, 1)},
    {"1111000", rl(9, 1)},
    {"000001", kDctEscape},
    {"11101", rl(0, 5)},
    {"000101", rl(0, 6)},
    {"1111001", rl(1, 3)},
    {"00100110", rl(3, 2)},
    {"1111010", rl(10, 1)},
    {"00100001", rl(11, 1)},
    {"00100101", rl(12, 1)},
    {"00100100", rl(13, 1)},
    {"000100", rl(0, 7)},
    {"00100111", rl(1, 4)},
    {"11111100", rl(2, 3)},
    {"11111101", rl(4, 2)},
    {"000000100", rl(5, 2)},
    {"000000101", rl(14, 1)},
    {"000000111", rl(15, 1)},
    {"0000001101", rl(16, 1)},
    {"1111011", rl(0, 8)},
    {"1111100", rl(0, 9)},
    {"00100011", rl(0, 10)},
    {"00100010", rl(0, 11)},
    {"00100000", rl(1, 5)},
    {"0000001100", rl(2, 4)},
    {"11111010", rl(0, 12)},
    {"11111011", rl(0, 13)},
    {"11111110", rl(0, 14)},
    {"11111111", rl(0, 15)},
    VANTRA_DCT_LONG_CODES,
};
#undef VANTRA_DCT_LONG_CODES

// Taking the array by reference keeps its size in the type, so passing a plain pointer fails to
// compile.
template <size_t N>
constexpr int count(const C (&)[N]) {
  return static_cast<int>(N);
}

}  // namespace

// The last argument only caps the width of the first level; longer codes would still get second
// levels. A small value keeps a table small: kMbTypeI needs just 4 slots. These constructors run
// during dynamic initialisation, so static objects in other translation units must not rely on the
// tables being ready.
const VlcTable kMbAddressIncrement(kAddr, count(kAddr), 11);
const VlcTable kMbTypeI(kTypeICodes, count(kTypeICodes), 2);
const VlcTable kMbTypeP(kTypePCodes, count(kTypePCodes), 6);
const VlcTable kMbTypeB(kTypeBCodes, count(kTypeBCodes), 6);
const VlcTable kCodedBlockPattern(kCbp, count(kCbp), 9);
const VlcTable kMotionCode(kMotion, count(kMotion), 10);
const VlcTable kDmVector(kDmv, count(kDmv), 2);
const VlcTable kDcSizeLuma(kDcLuma, count(kDcLuma), 9);
const VlcTable kDcSizeChroma(kDcChroma, count(kDcChroma), 10);
const VlcTable kDctTableZero(kDct0, count(kDct0), 16);
const VlcTable kDctTableOne(kDct1, count(kDct1), 16);

// Tries every possible value of the next kBits bits against the full table and keeps the answers
// that those bits alone settle. Slots skipped here tell the caller to fall back on the full
// decoder.
RunLevelTable::RunLevelTable(const VlcTable& t) {
  for (uint32_t i = 0; i < (1u << kBits); ++i) {
    const uint32_t window = i << (32 - kBits);
    const VlcEntry e = t.lookup(window);
    // A length equal to kBits would leave no room for the sign bit. The test also drops longer
    // codes that matched only because the window is filled with zeros below its top kBits bits.
    if (e.length == 0 || e.length >= kBits) continue;
    if (e.value == kDctEob) {
      // Level 0 marks the end of block. This is unambiguous because every run/level code has a
      // level of at least 1. No sign bit follows, so the length is the code's own.
      entries_[i] = Entry{0, 0, e.length};
    } else if (e.value >= 0) {
      // The bit right after the code is the sign. For the window 0111..., code "011" has value 257
      // and length 3, the next bit is 1, and the entry becomes run 1, level -1, length 4.
      const int magnitude = e.value & 0xFF, negative = (window << e.length) >> 31;
      entries_[i] = Entry{static_cast<int16_t>(negative ? -magnitude : magnitude), static_cast<uint8_t>(e.value >> 8),
                          static_cast<uint8_t>(e.length + 1)};
    }
  }
}

// After the tables they are made from (one translation unit keeps the order).
const RunLevelTable kRunLevelZero(kDctTableZero), kRunLevelOne(kDctTableOne);
// Constant initialisation is enforced by the compiler, so this table exists before any dynamic
// initialiser runs, unlike the two above.
constinit const RunLevelTable kRunLevelNone;

}  // namespace vantra::mpeg2
