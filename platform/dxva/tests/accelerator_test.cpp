// The accelerator's decoding service: configuration probe and lock answers, and the checks on
// what a decoder hands to Execute.
#include <gtest/gtest.h>

#include "dxva/accelerator.h"
#include "win/clock.h"

using namespace vantra::dxva;

namespace {

// Sends one configuration row to Execute as a probe or lock and parses the answer. The reply must
// parse even when the call fails, since a refused probe still carries its alternative there.
HRESULT Query(Accelerator& acc, uint32_t function, int row, DecodeConfig* reply) {
  DecodeConfig q;
  q.function = function;
  q.flags = Mpeg2ConfigRow(row);
  auto in = q.serialize();
  std::array<uint8_t, DecodeConfig::kSize> out{};
  HRESULT hr = acc.Execute(function, in, out, {});
  EXPECT_TRUE(DecodeConfig::parse(out, *reply));
  return hr;
}

TEST(Accelerator, ProbeAcceptsItsRowsAndOffersAnAlternative) {
  Accelerator acc(AcceleratorSettings{});
  for (int row = 0; row < 9; ++row) {
    SCOPED_TRACE(row);
    const bool accepted = row != 2 && row != 4 && row != 5;
    DecodeConfig reply;
    EXPECT_EQ(Query(acc, kProbeQuery, row, &reply), accepted ? S_OK : E_FAIL);
    EXPECT_EQ(reply.function, accepted ? kProbeAccepted : kProbeAlternative);
    // A refused row is answered with row 0 as the alternative; an accepted one is echoed back.
    EXPECT_EQ(reply.flags, Mpeg2ConfigRow(accepted ? row : 0));
    // The same accelerator serves the whole loop, so each accepted lock replaces the previous one:
    // after row 1, locking row 3 must leave row 3's flags in locked().
    EXPECT_EQ(Query(acc, kLockQuery, row, &reply), accepted ? S_OK : E_FAIL);
    if (accepted) {
      ASSERT_TRUE(acc.locked());
      EXPECT_EQ(acc.locked()->flags, Mpeg2ConfigRow(row));
    }
  }
  // Accepting nothing offers nothing.
  AcceleratorSettings none;
  none.accepted_rows = {};
  Accelerator refuse(none);
  DecodeConfig reply;
  EXPECT_EQ(Query(refuse, kProbeQuery, 0, &reply), E_FAIL);
  EXPECT_EQ(reply.function, 0u);
}

TEST(Accelerator, DecodingChecksFrameBuffersAndDescriptions) {
  AcceleratorSettings small;
  // 32x32 is two by two macroblocks. Valid surface indices are then 0 to 2 and valid buffer
  // indices 0 and 1, which the refused calls below step just past.
  small.width = small.height = 32;
  small.surfaces = 3;
  small.pairs = 2;
  small.control_bytes = 256;
  small.residual_bytes = 1024;
  struct Case {
    const char* name;
    bool lock, begin;
    BufferDescription descs[2];
    int count;
    HRESULT want;
  };
  // Each description gives type, index, offset and size. Picture parameters take 44 bytes, so 40
  // is too short, and 44 bytes from offset 4 would end at 48, past the buffer.
  const Case cases[] = {
      {"not locked", false, false, {{kBufferPictureParameters, 0, 0, 44}}, 1, E_UNEXPECTED},
      {"outside a frame", true, false, {{kBufferPictureParameters, 0, 0, 44}}, 1, E_UNEXPECTED},
      {"picture parameters", true, true, {{kBufferPictureParameters, 0, 0, 44}}, 1, S_OK},
      {"short picture parameters", true, true, {{kBufferPictureParameters, 0, 0, 40}}, 1, E_INVALIDARG},
      {"size past the buffer", true, true, {{kBufferPictureParameters, 0, 4, 44}}, 1, E_INVALIDARG},
      {"buffer index past the pairs", true, true, {{kBufferPictureParameters, 0, 0, 44}, {kBufferMacroblockControl, 2, 0, 0}},
       2, E_INVALIDARG},
      {"control without residual", true, true, {{kBufferPictureParameters, 0, 0, 44}, {kBufferMacroblockControl, 0, 0, 0}},
       2, E_INVALIDARG},
      {"unknown buffer type", true, true, {{9, 0, 0, 4}}, 1, E_INVALIDARG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Accelerator acc(small);
    DecodeConfig reply;
    if (c.lock) {
      ASSERT_EQ(Query(acc, kLockQuery, 0, &reply), S_OK);
    }
    if (c.begin) {
      ASSERT_EQ(acc.BeginFrame(1), S_OK);
    }
    std::span<uint8_t> pic;
    // Buffers can be had without a lock or an open frame, so in the first two cases it is Execute
    // itself that must answer E_UNEXPECTED.
    ASSERT_EQ(acc.GetBuffer(kBufferPictureParameters, 0, &pic), S_OK);
    PictureParameters pp;
    pp.decoded = 1;
    pp.width_mb_minus1 = pp.height_mb_minus1 = 1;
    pp.intra = 1;
    auto bytes = pp.serialize();
    std::copy(bytes.begin(), bytes.end(), pic.begin());
    uint8_t in[2 * BufferDescription::kSize];
    std::vector<BufferInfo> infos;
    for (int i = 0; i < c.count; ++i) {
      c.descs[i].write(in + i * BufferDescription::kSize);
      // The buffer list repeats what the serialized descriptions say, so a case fails for its own
      // fault and not for a mismatch between the two.
      infos.push_back({c.descs[i].type, c.descs[i].index, c.descs[i].offset, c.descs[i].size});
    }
    uint8_t status[4];
    EXPECT_EQ(acc.Execute(kExecutePictureDecoding, std::span<const uint8_t>(in, BufferDescription::kSize * c.count),
                          status, infos),
              c.want);
  }
  Accelerator acc(small);
  DecodeConfig reply;
  ASSERT_EQ(Query(acc, kLockQuery, 0, &reply), S_OK);
  EXPECT_EQ(acc.BeginFrame(3), E_INVALIDARG);
  EXPECT_EQ(acc.BeginFrame(2), S_OK);
  // Ending a frame with another surface's index is refused and leaves the frame open: EndFrame(2)
  // still succeeds afterwards.
  EXPECT_EQ(acc.EndFrame(1), E_INVALIDARG);
  EXPECT_EQ(acc.EndFrame(2), S_OK);
  std::span<uint8_t> b;
  EXPECT_EQ(acc.GetBuffer(kBufferResidual, 2, &b), E_INVALIDARG);
  EXPECT_EQ(acc.GetBuffer(kBufferResidual, 1, &b), S_OK);
  EXPECT_EQ(b.size(), 1024u);
  EXPECT_EQ(acc.Execute(0x12345678, {}, {}, {}), E_INVALIDARG);
}

// On the worker, Execute queues the work; the buffers it reads stay busy until it is done and
// EndFrame reports what failed in it.
TEST(Accelerator, WorkerQueuesWorkAndEndFrameReportsItsFailure) {
  for (bool bad : {false, true}) {
    SCOPED_TRACE(bad ? "bad address" : "good");
    AcceleratorSettings s;
    s.width = s.height = 32;
    s.surfaces = 2;
    s.pairs = 1;
    s.worker = true;
    Accelerator acc(s);
    DecodeConfig reply;
    ASSERT_EQ(Query(acc, kLockQuery, 0, &reply), S_OK);
    ASSERT_EQ(acc.BeginFrame(0), S_OK);
    std::span<uint8_t> pic, ctl, res;
    ASSERT_EQ(acc.GetBuffer(kBufferPictureParameters, 0, &pic), S_OK);
    ASSERT_EQ(acc.GetBuffer(kBufferMacroblockControl, 0, &ctl), S_OK);
    ASSERT_EQ(acc.GetBuffer(kBufferResidual, 0, &res), S_OK);
    PictureParameters pp;
    pp.width_mb_minus1 = pp.height_mb_minus1 = 1;
    pp.intra = 1;
    pp.spatial_resid8 = 1;
    auto pb = pp.serialize();
    std::copy(pb.begin(), pb.end(), pic.begin());
    // Four intra macroblocks of flat grey (signed 8-bit samples 0 = 128).
    for (int a = 0; a < 4; ++a) {
      // Records are 16 bytes here, without motion vectors. Bytes 0-1 hold the address, 2-3 the
      // type, 4-7 the residual offset and 8-9 the coded-block pattern, low byte first.
      uint8_t* r = ctl.data() + 16 * a;
      std::fill(r, r + 16, 0);
      // The picture has addresses 0 to 3, so 4 spoils just the last record.
      r[0] = static_cast<uint8_t>(bad && a == 3 ? 4 : a);
      r[2] = 1;
      r[3] = 4;  // intra, host residual
      // The offset counts units of four bytes. Macroblock 3 starts at byte 1152, unit 288 or
      // 0x120, stored as 0x20 and 0x01.
      r[4] = static_cast<uint8_t>(a * 384 / 4);
      r[5] = static_cast<uint8_t>((a * 384 / 4) >> 8);
      // All six blocks coded: 63 shifted left by 6 is 0x0FC0.
      r[8] = 0xC0;
      r[9] = 0x0F;
    }
    std::fill(res.begin(), res.begin() + 4 * 384, 0);
    uint8_t in[3 * BufferDescription::kSize], status[4];
    BufferDescription{kBufferPictureParameters, 0, 0, 44}.write(in);
    BufferDescription{kBufferMacroblockControl, 0, 0, 64, 0, 4}.write(in + 40);
    BufferDescription{kBufferResidual, 0, 0, 4 * 384, 0, 4}.write(in + 80);
    const BufferInfo infos[3] = {{1, 0, 0, 44}, {2, 0, 0, 64}, {3, 0, 0, 4 * 384}};
    // Succeeds for the bad address too, because with a worker the failure is only reported by
    // EndFrame.
    ASSERT_EQ(acc.Execute(kExecutePictureDecoding, in, status, infos), S_OK);
    // The poll count is bounded so that work which never finishes fails the test instead of
    // hanging it.
    for (int polls = 0; acc.QueryRenderStatus(kBufferResidual, 0) == E_PENDING && polls < 100000; ++polls)
      Sleep(0);
    EXPECT_EQ(acc.QueryRenderStatus(kBufferResidual, 0), S_OK);
    EXPECT_EQ(acc.EndFrame(0), bad ? E_INVALIDARG : S_OK);
    // Sample (31, 31) lies in the last macroblock, the one whose record is spoiled. In the bad
    // case it must still read 16, not the decoded 128.
    EXPECT_EQ(acc.surfaces()[0].get(0, 31, 31), bad ? 16 : 128);
  }
}

}  // namespace
