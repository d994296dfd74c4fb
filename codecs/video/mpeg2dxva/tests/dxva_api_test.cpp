// The accelerator layer driven directly: surface bookkeeping (skips without references, two
// surfaces for I/P streams, display order, drops and resets), the picture parameters it writes
// and the set-ups it refuses.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <type_traits>
#include <vector>

#include "dxva/accelerator.h"
#include "dxva/executor.h"
#include "dxva/idct.h"
#include "dxva_api.h"
#include "mpeg2dxva/dxvaapi_legacy.h"
#include "win/clock.h"

using namespace vantra::mpeg2dxva;
using vantra::dxva::Accelerator;
using vantra::dxva::AcceleratorSettings;
namespace dxvaconn = vantra::dxvaconn;

namespace {

// A connector whose answers a test sets.
class FakeConnector final : public dxvaconn::IDxvaConnector {
 public:
  // Builds answers that agree with the accelerator's own settings, so an unchanged connector
  // describes a usable set-up. The members are public so that a test can alter one answer before
  // Connect asks for it.
  explicit FakeConnector(Accelerator* a, int row) : accel(a) {
    vantra::dxva::DecodeConfig c;
    c.flags = vantra::dxva::Mpeg2ConfigRow(row);
    config = c.serialize();
    mode = c.flags[vantra::dxva::DecodeConfig::ResidDiffAccelerator] ? dxvaconn::kModeMpeg2C : dxvaconn::kModeMpeg2A;
    buffers[1] = {1, 44};
    buffers[2] = {static_cast<uint32_t>(a->settings().pairs), static_cast<uint32_t>(a->settings().control_bytes)};
    buffers[3] = {static_cast<uint32_t>(a->settings().pairs), static_cast<uint32_t>(a->settings().residual_bytes)};
    surfaces = static_cast<int>(a->surfaces().size());
    // The accelerator decodes only with a locked row.
    std::array<uint8_t, 76> reply{};
    c.function = vantra::dxva::kLockQuery;
    // The lock is taken on the accelerator passed in, whatever `accel` is set to later; the
    // bounded-retry test depends on that.
    a->Execute(vantra::dxva::kLockQuery, c.serialize(), reply, {});
  }
  HRESULT SetDxvaConfig(int32_t, int32_t) override { return S_OK; }
  HRESULT GetUncompSurfacesInfo(Accelerator*, const GUID*, dxvaconn::UncompSurfacesInfo*) override { return E_NOTIMPL; }
  HRESULT SetUncompSurfacesInfo(uint32_t) override { return S_OK; }
  HRESULT GetCreateVideoAcceleratorData(const GUID*, uint32_t*, void**) override { return E_NOTIMPL; }
  HRESULT Connect(Accelerator*, int32_t, int32_t) override { return S_OK; }
  HRESULT Disconnect() override { return S_OK; }
  BOOL IsConnected() override { return TRUE; }
  HRESULT GetDxvaInfo(dxvaconn::DxvaConnectorInfo* info) override {
    if (fail) return E_FAIL;
    info->accelerator = accel;
    info->mode = &mode;
    // The mode, configuration and buffer pointers lead into this object, so it has to outlive a
    // user that keeps them. The tests declare the connector before the CDxvaApi, which is
    // therefore destroyed first.
    info->config = config.data();
    info->buffer_info = buffers.data();
    info->surfaces = surfaces;
    info->width = accel->settings().width;
    info->height = accel->settings().height;
    return S_OK;
  }

