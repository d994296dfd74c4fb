// The executor against pictures ffmpeg decoded from a broadcast capture: intra macroblocks fed
// the known samples rebuild the picture exactly in every residual form, and motion-compensated
// macroblocks predicted from ffmpeg's frames match the half-sample prediction rules of MPEG-2
// video (ISO/IEC 13818-2 7.6) computed sample by sample here.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "dxva/executor.h"
#include "dxva/idct.h"
#include "vantra/testing.h"

namespace vt = vantra::testing;
using namespace vantra::dxva;

namespace {

// 45 by 36 macroblocks; a 4:2:0 frame is 622080 bytes.
constexpr int kW = 720, kH = 576, kMbW = kW / 16, kMbH = kH / 16;
constexpr size_t kFrame = kW * kH * 3 / 2;
using Bytes = std::vector<uint8_t>;

// ffmpeg's decoding of the capture's video, planar 4:2:0.
const Bytes& Frames() {
  // The static makes ffmpeg run once for all tests that need the frames. If it fails the vector is
  // empty, which the size check in SetUp turns into a test failure.
  static Bytes frames = [] {
    vt::TempDir dir;
    auto raw = dir / "video.yuv";
    std::string cmd = "ffmpeg -v fatal -y -i " + vt::shell_quote(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string()) +
                      " -map 0:v:0 -frames:v 8 -f rawvideo -pix_fmt yuv420p " + vt::shell_quote(raw.string());
    if (vt::run(cmd) != 0) return Bytes{};
    return vt::read_file(raw);
  }();
  return frames;
}

// k may be 0 to 3: SetUp guarantees four frames and nothing here checks the range.
Bytes FrameAt(int k) {
  return Bytes(Frames().begin() + static_cast<long>(k * kFrame), Frames().begin() + static_cast<long>((k + 1) * kFrame));
}

// Read access to a planar 4:2:0 picture, whole or one field, as the prediction rules index it.
struct Img {
  // Not owned: the bytes must outlive the Img.
  const Bytes* d;
  int pw(int p) const { return p == 0 ? kW : kW / 2; }
  int ph(int p) const { return p == 0 ? kH : kH / 2; }
  int get(int p, int x, int y) const {
    // Cb follows the luma and is a quarter of its size, so Cr starts at 5/4 of the luma size.
    size_t base = p == 0 ? 0 : p == 1 ? kW * kH : kW * kH * 5 / 4;
    return (*d)[base + static_cast<size_t>(y) * static_cast<size_t>(pw(p)) + static_cast<size_t>(x)];
  }
  // Sample of field `parity` (-1: the frame) at half-sample position (hx, hy).
  int half(int p, int parity, int hx, int hy) const {
    auto at = [&](int x, int y) { return get(p, x, parity < 0 ? y : 2 * y + parity); };
    int x = hx >> 1, y = hy >> 1;
    // Averages round halves up: 10 and 11 give (10 + 11 + 1) / 2 = 11, and four samples add 2
    // before dividing by 4.
    if (hx & 1 && hy & 1) return (at(x, y) + at(x + 1, y) + at(x, y + 1) + at(x + 1, y + 1) + 2) / 4;
    if (hx & 1) return (at(x, y) + at(x + 1, y) + 1) / 2;
    if (hy & 1) return (at(x, y) + at(x, y + 1) + 1) / 2;
    return at(x, y);
  }
};

// Low byte first; a negative value goes out in two's complement, so -3 becomes FD FF.
void put16(Bytes& b, int v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(static_cast<unsigned>(v) >> 8));
}

// One macroblock-control record.
void PutRecord(Bytes& ctl, bool short_form, int address, int type, size_t resid_offset, int pattern,
               const std::array<std::array<int, 2>, 4>& mv = {}) {
  put16(ctl, address);
  put16(ctl, type);
  // The record counts the residual offset in four-byte units, so byte 384 is stored as 96. Offsets
  // must be multiples of four, which whole blocks of 64 or 128 bytes keep.
  uint32_t snl = static_cast<uint32_t>(resid_offset / 4);
  put16(ctl, static_cast<int>(snl & 0xFFFF));
  put16(ctl, static_cast<int>(snl >> 16));
  // Bit 5 of the pattern stands for block 0 and bit 0 for block 5. All six coded, 63, is stored as
  // 0x0FC0.
  put16(ctl, pattern << 6);
  // Pads the record to 16 bytes. The long form adds four vectors of two 16-bit values and so takes
  // 32, for intra macroblocks too, whose vectors are left zero.
  for (int i = 0; i < 6; ++i) ctl.push_back(0);
  if (!short_form)
    for (auto& v : mv) {
      put16(ctl, v[0]);
      put16(ctl, v[1]);
    }
}

