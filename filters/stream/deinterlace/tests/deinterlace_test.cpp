// The deinterlacer's three modes on a small frame whose rows each hold their own number, and
// its interface refusing modes and options it does not know.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "deinterlace/deinterlace.h"
#include "com/unknown.h"

namespace {

constexpr size_t kRow = 4, kRows = 5;

std::vector<uint8_t> Frame() {
  std::vector<uint8_t> f(kRow * kRows);
  for (size_t y = 0; y < kRows; ++y)
    for (size_t x = 0; x < kRow; ++x) f[y * kRow + x] = uint8_t(10 * y + x);
  return f;
}

TEST(Deinterlace, ModesOnRowsOfTheirOwnNumber) {
  const std::vector<uint8_t> in = Frame();
  struct Case {
    int mode, option;
    std::vector<int> rows;  // source row of each output row (weave and bob)
  };
  const Case cases[] = {
      {deinterlace::kWeave, 0, {0, 1, 2, 3, 4}},
      {deinterlace::kBob, 0, {0, 0, 2, 2, 4}},
      {deinterlace::kBob, 1, {1, 1, 3, 3, 3}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(in.size(), 0xEE);
    deinterlace::Process(in.data(), out.data(), kRow, kRow, kRows, c.mode, c.option);
    for (size_t y = 0; y < kRows; ++y)
      for (size_t x = 0; x < kRow; ++x)
        EXPECT_EQ(out[y * kRow + x], in[size_t(c.rows[y]) * kRow + x]) << c.mode << "/" << c.option << " row " << y;
  }
  // Blend: the rounded mean with the row below; the last row stays.
  std::vector<uint8_t> out(in.size());
  deinterlace::Process(in.data(), out.data(), kRow, kRow, kRows, deinterlace::kBlend, 0);
  for (size_t y = 0; y < kRows; ++y)
    for (size_t x = 0; x < kRow; ++x) {
      const unsigned a = in[y * kRow + x], b = in[std::min(y + 1, kRows - 1) * kRow + x];
      EXPECT_EQ(out[y * kRow + x], (a + b + 1) / 2) << y;
    }
}

TEST(Deinterlace, InterfaceTakesOnlyKnownModesAndOptions) {
  HRESULT hr = S_OK;
  CUnknown* f = CreateDeinterlacer(nullptr, &hr);
  ASSERT_TRUE(f);
  ASSERT_EQ(hr, S_OK);
  f->NonDelegatingAddRef();
  IVelmoDeinterlace* d = nullptr;
  ASSERT_EQ(f->NonDelegatingQueryInterface(iid_of<IVelmoDeinterlace>, reinterpret_cast<void**>(&d)), S_OK);
  for (int m : {0, 1, 2}) EXPECT_EQ(d->SetMode(m), S_OK);
  for (int m : {-1, 3, 1000}) EXPECT_EQ(d->SetMode(m), E_INVALIDARG);
  EXPECT_EQ(d->SetOption(1), S_OK);
  EXPECT_EQ(d->SetOption(2), E_INVALIDARG);
  d->Release();
  f->NonDelegatingRelease();
}

}  // namespace
