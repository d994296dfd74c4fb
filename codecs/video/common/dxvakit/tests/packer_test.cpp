// The packer through a software accelerator: macroblocks packed into small buffers come out of
// the accelerator's executor as the same picture whatever the number of pairs and however often
// a pair runs full; records, rotation and failures as the accelerator sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <stdexcept>

#include "dxva/executor.h"
#include "dxva/idct.h"
#include "dxvakit/packer.h"

using namespace vantra::dxvakit;
namespace dx = vantra::dxva;

namespace {

using Bytes = std::vector<uint8_t>;

// A sink whose Execute parses what the packer sends and runs the accelerator's executor.
class ExecutorSink : public BufferSink {
 public:
  // The surfaces are held by reference and must outlive the sink. Each pair gets zeroed buffers of
  // fixed size, so a small size makes the packer run full after a few macroblocks.
  ExecutorSink(int pairs, size_t control, size_t residual, std::vector<dx::Surface>& surfaces,
               dx::ExecutorConfig config = {})
      : surfaces_(surfaces), config_(config) {
    for (int i = 0; i < pairs; ++i) {
      control_.emplace_back(control, 0);
      residual_.emplace_back(residual, 0);
    }
  }
  int pairs() const override { return static_cast<int>(control_.size()); }
  std::span<uint8_t> buffer(uint32_t type, int index) override {
    // Any type other than macroblock control is answered with the residual buffer; the packer is
    // expected to ask for these two alone.
    return type == kBufferMacroblockControl ? std::span<uint8_t>(control_[static_cast<size_t>(index)])
                                            : std::span<uint8_t>(residual_[static_cast<size_t>(index)]);
  }
  HRESULT relock(int) override {
    // The count is taken before the scripted result is returned, so refused relocks are counted
    // too.
    ++relocks;
    return relock_result;
  }
  // While busy is set the answer stays E_PENDING however often the packer polls, which forces it
  // to give up on its own.
  HRESULT query_render_status(uint32_t, int) override { return busy ? E_PENDING : S_OK; }
  HRESULT execute(uint32_t function, std::span<const uint8_t> in, std::span<uint8_t> out,
                  std::span<const BufferInfo> infos) override {
    // The throw comes before anything is recorded, whereas a scripted execute_result is returned
    // only after the descriptor has been added to executes.
    if (throw_in_execute) throw std::runtime_error("accelerator fault");
    EXPECT_EQ(function, kExecutePictureDecoding);
    EXPECT_EQ(out.size(), 4u);
    BufferDescription ctl, res;
    // The input holds two descriptors back to back, control first and residual second, and infos
    // must repeat their sizes in the same order.
    EXPECT_TRUE(BufferDescription::read(in, ctl));
    EXPECT_TRUE(BufferDescription::read(in.subspan(BufferDescription::kSize), res));
    EXPECT_EQ(ctl.type, kBufferMacroblockControl);
    EXPECT_EQ(res.type, kBufferResidual);
    EXPECT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].size, ctl.size);
    EXPECT_EQ(infos[1].size, res.size);
    executes.push_back(ctl);
    if (execute_result != S_OK) return execute_result;
    // Only the bytes the descriptors announce reach the executor, so a size that is too small
    // loses data even though the buffer itself holds it.
    auto c = std::span<const uint8_t>(control_[ctl.index]).first(ctl.size);
    auto r = std::span<const uint8_t>(residual_[res.index]).first(res.size);
    // A new executor serves each call; the picture builds up across calls because the surfaces are
    // shared and not reset in between.
    dx::Executor ex(surfaces_, config_);
    return ex.execute(pp, c, r, ctl.mb_count);
  }

  dx::PictureParameters pp;
  std::vector<BufferDescription> executes;
  int relocks = 0;
  HRESULT relock_result = S_OK, execute_result = S_OK;
  bool busy = false, throw_in_execute = false;

 private:
  std::vector<dx::Surface>& surfaces_;
  dx::ExecutorConfig config_;
  std::vector<Bytes> control_, residual_;
};

constexpr int kMbW = 4, kMbH = 4, kW = 16 * kMbW, kH = 16 * kMbH;