// Block b (0-5) sample i of a macroblock, as the frame or field residual layout places it.
int BlockSample(const Img& img, int mx, int my, int b, int i, bool field_dct) {
  int r = i / 8, c = i % 8;
  // Chroma blocks 4 and 5 map to planes 1 and 2 and are always in frame order, whatever field_dct
  // says.
  if (b >= 4) return img.get(b - 3, mx * 8 + c, my * 8 + r);
  int y = field_dct ? 2 * r + (b >> 1) : (b >> 1) * 8 + r;
  return img.get(0, mx * 16 + (b & 1) * 8 + c, my * 16 + y);
}

// One way of storing intra residuals: the record length, the sample width and whether samples are
// sent as they are or less 128.
struct IntraCase {
  const char* name;
  SurfaceFormat format;
  bool i_picture;  // 16-byte records and 8-bit blocks
  bool resid8;     // 8-bit blocks in any picture
  bool unsigned_intra;
};

// Shared by the tests that need decoded frames: skipped without ffmpeg, failed when it yields
// fewer than the four frames FrameAt may be asked for.
class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_GE(Frames().size(), 4 * kFrame);
  }
};

TEST_F(ExecutorTest, IntraMacroblocksRebuildThePictureInEveryResidualForm) {
  const IntraCase cases[] = {
      {"I picture, unsigned 8-bit", SurfaceFormat::NV12, true, false, true},
      {"I picture, signed 8-bit", SurfaceFormat::NV12, true, false, false},
      {"P picture, signed 16-bit", SurfaceFormat::NV12, false, false, false},
      {"P picture, unsigned 16-bit", SurfaceFormat::YUY2, false, false, true},
      {"P picture, signed 8-bit", SurfaceFormat::YUY2, false, true, false},
  };
  const Bytes want = FrameAt(0);
  const Img img{&want};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Surface> surfaces(3, Surface(c.format, kW, kH));
    PictureParameters pp;
    pp.decoded = 2;
    pp.width_mb_minus1 = kMbW - 1;
    pp.height_mb_minus1 = kMbH - 1;
    // In the P picture cases the macroblocks are still all intra; only the record form and
    // residual width of a picture that is not intra-only are under test.
    pp.intra = c.i_picture;
    pp.spatial_resid8 = c.resid8;
    const bool bytes8 = c.i_picture || c.resid8;
    Bytes ctl, resid;
    for (int a = 0; a < kMbW * kMbH; ++a) {
      const int mx = a % kMbW, my = a / kMbW;
      // Every third macroblock uses field residuals, so both block layouts occur within one
      // picture.
      const bool field_dct = a % 3 == 1;
      // resid.size() is taken before this macroblock's samples are added, so it is the offset at
      // which they will start.
      PutRecord(ctl, c.i_picture, a, kMbIntra | kMbHostResidual | (field_dct ? kMbFieldResidual : 0), resid.size(), 63);
      for (int b = 0; b < 6; ++b)
        for (int i = 0; i < 64; ++i) {
          // Signed forms carry the sample less 128, so 200 is sent as 72; the executor must add
          // the bias back. Unsigned forms send 200 itself.
          int v = BlockSample(img, mx, my, b, i, field_dct) - (c.unsigned_intra ? 0 : 128);
          if (bytes8)
            resid.push_back(static_cast<uint8_t>(v));
          else
            put16(resid, v);
        }
    }
    Executor ex(surfaces, ExecutorConfig{c.unsigned_intra});
    ASSERT_EQ(ex.execute(pp, ctl, resid, kMbW * kMbH), S_OK);
    EXPECT_TRUE(surfaces[2].to_yuv420p() == want);
  }
}

// A prediction case: picture structure and kind, and the motion types drawn from.
struct McCase {
  const char* name;
  uint8_t structure;
  bool b_picture;
  bool second_field;
  std::vector<int> motions;
};

// A randomly drawn macroblock. Entries of sel and mv are indexed d + 2k, where d is 0 for forward
// and 1 for backward, and k is 0 for the first field or upper half and 1 for the second field or
// lower half.
struct Mb {
  int mx, my, motion, dirs;  // dirs: 1 forward, 2 backward, 3 both
  int sel[4];
  int mv[4][2];
  int dmv[2][2];  // dual prime: derived opposite-parity vectors (field units)
  bool residual;
};

