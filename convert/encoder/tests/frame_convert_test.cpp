// The encoder filter's picture work against an independent reading of its formulas in Python
// (the decimations and the nearest-neighbour resampler), the frame-rate codes and the
// settings record.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>

#include "mpeg2enc/frame_convert.h"
#include "vantra/testing.h"

namespace vt = vantra::testing;
using namespace mpeg2enc;

namespace {

// Reads planes Y, U, V of W x H from argv[1] and writes the named operation's planes.
constexpr const char* kReference = R"PY(
import sys
W, H, op, path, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
data = open(path, 'rb').read()
cw, ch = W // 2, H // 2
Y = [data[r*W:(r+1)*W] for r in range(H)]
off = W*H
U = [data[off + r*cw: off + (r+1)*cw] for r in range(ch)]
off += cw*ch
V = [data[off + r*cw: off + (r+1)*cw] for r in range(ch)]
avg = lambda a, b: (a + b + 1) >> 1
def six(line, odd, luma):
    o = []
    for g in range(0, 720 if luma else 360, 6):
        s = line[g:g+6]
        if not luma:
            o += [avg(s[0], s[1]), avg(s[1], s[2]), avg(s[3], s[4]), avg(s[4], s[5])]
        elif odd:
            o += [avg(s[0], s[1]), s[2], avg(s[3], s[4]), s[5]]
        else:
            o += [s[0], avg(s[1], s[2]), s[3], avg(s[4], s[5])]
    return o
res = bytearray()
if op == 'd352':
    for r in range(240):
        l = Y[2*r]
        res += bytes((l[8+2*k] >> 1) + (l[9+2*k] >> 1) for k in range(352))
    for P in (U, V):
        for r in range(120):
            l = P[2*r]
            res += bytes(avg(l[4+2*k], l[5+2*k]) for k in range(176))
elif op == 'd480':
    for r in range(H):
        res += bytes(six(Y[r], r % 2 == 1, True))
    for P in (U, V):
        for r in range(H // 2):
            res += bytes(six(P[r], False, False))
else:
    w, h = int(op.split('x')[0][1:]), int(op.split('x')[1])
    def rs(P, sw, sh, dw, dh):
        b = bytearray()
        for i in range(dh):
            l = P[i * sh // dh]
            b += bytes(l[j * sw // dw] for j in range(dw))
        return b
    res += rs(Y, W, H, w, h) + rs(U, cw, ch, w // 2, h // 2) + rs(V, cw, ch, w // 2, h // 2)
open(out, 'wb').write(res)
)PY";

// A test picture that owns its planes. view points into the memory of set, so it is good only as
// long as that set holds it.
struct Picture {
  PlaneSet set;
  PlaneView view;
  Picture(int w, int h) {
    set.Allocate(w, h);
    view = set.View(w, h);
  }
  // Packs the planes as Y, U, V without line padding, which is the layout the Python script reads
  // and writes. A 16x6 picture gives 96 + 24 + 24 = 144 bytes.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> b;
    auto add = [&](const uint8_t* p, int stride, int w, int h) {
      // Lines start a stride apart but only w bytes of each are taken, so padding never enters the
      // comparison.
      for (int r = 0; r < h; ++r) b.insert(b.end(), p + size_t(r) * stride, p + size_t(r) * stride + w);
    };
    add(view.y, view.yStride, view.width, view.height);
    add(view.u, view.cStride, view.width / 2, view.height / 2);
    add(view.v, view.cStride, view.width / 2, view.height / 2);
    return b;
  }
};

// The seed is fixed by the caller, so a failing case repeats with the same pixels. Noise makes a
// wrong line, column or rounding visible where a flat picture would hide it.
Picture Random(int w, int h, unsigned seed) {
  Picture p(w, h);
  std::mt19937 rng(seed);
  // The distribution draws int because the standard does not allow it a byte type; the values are
  // narrowed when stored.
  std::uniform_int_distribution<int> d(0, 255);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) p.view.y[size_t(r) * p.view.yStride + x] = uint8_t(d(rng));
  for (int r = 0; r < h / 2; ++r)
    for (int x = 0; x < w / 2; ++x) {
      p.view.u[size_t(r) * p.view.cStride + x] = uint8_t(d(rng));
      p.view.v[size_t(r) * p.view.cStride + x] = uint8_t(d(rng));
    }
  return p;
}

}  // namespace

// Each size pair takes its path (the fixed decimations for the broadcast sizes, the
// resampler for the rest) and gives what the formulas give.
TEST(EncoderPictures, DecimationsAndResamplerEqualThePythonReference) {
  if (!vt::have_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const struct {
    int W, H, w, h;
    std::string op;
  } cases[] = {
      {720, 480, 352, 240, "d352"}, {720, 480, 480, 480, "d480"}, {720, 576, 480, 576, "d480"},
      {720, 576, 480, 480, "r480x480"}, {720, 480, 640, 360, "r640x360"}, {320, 240, 720, 576, "r720x576"},
      {1920, 1080, 352, 240, "r352x240"}, {34, 18, 16, 16, "r16x16"},
  };
  vt::TempDir dir;
  const auto script = dir / "reference.py";
  vt::write_file(script, std::vector<uint8_t>(kReference, kReference + std::strlen(kReference)));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H) + " -> " + std::to_string(c.w) + "x" +
                 std::to_string(c.h));
    Picture in = Random(c.W, c.H, unsigned(c.W * 7 + c.w));
    Picture out(c.w, c.h);
    PlaneSet set2;
    // The working planes have the input's size, as the filter allocates them in StartStreaming.
    set2.Allocate(c.W, c.H);
    ScaleToEncoder(in.view, set2, false, out.view);
    vt::write_file(dir / "in.yuv", in.Bytes());
    ASSERT_EQ(vt::run("python3 " + vt::shell_quote(script.string()) + " " + std::to_string(c.W) + " " +
                      std::to_string(c.H) + " " + c.op + " " + vt::shell_quote((dir / "in.yuv").string()) + " " +
                      vt::shell_quote((dir / "want.yuv").string())),
              0);
    const auto want = vt::read_file(dir / "want.yuv");
    // The length is checked first, so a script that wrote too little is told apart from wrong
    // pixels: 352x240 needs 126,720 bytes.
    ASSERT_EQ(want.size(), size_t(c.w) * c.h * 3 / 2);
    // There is no tolerance: the roundings have to match byte for byte.
    EXPECT_TRUE(out.Bytes() == want);
  }
}