// A random block of a few coefficients at ascending positions of scan `scan` (0 zigzag,
// 1 alternate, 3 raster), with runs and raster indices to match; an intra block has its DC.
std::vector<BlockCoef> RandomBlock(std::mt19937& rng, bool intra, int scan) {
  std::uniform_int_distribution<int> gap(0, 9), val(-60, 60), dc(-120, 120);
  std::vector<BlockCoef> list;
  // pos is the last scan position used. Starting at -1 lets the first coefficient follow the
  // common rule pos += 1 + run: run 2 lands on position 2, and after an intra DC at 0 on position
  // 3.
  int pos = -1;
  if (intra) {
    // The factor 8 matches the transform's DC gain: a DC of 8 x 120 alone gives flat samples of
    // 120, or 248 after the +128, so the DC by itself never clips.
    list.push_back({0, 0, dc(rng) * 8});
    pos = 0;
  }
  for (int k = std::uniform_int_distribution<int>(1, 6)(rng); k > 0; --k) {
    const int run = gap(rng);
    // Stops before the scan runs past 63: from position 60 a run of 3 would reach 64. The first
    // run is at most 9 and always fits, so the list is never empty, not even for an inter block.
    if (pos + 1 + run > 63) break;
    pos += 1 + run;
    const int raster = scan == 3 ? pos : scan == 1 ? dx::kAlternateScan[pos] : dx::kZigzagScan[pos];
    list.push_back({run, raster, val(rng)});
  }
  return list;
}

// The same coefficients ordered along another scan, runs recomputed.
std::vector<BlockCoef> Rescan(std::vector<BlockCoef> list, int scan) {
  // Inverts the scan table by searching it. Each raster index 0 to 63 occurs in the table, so the
  // search always finds its entry.
  auto position = [&](int raster) {
    if (scan == 3) return raster;
    const uint8_t* table = scan == 1 ? dx::kAlternateScan : dx::kZigzagScan;
    return static_cast<int>(std::find(table, table + 64, raster) - table);
  };
  std::sort(list.begin(), list.end(), [&](const BlockCoef& a, const BlockCoef& b) { return position(a.index) < position(b.index); });
  int prev = -1;
  for (auto& c : list) {
    // The run counts the positions skipped since the previous coefficient. Raster indices 0 and 8
    // have runs 0 and 7 in raster order, but 0 and 1 in zigzag order, where 8 is at position 2.
    c.run = position(c.index) - prev - 1;
    prev = position(c.index);
  }
  return list;
}

// The expected side of the round trips: the samples a coefficient list should produce, computed
// without the packer or the executor. Scattering only sets the listed positions, so the block has
// to be cleared first.
Block Spatial(const std::vector<BlockCoef>& list) {
  Block b;
  ClearBlock(b);
  ScatterBlockCoef(list.data(), static_cast<int>(list.size()), b);
  IdctReference(b);
  return b;
}

// pack sets what the packer writes and scan the order of the coefficient lists handed to it. Rows
// that leave scan out use 3, raster order.
struct Config {
  const char* name;
  PackConfig pack;
  int pairs;
  size_t control, residual;
  int scan = 3;
};

// The pack flags are, in order, resid_diff_accelerator, host_inverse_scan, four_grouped,
// spatial_resid8 and intra_resid_unsigned. Control sizes of 200 and 300 cannot hold the 16
// macroblocks and force several executions, while the 4096-byte rows are the roomy counterpart.
const Config kConfigs[] = {
    {"one roomy pair", {}, 1, 4096, 65536},
    {"one small pair", {}, 1, 200, 2000},
    {"three small pairs", {}, 3, 200, 2000},
    {"8-bit residuals, unsigned intra", {false, true, false, true, true}, 2, 300, 1600},
    {"unsigned intra 16-bit", {false, true, false, false, true}, 2, 300, 1600},
    {"off-host four-grouped, zigzag", {true, false, true, false, false}, 2, 300, 2500, 0},
    {"off-host four-grouped, raster", {true, true, true, false, false}, 1, 200, 2400, 3},
    {"off-host single, alternate", {true, false, false, false, false}, 3, 300, 3200, 1},
    {"off-host single, raster", {true, true, false, false, false}, 2, 4096, 65536, 3},
};