// The prediction of sample (x, y) of plane p, straight from the rules: picture coordinates of
// the frame, or of the current field in field pictures.
int Model(const McCase& c, const Mb& m, const Img& fwd, const Img& bwd, const Img& own, int p, int x, int y) {
  // -1 for a frame picture, otherwise the parity of the field being predicted: 0 top, 1 bottom.
  const int parity = c.structure == kFramePicture ? -1 : c.structure == kBottomField;
  const int s = p == 0 ? 1 : 2;  // chroma vectors are halved toward zero
  // Doubling the coordinate puts it in half-sample units, the unit of the vectors. Luma x = 100
  // with a vector of -5 gives 195, halfway between samples 97 and 98.
  auto sample = [&](const Img& ref, int field, const int* v) { return ref.half(p, field, 2 * x + v[0] / s, 2 * y + v[1] / s); };
  auto fieldsample = [&](const Img& ref, int field, int fy, const int* v) {
    return ref.half(p, field, 2 * x + v[0] / s, 2 * fy + v[1] / s);
  };
  auto one = [&](int d) -> int {
    const Img& ref = d == 0 ? fwd : bwd;
    if (parity < 0) {
      if (m.motion == kMotionFrame) return sample(ref, -1, m.mv[d]);
      // Field-based prediction in a frame picture treats even and odd lines apart: the line's
      // parity picks the vector, and the select bit picks the reference field, which may be of
      // either parity.
      const int fp = y & 1, fy = y >> 1;
      if (m.motion == kMotionField) return fieldsample(ref, m.sel[d + 2 * fp], fy, m.mv[d + 2 * fp]);
      // Dual prime averages the field of the same parity, read with the common vector, and the
      // field of opposite parity, read with the vector derived for this line's parity.
      return (fieldsample(ref, fp, fy, m.mv[0]) + fieldsample(ref, 1 - fp, fy, m.dmv[fp]) + 1) / 2;
    }
    // The second field of a P picture finds the opposite parity in the frame being decoded, where
    // the first field already lies. The same parity, and any field for a B picture, still comes
    // from the reference surface.
    auto pick = [&](int sel) -> const Img& {
      return d == 0 && c.second_field && !c.b_picture && sel != parity ? own : ref;
    };
    if (m.motion == kMotionField) return sample(pick(m.sel[d]), m.sel[d], m.mv[d]);
    if (m.motion == kMotion16x8) {
      const int k = d + ((y % (p == 0 ? 16 : 8)) >= (p == 0 ? 8 : 4) ? 2 : 0);
      return sample(pick(m.sel[k]), m.sel[k], m.mv[k]);
    }
    return (sample(pick(parity), parity, m.mv[0]) + sample(pick(1 - parity), 1 - parity, m.dmv[0]) + 1) / 2;
  };
  // Each direction is rounded on its own before the two are averaged with rounding up. Averaging
  // all samples in one step could give other values.
  if (m.dirs == 3) return (one(0) + one(1) + 1) / 2;
  return one(m.dirs == 1 ? 0 : 1);
}