// Deinterlacing keeps the even lines and never reaches past the picture.
TEST(EncoderPictures, DeinterlacePathsStayInsideThePlanes) {
  // The loop compares no pixels; an access outside the planes shows only as a crash or under a
  // memory checker. 64x34 adds a chroma plane of 17 lines, an odd count.
  for (auto [W, H, w, h] : {std::array{720, 480, 352, 240}, {720, 480, 480, 480}, {720, 576, 480, 576},
                            {64, 34, 32, 16}}) {
    Picture in = Random(W, H, 3);
    Picture out(w, h);
    PlaneSet set2;
    set2.Allocate(W, H);
    ScaleToEncoder(in.view, set2, true, out.view);
  }
  Picture in = Random(16, 6, 9), out(16, 6);
  Deinterlace(in.view, out.view);
  for (int x = 0; x < 16; ++x) {
    EXPECT_EQ(out.view.y[x], in.view.y[x]);
    // An odd line is the mean of its even neighbours, rounded up: 10 and 13 give (10 + 13 + 1) >>
    // 1 = 12.
    EXPECT_EQ(out.view.y[16 + x], (in.view.y[x] + in.view.y[32 + x] + 1) >> 1);
    EXPECT_EQ(out.view.y[80 + x], in.view.y[64 + x]);  // the last odd line repeats the one above
  }
}

TEST(EncoderPictures, FrameRateCodesFromTheFrameDuration) {
  const struct {
    int64_t duration;
    // Durations count 100 ns units, so 400000 is 40 ms, or 25 pictures a second, code 3. 333000 is
    // close to 333333 but matches no rate and falls back to code 4, as do zero, negative and huge
    // durations.
    int code;
  } cases[] = {{417083, 1}, {416666, 2}, {400000, 3}, {333667, 4}, {333333, 5}, {200000, 6},
               {166833, 7}, {166666, 8}, {333000, 4}, {0, 4},      {-5, 4},     {INT64_MAX, 4}};
  for (const auto& c : cases) EXPECT_EQ(FrameRateCode(c.duration), c.code) << c.duration;
}

TEST(EncoderPictures, SettingsRecordWords) {
  // The values are mode, width, height, aspect, frame-rate code and bit rate. Mode 7 is
  // deliberately outside 0 and 1.
  EncoderSettings s{7, 720, 480, 3, 4, 40'000'000};
  const EncoderParams p = FillEncoderParams(s);
  EXPECT_EQ((std::vector<int32_t>(p.begin(), p.begin() + 10)),
            (std::vector<int32_t>{15, 3, 12, 0, 720, 480, 3, 4, 40'000'000, 1120}));  // no 32-bit wrap
  EXPECT_EQ(p[14], 1);  // a mode other than 0 or 1 is progressive
  EXPECT_EQ(p[39], 1);
  // Words 19 and 20 repeat the size already held in words 4 and 5.
  EXPECT_EQ(p[19], 720);
  EXPECT_EQ(p[20], 480);
  EXPECT_EQ(p[42], 31);
  EXPECT_EQ(p[61], 4);
  EXPECT_EQ(p[63], 0);
  EXPECT_EQ(p[64], 1);
  // Word 9 follows the bit rate: 40,000,000 gave 1120, which is 28 per million, and 1,080,000
  // gives 30, which is 30.24 cut down.
  EXPECT_EQ(FillEncoderParams({0, 352, 240, 2, 4, 1'080'000})[9], 30);
}

TEST(EncoderPictures, InputPictureSizes) {
  // 4:2:0 takes one and a half bytes a pixel, 345,600 * 3 / 2; YUY2 below takes two.
  EXPECT_EQ(InputFrameBytes(InputKind::Yv12, 720, 480), 518'400u);
  EXPECT_EQ(InputFrameBytes(InputKind::Yuy2, 720, 480), 691'200u);
  EXPECT_EQ(InputFrameBytes(InputKind::Rgb24, 6, 2), 40u);  // 18-byte lines padded to 20
}