// Surfaces (0: reference, 1: decoded), the executing sink and a packer for one picture.
struct Rig {
  // The order of these members matters: the sink keeps a reference to the surfaces and the packer
  // is built on the sink, so each must be constructed before the next.
  std::vector<dx::Surface> surfaces;
  ExecutorSink sink;
  Packer packer;
  // The executor is told of unsigned intra residuals only when resid_diff_accelerator is off,
  // since the flag concerns residuals already transformed by the host. Both sides must agree on
  // this, or intra samples would be off by 128.
  Rig(const Config& c, bool intra)
      : surfaces(2, dx::Surface(dx::SurfaceFormat::NV12, kW, kH)),
        sink(c.pairs, c.control, c.residual, surfaces,
             dx::ExecutorConfig{!c.pack.resid_diff_accelerator && c.pack.intra_resid_unsigned, c.pack.four_grouped}),
        packer(sink, c.pack) {
    sink.pp.decoded = 1;
    sink.pp.forward = intra ? dx::kNoPicture : 0;
    sink.pp.width_mb_minus1 = kMbW - 1;
    sink.pp.height_mb_minus1 = kMbH - 1;
    sink.pp.intra = intra;
    sink.pp.spatial_resid8 = c.pack.spatial_resid8;
    packer.ResetBufferRecords();
  }
};

// An I picture: every intra macroblock arrives as IdctReference of its blocks plus 128, with
// spatial residuals and with coefficients alike.
TEST(Packer, IntraPictureRoundTripsThroughTheAccelerator) {
  for (const auto& c : kConfigs) {
    SCOPED_TRACE(c.name);
    Rig rig(c, true);
    auto& [surfaces, sink, packer] = rig;
    std::mt19937 rng(3);
    dx::Surface want(dx::SurfaceFormat::NV12, kW, kH);
    for (int a = 0; a < kMbW * kMbH; ++a) {
      // Space is reserved for a whole macroblock before any of its blocks is packed. This is where
      // a full pair is sent, so a macroblock's control record and residual end up in the same
      // pair.
      ASSERT_EQ(packer.ReserveMbSpace(Packer::kControlReserve, packer.residual_reserve()), S_OK);
      MbState s;
      s.address = a;
      s.type = kTypeIntra;
      s.cbp = 63;
      s.scan_method = c.scan;
      s.intra_picture = true;
      // Alternates frame and field DCT between neighbouring macroblocks, so both line layouts
      // occur in each picture.
      s.dct_type = a % 2;
      for (int b = 0; b < 6; ++b) {
        auto list = RandomBlock(rng, true, c.scan);
        if (a == 5 && b == 0) {  // beyond 255 after +128: clipped
          // Run 0 after the DC means scan position 1, and the raster index has to name that same
          // place in the scan in use; otherwise run-based and index-based packings would describe
          // different blocks.
          const int second = c.scan == 3 ? 1 : c.scan == 1 ? dx::kAlternateScan[1] : dx::kZigzagScan[1];
          list = {{0, 0, 2047}, {0, second, 2047}};
        }
        s.coef_count[b] = static_cast<int>(list.size());
        packer.PackIntraBlock(list.data(), s.coef_count[b], s);
        Block sp = Spatial(list);
        for (int i = 0; i < 64; ++i) {
          const int v = std::clamp(sp.v[i] + 128, 0, 255), r = i / 8, col = i % 8;
          const int mx = a % kMbW, my = a / kMbW;
          if (b < 4)
            want.set(0, mx * 16 + (b & 1) * 8 + col, my * 16 + (s.dct_type ? 2 * r + (b >> 1) : (b >> 1) * 8 + r),
                     static_cast<uint8_t>(v));
          else
            want.set(b - 3, mx * 8 + col, my * 8 + r, static_cast<uint8_t>(v));
        }
      }
      // The control record follows the six blocks because it describes the residual data they have
      // just added.
      packer.WriteIntraMbControl(s);
    }
    // Sends the last, partly filled pair; without it the final macroblocks would be missing from
    // the surface.
    ASSERT_EQ(packer.FlushBufferPairs(), S_OK);
    EXPECT_TRUE(surfaces[1].to_yuv420p() == want.to_yuv420p());
    // Every macroblock went out once, in order, in as many executions as the room allowed.
    uint32_t next = 0;
    for (const auto& d : sink.executes) {
      EXPECT_EQ(d.first_mb, next);
      next += d.mb_count;
    }
    EXPECT_EQ(next, static_cast<uint32_t>(kMbW * kMbH));
    if (c.control < 1000) {
      EXPECT_GT(sink.executes.size(), 2u);
    }
    // With one pair, every execution but the final flush must relock the same buffers before more
    // is written. With several pairs the packer moves on to another one and relocks none.
    EXPECT_EQ(sink.relocks, c.pairs == 1 ? static_cast<int>(sink.executes.size()) - 1 : 0);
  }
}