// Draws random macroblocks, works out their samples with Model and compares the executor's whole
// target surface with the result, for each picture kind and both surface formats.
TEST_F(ExecutorTest, MotionCompensationFollowsTheHalfSampleRules) {
  const McCase cases[] = {
      {"P frame", kFramePicture, false, false, {kMotionFrame, kMotionField, kMotionDualPrime}},
      {"B frame", kFramePicture, true, false, {kMotionFrame, kMotionField}},
      {"P top field", kTopField, false, false, {kMotionField, kMotion16x8, kMotionDualPrime}},
      {"P bottom field, second", kBottomField, false, true, {kMotionField, kMotion16x8, kMotionDualPrime}},
      {"B top field", kTopField, true, false, {kMotionField, kMotion16x8}},
  };
  const Bytes f0 = FrameAt(0), f1 = FrameAt(3), target = FrameAt(1);
  const Img fwd{&f0}, bwd{&f1}, want{&target};
  // A fixed seed, so that a failure comes back with the same engine and standard library.
  std::mt19937 rng(7);
  auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (SurfaceFormat format : {SurfaceFormat::NV12, SurfaceFormat::YUY2}) {
      std::vector<Surface> surfaces(3, Surface(format, kW, kH));
      ASSERT_TRUE(surfaces[0].from_yuv420p(f0));
      ASSERT_TRUE(surfaces[1].from_yuv420p(f1));
      const bool field = c.structure != kFramePicture;
      const int parity = c.structure == kBottomField;
      // The second field's own first field: the target's other field already decoded.
      Bytes own = Bytes(kFrame, 0);
      {
        Img t{&target};
        size_t i = 0;
        // For a second field, the lines of the other parity are taken from the target picture as
        // the first field, and the rest are zero. In the other cases the target surface starts all
        // zero.
        for (int p = 0; p < 3; ++p)
          for (int y = 0; y < t.ph(p); ++y)
            for (int x = 0; x < t.pw(p); ++x, ++i) own[i] = c.second_field && (y & 1) != parity ? t.get(p, x, y) : 0;
      }
      ASSERT_TRUE(surfaces[2].from_yuv420p(own));
      const Img ownimg{&own};
      PictureParameters pp;
      pp.decoded = 2;
      pp.forward = 0;
      pp.backward = c.b_picture ? 1 : kNoPicture;
      pp.backward_prediction = c.b_picture;
      pp.width_mb_minus1 = kMbW - 1;
      pp.height_mb_minus1 = kMbH - 1;
      pp.structure = c.structure;
      pp.second_field = c.second_field;
      // A field picture has half the macroblock rows, 18 here, and its addresses count rows of the
      // field.
      const int rows = field ? kMbH / 2 : kMbH;
      Bytes ctl, resid;
      std::vector<Mb> mbs;
      // Two macroblocks are left free on each side because Img does not clamp. Vectors reach 20
      // samples across and 12 down, within the 32-sample margin, and field prediction in a frame
      // picture still has 16 field lines above.
      for (int my = 2; my < rows - 2; ++my)
        for (int mx = 2; mx < kMbW - 2; ++mx) {
          Mb m{};
          m.mx = mx;
          m.my = my;
          m.motion = c.motions[static_cast<size_t>(rnd(0, static_cast<int>(c.motions.size()) - 1))];
          m.dirs = c.b_picture ? rnd(1, 3) : 1;
          if (m.motion == kMotionDualPrime) m.dirs = 1;
          for (int k = 0; k < 4; ++k) {
            m.sel[k] = rnd(0, 1);
            m.mv[k][0] = rnd(-40, 40);
            m.mv[k][1] = rnd(-24, 24);
          }
          for (auto& d : m.dmv) {
            d[0] = rnd(-40, 40);
            d[1] = rnd(-20, 20);
          }
          // Dual prime has one transmitted vector, which the record repeats in slot 2; slots 1 and
          // 3 are filled with the derived vectors further down.
          if (m.motion == kMotionDualPrime) {
            m.mv[2][0] = m.mv[0][0];
            m.mv[2][1] = m.mv[0][1];
          }
          m.residual = rnd(0, 1);
          mbs.push_back(m);
        }
      // Starts from the surface's content before the call, so samples outside the drawn
      // macroblocks must come through unchanged.
      Bytes expect = own;
      auto at = [&](int p, int x, int y) -> uint8_t& {
        size_t base = p == 0 ? 0 : p == 1 ? kW * kH : kW * kH * 5 / 4;
        // In a field picture y counts lines of the field, which lie on every second line of the
        // frame.
        int row = field ? 2 * y + parity : y;
        return expect[base + static_cast<size_t>(row) * static_cast<size_t>(p == 0 ? kW : kW / 2) + static_cast<size_t>(x)];
      };
      for (const auto& m : mbs) {
        // Packs the type word: residual flag, motion kind, one flag per direction (dirs 3 sets
        // both) and the four field selects in consecutive bits.
        int type = kMbHostResidual | m.motion << kMbMotionShift | (m.dirs & 1 ? kMbForward : 0) | (m.dirs & 2 ? kMbBackward : 0);
        for (int k = 0; k < 4; ++k) type |= m.sel[k] << (kMbFieldSelectShift + k);
        std::array<std::array<int, 2>, 4> mv{};
        for (int k = 0; k < 4; ++k) mv[static_cast<size_t>(k)] = {m.mv[k][0], m.mv[k][1]};
        if (m.motion == kMotionDualPrime) {
          // The record carries the derived vectors with the vertical part doubled, while Model
          // uses it in field units: -7 there is sent as -14.
          mv[1] = {m.dmv[0][0], 2 * m.dmv[0][1]};
          mv[3] = {m.dmv[1][0], 2 * m.dmv[1][1]};
        }
        PutRecord(ctl, false, (m.my * kMbW + m.mx), type, resid.size(), m.residual ? 63 : 0, mv);
        // With a residual the macroblock must come out as ffmpeg's next picture, else as the
        // prediction itself.
        int blocks[6][64];
        for (int p = 0; p < 3; ++p) {
          const int bs = p == 0 ? 16 : 8;
          for (int y = 0; y < bs; ++y)
            for (int x = 0; x < bs; ++x) {
              const int px = m.mx * bs + x, py = m.my * bs + y;
              const int pred = Model(c, m, fwd, bwd, ownimg, p, px, py);
              // The residual is the goal less the prediction. Without one the goal is the
              // prediction itself; with one, adding it must land exactly on the target sample, so
              // any error in the prediction shows in the result.
              int goal = pred;
              if (m.residual) goal = want.get(p, px, field ? 2 * py + parity : py);
              at(p, px, py) = static_cast<uint8_t>(goal);
              // Luma quadrants are blocks 0 to 3, Cb is 4 and Cr 5. Luma sample x = 3, y = 9 falls
              // in block 2 at index 8 + 3 = 11.
              const int b = p == 0 ? (y / 8) * 2 + x / 8 : 3 + p;
              blocks[b][(y % 8) * 8 + x % 8] = goal - pred;
            }
        }
        if (m.residual)
          for (auto& b : blocks)
            for (int v : b) put16(resid, v);
      }
      Executor ex(surfaces, ExecutorConfig{});
      ASSERT_EQ(ex.execute(pp, ctl, resid, static_cast<uint32_t>(mbs.size())), S_OK);
      const Bytes got = surfaces[2].to_yuv420p();
      size_t bad = 0;
      // Counts over the whole frame, so a stray write outside the macroblocks or into the other
      // field is found too.
      for (size_t i = 0; i < got.size(); ++i) bad += got[i] != expect[i];
      EXPECT_EQ(bad, 0u) << (format == SurfaceFormat::NV12 ? "NV12" : "YUY2");
    }
  }
}

