#include "stream_helpers.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "tarn264/tarn264.h"
#include "vantra/testing.h"

using namespace tarn264;

namespace {
// Straightforward reference: chroma row r/2 for luma row r, pairs of luma samples.
std::vector<uint8_t> Reference(const std::vector<uint8_t>& y, const std::vector<uint8_t>& u,
                               const std::vector<uint8_t>& v, int ls, int cs, int w, int h, int pitch) {
  std::vector<uint8_t> out(size_t(pitch) * h, 0xEE);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; x += 2) {
      uint8_t* o = &out[size_t(r) * pitch + 2 * x];
      o[0] = y[r * ls + x];
      o[1] = u[(r / 2) * cs + x / 2];
      o[2] = y[r * ls + std::min(x + 1, w - 1)];
      o[3] = v[(r / 2) * cs + x / 2];
    }
  return out;
}
}  // namespace

TEST(PlanarToYuy2, MatchesThePlainPackingForEveryWidthAndPitch) {
  std::mt19937 rng(7);
  struct Case {
    int w, h, pitch;
  };
  for (Case c : {Case{16, 4, 32}, Case{48, 6, 96}, Case{50, 5, 100}, Case{7, 3, 16}, Case{1920, 8, 4096},
                 Case{34, 2, 80}}) {
    int ls = (c.w + 63) & ~31, cs = ls / 2;
    std::vector<uint8_t> y(size_t(ls) * c.h), u(size_t(cs) * ((c.h + 1) / 2)), v(u.size());
    for (auto* p : {&y, &u, &v})
      for (auto& b : *p) b = uint8_t(rng());
    std::vector<uint8_t> out(size_t(c.pitch) * c.h, 0xEE);
    PlanarToYuy2(y.data(), u.data(), v.data(), ls, cs, c.w, c.h, out.data(), c.pitch);
    EXPECT_EQ(out, Reference(y, u, v, ls, cs, c.w, c.h, c.pitch)) << c.w << "x" << c.h << " pitch " << c.pitch;
  }
}

// The output stage on the decoder's pictures (an SD stream, packed in bands by the stage's
// thread and the caller while the decoder goes on, and a small one, by the caller): every
// picture equals the plain packing of it as handed out, and the buffers go on in order.
TEST(Yuy2Output, PacksHeldPicturesAndHandsThemOnInOrder) {
  if (!vantra::testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  vantra::testing::TempDir dir;
  for (const char* size : {"720x480", "352x288"}) {
    const std::string es = (dir / "s.264").string();
    ASSERT_EQ(vantra::testing::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::string(size) +
                                   ":rate=25 -frames:v 30 -c:v libx264 -preset fast -x264-params bframes=2:keyint=10 "
                                   "-pix_fmt yuv420p -f h264 " + vantra::testing::shell_quote(es)),
              0);
    auto data = vantra::testing::read_file(es);
    std::vector<std::vector<uint8_t>> want, got;
    std::vector<size_t> order;
    std::thread::id caller = std::this_thread::get_id();
    bool onCaller = false, elsewhere = false;
    Yuy2Output output([&](void* token) {
      order.push_back(reinterpret_cast<size_t>(token));
      (std::this_thread::get_id() == caller ? onCaller : elsewhere) = true;
    });
    // One decoding thread: libavcodec's own frame threads are beyond the thread sanitizer's view.
    void* h = TARN264_Open(TARN264_MODE_SINGLECORE, nullptr, 0, 0);
    ASSERT_NE(h, nullptr);
    got.reserve(64);
    auto take = [&] {
      int w = *static_cast<int32_t*>(TARN264_QueryInfo(h, TARN264_Q_WIDTH));
      int ht = *static_cast<int32_t*>(TARN264_QueryInfo(h, TARN264_Q_HEIGHT));
      int stride = *static_cast<int32_t*>(TARN264_QueryInfo(h, TARN264_Q_STRIDE));
      const int pitch = w * 2 + 32;
      want.emplace_back(size_t(pitch) * ht, 0xEE);
      PlanarToYuy2(static_cast<const uint8_t*>(TARN264_QueryInfo(h, TARN264_Q_Y)),
                   static_cast<const uint8_t*>(TARN264_QueryInfo(h, TARN264_Q_CB)),
                   static_cast<const uint8_t*>(TARN264_QueryInfo(h, TARN264_Q_CR)), stride, stride / 2, w, ht,
                   want.back().data(), pitch);
      got.emplace_back(size_t(pitch) * ht, 0xEE);
      EXPECT_TRUE(output.Submit(h, w, ht, got.back().data(), pitch, reinterpret_cast<void*>(got.size() - 1)));
    };
    static const uint8_t aud[] = {0, 0, 0, 1, 9, 0xF0};
    const uint8_t* au;
    int32_t len, hasTime;
    uint32_t t[2];
    for (int pass = 0; pass < 2; ++pass) {
      bool first = true;
      while (TARN264_CheckFrame(h, first ? (pass ? aud : data.data()) : nullptr,
                                first ? int32_t(pass ? sizeof aud : data.size()) : 0, 0, 0, 0, &au, &len, &hasTime,
                                t)) {
        first = false;
        TARN264_Decode(h, au, len, hasTime, t[0], t[1], TARN264_DEBLOCK_FULL);
        if (*static_cast<int32_t*>(TARN264_QueryInfo(h, TARN264_Q_HAS_PICTURE))) take();
      }
    }
    while (TARN264_Drain(h)) take();
    output.Wait();
    TARN264_Close(h);
    ASSERT_EQ(got.size(), 30u) << size;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(order[i], i) << size;
      EXPECT_TRUE(got[i] == want[i]) << size << " picture " << i;
    }
    // Large pictures go on from either thread (the caller takes the bands the stage's thread
    // has not begun); small ones only from the caller.
    if (std::string(size) != "720x480") {
      EXPECT_TRUE(onCaller);
      EXPECT_FALSE(elsewhere);
    }
  }
}

