// The shared MPEG-2 header readers and macroblock-layer readers on hand-written bit strings.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "dxva/idct.h"
#include "dxvakit/blocks.h"
#include "mpeg2/headers.h"
#include "mpeg2/macroblock.h"

using namespace vantra;
using namespace vantra::mpeg2;

namespace {

// Bytes of a bit string ('0'/'1'; anything else ignored), zero-padded to whole bytes.
std::vector<uint8_t> Bits(const std::string& s) {
  std::vector<uint8_t> out;
  int n = 0;
  for (char c : s) {
    if (c != '0' && c != '1') continue;
    // A new byte is opened on every eighth bit and filled from its top bit down, so "0011 1"
    // becomes the single byte 0x38. The zero padding is readable data: a test for running out of
    // data must need more bits than the padding supplies.
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

// Counts the bits before padding, which is where a reader should stand after consuming the whole
// string.
size_t TailBits(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '0' || c == '1';
  return n;
}

// Writes the low n bits of v, most significant first, so Field(5, 4) is "0101".
std::string Field(uint32_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s += (v >> i) & 1 ? '1' : '0';
  return s;
}

// The range is -16f to 16f - 1 with f = 1 << (f_code - 1), and a sum outside it wraps by 32f. For
// f_code 3 that is -64 to 63 with a wrap of 128, which is why 72 comes back as -56.
TEST(Mpeg2Syntax, MotionComponentAddsResidualAndWrapsIntoRange) {
  struct Case {
    int f_code, predictor;
    const char* bits;
    int expected;
  } cases[] = {
      {1, 5, "1", 5},            // motion_code 0 keeps the predictor
      {1, 3, "010", 4},          // +1
      {1, 3, "011", 2},          // -1
      {1, 15, "0010", -15},      // 15 + 2 = 17 wraps to 17 - 32
      {1, -16, "0011", 14},      // -16 - 2 = -18 wraps to -18 + 32
      {2, 0, "0010 1", 4},       // f 2: (2 - 1) * 2 + residual 1 + 1
      {3, 60, "0001 0 11", -56}, // f 4: 60 + (2 * 4 + 3 + 1) = 72 wraps by 128
  };
  for (const Case& c : cases) {
    const auto data = Bits(c.bits);
    BitReader r(data.data(), data.size());
    int v = 0;
    ASSERT_TRUE(ReadMotionComponent(r, c.f_code, c.predictor, v)) << c.bits;
    EXPECT_EQ(v, c.expected) << c.bits;
  }
  // No motion code starts with ten zeros; the data ending inside the residual fails too.
  for (const char* bad : {"0000 0000 000", "0000 11"}) {
    const auto data = Bits(bad);
    BitReader r(data.data(), data.size());
    int v = 0;
    // With f_code 9 the residual takes 8 bits. After "0000 11" the padding leaves only two bits,
    // one for the sign and one for the residual, so the read has to fail.
    EXPECT_FALSE(ReadMotionComponent(r, 9, 0, v)) << bad;
  }
}

// The flag for the first coefficient changes what a leading 1 means in table zero: "10" is run 0,
// level +1 at the start of a non-intra block but the end of block anywhere later. The escape case
// reads a 6-bit run, 000011 = 3, and a 12-bit two's complement level, 1111 1111 1110 = -2.
TEST(Mpeg2Syntax, CoefficientsOfBothTablesWithFirstRuleEscapeAndEnd) {
  struct Case {
    bool table_one, first;
    const char* bits;
    Coefficient kind;
    int run, level;
  } cases[] = {
      {false, true, "1 1", Coefficient::kRunLevel, 0, -1},  // first coefficient "1s"
      {false, false, "11 0", Coefficient::kRunLevel, 0, 1},
      {false, false, "10", Coefficient::kEndOfBlock, 0, 0},
      {false, false, "011 1", Coefficient::kRunLevel, 1, -1},
      {true, false, "0110", Coefficient::kEndOfBlock, 0, 0},
      {true, false, "1111 1111 0", Coefficient::kRunLevel, 0, 15},
      {false, false, "0000 01 000011 1111 1111 1110", Coefficient::kEscape, 3, -2},
      {false, false, "0000 0000 0000 0000", Coefficient::kInvalid, 0, 0},
  };
  for (const Case& c : cases) {
    const auto data = Bits(c.bits);
    BitReader r(data.data(), data.size());
    int run = 0, level = 0;
    EXPECT_EQ(ReadCoefficient(r, c.table_one ? kDctTableOne : kDctTableZero, c.first, run, level), c.kind) << c.bits;
    // The other kinds carry no coefficient, so run and level are not compared for them.
    if (c.kind == Coefficient::kRunLevel || c.kind == Coefficient::kEscape) {
      EXPECT_EQ(run, c.run) << c.bits;
      EXPECT_EQ(level, c.level) << c.bits;
    }
  }
}

// The cases sit on both sides of the border between the table levels and include patterns with no
// code. 0000 0000 0000 0001 follows a valid link and must still fail, because no code under that
// prefix ends in so small a number.
TEST(Mpeg2Syntax, CodesBeyondTheFirstTableLevelDecode) {
  struct Case {
    const VlcTable* table;
    const char* bits;
    int value;  // -100: no code
  } cases[] = {
      {&kDctTableZero, "0000 0000 0001 0011", 1 * 256 + 15},  // 16 bits
      {&kDctTableZero, "0000 0000 0111 11", 0 * 256 + 16},    // 14 bits
      {&kDctTableZero, "0000 0000 1011 1", 0 * 256 + 15},     // 13 bits
      {&kDctTableZero, "0000 0001 1101", 0 * 256 + 8},        // 12 bits
      {&kDctTableOne, "0000 0011 01", 16 * 256 + 1},          // 10 bits, the first level's width
      {&kDctTableOne, "1111 1111", 0 * 256 + 15},
      {&kDctTableZero, "0000 0000 0000 0001", -100},
      {&kMbAddressIncrement, "0000 0011 000", 33},
      {&kMbAddressIncrement, "0000 0001 111", kMbStuffing},
      {&kMbAddressIncrement, "0000 0000 000", -100},
      {&kDcSizeChroma, "1111 1111 11", 11},
  };
  for (const Case& c : cases) {
    const auto data = Bits(c.bits);
    BitReader r(data.data(), data.size());
    // Starting from the marker for "no code" lets the check below also show that a failed read
    // leaves the output untouched.
    int v = -100;
    EXPECT_EQ(c.table->read(r, v), c.value != -100) << c.bits;
    EXPECT_EQ(v, c.value) << c.bits;
    if (c.value != -100) {
      // The position must advance by the full code length, also when the value came from a second
      // level.
      EXPECT_EQ(r.bit_pos(), TailBits(c.bits)) << c.bits;
    }
  }
}

TEST(Mpeg2Syntax, BlockCoefficientsAndTheirFailures) {
  // Weight 16 with scale 2 makes the product 32, which cancels the division by 32 in
  // dequantisation. A level then becomes simply 2|level| + 1, so the expected values can be worked
  // out by hand.
  std::array<uint8_t, 64> weights;
  weights.fill(16);
  struct Case {
    const char* bits;
    bool strict, ok;
  } cases[] = {
      // "1s" first rule, a 16-bit code, an escape (run 2, level 5), end of block.
      {"10 0000 0000 0001 0011 1 000001 000010 0000 0000 0101 10", true, true},
      // The data ends inside the 16-bit code.
      {"10 0000 0000 0001 00", true, false},
      // An escape to position 63, then one more coefficient.
      {"000001 111111 0000 0000 0001 110 10", true, false},
      // Escape level 0: refused only when strict.
      {"000001 000000 0000 0000 0000 10", true, false},
      {"000001 000000 0000 0000 0000 10", false, true},
  };
  for (const Case& c : cases) {
    const auto data = Bits(c.bits);
    BitReader r(data.data(), data.size());
    dxvakit::BlockCoef list[65];
    // The position starts one before the block, since each coefficient moves it by run + 1. In the
    // case that overflows, an escape with run 63 lands on -1 + 64 = 63, and the next coefficient
    // would be at 64.
    int pos = -1, n = 0;
    int64_t sum = 0;
    EXPECT_EQ(ReadBlockCoefficients(r, kDctTableZero, true, false, dxva::kZigzagScan, weights, 2, c.strict, pos, list,
                                    n, sum),
              c.ok)
        << c.bits;
  }
  const auto data = Bits(cases[0].bits);
  BitReader r(data.data(), data.size());
  dxvakit::BlockCoef list[65];
  int pos = -1, n = 0;
  int64_t sum = 0;
  ASSERT_TRUE(ReadBlockCoefficients(r, kDctTableZero, true, false, dxva::kZigzagScan, weights, 2, true, pos, list, n, sum));
  // Non-intra with weight 16 and scale 2: (2|level| + 1), signed.
  ASSERT_EQ(n, 3);
  // Runs 0, 1 and 2 move the position from -1 to 0, 2 and 5. The levels 1, -15 and 5 become 3, -31
  // and 11, and the sum is taken over these dequantised values.
  EXPECT_EQ(pos, 5);
  EXPECT_EQ(sum, 3 - 31 + 11);
  const int expect[3][3] = {{0, dxva::kZigzagScan[0], 3}, {1, dxva::kZigzagScan[2], -31}, {2, dxva::kZigzagScan[5], 11}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].run, expect[i][0]);
    EXPECT_EQ(list[i].index, expect[i][1]);
    EXPECT_EQ(list[i].value, expect[i][2]);
  }
  EXPECT_EQ(r.bit_pos(), TailBits(cases[0].bits));
}

// The cached reader against the plain one on random data: every peek, skip and place alike,
// also at and past the data's end; and whole blocks read from random bits through both give
// the same coefficients, results and reader state (most blocks of random bits fail somewhere).
TEST(Mpeg2Syntax, CachedBitsReadAsTheReaderDoes) {
  // A fixed seed makes a failing round repeatable. It must not be zero, because the shifts and
  // XORs below would then return zero for ever.
  uint64_t seed = 12345;
  auto next = [&] {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
  };
  std::array<uint8_t, 64> weights;
  // Every position has its own weight, so fetching the weight of a wrong position can show up in
  // the values.
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<uint8_t>(8 + i);
  int mismatches = 0, blocks_ok = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<uint8_t> data(next() % 24);
    for (uint8_t& b : data) b = static_cast<uint8_t>(next() & (round % 3 ? 0xFF : 0x0F));  // also long zero runs
    // The start may equal the length in bits, so some rounds begin exactly at the end of the data.
    // Empty data is handled apart because it can only start at 0.
    const uint64_t start = data.empty() ? 0 : next() % (data.size() * 8 + 1);
    BitReader plain(data.data(), data.size());
    plain.seek_bits(start);
    CachedBits cached(data, start);
    for (int op = 0; op < 12; ++op) {
      // Peeks ask for 0 to 33 bits and skips for 0 to 25, so twelve rounds of them often run past
      // the end of at most 23 bytes. Both readers must then agree on results, position and
      // failure.
      const unsigned n = static_cast<unsigned>(next() % 34);
      mismatches += plain.peek(n) != cached.peek(n);
      const unsigned k = static_cast<unsigned>(next() % 26);
      mismatches += plain.skip(k) != cached.skip(k);
      mismatches += plain.bit_pos() != cached.bit_pos() || plain.ok() != !cached.failed();
    }
    BitReader r(data.data(), data.size()), r2 = r;
    r.seek_bits(start);
    r2.seek_bits(start);
    CachedBits c2(data, start);
    dxvakit::BlockCoef a[65], b[65];
    int pa = -1, na = 0, pb = -1, nb = 0;
    int64_t sa = 0, sb = 0;
    // The two low bits of the round number choose the block kind and the table, so all four
    // combinations come up equally often. The first-coefficient rule is switched on only for
    // non-intra blocks.
    const bool intra = round & 1;
    const VlcTable& table = round & 2 ? kDctTableOne : kDctTableZero;
    const bool oka = ReadBlockCoefficients(r, table, !intra, intra, dxva::kZigzagScan, weights, 6, true, pa, a, na, sa);
    const bool okb = ReadBlockCoefficients(c2, table, !intra, intra, dxva::kZigzagScan, weights, 6, true, pb, b, nb, sb);
    // The cached reader keeps its own position, so its state has to be written back to r2 before
    // it can be compared with r.
    c2.store(r2);
    blocks_ok += oka;
    mismatches += oka != okb || na != nb || r.bit_pos() != r2.bit_pos() || r.ok() != r2.ok();
    // Position and sum are compared only when both reads succeed; after a failure only the result,
    // count and reader state have to match.
    if (oka && okb) {
      mismatches += pa != pb || sa != sb;
      // Both bounds keep the loop inside the entries that were filled, since the arrays start
      // uninitialised. Differing counts have already been recorded as a mismatch.
      for (int i = 0; i < na && i < nb; ++i)
        mismatches += a[i].run != b[i].run || a[i].index != b[i].index || a[i].value != b[i].value;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // Guards against an empty success: if nearly every random block failed early, the comparison
  // above would prove little.
  EXPECT_GT(blocks_ok, 100);
}

// The short-code tables give what the coefficient tables decode for every window they answer,
// and answer every run/level code of up to 10 bits and the end of block.
TEST(Mpeg2Syntax, RunLevelTablesAgreeWithTheCodeTables) {
  for (const VlcTable* t : {&kDctTableZero, &kDctTableOne}) {
    const RunLevelTable* fast = RunLevelsOf(*t);
    ASSERT_NE(fast, nullptr);
    int answered = 0, mismatches = 0, missed = 0;
    // Covers all 65536 values of the top 16 bits. The lower half is filled with varying bits, so
    // an answer that wrongly depended on bits after the code could be noticed.
    for (uint32_t top = 0; top < (1u << 16); ++top) {
      const uint32_t window = top << 16 | (top * 40503u & 0xFFFF);
      int run = -1, level = 0, length = 0;
      // The first-coefficient flag is false because the short tables read "10" in table zero as
      // the end of block.
      const Coefficient c = DecodeCoefficient(window, *t, false, run, level, length);
      const RunLevelTable::Entry& e = fast->at(window);
      if (e.length == 0) {
        // The decoded length includes the sign bit, so 11 stands for a 10-bit code. An empty slot
        // is right for longer codes, escapes and invalid patterns, but counts as missed for
        // anything shorter.
        missed += (c == Coefficient::kRunLevel && length <= 11) || (c == Coefficient::kEndOfBlock);
        continue;
      }
      ++answered;
      if (e.level == 0)
        mismatches += c != Coefficient::kEndOfBlock || length != e.length;
      else
        mismatches += c != Coefficient::kRunLevel || run != e.run || level != e.level || length != e.length;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(missed, 0);
    // Escapes alone take 1024 of the 65536 windows, and long codes go unanswered too, so the floor
    // lies below the full count while still catching a mostly empty table.
    EXPECT_GT(answered, 60000);
  }
  // Tables that don't hold run/level codes have no fast counterpart, and the lookup reports that
  // with null.
  EXPECT_EQ(RunLevelsOf(kMotionCode), nullptr);
}

// The code gives a size, and the bits after it give the value. A leading 0 means negative, with
// 2^size - 1 subtracted: size 2 with bits 00 is 0 - 3 = -3, and size 3 with 011 is 3 - 7 = -4. The
// last case has size 11, the longest, and leaves its final 0 unread.
TEST(Mpeg2Syntax, DcDifferentialAndQuantiserScale) {
  struct Case {
    int cc;
    const char* bits;
    int diff;
  } cases[] = {{0, "100", 0}, {0, "01 00", -3}, {0, "01 11", 3}, {1, "110 011", -4}, {1, "1111 1111 11 1" "00000000000", 1024}};
  for (const Case& c : cases) {
    const auto data = Bits(c.bits);
    BitReader r(data.data(), data.size());
    int diff = 99;
    ASSERT_TRUE(ReadDcDifferential(r, c.cc, diff)) << c.bits;
    EXPECT_EQ(diff, c.diff) << c.bits;
  }
  // Scale type 0 doubles the code, so 5 gives 10. Type 1 is not linear, and there code 9 gives 10
  // and code 31 gives 112.
  EXPECT_EQ(QuantiserScale(5, 0), 10);
  EXPECT_EQ(QuantiserScale(9, 1), 10);
  EXPECT_EQ(QuantiserScale(31, 1), 112);
}

// Traced for the vector (5, -3) with differential (1, 0): at distance 1, 5 halves round to 3 and
// the differential makes 4, while -3 halves round to -2 and the parity shift makes -3. At distance
// 3, 15 halves round to 8, giving 9, and -9 halves round to -4 before the shift is counted
// separately from the floor of -5, ending at -4.
TEST(Mpeg2Syntax, DualPrimeVectorsRoundTowardsPlusInfinityAndShiftByParity) {
  int v[2][2];
  // Frame, top field first: distances 1 and 3 halves; odd positive values round up.
  DualPrimeVectors(5, -3, 1, 0, true, 1, 3, v);
  EXPECT_EQ(v[0][0], 4);
  EXPECT_EQ(v[0][1], -3);
  EXPECT_EQ(v[1][0], 9);
  EXPECT_EQ(v[1][1], -4);
  // Bottom field first swaps the distances.
  DualPrimeVectors(5, -3, 1, 0, true, 0, 3, v);
  EXPECT_EQ(v[0][0], 9);
  EXPECT_EQ(v[1][0], 4);
  // Field pictures: one vector, shifted by half a field line towards the opposite field.
  for (int structure : {1, 2}) {
    DualPrimeVectors(5, -3, 1, 0, false, 1, structure, v);
    EXPECT_EQ(v[0][0], 4);
    // The half of -3 is -2 in both cases. Structure 1 shifts it by -1 and structure 2 by +1, hence
    // -3 and -1.
    EXPECT_EQ(v[0][1], structure == 1 ? -3 : -1);
    EXPECT_EQ(v[1][0], v[0][0]);
    EXPECT_EQ(v[1][1], v[0][1]);
  }
}

TEST(Mpeg2Syntax, SequenceHeaderLoadsMatricesInRasterOrder) {
  // 720x576, 4:3, 25 Hz, bit rate 0x3FFFF, intra matrix loaded with 1..64 in scan order.
  std::string s = Field(720, 12) + Field(576, 12) + Field(2, 4) + Field(3, 4) + Field(0x3FFFF, 18) + "1" +
                  Field(112, 10) + "0" + "1";
  // Each value is its scan index plus one, so after loading, the raster position kZigzagScan[i]
  // must hold i + 1.
  for (int i = 0; i < 64; ++i) s += Field(static_cast<uint32_t>(i + 1), 8);
  s += "0";
  const auto data = Bits(s);
  BitReader r(data.data(), data.size());
  SequenceHeaderFields f;
  ReadSequenceHeader(r, f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(f.horizontal_size, 720);
  EXPECT_EQ(f.vertical_size, 576);
  EXPECT_EQ(f.aspect_ratio_information, 2);
  EXPECT_EQ(f.frame_rate_code, 3);
  EXPECT_EQ(f.bit_rate, 0x3FFFFu);
  EXPECT_EQ(f.vbv_buffer_size, 112);
  EXPECT_TRUE(f.load_intra_quantiser_matrix);
  EXPECT_FALSE(f.load_non_intra_quantiser_matrix);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(f.intra_quantiser_matrix[dxva::kZigzagScan[i]], i + 1);

  // Cut inside the matrix: the reader says so.
  BitReader cut(data.data(), 20);
  // Twenty bytes are 160 bits. The fields before the matrix take 63, so the data ends one bit into
  // the thirteenth matrix entry.
  SequenceHeaderFields g;
  ReadSequenceHeader(cut, g);
  EXPECT_FALSE(cut.ok());
}

// The forward fields are present for types 2 and 3 and the backward ones for type 3 only. Fields
// absent from the stream must read as 0.
TEST(Mpeg2Syntax, PictureHeaderVectorFieldsFollowTheCodingType) {
  struct Case {
    int type;
    const char* tail;
    int fpf, ffc, fpb, bfc;
  } cases[] = {{1, "", 0, 0, 0, 0}, {2, "1 011", 1, 3, 0, 0}, {3, "0 111 1 010", 0, 7, 1, 2}};
  for (const Case& c : cases) {
    const auto data = Bits(Field(77, 10) + Field(static_cast<uint32_t>(c.type), 3) + Field(0xFFFF, 16) + c.tail + "0");
    BitReader r(data.data(), data.size());
    PictureHeaderFields f;
    ReadPictureHeader(r, f);
    EXPECT_EQ(SkipExtraInformation(r), 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(f.temporal_reference, 77);
    EXPECT_EQ(f.picture_coding_type, c.type);
    EXPECT_EQ(f.vbv_delay, 0xFFFF);
    EXPECT_EQ(f.full_pel_forward_vector, c.fpf);
    EXPECT_EQ(f.forward_f_code, c.ffc);
    EXPECT_EQ(f.full_pel_backward_vector, c.fpb);
    EXPECT_EQ(f.backward_f_code, c.bfc);
    EXPECT_EQ(r.bit_pos(), 29u + TailBits(c.tail) + 1);  // the vector fields and the extra-information 0
  }
}

TEST(Mpeg2Syntax, CodingAndQuantMatrixExtensions) {
  // The bit between repeat_first_field and progressive_frame is read but not checked below. The
  // string holds 52 bits, two more than the extension uses, so the final position shows that
  // reading stops in the right place.
  const auto data = Bits("0001 0010 0011 0100 10 11 1 0 1 0 1 1 0 1 1 1 1 0101 0 0101 0101 1010 1010");
  BitReader r(data.data(), data.size());
  PictureCodingExtensionFields f;
  ReadPictureCodingExtension(r, f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(f.f_code[0][0], 1);
  EXPECT_EQ(f.f_code[0][1], 2);
  EXPECT_EQ(f.f_code[1][0], 3);
  EXPECT_EQ(f.f_code[1][1], 4);
  EXPECT_EQ(f.intra_dc_precision, 2);
  EXPECT_EQ(f.picture_structure, 3);
  EXPECT_EQ(f.top_field_first, 1);
  EXPECT_EQ(f.frame_pred_frame_dct, 0);
  EXPECT_EQ(f.concealment_motion_vectors, 1);
  EXPECT_EQ(f.q_scale_type, 0);
  EXPECT_EQ(f.intra_vlc_format, 1);
  EXPECT_EQ(f.alternate_scan, 1);
  EXPECT_EQ(f.repeat_first_field, 0);
  EXPECT_EQ(f.progressive_frame, 1);
  EXPECT_EQ(f.composite_display_flag, 1);
  EXPECT_EQ(r.bit_pos(), 30u + 20u);  // the composite display fields are read past

  // Only the chroma non-intra matrix loaded.
  std::string q = "0 0 0 1";
  // The entries fall from 200 to 137. Only the first and last are checked, and these two keep
  // their place in zigzag order as well as in raster order.
  for (int i = 0; i < 64; ++i) q += Field(static_cast<uint32_t>(200 - i), 8);
  const auto qd = Bits(q);
  BitReader qr(qd.data(), qd.size());
  QuantMatrixExtensionFields m;
  ReadQuantMatrixExtension(qr, m);
  ASSERT_TRUE(qr.ok());
  EXPECT_FALSE(m.load[0] || m.load[1] || m.load[2]);
  ASSERT_TRUE(m.load[3]);
  EXPECT_EQ(m.matrix[3][0], 200);
  EXPECT_EQ(m.matrix[3][63], 137);
}

}  // namespace