  Accelerator* accel;
  std::array<uint8_t, 76> config{};
  GUID mode{};
  std::array<dxvaconn::CompBufferInfo, 4> buffers{};
  int surfaces = 0;
  bool fail = false;
};

// 32 x 32 is 2 x 2 macroblocks, which is why the picture loops run over addresses 0 to 3. `pairs`
// becomes the number of control buffers and of residual buffers the connector reports.
AcceleratorSettings Small(int surfaces) {
  AcceleratorSettings s;
  s.width = 32;
  s.height = 32;
  s.surfaces = surfaces;
  s.pairs = 2;
  return s;
}

// A progressive frame picture (structure 3) of 2 x 2 macroblocks with the zig-zag scan, top field
// first and no repeated field.
Mpeg2PictureDesc Pic(int type) { return Mpeg2PictureDesc{type, 2, 2, 3, 0, 0, 0, 1, 1}; }

// One picture whose macroblocks are all intra (I) or all skipped (P, B), through either table.
template <class Api>
HRESULT Picture(Api& api, int type, uint32_t time) {
  // A result other than S_OK from BeginPicture is returned at once, so callers can compare a skip
  // or a refusal directly. The time is passed as valid in the low half, where Drain and the legacy
  // record checks look for it.
  const Mpeg2PictureDesc pic = Pic(type);
  HRESULT hr = api.BeginPicture(&pic, 1, static_cast<int32_t>(time), 0);
  if (hr != S_OK) return hr;
  for (int a = 0; a < 4; ++a) {
    Mpeg2MbDesc mb{};
    mb.address = a;
    mb.intra_picture = type == 1;
    EXPECT_EQ(api.BeginMacroblock(), S_OK);
    if (type == 1) {
      mb.intra = 1;
      mb.type = 1;
      mb.cbp = 63;
      // DC values 8, 16, 24 and 32 by address, so the four macroblocks carry different data.
      const BlockCoef dc{0, 0, 8 * (a + 1)};
      for (int b = 0; b < 6; ++b) EXPECT_EQ(api.AddIntraBlock(&dc, b, 1, &mb), S_OK);
      // The older table takes intra and inter macroblocks through one call. The choice is made at
      // compile time, so the branch for the other table is not instantiated.
      if constexpr (std::is_same_v<Api, IDxvaApiLegacy>) {
        EXPECT_EQ(api.AddMacroblock(&mb), S_OK);
      } else {
        EXPECT_EQ(api.AddIntraMacroblock(&mb), S_OK);
      }
    } else {
      mb.type = 8;
      mb.motion_type = 2;
      mb.skipped = 1;
      if constexpr (std::is_same_v<Api, IDxvaApiLegacy>) {
        EXPECT_EQ(api.AddMacroblock(&mb), S_OK);
      } else {
        EXPECT_EQ(api.AddInterMacroblock(&mb), S_OK);
      }
    }
    EXPECT_EQ(api.EndMacroblock(), S_OK);
  }
  return api.EndPicture(1);
}

// Collects whatever is ready now. A reference still held back for display order is not included,
// so the totals in the tests run one short of the pictures decoded.
std::vector<uint32_t> Drain(CDxvaApi& api) {
  std::vector<uint32_t> times;
  DecodedPicture p{};
  while (api.GetOutputPicture(&p) == S_OK) times.push_back(static_cast<uint32_t>(p.timestamp));
  return times;
}

TEST(DxvaApi, MissingReferencesSkipWithoutTakingASurface) {
  Accelerator a(Small(4));
  FakeConnector c(&a, 0);
  CDxvaApi api;
  ASSERT_EQ(api.Connect(&c), S_OK);
  ASSERT_EQ(api.AllocBuffers(), S_OK);
  EXPECT_EQ(Picture(api, 2, 0), S_PICTURE_SKIPPED);
  EXPECT_EQ(Picture(api, 3, 0), S_PICTURE_SKIPPED);
  EXPECT_EQ(api.free_count(), 4);
  EXPECT_EQ(Picture(api, 1, 0), S_OK);
  EXPECT_EQ(Picture(api, 3, 1), S_PICTURE_SKIPPED) << "a B picture needs two references";
  EXPECT_EQ(api.free_count(), 3);
  EXPECT_EQ(api.in_use_count(), 1);
}

// Stream order I0 P3 B1 B2 P6 B4 B5 comes out I0 B1 B2 P3 B4 B5 (P6 waits for the next
// reference); each reference once.
TEST(DxvaApi, DisplayOrder) {
  Accelerator a(Small(5));
  FakeConnector c(&a, 7);
  CDxvaApi api;
  ASSERT_EQ(api.Connect(&c), S_OK);
  ASSERT_EQ(api.AllocBuffers(), S_OK);
  std::vector<uint32_t> out;
  const std::pair<int, uint32_t> stream[] = {{1, 0}, {2, 3}, {3, 1}, {3, 2}, {2, 6}, {3, 4}, {3, 5}};
  for (auto [t, time] : stream) {
    ASSERT_EQ(Picture(api, t, time), S_OK);
    for (uint32_t x : Drain(api)) out.push_back(x);
  }
  // This compares the collected order, not which picture's call released each output.
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  DecodedPicture p{};
  // 77 cannot be the index of one of the five surfaces, so finding it unchanged shows that the
  // record was not written.
  p.surface_index = 77;
  EXPECT_EQ(api.GetOutputPicture(&p), E_FAIL);
  EXPECT_EQ(p.surface_index, 77) << "an empty list leaves the record untouched";
}

TEST(DxvaApi, TwoSurfacesDecodeIAndPStreams) {
  Accelerator a(Small(2));
  FakeConnector c(&a, 0);
  CDxvaApi api;
  ASSERT_EQ(api.Connect(&c), S_OK);
  ASSERT_EQ(api.AllocBuffers(), S_OK);
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < 8; ++i) {
    ASSERT_EQ(Picture(api, i % 3 == 0 ? 1 : 2, i), S_OK) << i;
    for (uint32_t x : Drain(api)) out.push_back(x);
  }
  // Picture 7 is the newest reference and is still held back, hence seven outputs from eight
  // pictures.
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(api.free_count() + api.in_use_count(), 2);
}