TEST(ParameterSets, LengthPrefixedHeaderBecomesStartCodes) {
  // Two sets, an empty entry, then a length running past the end: the complete ones stay.
  std::vector<uint8_t> hdr = {0, 3, 0x67, 1, 2, 0, 0, 0, 2, 0x68, 9, 0, 9, 0x65};
  EXPECT_EQ(ParameterSetsToStartCodes(hdr.data(), hdr.size()),
            (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 9}));
  std::vector<uint8_t> already = {0, 0, 0, 1, 0x67, 5, 5, 5, 5, 5, 5, 5};
  EXPECT_EQ(ParameterSetsToStartCodes(already.data(), already.size()), already);
  EXPECT_TRUE(ParameterSetsToStartCodes(nullptr, 0).empty());
}

TEST(LengthPrefixed, UnitsAreRewrittenAndBadLengthsStopTheSample) {
  struct Case {
    int lengthSize;
    std::vector<uint8_t> in;
    bool ok;
    std::vector<uint8_t> out;
  };
  const Case cases[] = {
      {4, {0, 0, 0, 2, 0x65, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x41}, true, {0, 0, 0, 1, 0x65, 1, 0, 0, 0, 1, 0x41}},
      {2, {0, 1, 0x09, 0, 2, 0x65, 7}, true, {0, 0, 0, 1, 0x09, 0, 0, 0, 1, 0x65, 7}},
      {1, {1, 0x09}, true, {0, 0, 0, 1, 0x09}},
      // A length past the end: the unit before it stays, the rest is dropped.
      {4, {0, 0, 0, 1, 0x09, 0x7F, 0xFF, 0xFF, 0xFF, 0x65}, false, {0, 0, 0, 1, 0x09}},
      // A length field cut short.
      {4, {0, 0, 0, 1, 0x09, 0, 0}, false, {0, 0, 0, 1, 0x09}},
      {3, {0, 0, 1, 9}, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(LengthPrefixedToStartCodes(c.in.data(), c.in.size(), c.lengthSize, out, 1 << 20), c.ok);
    EXPECT_EQ(out, c.out);
  }
  std::vector<uint8_t> big(100, 0), out;
  big[3] = 96;
  EXPECT_FALSE(LengthPrefixedToStartCodes(big.data(), big.size(), 4, out, 64));  // over the limit
  EXPECT_TRUE(out.empty());
}

TEST(SequenceParameterSetGate, NeedsTheStartCodeAndTheTypeByte) {
  std::vector<uint8_t> a = {0xFF, 0, 0, 1, 0x67, 0x42, 0};
  EXPECT_TRUE(HasSequenceParameterSet(a.data(), a.size()));
  std::vector<uint8_t> b = {0xFF, 0, 0, 1, 0x68, 0x42, 0, 0};
  EXPECT_FALSE(HasSequenceParameterSet(b.data(), b.size()));
  std::vector<uint8_t> c = {0, 0, 1, 0x67};
  EXPECT_TRUE(HasSequenceParameterSet(c.data(), c.size()));
  EXPECT_FALSE(HasSequenceParameterSet(c.data(), 3));
}