// A P picture of skipped macroblocks, frame-predicted macroblocks with a residual and
// field-predicted ones, over a noisy reference.
TEST(Packer, PredictedPictureRoundTripsThroughTheAccelerator) {
  for (const auto& c : kConfigs) {
    SCOPED_TRACE(c.name);
    Rig rig(c, false);
    auto& [surfaces, sink, packer] = rig;
    std::mt19937 rng(9);
    Bytes noise(static_cast<size_t>(kW * kH * 3 / 2));
    for (auto& v : noise) v = static_cast<uint8_t>(rng());
    ASSERT_TRUE(surfaces[0].from_yuv420p(noise));
    const dx::Surface& ref = surfaces[0];
    dx::Surface want(dx::SurfaceFormat::NV12, kW, kH);
    for (int a = 0; a < kMbW * kMbH; ++a) {
      const int mx = a % kMbW, my = a / kMbW;
      ASSERT_EQ(packer.ReserveMbSpace(Packer::kControlReserve, packer.residual_reserve()), S_OK);
      MbState s;
      s.address = a;
      s.type = kTypeForward;
      s.motion_type = 2;
      s.scan_method = c.scan;
      std::fill(&s.field_select[0], &s.field_select[4], 1);  // left over: ignored by frame motion
      int dx = 0, dy = 0;  // integer vector, kept inside the picture
      std::vector<BlockCoef> blocks[6];
      if (a % 3 == 0) {
        packer.WriteSkippedMbControl(s);
      } else {
        if (a % 3 == 1) {
          // Edge macroblocks move inwards and the others move left or up, so the prediction stays
          // in the picture. The vectors count half samples, hence the doubling. 4 and 2 also halve
          // to whole chroma samples, so the expected picture needs no interpolation.
          dx = mx == 0 ? 4 : -4;
          dy = my == 0 ? 2 : -2;
          s.vectors[0][0] = 2 * dx;
          s.vectors[0][1] = 2 * dy;
        } else {
          s.motion_type = 1;  // field motion, each field from itself, vector 0
          // The top field predicts from the top field and the bottom from the bottom. With a zero
          // vector this equals a plain copy of the frame macroblock, so dx and dy stay 0 for the
          // expected samples.
          s.field_select[0] = 0;
          s.field_select[2] = 1;
        }
        s.type |= kTypePattern;
        // Bit 5 stands for block 0 and bit 0 for block 5, so this pattern codes blocks 0, 2, 3 and
        // 5 and leaves one luma and one chroma block without residual.
        s.cbp = 0b101101;
        for (int b = 0; b < 6; ++b) {
          if (!((s.cbp >> (5 - b)) & 1)) continue;
          blocks[b] = RandomBlock(rng, false, c.scan);
          s.coef_count[b] = static_cast<int>(blocks[b].size());
          packer.PackInterBlock(blocks[b].data(), s.coef_count[b], s);
        }
        packer.WriteInterMbControl(s);
      }
      for (int b = 0; b < 6; ++b) {
        Block sp{};
        // A block without coefficients, be it uncoded or in a skipped macroblock, keeps a zero
        // residual and is expected to equal its prediction.
        if (!blocks[b].empty()) sp = Spatial(blocks[b]);
        const int plane = b < 4 ? 0 : b - 3;
        for (int i = 0; i < 64; ++i) {
          const int r = i / 8, col = i % 8;
          const int x = plane ? mx * 8 + col : mx * 16 + (b & 1) * 8 + col;
          const int y = plane ? my * 8 + r : my * 16 + (b >> 1) * 8 + r;
          // Residuals sent as 8 bits have already lost anything outside -128..127, so the
          // expectation must clip them before adding the prediction; a residual of 150 counts as
          // 127 there and as 150 elsewhere.
          const int resid = c.pack.spatial_resid8 ? std::clamp<int>(sp.v[i], -128, 127) : sp.v[i];
          const int px = plane ? x + dx / 2 : x + dx, py = plane ? y + dy / 2 : y + dy;
          want.set(plane, x, y, static_cast<uint8_t>(std::clamp(ref.get(plane, px, py) + resid, 0, 255)));
        }
      }
    }
    ASSERT_EQ(packer.FlushBufferPairs(), S_OK);
    EXPECT_TRUE(surfaces[1].to_yuv420p() == want.to_yuv420p());
  }
}