TEST(DxvaApi, DroppedPicturesAndResetGiveSurfacesBack) {
  Accelerator a(Small(4));
  FakeConnector c(&a, 8);
  CDxvaApi api;
  ASSERT_EQ(api.Connect(&c), S_OK);
  ASSERT_EQ(api.AllocBuffers(), S_OK);
  ASSERT_EQ(Picture(api, 1, 0), S_OK);
  Drain(api);
  const Mpeg2PictureDesc pic = Pic(2);
  ASSERT_EQ(api.BeginPicture(&pic, 0, 0, 0), S_OK);
  EXPECT_EQ(api.free_count(), 2);
  EXPECT_EQ(api.EndPicture(0), E_FAIL);
  EXPECT_EQ(api.free_count(), 3);
  EXPECT_EQ(api.output_count(), 0);
  EXPECT_EQ(api.EndPicture(1), E_FAIL) << "no picture begun";
  ASSERT_EQ(Picture(api, 2, 1), S_OK);
  EXPECT_EQ(api.Reset(), S_OK);
  DecodedPicture p{};
  EXPECT_EQ(api.GetOutputPicture(&p), E_FAIL);
  // Reset returns every surface, including those of references and of output not yet collected.
  // The P picture below is skipped because its reference went with them.
  EXPECT_EQ(api.free_count(), 4);
  EXPECT_EQ(Picture(api, 2, 2), S_PICTURE_SKIPPED);
}

// The coefficients of block `b` of macroblock `a`: a DC (intra) and AC values at scan positions
// spread over the block, in zig-zag order with their runs.
std::vector<BlockCoef> Coefs(int a, int b, bool intra) {
  std::vector<BlockCoef> out;
  // `prev` starts at 0 for intra because the DC already occupies position 0, and at -1 otherwise
  // so that position 0 counts as skipped.
  int prev = intra ? 0 : -1;
  if (intra) out.push_back(BlockCoef{0, 0, 8 * (a * 6 + b) - 96});
  // The five ranges do not overlap (1-5, 9-14, 20-23, 35-43, 63), so positions rise and no run is
  // negative. Intra block 0 of macroblock 0 uses 1, 9, 20, 35, 63 with runs 0, 7, 10, 14, 27.
  // Lists of five or six entries also need more than one group of four.
  for (int pos : {1 + (a + b) % 5, 9 + b, 20 + a, 35 + (a * b) % 9, 63}) {
    out.push_back(BlockCoef{pos - prev - 1, vantra::dxva::kZigzagScan[pos], ((pos + a + b) % 2 ? 1 : -1) * (12 + 3 * pos)});
    prev = pos;
  }
  return out;
}

