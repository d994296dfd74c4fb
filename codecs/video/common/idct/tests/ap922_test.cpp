// The AP-922 transform: IEEE 1180 accuracy of the full form, the SSE2 forms equal to the
// portable twin, reduced forms equal to the full one on the blocks they serve, quarter forms
// equal to the full result's even rows and columns, and the DC forms.
#include "idct/ap922.h"
#include "idct/ieee1180.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

using namespace vantra::idct;

namespace {

struct alignas(16) Blk {
  int16_t v[64];
};

std::vector<const Forms*> AllFull() {
  std::vector<const Forms*> v{&portable::kFull};
#if defined(__SSE2__)
  v.push_back(&sse2::kFull);
#endif
  return v;
}

TEST(Ap922, Ieee1180Accuracy) {
  for (const Forms* forms : AllFull())
    EXPECT_EQ(ieee1180::Check(forms->full), "") << (forms == &portable::kFull ? "portable" : "sse2");
}

// Random blocks whose coefficients lie in the first `rows` rows, small and large.
Blk RandomBlock(std::mt19937& rng, int rows, int range) {
  Blk b{};
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < 8; ++c)
      if (rng() % 3) b.v[r * 8 + c] = static_cast<int16_t>(static_cast<int>(rng() % (2 * range + 1)) - range);
  return b;
}

TEST(Ap922, FormsAgree) {
  std::mt19937 rng(922);
  struct Reduced {
    BlockFn Forms::*fn;
    int rows;
  };
  for (const Forms* forms : AllFull())
    for (Reduced red : {Reduced{&Forms::full, 8}, Reduced{&Forms::rows2, 2}, Reduced{&Forms::rows4, 4}})
      for (int k = 0; k < 3000; ++k) {
        // Past the decoders' [-2048, 2047] too: the saturating arithmetic must match.
        const int range = k % 3 == 0 ? 64 : k % 3 == 1 ? 2048 : 32767;
        Blk a = RandomBlock(rng, red.rows, range), ref = a, b = a;
        portable::kFull.full(ref.v);
        (forms->*red.fn)(a.v);
        ASSERT_EQ(0, std::memcmp(a.v, ref.v, sizeof a.v)) << "rows " << red.rows << " block " << k;
#if defined(__SSE2__)
        // Quarter forms: the full result's even rows and columns, as int32.
        const Forms& quarter = forms == &portable::kFull ? portable::kQuarter : sse2::kQuarter;
        (quarter.*red.fn)(b.v);
        for (int qr = 0; qr < 4; ++qr)
          for (int qc = 0; qc < 4; ++qc) {
            int32_t got;
            std::memcpy(&got, b.v + 16 * qr + 2 * qc, 4);
            ASSERT_EQ(got, ref.v[16 * qr + 2 * qc]) << "quarter rows " << red.rows << " block " << k;
          }
#endif
      }
}

TEST(Ap922, DcForms) {
  struct Case {
    int16_t dc, want;
  };
  for (Case c : {Case{100, 13}, Case{-100, -12}, Case{0, 0}, Case{2047, 256}, Case{-2048, -256}})
    for (const Forms* full : AllFull()) {
      Blk b{};
      b.v[0] = c.dc;
      full->dc(b.v);
      for (int16_t v : b.v) ASSERT_EQ(v, c.want) << c.dc;
      const Forms& quarter = full == &portable::kFull ? portable::kQuarter : BestQuarter();
      Blk q{};
      q.v[0] = c.dc;
      quarter.dc(q.v);
      for (int i = 0; i < 32; ++i) {
        int32_t got;
        std::memcpy(&got, q.v + 2 * i, 4);
        ASSERT_EQ(got, c.want) << c.dc;
      }
    }
}

}  // namespace
