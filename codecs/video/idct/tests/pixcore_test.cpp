// pixcore: the plain exports of the built library, the processor probe through the processor
// seam, and the routine chosen for every scan position of every bank giving the full
// transform's result (quarter banks: its even rows and columns).
#include "pixcore/pixcore.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "cpu/cpu.h"
#include "idct/ap922.h"

namespace {

// Entry p is the raster index, row * 8 + column, of scan position p. Position 2 maps to 8 (row 1)
// and position 3 to 16 (row 2), so the two-row form ends at 2; position 10 maps to 32 (row 4) and
// needs the full form.
constexpr uint8_t kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                                 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                                 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// This scan goes down the first column early: position 2 is already 16, in row 2, so the two-row
// form ends at position 1. Positions up to 9 still stay in the top-left 4x4 corner.
constexpr uint8_t kAlternate[64] = {0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26, 18, 3,  11,
                                    4,  12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44,
                                    52, 60, 37, 45, 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};

struct alignas(16) Blk {
  int16_t v[64];
};

// A processor with the given feature bits (CPUID leaf 1 EDX) and vendor string.
vantra::cpu::Machine FakeCpu(uint32_t edx, const char vendor[13]) {
  // Starts from the real machine and replaces just its cpuid hook.
  vantra::cpu::Machine m = vantra::cpu::RealMachine();
  uint32_t b, d, c;
  // CPUID leaf 0 returns the vendor text in the order EBX, EDX, ECX, so "GenuineIntel" is split
  // into "Genu", "ineI" and "ntel".
  std::memcpy(&b, vendor, 4);
  std::memcpy(&d, vendor + 4, 4);
  std::memcpy(&c, vendor + 8, 4);
  // Captures by value because the hook outlives this function's locals.
  m.cpuid = [=](uint32_t leaf, uint32_t) {
    vantra::cpu::CpuidResult r;
    if (leaf == 0) {
      r.eax = 1;
      r.ebx = b;
      r.edx = d;
      r.ecx = c;
    } else if (leaf == 1) {
      r.edx = edx;
    }
    return r;
  };
  return m;
}

TEST(Pixcore, ProbeThroughTheProcessorSeam) {
  struct Case {
    uint32_t edx;
    const char* vendor;
    int32_t features, code;
  };
  // Bits 23, 25 and 26 are MMX, SSE and SSE2. The first case gives 0x10 | 0x20 = 0x30 and lacks
  // SSE2, so an SSE2 build must leave its table untouched.
  const Case cases[] = {
      {(1u << 23) | (1u << 25), "GenuineIntel", 0x30, 1},
      {(1u << 23) | (1u << 25) | (1u << 26), "AuthenticAMD", 0x70, 2},
      {0, "CentaurHauls", 0, 4},
  };
  for (const Case& c : cases) {
    vantra::cpu::ScopedMachine fake(FakeCpu(c.edx, c.vendor));
    int32_t vendor = -1, features = -1;
    EXPECT_EQ(GetProcessorSupport(&vendor, &features), c.code) << c.vendor;
    EXPECT_EQ(vendor, c.code);
    EXPECT_EQ(features, c.features);
    PixcoreIdctFn table[kPixcoreTableSize];
    // A marker that is compared but not called; an entry still holding it was not written by
    // InitIdctModule.
    for (auto& f : table) f = reinterpret_cast<PixcoreIdctFn>(0x1234);
    EXPECT_EQ(InitIdctModule(table), 0);
#if defined(__SSE2__)
    const bool filled = (c.features & kPixcoreSse2) != 0;
#else
    const bool filled = true;
#endif
    EXPECT_EQ(table[0] != reinterpret_cast<PixcoreIdctFn>(0x1234), filled) << c.vendor;
    EXPECT_EQ(table[2 * 64], reinterpret_cast<PixcoreIdctFn>(0x1234)) << "bank 2 stays unfilled";
  }
}

TEST(Pixcore, EveryScanPositionGetsAnExactRoutine) {
  PixcoreIdctFn table[kPixcoreTableSize] = {};
  ASSERT_EQ(InitIdctModule(table), 0);
  // The table started out null, so a null first entry means that InitIdctModule declined to fill
  // it.
  if (!table[0]) GTEST_SKIP() << "no SSE2 on this processor";
  // The fixed seed makes a failing block reproducible.
  std::mt19937 rng(2161);
  struct Bank {
    int index;
    const uint8_t* scan;
    bool quarter;
  };
  for (Bank bank : {Bank{0, kZigZag, false}, Bank{1, kAlternate, false}, Bank{3, kZigZag, true}, Bank{4, kAlternate, true}})
    for (int n = 0; n < 64; ++n)
      for (int k = 0; k < 40; ++k) {
        // Coefficients at scan positions up to n, the one at n non-zero.
        Blk b{};
        for (int p = 0; p <= n; ++p)
          if (p == n || rng() % 2) b.v[bank.scan[p]] = static_cast<int16_t>(static_cast<int>(rng() % 4095) - 2047);
        // A random zero at position n would make an earlier coefficient the last one, so it is
        // replaced.
        if (b.v[bank.scan[n]] == 0) b.v[bank.scan[n]] = 7;
        Blk ref = b;
        // A lone DC is checked against the rounded shift, not the full transform. The loop reads b
        // because ref.v[0] is overwritten in its first step.
        if (n == 0)
          for (int16_t& v : ref.v) v = static_cast<int16_t>((b.v[0] + 4) >> 3);
        else
          vantra::idct::portable::kFull.full(ref.v);
        table[bank.index * 64 + n](b.v);
        for (int r = 0; r < 8; ++r)
          for (int c = 0; c < 8; ++c) {
            if (!bank.quarter) {
              ASSERT_EQ(b.v[r * 8 + c], ref.v[r * 8 + c]) << "bank " << bank.index << " n " << n;
            } else if (r < 4 && c < 4) {
              // An int32 covers two int16 places. For r = 1, c = 2 it starts at 16 + 4 = 20, which
              // is row 2, column 4 of the full-size reference.
              int32_t got;
              std::memcpy(&got, b.v + 16 * r + 2 * c, 4);
              ASSERT_EQ(got, ref.v[16 * r + 2 * c]) << "bank " << bank.index << " n " << n;
            }
          }
      }
  // The reduced forms are chosen where the scan allows: alternate position 2 is row 2.
  EXPECT_EQ(table[1 * 64 + 2], vantra::idct::BestFull().rows4);
  // Zig-zag position 2 is still in row 1, while position 10 is the first to reach row 4.
  EXPECT_EQ(table[0 * 64 + 2], vantra::idct::BestFull().rows2);
  EXPECT_EQ(table[0 * 64 + 10], vantra::idct::BestFull().full);
}

TEST(Pixcore, BuiltLibraryExportsPlainNames) {
  void* lib = dlopen(PIXCORE_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // Lookup by the bare name works because the exports have C linkage.
  auto init = reinterpret_cast<int32_t (*)(PixcoreIdctFn*)>(dlsym(lib, "InitIdctModule"));
  auto probe = reinterpret_cast<int32_t (*)(int32_t*, int32_t*)>(dlsym(lib, "GetProcessorSupport"));
  ASSERT_TRUE(init && probe);
  int32_t vendor = 0, features = 0;
  EXPECT_EQ(probe(&vendor, &features), vendor);
  PixcoreIdctFn table[kPixcoreTableSize] = {};
  EXPECT_EQ(init(table), 0);
  if (features & kPixcoreSse2) {
    // Only the DC is set, so each output is (100 + 4) >> 3 = 13.
    alignas(16) int16_t blk[64] = {100};
    table[0](blk);
    for (int16_t v : blk) EXPECT_EQ(v, 13);
  }
  dlclose(lib);
}

}  // namespace