// A small P picture of 2x2 macroblocks over a flat reference, for the checks below.
struct Small {
  std::vector<Surface> surfaces = std::vector<Surface>(3, Surface(SurfaceFormat::NV12, 32, 32));
  PictureParameters pp;
  // Surface 2 is decoded from surface 0, whose flat colour makes any plain prediction 200, 60,
  // 100.
  Small() {
    pp.decoded = 2;
    pp.forward = 0;
    pp.width_mb_minus1 = 1;
    pp.height_mb_minus1 = 1;
    surfaces[0].fill(200, 60, 100);
  }
};

// Residuals are added with clipping, intra samples clip, and vectors pointing far outside the
// reference read its edge samples.
TEST(ExecutorChecks, ClipsSumsAndReadsEdgesForFarVectors) {
  // Macroblock 0 is intra with residuals beyond the sample range; macroblock 1 is predicted from
  // far outside the reference, with only its first block coded.
  Small s;
  s.surfaces[0].set(0, 31, 31, 10);  // bottom-right corner of the reference
  Bytes ctl, resid;
  PutRecord(ctl, false, 0, kMbIntra | kMbHostResidual, 0, 63);
  // Y0 over, Y2 at the 16-bit top (the intra bias must not wrap it), Y3 at the bottom, the rest
  // under.
  for (int i = 0; i < 6 * 64; ++i) put16(resid, i < 64 ? 300 : i / 64 == 2 ? 32767 : i / 64 == 3 ? -32768 : -300);
  // 4000 half samples are 2000 samples, far past the 32x32 reference both ways, so every luma read
  // must fall on the corner sample set to 10.
  const std::array<std::array<int, 2>, 4> far = {{{4000, 4000}, {0, 0}, {0, 0}, {0, 0}}};
  PutRecord(ctl, false, 1, kMbForward | kMbHostResidual | kMotionFrame << kMbMotionShift, resid.size(), 0b100000, far);
  for (int i = 0; i < 64; ++i) put16(resid, 100);  // Y0 of macroblock 1: 10 + 100
  Executor ex(s.surfaces, ExecutorConfig{});
  ASSERT_EQ(ex.execute(s.pp, ctl, resid, 2), S_OK);
  const Surface& out = s.surfaces[2];
  // Signed intra adds 128: 300 becomes 428 and clips to 255, -300 becomes -172 and clips to 0.
  // 32767 + 128 would turn negative in 16 bits and come out as 0 instead of 255.
  EXPECT_EQ(out.get(0, 0, 0), 255);
  EXPECT_EQ(out.get(0, 8, 0), 0);
  EXPECT_EQ(out.get(0, 0, 8), 255);
  EXPECT_EQ(out.get(0, 8, 8), 0);
  EXPECT_EQ(out.get(1, 0, 0), 0);
  EXPECT_EQ(out.get(0, 16, 0), 110);  // corner sample plus residual
  EXPECT_EQ(out.get(0, 24, 0), 10);   // uncoded block: the prediction alone
  // Chroma clamps in its own plane, so Cr reads the reference's flat 100; this block is not coded.
  EXPECT_EQ(out.get(2, 15, 7), 100);
}