// The control records as written: types, selects, patterns, counts and vectors.
TEST(Packer, ControlRecordsCarryTypeSelectsCountsAndVectors) {
  std::vector<dx::Surface> surfaces(1, dx::Surface(dx::SurfaceFormat::NV12, 32, 32));
  ExecutorSink sink(1, 4096, 4096, surfaces);
  Packer packer(sink, PackConfig{true, false, true, false, false});
  packer.ResetBufferRecords();
  ASSERT_EQ(packer.ReserveMbSpace(Packer::kControlReserve, packer.residual_reserve()), S_OK);
  // Five coefficients are one more than a four-grouped record holds, which forces a second record
  // with three filler slots.
  const BlockCoef five[5] = {{0, 0, 1}, {1, 2, 2}, {0, 3, 3}, {4, 8, 4}, {0, 9, 5}};
  MbState s;
  s.address = 7;
  s.type = kTypeForward | kTypePattern;
  s.motion_type = 3;
  s.dct_type = 1;
  s.scan_method = 1;
  s.cbp = 0b100001;
  std::fill(&s.field_select[0], &s.field_select[4], 1);  // left over from an earlier macroblock
  s.vectors[0][0] = -3;
  s.vectors[0][1] = 5;
  s.dual_prime[0][0] = 7;
  s.dual_prime[0][1] = -1;
  s.dual_prime[1][0] = -9;
  s.dual_prime[1][1] = 2;
  s.coef_count[0] = 5;
  s.coef_count[1] = 9;  // not coded: 0 in the record
  s.coef_count[5] = 1;
  packer.PackInterBlock(five, 5, s);
  packer.PackInterBlock(five, 1, s);
  packer.WriteInterMbControl(s);
  // Nothing has been flushed yet, so the record can be read straight from the buffer the packer
  // wrote into.
  const auto ctl = sink.buffer(kBufferMacroblockControl, 0);
  auto u16 = [&](size_t at) { return ctl[at] | ctl[at + 1] << 8; };
  auto s16 = [&](size_t at) { return static_cast<int16_t>(u16(at)); };
  EXPECT_EQ(u16(0), 7);
  // The word comes to 0x6362. Motion type 3 sits in bits 8 and 9, and the top four bits must be
  // 0110 for this motion type instead of the 1111 left over in field_select.
  EXPECT_EQ(u16(2), 0x0002 | 0x0020 | 1 << 6 | 3 << 8 | 0b0110 << 12);
  EXPECT_EQ(u16(4) | u16(6) << 16, 0);
  // The six pattern bits are stored six places up: 33 x 64 = 2112.
  EXPECT_EQ(u16(8), 0b100001 * 64);
  const int counts[6] = {5, 0, 0, 0, 0, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ctl[10 + static_cast<size_t>(i)], counts[i]);
  // The vector pair (-3, 5) appears twice, each time followed by one dual_prime entry whose
  // vertical part is doubled: (7, -1) becomes (7, -2) and (-9, 2) becomes (-9, 4).
  const int mv[8] = {-3, 5, 7, -2, -3, 5, -9, 4};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(s16(16 + 2 * static_cast<size_t>(i)), mv[i]) << i;
  // Residual: two 4-grouped records, then one for the single-coefficient block.
  const auto res = sink.buffer(kBufferResidual, 0);
  EXPECT_EQ(res[12 + 3], 0);   // fifth coefficient's run in slot 3 of the second record
  EXPECT_EQ(res[12 + 0], 63);  // filler
  EXPECT_EQ(res[24 + 3], 0);
  // The third record starts at byte 24; its values begin 4 bytes in, and slot 3 lies another 6
  // bytes on.
  EXPECT_EQ(res[24 + 4 + 6], 1);
  // The next macroblock's residual offset follows the 36 bytes written.
  ASSERT_EQ(packer.ReserveMbSpace(Packer::kControlReserve, packer.residual_reserve()), S_OK);
  MbState skip;
  skip.address = 8;
  skip.type = kTypeForward;
  skip.motion_type = 2;
  packer.WriteSkippedMbControl(skip);
  // The first record took 32 bytes, so this one starts at 32. Its residual offset counts units of
  // four bytes: three 12-byte records make 36 bytes, offset 9.
  EXPECT_EQ(u16(32 + 4), 36 / 4);
  EXPECT_EQ(u16(32 + 8), 0);
}