// An I picture and a P picture with coded blocks through every packer: host residuals (8-bit
// and 16-bit forms), four-grouped and single coefficients, with host inverse scan on and off,
// all give the same surfaces.
TEST(DxvaApi, EveryPackerGivesTheSamePictures) {
  std::vector<std::vector<uint8_t>> first;
  for (int row : {0, 1, 3, 6, 7, 8}) {
    SCOPED_TRACE(row);
    AcceleratorSettings set = Small(3);
    // Only the row under test is accepted, so the accelerator cannot be running a different
    // configuration from the one the connector reports.
    set.accepted_rows = {row};
    Accelerator a(set);
    FakeConnector c(&a, row);
    CDxvaApi api;
    ASSERT_EQ(api.Connect(&c), S_OK);
    ASSERT_EQ(api.AllocBuffers(), S_OK);
    std::vector<std::vector<uint8_t>> got;
    for (int type : {1, 2, 2}) {
      const Mpeg2PictureDesc pic = Pic(type);
      ASSERT_EQ(api.BeginPicture(&pic, 1, 0, 0), S_OK);
      for (int m = 0; m < 4; ++m) {
        Mpeg2MbDesc mb{};
        mb.address = m;
        mb.intra = type == 1;
        mb.intra_picture = type == 1;
        mb.type = type == 1 ? 1 : 8 | 2;
        mb.motion_type = 2;
        mb.frame_motion = 1;
        mb.cbp = 63;
        ASSERT_EQ(api.BeginMacroblock(), S_OK);
        for (int b = 0; b < 6; ++b) {
          const auto list = Coefs(m, b, type == 1);
          const int n = static_cast<int>(list.size());
          ASSERT_EQ(type == 1 ? api.AddIntraBlock(list.data(), b, n, &mb) : api.AddInterBlock(list.data(), b, n, &mb), S_OK);
        }
        ASSERT_EQ(type == 1 ? api.AddIntraMacroblock(&mb) : api.AddInterMacroblock(&mb), S_OK);
        ASSERT_EQ(api.EndMacroblock(), S_OK);
      }
      ASSERT_EQ(api.EndPicture(1), S_OK);
      // Pixels are copied out after each picture, before a later one can reuse the surface.
      DecodedPicture p{};
      while (api.GetOutputPicture(&p) == S_OK) got.push_back(a.surfaces()[static_cast<size_t>(p.surface_index)].to_yuv420p());
    }
    // The last P is held back as the newest reference, and no later picture will release it;
    // without this call only two of the three pictures would arrive.
    ASSERT_TRUE(api.QueueLastReference());
    DecodedPicture p{};
    while (api.GetOutputPicture(&p) == S_OK) got.push_back(a.surfaces()[static_cast<size_t>(p.surface_index)].to_yuv420p());
    ASSERT_EQ(got.size(), 3u);
    // Guards the comparison between rows: if every packer lost the P picture's residuals, the rows
    // would still agree with each other.
    EXPECT_NE(got[0], got[1]) << "the residuals change the picture";
    // The first row in the list supplies the pictures that the later rows must match exactly.
    if (first.empty())
      first = got;
    else
      EXPECT_TRUE(got == first) << "row " << row << " differs from row 0";
  }
}