// Whatever the decoder hands over is checked first: a refused call writes nothing.
TEST(ExecutorChecks, RefusesBadBuffersIndicesAndAddresses) {
  // Each case spoils one aspect of a call that is otherwise valid.
  struct Bad {
    const char* name;
    void (*spoil)(PictureParameters& pp, Bytes& ctl, Bytes& resid, uint32_t& count);
  };
  // Records are 32 bytes, so ctl[32] is the low byte of the second one's address, where 4 is past
  // a picture of four macroblocks. ctl[3] and ctl[32 + 3] are the high bytes of the type words;
  // clearing the first drops its host residual flag.
  const Bad cases[] = {
      {"decoded index past the surfaces", [](PictureParameters& pp, Bytes&, Bytes&, uint32_t&) { pp.decoded = 3; }},
      {"reference is the decoded surface", [](PictureParameters& pp, Bytes&, Bytes&, uint32_t&) { pp.forward = 2; }},
      {"backward index past the surfaces",
       [](PictureParameters& pp, Bytes&, Bytes&, uint32_t&) { pp.backward = 7; }},
      {"picture wider than the surface", [](PictureParameters& pp, Bytes&, Bytes&, uint32_t&) { pp.width_mb_minus1 = 2; }},
      {"field picture of odd height", [](PictureParameters& pp, Bytes&, Bytes&, uint32_t&) {
         pp.structure = kTopField;
         pp.height_mb_minus1 = 0;
       }},
      {"more records than the buffer holds", [](PictureParameters&, Bytes&, Bytes&, uint32_t& n) { n = 3; }},
      {"address past the picture", [](PictureParameters&, Bytes& ctl, Bytes&, uint32_t&) { ctl[32] = 4; }},
      {"residual past the buffer", [](PictureParameters&, Bytes&, Bytes& resid, uint32_t&) { resid.pop_back(); }},
      {"forward prediction without a forward surface",
       [](PictureParameters& pp, Bytes&, Bytes&, uint32_t&) { pp.forward = kNoPicture; }},
      {"first field predicting from its own surface",
       [](PictureParameters& pp, Bytes&, Bytes&, uint32_t&) {
         // With no forward surface, the only place left to predict from is the surface being
         // decoded, which a first field must not use.
         pp.forward = kNoPicture;
         pp.structure = kTopField;
       }},
      {"dual prime in a B picture",
       [](PictureParameters& pp, Bytes& ctl, Bytes&, uint32_t&) {
         pp.backward = 1;
         pp.backward_prediction = 1;
         ctl[32 + 3] = static_cast<uint8_t>(ctl[32 + 3] | kMotionDualPrime);
       }},
      {"off-host coefficients", [](PictureParameters&, Bytes& ctl, Bytes&, uint32_t&) { ctl[3] = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Small s;
    Bytes ctl, resid;
    // The valid call: an intra macroblock with all six blocks, then a forward one with just the
    // last block, pattern 1. The residual buffer ends exactly with that block, so dropping one
    // byte is enough to make it too short.
    PutRecord(ctl, false, 0, kMbIntra | kMbHostResidual, 0, 63);
    for (int i = 0; i < 6 * 64; ++i) put16(resid, 5);
    PutRecord(ctl, false, 1, kMbForward | kMbHostResidual | kMotionFrame << kMbMotionShift, resid.size(), 1);
    for (int i = 0; i < 64; ++i) put16(resid, 5);
    uint32_t count = 2;
    c.spoil(s.pp, ctl, resid, count);
    // The spoiled record is often the second, so comparing with this copy also shows that the
    // first one was not carried out before the error was found.
    const Bytes before = s.surfaces[2].to_yuv420p();
    Executor ex(s.surfaces, ExecutorConfig{});
    EXPECT_EQ(ex.execute(s.pp, ctl, resid, count), E_INVALIDARG);
    EXPECT_TRUE(s.surfaces[2].to_yuv420p() == before);
  }
}

}  // namespace

namespace {

// The inverse DCT written plainly, line by line with 64-bit rounding of the 1/sqrt(2) terms:
// the accelerator's transform must give exactly its values on any block.
namespace plain {
// Repeated here because the transform keeps its own constants local to its source file.
constexpr int W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

int clip256(int v) { return std::clamp(v, -256, 255); }

// x / sqrt(2) as 181/256, in 64 bits: blocks out of the coefficient range must not overflow.
int sqrt_half(int x) { return static_cast<int>((181 * static_cast<int64_t>(x) + 128) >> 8); }

// The stages both passes share once the odd part's first stage (x4..x7) and the even part's
// rotation (x2, x3) are done: the values before the final shift, in output order.
void butterfly(int x0, int x1, int x2, int x3, int x4, int x5, int x6, int x7, int out[8]) {
  // Outputs i and 7 - i share an even part and differ in the sign of the odd part, as a + o0 and a
  // - o0 do.
  const int e0 = x0 + x1, e1 = x0 - x1;
  const int o0 = x4 + x6, o1 = x4 - x6, o2 = x5 + x7, o3 = x5 - x7;
  const int a = e0 + x3, d = e0 - x3, b = e1 + x2, c = e1 - x2;
  const int s0 = sqrt_half(o1 + o3), s1 = sqrt_half(o1 - o3);
  const int v[8] = {a + o0, b + s0, c + s1, d + o2, d - o2, c - s1, b - s0, a - o0};
  std::copy(v, v + 8, out);
}

void row_pass(int16_t* p) {
  const int x1 = p[4] * 2048, x2 = p[6], x3 = p[2], x4 = p[1], x5 = p[7], x6 = p[5], x7 = p[3];
  // With only the first term set, the full stages reduce to p[0] * 8: for 5, (5 * 2048 + 128) >> 8
  // = 40. The cast wraps to 16 bits just as the store at the end of the full path does.
  if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
    const int16_t dc = static_cast<int16_t>(p[0] * 8);
    for (int i = 0; i < 8; ++i) p[i] = dc;
    return;
  }
  const int x0 = p[0] * 2048 + 128;
  const int k0 = W7 * (x4 + x5), k1 = W3 * (x6 + x7), k2 = W6 * (x3 + x2);
  int out[8];
  butterfly(x0, x1, k2 - (W2 + W6) * x2, k2 + (W2 - W6) * x3, k0 + (W1 - W7) * x4, k0 - (W1 + W7) * x5,
            k1 - (W3 - W5) * x6, k1 - (W3 + W5) * x7, out);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<int16_t>(out[i] >> 8);
}

void col_pass(int16_t* p) {
  const int x1 = p[8 * 4] * 256, x2 = p[8 * 6], x3 = p[8 * 2], x4 = p[8 * 1], x5 = p[8 * 7], x6 = p[8 * 5],
            x7 = p[8 * 3];
  if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
    // The same value as the full stages give, (p[0] * 256 + 8192) >> 14, with numerator and shift
    // reduced by 256.
    const int16_t v = static_cast<int16_t>(clip256((p[0] + 32) >> 6));
    for (int i = 0; i < 8; ++i) p[8 * i] = v;
    return;
  }
  const int x0 = p[0] * 256 + 8192;
  // Unlike the row pass, products are rounded with + 4 and shifted down by 3 before the butterfly,
  // to match the smaller scale of 256 on x0 and x1.
  const int k0 = W7 * (x4 + x5) + 4, k1 = W3 * (x6 + x7) + 4, k2 = W6 * (x3 + x2) + 4;
  int out[8];
  butterfly(x0, x1, (k2 - (W2 + W6) * x2) >> 3, (k2 + (W2 - W6) * x3) >> 3, (k0 + (W1 - W7) * x4) >> 3,
            (k0 - (W1 + W7) * x5) >> 3, (k1 - (W3 - W5) * x6) >> 3, (k1 - (W3 + W5) * x7) >> 3, out);
  for (int i = 0; i < 8; ++i) p[8 * i] = static_cast<int16_t>(clip256(out[i] >> 14));
}

// Works in place, rows first. The order matters for exact equality, since rows are rounded to 16
// bits before the columns read them.
void Idct(int16_t* v) {
  for (int r = 0; r < 8; ++r) row_pass(v + 8 * r);
  for (int c = 0; c < 8; ++c) col_pass(v + c);
}
}  // namespace plain