// Failures reach the slice decoder and the picture cycle: a failed or throwing Execute, a pair
// that cannot be locked again, a pair the accelerator never gives back, buffers too small.
TEST(Packer, FailuresAreReported) {
  // spoil arms one fault in the sink, after the packer has been set up. The control size is small
  // enough that three skipped macroblocks cannot fit, so the fault must surface while space is
  // being reserved.
  struct Case {
    const char* name;
    void (*spoil)(ExecutorSink&);
    size_t control;
  };
  const Case cases[] = {
      {"execute fails", [](ExecutorSink& s) { s.execute_result = E_FAIL; }, 100},
      {"execute throws", [](ExecutorSink& s) { s.throw_in_execute = true; }, 100},
      {"relock fails", [](ExecutorSink& s) { s.relock_result = E_FAIL; }, 100},
      {"accelerator stays busy", [](ExecutorSink& s) { s.busy = true; }, 100},
      {"buffer smaller than one macroblock", [](ExecutorSink&) {}, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<dx::Surface> surfaces(1, dx::Surface(dx::SurfaceFormat::NV12, 32, 32));
    // A single pair leaves the packer no other buffers to turn to, so it depends on relocking this
    // one and on the accelerator handing it back.
    ExecutorSink sink(1, c.control, 4096, surfaces);
    sink.pp.width_mb_minus1 = 1;
    sink.pp.height_mb_minus1 = 1;
    Packer packer(sink, PackConfig{});
    packer.ResetBufferRecords();
    c.spoil(sink);
    const auto start = std::chrono::steady_clock::now();
    HRESULT hr = S_OK;
    for (int a = 0; a < 3 && hr == S_OK; ++a) {
      hr = packer.ReserveMbSpace(Packer::kControlReserve, packer.residual_reserve());
      MbState s;
      s.address = a;
      s.type = kTypeForward;
      s.motion_type = 2;
      if (hr == S_OK) packer.WriteSkippedMbControl(s);
    }
    EXPECT_TRUE(FAILED(hr));
    // The busy case never ends by itself; the bound checks that the packer stops waiting and
    // returns a failure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Only faults of execute are followed further: here the pair can be used again after the
    // failure, and a thrown exception has to come back as E_FAIL just like a returned one.
    if (sink.execute_result != S_OK || sink.throw_in_execute) {
      // The slice is dropped; the next one is packed and the picture's flush fails too.
      MbState s;
      s.address = 3;
      s.type = kTypeForward;
      s.motion_type = 2;
      ASSERT_EQ(packer.ReserveMbSpace(Packer::kControlReserve, packer.residual_reserve()), S_OK);
      packer.WriteSkippedMbControl(s);
      EXPECT_EQ(packer.FlushBufferPairs(), E_FAIL);
    }
  }
}

// A sink over the accelerator's decoding service, as the picture cycle drives it.
class AcceleratorSink : public BufferSink {
 public:
  // Keeps only a reference, so the accelerator has to outlive the sink and the packer built on it.
  explicit AcceleratorSink(dx::Accelerator& acc) : acc_(acc) {}
  int pairs() const override { return acc_.settings().pairs; }
  std::span<uint8_t> buffer(uint32_t type, int index) override {
    std::span<uint8_t> b;
    // If the accelerator refuses the buffer, the test records a failure and the packer receives an
    // empty span.
    EXPECT_EQ(acc_.GetBuffer(type, static_cast<uint32_t>(index), &b), S_OK);
    return b;
  }
  HRESULT relock(int) override { return S_OK; }
  HRESULT query_render_status(uint32_t type, int index) override {
    return acc_.QueryRenderStatus(type, static_cast<uint32_t>(index));
  }
  HRESULT execute(uint32_t function, std::span<const uint8_t> in, std::span<uint8_t> out,
                  std::span<const BufferInfo> buffers) override {
    return acc_.Execute(function, in, out, buffers);
  }

 private:
  dx::Accelerator& acc_;
};

// An I picture then a P picture of skipped and predicted macroblocks with half-sample vectors,
// decoded under every configuration row the accelerator accepts, inline and on its worker (the
// packer then waits for a pair before writing it again): the same surfaces bit for bit.
TEST(Packer, EveryAcceptedRowGivesTheSamePictures) {
  constexpr int kRowsW = 6, kRowsH = 4;
  // Holds the pictures of the first combination only. There is no separately computed expectation;
  // all later combinations are compared with this one.
  std::vector<Bytes> first;
  for (bool worker : {false, true})
  for (int row : {0, 1, 3, 6, 7, 8}) {
    SCOPED_TRACE(std::to_string(row) + (worker ? " on the worker" : ""));
    dx::AcceleratorSettings settings;
    settings.width = 16 * kRowsW;
    settings.height = 16 * kRowsH;
    settings.surfaces = 3;
    settings.pairs = 2;
    settings.control_bytes = 400;
    settings.residual_bytes = 4000;
    settings.worker = worker;
    dx::Accelerator acc(settings);
    dx::DecodeConfig q;
    q.function = dx::kLockQuery;
    // The row is put to the accelerator as a lock query first, and the packer's flags are then
    // taken from the same flags, so both sides work from one configuration.
    q.flags = dx::Mpeg2ConfigRow(row);
    auto qb = q.serialize();
    std::array<uint8_t, dx::DecodeConfig::kSize> reply{};
    ASSERT_EQ(acc.Execute(dx::kLockQuery, qb, reply, {}), S_OK);
    const auto& f = q.flags;
    PackConfig pack{f[dx::DecodeConfig::ResidDiffAccelerator] != 0, f[dx::DecodeConfig::HostInverseScan] != 0,
                    f[dx::DecodeConfig::FourGroupedCoefs] != 0, f[dx::DecodeConfig::SpatialResid8] != 0,
                    f[dx::DecodeConfig::IntraResidUnsigned] != 0};
    // Raster order applies when the host transforms the blocks or undoes the scan itself; only
    // otherwise are the coefficients sent in zigzag order, and pp.scan_method announces the same
    // choice.
    const int scan = !pack.resid_diff_accelerator || pack.host_inverse_scan ? 3 : 0;
    AcceleratorSink sink(acc);
    Packer packer(sink, pack);
    // Reseeded alike for each combination, so all of them decode the same macroblocks.
    std::mt19937 rng(11);
    for (int picture = 0; picture < 2; ++picture) {
      const bool intra = picture == 0;
      ASSERT_EQ(acc.BeginFrame(static_cast<uint32_t>(picture)), S_OK);
      dx::PictureParameters pp;
      pp.decoded = static_cast<uint16_t>(picture);
      pp.forward = intra ? dx::kNoPicture : 0;
      pp.width_mb_minus1 = kRowsW - 1;
      pp.height_mb_minus1 = kRowsH - 1;
      pp.intra = intra;
      pp.spatial_resid8 = intra && !pack.resid_diff_accelerator;
      pp.scan_method = static_cast<uint8_t>(scan);
      std::span<uint8_t> pic;
      // The picture parameters go out in an execution of their own after BeginFrame and before any
      // macroblock, since they name the surfaces and the layout the macroblock buffers are decoded
      // with.
      ASSERT_EQ(acc.GetBuffer(kBufferPictureParameters, 0, &pic), S_OK);
      auto ppb = pp.serialize();
      std::copy(ppb.begin(), ppb.end(), pic.begin());
      uint8_t desc[BufferDescription::kSize], status[4];
      BufferDescription{kBufferPictureParameters, 0, 0, dx::PictureParameters::kSize, 0, 0}.write(desc);
      const BufferInfo info{kBufferPictureParameters, 0, 0, dx::PictureParameters::kSize};
      ASSERT_EQ(acc.Execute(kExecutePictureDecoding, desc, status, {&info, 1}), S_OK);
      // The same packer serves both pictures, so its buffer records are reset at the start of
      // each.
      packer.ResetBufferRecords();
      for (int a = 0; a < kRowsW * kRowsH; ++a) {
        ASSERT_EQ(packer.ReserveMbSpace(Packer::kControlReserve, packer.residual_reserve()), S_OK);
        MbState s;
        s.address = a;
        s.scan_method = scan;
        s.intra_picture = intra;
        s.dct_type = a % 2;
        if (intra) {
          s.type = kTypeIntra;
          s.cbp = 63;
        } else {
          // Each third macroblock has no pattern and a cbp of 0, which later selects the skipped
          // form; the others draw a cbp from 1 to 63 and so code at least one block.
          s.type = kTypeForward | (a % 3 ? kTypePattern : 0);
          s.motion_type = 2;
          s.vectors[0][0] = std::uniform_int_distribution<int>(-9, 9)(rng);
          s.vectors[0][1] = std::uniform_int_distribution<int>(-9, 9)(rng);
          s.cbp = a % 3 ? std::uniform_int_distribution<int>(1, 63)(rng) : 0;
        }
        for (int b = 0; b < 6; ++b) {
          if (!((s.cbp >> (5 - b)) & 1)) continue;
          // The block is always drawn in zigzag order and only then reordered. Drawing it in the
          // row's own scan would place the coefficients elsewhere and make the pictures differ
          // between rows.
          auto list = Rescan(RandomBlock(rng, intra, 0), scan);
          s.coef_count[b] = static_cast<int>(list.size());
          if (intra)
            packer.PackIntraBlock(list.data(), s.coef_count[b], s);
          else
            packer.PackInterBlock(list.data(), s.coef_count[b], s);
        }
        if (intra)
          packer.WriteIntraMbControl(s);
        else if (s.cbp == 0)
          packer.WriteSkippedMbControl(s);
        else
          packer.WriteInterMbControl(s);
      }
      ASSERT_EQ(packer.FlushBufferPairs(), S_OK);
      ASSERT_EQ(acc.EndFrame(static_cast<uint32_t>(picture)), S_OK);
    }
    // The surfaces are read only after EndFrame has returned for both pictures, which matters when
    // a worker does the decoding.
    Bytes both = acc.surfaces()[0].to_yuv420p();
    Bytes p = acc.surfaces()[1].to_yuv420p();
    both.insert(both.end(), p.begin(), p.end());
    if (first.empty()) {
      // Decoded pictures, not blank surfaces: many sample values, and the P picture moved on.
      EXPECT_GT(std::set<uint8_t>(both.begin(), both.end()).size(), 100u);
      EXPECT_FALSE(std::equal(both.begin(), both.begin() + static_cast<long>(p.size()), p.begin()));
      first.push_back(both);
    }
    else
      EXPECT_TRUE(both == first[0]);
  }
}

}  // namespace