// An accelerator that never takes the frame (here: one whose configuration was never locked,
// so BeginFrame keeps refusing): BeginPicture gives up once the bound has passed on the
// platform clock, and the surface goes back to the free list.
TEST(DxvaApi, BeginFrameRetriesAreBoundedOnThePlatformClock) {
  win::VirtualClock vclock;
  win::ScopedClock use(vclock);
  // The connector's constructor locks `locked`; pointing `accel` at `never` afterwards hands the
  // API an accelerator of the same size that has no locked configuration.
  Accelerator locked(Small(3)), never(Small(3));
  FakeConnector c(&locked, 0);
  c.accel = &never;
  CDxvaApi api;
  ASSERT_EQ(api.Connect(&c), S_OK);
  ASSERT_EQ(api.AllocBuffers(), S_OK);
  std::atomic<bool> done{false};
  const int64_t start = vclock.now();
  // BeginPicture occupies the test's own thread while it retries, so a second thread has to move
  // the virtual clock, 10 ms a step, until the call returns. No ASSERT may stand between here and
  // the join: returning with a joinable thread would end the process.
  std::thread time([&] {
    while (!done) {
      vclock.advance_ms(10);
      std::this_thread::yield();
    }
  });
  const Mpeg2PictureDesc pic = Pic(1);
  const HRESULT hr = api.BeginPicture(&pic, 0, 0, 0);
  done = true;
  time.join();
  EXPECT_EQ(hr, E_FAIL);
  // The clock counts 100 ns units, 10000 to a millisecond. Only a lower bound is checked, since
  // the other thread can advance further before it sees `done`.
  EXPECT_GE(vclock.now() - start, int64_t{CDxvaApi::kBeginFrameMs} * 10000);
  EXPECT_EQ(api.free_count(), 3);
  EXPECT_EQ(api.in_use_count(), 0);
}

// The picture parameters carry the scan the configuration asks for: 3 with host inverse scan.
TEST(DxvaApi, PictureParametersScanMethod) {
  for (int row : {6, 7}) {
    Accelerator a(Small(3));
    FakeConnector c(&a, row);
    CDxvaApi api;
    ASSERT_EQ(api.Connect(&c), S_OK);
    ASSERT_EQ(api.AllocBuffers(), S_OK);
    Mpeg2PictureDesc pic = Pic(1);
    // A scan of 1 differs from the default 0, so row 6 must show the picture's own value while row
    // 7 must replace it with 3.
    pic.scan = 1;
    ASSERT_EQ(api.BeginPicture(&pic, 0, 0, 0), S_OK);
    std::span<uint8_t> pp;
    // The parameters are read back from the accelerator's buffer while the picture is still open;
    // it is then closed as dropped, which reports E_FAIL.
    ASSERT_EQ(a.GetBuffer(1, 0, &pp), S_OK);
    vantra::dxva::PictureParameters parsed;
    ASSERT_TRUE(vantra::dxva::PictureParameters::parse(pp, parsed));
    EXPECT_EQ(parsed.scan_method, row == 7 ? 3 : 1) << row;
    EXPECT_EQ(parsed.intra, 1);
    EXPECT_EQ(api.EndPicture(0), E_FAIL);
  }
}

TEST(DxvaApi, RefusedSetUps) {
  Accelerator a(Small(4));
  // `connect_fails` tells which call has to refuse: Connect when the connector itself fails,
  // AllocBuffers when its answers arrive but the counts are unusable.
  struct Case {
    const char* name;
    void (*change)(FakeConnector&);
    bool connect_fails;
  };
  const Case cases[] = {
      {"failing connector", [](FakeConnector& c) { c.fail = true; }, true},
      {"one surface", [](FakeConnector& c) { c.surfaces = 1; }, false},
      {"no picture buffers", [](FakeConnector& c) { c.buffers[1].num_buffers = 0; }, false},
      {"no control buffers", [](FakeConnector& c) { c.buffers[2].num_buffers = 0; }, false},
      {"fewer residual than control buffers", [](FakeConnector& c) { c.buffers[3].num_buffers = 1; }, false},
  };
  // Each case gets a fresh connector and API, so one altered answer does not carry over into the
  // next. The last case leaves 2 control buffers against 1 residual buffer.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeConnector c(&a, 0);
    k.change(c);
    CDxvaApi api;
    if (k.connect_fails) {
      EXPECT_LT(api.Connect(&c), 0);
    } else {
      ASSERT_EQ(api.Connect(&c), S_OK);
      EXPECT_EQ(api.AllocBuffers(), E_FAIL);
    }
    // After either refusal the object must still answer calls, failing them instead of using
    // buffers it never obtained.
    const Mpeg2PictureDesc pic = Pic(1);
    EXPECT_EQ(api.BeginPicture(&pic, 0, 0, 0), E_FAIL);
    EXPECT_EQ(api.BeginMacroblock(), E_FAIL);
  }
  CDxvaApi api;
  EXPECT_EQ(api.Connect(nullptr), E_FAIL);
}