TEST(ExecutorChecks, TransformEqualsThePlainFormOnAnyBlock) {
  std::mt19937 rng(7);
  // Sparse low-frequency blocks as streams carry them, dense ones, and blocks over the whole
  // 16-bit range (out of the coefficient range, where intermediate terms are largest).
  const struct {
    // Coefficients lie in -limit to limit, and each position is filled with a chance of density in
    // 64.
    int limit, density;
  } kinds[] = {{2048, 4}, {2048, 64}, {255, 16}, {32767, 64}, {32767, 3}};
  for (const auto& k : kinds)
    for (int n = 0; n < 3000; ++n) {
      int16_t a[64] = {}, b[64];
      for (int i = 0; i < 64; ++i)
        if (static_cast<int>(rng() % 64) < k.density)
          a[i] = static_cast<int16_t>(static_cast<int>(rng() % (2 * k.limit + 1)) - k.limit);
      // The random draw never yields -32768, so the first block of each kind is replaced by one
      // alternating between both 16-bit extremes.
      if (n == 0)
        for (int i = 0; i < 64; ++i) a[i] = static_cast<int16_t>(i % 2 ? -32768 : 32767);
      std::copy(a, a + 64, b);
      plain::Idct(a);
      IdctReference(b);
      // Exact equality, not a tolerance: the two forms differ in how they compute but must agree
      // in every rounding.
      ASSERT_TRUE(std::equal(a, a + 64, b)) << "limit " << k.limit << " block " << n;
    }
}

TEST(ExecutorChecks, ScansArePermutations) {
  for (const uint8_t* scan : {kZigzagScan, kAlternateScan}) {
    bool seen[64] = {};
    // 64 entries can set all 64 flags only if no position occurs twice. The mask keeps the index
    // within the array.
    for (int i = 0; i < 64; ++i) seen[scan[i] & 63] = true;
    for (bool b : seen) EXPECT_TRUE(b);
    EXPECT_EQ(scan[0], 0);
    EXPECT_EQ(scan[63], 63);
  }
}

}  // namespace

namespace {

// The shown picture against ffmpeg's BT.601 limited-range conversion of the same frame.
TEST_F(ExecutorTest, ShownPictureMatchesTheReferenceConversion) {
  vt::TempDir dir;
  const Bytes frame = FrameAt(2);
  vt::write_file(dir / "f.yuv", frame);
  // Neighbour scaling repeats each chroma sample over its 2x2 luma samples, as to_bgra does by
  // halving the coordinates; an interpolating scaler would differ at colour edges.
  const std::string cmd = "ffmpeg -v fatal -y -f rawvideo -pix_fmt yuv420p -s 720x576 -i " +
                          vt::shell_quote((dir / "f.yuv").string()) +
                          " -vf scale=in_range=limited:in_color_matrix=bt601:flags=neighbor+accurate_rnd+full_chroma_int"
                          " -f rawvideo -pix_fmt bgra " +
                          vt::shell_quote((dir / "f.bgra").string());
  ASSERT_EQ(vt::run(cmd), 0);
  const Bytes want = vt::read_file(dir / "f.bgra");
  // Both layouts are loaded from the same planar frame and must show the same picture, though
  // their chroma is stored differently.
  for (SurfaceFormat format : {SurfaceFormat::NV12, SurfaceFormat::YUY2}) {
    Surface s(format, kW, kH);
    ASSERT_TRUE(s.from_yuv420p(frame));
    const Bytes got = s.to_bgra();
    ASSERT_EQ(got.size(), want.size());
    size_t far = 0, worst = 0;
    double sum = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const size_t d = static_cast<size_t>(std::abs(got[i] - want[i]));
      far += d > 2;
      worst = std::max(worst, d);
      sum += static_cast<double>(d);
    }
    // Rounding may differ by one step per byte, but the mean over all bytes, alpha included, must
    // stay below 0.6, so a shift by one across the whole picture fails.
    EXPECT_LT(sum / static_cast<double>(got.size()), 0.6);
    EXPECT_EQ(far, 0u);
    EXPECT_LE(worst, 1u);
  }
}

}  // namespace