// Both MPEG-2 modes share class 1, the six H.264 modes share class 2, and an unknown GUID gives 0.
TEST(DxvaApi, ModeClasses) {
  EXPECT_EQ(ModeClass(dxvaconn::kModeMpeg2A), 1);
  EXPECT_EQ(ModeClass(dxvaconn::kModeMpeg2C), 1);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(ModeClass(dxvaconn::ModeH264(k)), 2);
  EXPECT_EQ(ModeClass(GUID{}), 0);
}

// The older build loaded by name: its table drives the same core, refuses pictures without
// references as failures, and gives the short output record.
TEST(DxvaApi, OlderBuildDrivesTheSameCore) {
  // RTLD_LOCAL keeps the library's symbols out of the global scope, and dlsym on this handle finds
  // its own CreateIDxvaApi, not a function of the same name elsewhere in the process.
  void* lib = dlopen(KX_DXVAAPI, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(lib) << dlerror();
  auto create = reinterpret_cast<IDxvaApiLegacy* (*)()>(dlsym(lib, "CreateIDxvaApi"));
  auto close = reinterpret_cast<void (*)(IDxvaApiLegacy*)>(dlsym(lib, "CloseIDxvaApi"));
  ASSERT_TRUE(create && close);
  // Each build gets its own accelerator with equal settings, so the two write separate surfaces
  // that can be compared.
  Accelerator a1(Small(3)), a2(Small(3));
  FakeConnector c1(&a1, 6), c2(&a2, 6);
  IDxvaApiLegacy* old = create();
  CDxvaApi api;
  ASSERT_EQ(old->Connect(&c1), S_OK);
  ASSERT_EQ(api.Connect(&c2), S_OK);
  ASSERT_EQ(old->AllocBuffers(), S_OK);
  ASSERT_EQ(api.AllocBuffers(), S_OK);
  EXPECT_EQ(old->ResidDiffAccelerator(), 1);
  EXPECT_EQ(old->FourGroupedCoefs(), 1);
  // The same P without a reference gives S_PICTURE_SKIPPED through the newer table.
  EXPECT_EQ(Picture(*old, 2, 0), E_FAIL);
  // Pictures are collected after each one, before their surfaces can be used again.
  int n = 0;
  for (int t : {1, 2, 2}) {
    ASSERT_EQ(Picture(*old, t, 5), S_OK);
    ASSERT_EQ(Picture(api, t, 5), S_OK);
    LegacyOutputPicture rec{};
    DecodedPicture p{};
    while (old->GetOutputPicture(&rec) == S_OK) {
      ASSERT_EQ(api.GetOutputPicture(&p), S_OK);
      EXPECT_EQ(rec.surface_index, p.surface_index);
      // These are the valid flag and the low time that Picture passed to BeginPicture.
      EXPECT_EQ(rec.value0, 1);
      EXPECT_EQ(rec.value1, 5);
      const auto& s1 = a1.surfaces()[static_cast<size_t>(rec.surface_index)];
      const auto& s2 = a2.surfaces()[static_cast<size_t>(p.surface_index)];
      EXPECT_TRUE(s1.to_yuv420p() == s2.to_yuv420p());
      ++n;
    }
  }
  // Three reference pictures were decoded and the last is still held back, so two pairs were
  // compared.
  EXPECT_EQ(n, 2);
  const BlockCoef dc{0, 0, 8};
  Mpeg2MbDesc mb{};
  EXPECT_EQ(old->AddSingleCoefBlock(&dc, 0, 1, &mb), E_FAIL) << "not the locked form";
  EXPECT_EQ(old->Nothing(), S_OK);
  // The object's code lives in the library, so it is closed before dlclose. Closing null must do
  // nothing, as with delete.
  close(old);
  close(nullptr);
  dlclose(lib);
}

}  // namespace
