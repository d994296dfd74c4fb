// The video decoder, the capture paths' scaler and the frame geometry at register level: a
// register space that records every write, checked against the values the chip needs.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "cx88/capture_formats.h"
#include "cx88/decoder.h"
#include "cx88/geometry.h"
#include "cx88/scaler.h"
#include "ks/avstream.h"

namespace {

// Register space kept in memory. An offset nobody wrote reads as 0, so a read-modify-write in the
// code under test starts from zero. Tests read the final values from regs and the order and number
// of writes from writes. They also put status bits straight into regs, which leaves the write log
// untouched.
struct Space : cx88::RegisterSpace {
  std::map<uint32_t, uint32_t> regs;
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  // The count check keeps a read from inserting an entry, so a plain read of an unwritten register
  // leaves no trace in the map.
  uint32_t read32(uint32_t off) override { return regs.count(off) ? regs[off] : 0; }
  void write32(uint32_t off, uint32_t v) override {
    regs[off] = v;
    writes.emplace_back(off, v);
  }
  void stall_us(uint32_t) override {}
  int64_t now_100ns() override { return 0; }
  // Returns bits hi down to lo, both included, moved down to bit 0: bits(off, 15, 8) shifts by 8
  // and masks with 0xFF. A full 32-bit field skips the mask, because shifting 1u by 32 is
  // undefined.
  uint32_t bits(uint32_t off, unsigned hi, unsigned lo) {
    uint32_t v = read32(off) >> lo;
    return hi - lo >= 31 ? v : v & ((1u << (hi - lo + 1)) - 1);
  }
  // Looks through the write log, not the map, so a test that wants to know what one call wrote has
  // to clear writes just before that call.
  bool wrote(uint32_t off) const {
    for (auto& w : writes)
      if (w.first == off) return true;
    return false;
  }
};

using namespace cx88;

TEST(Decoder, ConstructionWritesThePowerOnPicture) {
  Space s;
  Decoder d(&s, 5, false);
  EXPECT_EQ(s.bits(0x310110, 15, 8), 0x39u);
  EXPECT_EQ(s.bits(0x310114, 15, 8), 90u);
  EXPECT_EQ(s.bits(0x310114, 7, 0), 127u);
  EXPECT_EQ(s.bits(0x310198, 15, 8), 122u);
  EXPECT_EQ(s.bits(0x31015C, 9, 7), 0b110u);
  EXPECT_EQ(s.bits(0x310160, 9, 7), 0b110u);
  EXPECT_EQ(s.bits(0x310104, 11, 9), 0b011u);  // colour enable, no bit 11, colour kill
  EXPECT_EQ(s.bits(0x310164, 25, 16), 0xFFu);
  EXPECT_EQ(s.bits(0x310208, 28, 0), 0x380000Fu);
  EXPECT_EQ(s.bits(0x310184, 15, 12), 0b1001u);
  EXPECT_EQ(d.GetColorEnable(), 1);
  // Defaults the proc-amp reports: construction values mapped to 0..10000.
  EXPECT_EQ(d.DefaultSaturation(), 4980);
  // Both defaults are positions on a 255-step scale: 127 * 10000 / 255 = 4980.4 gives 4980, and
  // 128 * 10000 / 255 = 5019.6 gives 5020 when rounded to nearest. The 127 is the low saturation
  // byte checked above; 128 steps is how far a signed 0 lies above -128.
  EXPECT_EQ(d.DefaultBrightness(), 5020);
  // Shares the register space with the first decoder, so its registers are not checked here. What
  // counts is the second argument: 5 starts with colour enabled, 3 with it disabled.
  Decoder old(&s, 3, false);
  EXPECT_EQ(old.GetColorEnable(), 0);
}

// Setup values for each standard family on both clocks.
TEST(Decoder, StandardSetupsProgramTheChip) {
  // One row holds the standard and the clock choice, then the field values expected after
  // SetVideoStandard. The same standard on the other clock needs its own row, as NtscM shows.
  struct Case {
    uint32_t mask;
    bool pll27;
    // The pll and sconv columns are reciprocal: 0x13D14C9 is 1.2386 times 0x1000000, and 0x19D5F
    // is 0x20000 divided by that same 1.2386. A change to one column needs the matching change in
    // the other.
    uint32_t format, pll, sconv, substep, htotal, clamp, vbiDelay, outBit26, out27;
  } cases[] = {
      {vstd::NtscM, false, 1, 0x1000000, 0x20000, 0x400000, 0x38E, 2, 16, 0, 1},
      {vstd::PalM, false, 5, 0x1000000, 0x20000, 0x3FEE00, 0x38E, 2, 16, 1, 1},
      {vstd::NtscM, true, 1, 0xF15F18, 0x21F08, 0x43E0F7, 0x35A, 0, 14, 0, 1},
      {vstd::PalB, false, 4, 0x13D14C9, 0x19D5F, 0x400000, 0x46F, 5, 32, 0, 0},
      {vstd::PalNCombo, false, 7, 0x13D14C9, 0x19D5F, 0x33B522, 0x46F, 5, 32, 1, 0},
      {vstd::PalN, true, 6, 0xF15F18, 0x21F07, 0x541315, 0x360, 0, 16, 1, 0},
      {vstd::SecamL, false, 9, 0x13D14C9, 0x19D5F, 0x3D5985, 0x46F, 5, 32, 0, 0},
      {vstd::SecamD, true, 9, 0xF15F18, 0x21F07, 0x5097B4, 0x360, 0, 16, 0, 0},
  };
  for (auto& c : cases) {
    // A fresh register space and decoder for each row, so no field can pass on a value left behind
    // by the previous standard.
    Space s;
    Decoder d(&s, 5, c.pll27);
    ASSERT_EQ(d.SetVideoStandard(c.mask), 0) << std::hex << c.mask;
    EXPECT_EQ(d.CurrentStandard(), c.mask);
    EXPECT_EQ(s.bits(0x310104, 3, 0), c.format);
    EXPECT_EQ(s.bits(0x310168, 28, 0), c.pll) << std::hex << c.mask;
    EXPECT_EQ(s.bits(0x310170, 18, 0), c.sconv);
    EXPECT_EQ(s.bits(0x310178, 22, 0), c.substep) << std::hex << c.mask;
    EXPECT_EQ(s.bits(0x310120, 10, 0), c.htotal);
    EXPECT_EQ(s.bits(0x31072C, 2, 0), c.clamp);
    EXPECT_EQ(s.bits(0x310188, 16, 11), c.vbiDelay);
    EXPECT_EQ(s.bits(0x310164, 26, 26), c.outBit26);
    // Bits 28 and 27 move together, so the 0 or 1 in the table times 3 gives both bits clear or
    // both set.
    EXPECT_EQ(s.bits(0x310164, 28, 27), c.out27 * 3);
    bool is525 = c.mask & vstd::k525;
    EXPECT_EQ(d.Lines(), is525 ? 525u : 625u);
    EXPECT_EQ(s.regs[0x310144], is525 ? 480u : 576u);
    // The comparison binds tighter than the conditional, so the whole condition picks the value:
    // formats 1 to 3 and 9 expect 0x9F, the others 0x1C. The choice goes by format, not by line
    // count: PalM has 525 lines but format 5 and so gets 0x1C, while SecamL has 625 lines and gets
    // 0x9F.
    EXPECT_EQ(s.bits(0x310164, 25, 16), c.format <= 3 || c.format == 9 ? 0x9Fu : 0x1Cu);
  }
}

TEST(Decoder, StandardEdgeCases) {
  Space s;
  Decoder d(&s, 5, false);
  // NTSC-433: stored, format 3, no setup.
  s.writes.clear();
  ASSERT_EQ(d.SetVideoStandard(vstd::Ntsc433), 0);
  EXPECT_EQ(d.CurrentStandard(), vstd::Ntsc433);
  EXPECT_FALSE(s.wrote(0x310168));
  // Two standards at once, none, or an unknown bit: refused, nothing changes.
  for (uint32_t bad : {0u, vstd::NtscM | vstd::PalB, 0x200000u, vstd::SecamB | vstd::SecamD}) {
    // A mask must name exactly one standard. Two bits of the same family, such as SecamB with
    // SecamD, are refused just like bits of different families, and the standard stored earlier
    // stays current.
    EXPECT_EQ(d.SetVideoStandard(bad), 1) << bad;
    EXPECT_EQ(d.CurrentStandard(), vstd::Ntsc433);
  }
  // SECAM saturations: 0x43 first, 0x42 second; saturation 10000 scales the second.
  ASSERT_EQ(d.SetVideoStandard(vstd::SecamL), 0);
  EXPECT_EQ(s.bits(0x310114, 7, 0), 0x43u);
  EXPECT_EQ(s.bits(0x310114, 15, 8), 0x42u);
  ASSERT_EQ(d.SetSaturation(10000), 0);
  EXPECT_EQ(s.bits(0x310114, 7, 0), 255u);
  // The second saturation keeps the ratio that the standard set up: 255 * 66 / 67 = 251 after
  // integer division. SetSaturation therefore depends on which standard was programmed before it.
  EXPECT_EQ(s.bits(0x310114, 15, 8), 255u * 0x42 / 0x43);
  // Auto format with the 50 Hz status bit picks PAL.
  s.regs[0x310100] = 0x8;
  // Format 0 asks for automatic choice, which reads the status register at 0x310100. The bit has
  // to be in regs before the call.
  ASSERT_EQ(d.SetInputFormat(0), 0);
  EXPECT_EQ(s.bits(0x310104, 3, 0), 4u);
  // 10 is one past 9, the highest format number used in the standard table above.
  EXPECT_EQ(d.SetInputFormat(10), 1);
}

TEST(Decoder, PictureControls) {
  Space s;
  Decoder d(&s, 5, false);
  // NTSC has to be selected before the table runs, since the hue rows would be refused on PAL.
  ASSERT_EQ(d.SetVideoStandard(vstd::NtscM), 0);
  // Each row pairs a setter with its getter through member pointers, then names the register field
  // and the raw value expected. Brightness is a signed byte, so 0 becomes -128, stored as 0x80.
  // Contrast 5000 is 127.5 of 255 and rounds to 128. Hue is negated: 10000 becomes -127, stored as
  // 0x81.
  struct Case {
    int (Decoder::*set)(int32_t);
    int32_t (Decoder::*get)() const;
    int32_t v;
    uint32_t reg;
    unsigned hi, lo;
    uint32_t want;
  } cases[] = {
      {&Decoder::SetBrightness, &Decoder::GetBrightness, 10000, 0x310110, 7, 0, 127},
      {&Decoder::SetBrightness, &Decoder::GetBrightness, 0, 0x310110, 7, 0, 0x80},
      {&Decoder::SetContrast, &Decoder::GetContrast, 5000, 0x310110, 15, 8, 128},
      {&Decoder::SetSaturation, &Decoder::GetSaturation, 10000, 0x310114, 15, 8, 255 * 90 / 127},
      {&Decoder::SetHue, &Decoder::GetHue, 10000, 0x310118, 7, 0, uint32_t(-127) & 0xFF},
      {&Decoder::SetHue, &Decoder::GetHue, 0, 0x310118, 7, 0, 127},  // -(-128) limited to 127
  };
  for (auto& c : cases) {
    ASSERT_EQ((d.*c.set)(c.v), 0);
    EXPECT_EQ(s.bits(c.reg, c.hi, c.lo), c.want) << c.v;
    // One register step is worth 10000 / 255 = 39.2 units, so a value read back may differ from
    // the one set by up to about a step; 40 allows for that.
    EXPECT_NEAR((d.*c.get)(), c.v, 40);
    // Both neighbours of the 0..10000 range return 1, which pins the limits as inclusive, because
    // 0 and 10000 are accepted in the rows above.
    EXPECT_EQ((d.*c.set)(10001), 1);
    EXPECT_EQ((d.*c.set)(-1), 1);
  }
  // Sharpness 0 clears the peaking bit; 1..4 set it with level - 1.
  ASSERT_EQ(d.SetSharpness(0), 0);
  EXPECT_EQ(s.bits(0x31015C, 9, 7), 0u);
  ASSERT_EQ(d.SetSharpness(4), 0);
  // Level 4 gives the peaking bit 0b100 plus 4 - 1 = 3, hence 0b111. By the same rule the 0b110
  // seen after construction is level 3. The field exists in both 0x31015C and 0x310160, and this
  // reads the second one.
  EXPECT_EQ(s.bits(0x310160, 9, 7), 0b111u);
  EXPECT_EQ(d.SetSharpness(5), 1);
  ASSERT_EQ(d.SetGamma(1), 0);
  EXPECT_EQ(s.bits(0x310164, 3, 3), 1u);
  EXPECT_EQ(d.SetGamma(2), 1);
  EXPECT_EQ(d.SetColorEnable(2), 1);
  // Hue is refused on PAL and leaves the register alone.
  ASSERT_EQ(d.SetVideoStandard(vstd::PalB), 0);
  // Taken after the switch to PAL, so the comparison below covers the refused SetHue alone and not
  // what the standard change wrote.
  uint32_t hue = s.regs[0x310118];
  EXPECT_EQ(d.SetHue(5000), 1);
  EXPECT_EQ(s.regs[0x310118], hue);
}

TEST(Decoder, InputTypesVideoPortAndSavedRegisters) {
  Space s;
  Decoder d(&s, 5, true);
  ASSERT_EQ(d.SetInputType(1), 0);  // composite
  EXPECT_EQ(s.bits(0x310104, 16, 16), 1u);
  EXPECT_EQ(s.bits(0x310104, 4, 4), 1u);
  EXPECT_EQ(s.bits(0x310104, 11, 11), 1u);
  EXPECT_EQ(s.bits(0x31015C, 13, 12), 3u);
  ASSERT_EQ(d.SetInputType(2), 0);  // S-video: colour kill follows the member
  EXPECT_EQ(s.bits(0x310104, 16, 16), 0u);
  EXPECT_EQ(s.bits(0x310104, 11, 9), 0b011u);  // no bit 11, colour enable, colour kill
  EXPECT_EQ(d.SetInputType(0), 1);
  EXPECT_EQ(d.SetInputType(5), 1);
  // Around a channel change colour enable and colour kill go off and come back.
  d.HoldColour(true);
  EXPECT_EQ(s.bits(0x310104, 10, 9), 0u);
  d.HoldColour(false);
  EXPECT_EQ(s.bits(0x310104, 10, 9), 3u);
  // The video port is there only on the chips that bring it out.
  EXPECT_FALSE(d.HasVideoPortOutput());
  // Refused because the register at 0x2F0100 still reads 0 here. The next line supplies a value
  // for which the port is present.
  EXPECT_EQ(d.SetVideoPort(true), 1);
  s.regs[0x2F0100] = 0x88110000;
  EXPECT_TRUE(d.HasVideoPortOutput());
  // The decoder was constructed for the 27 MHz clock, so programming a standard puts the PLL at
  // the value the video port needs. Even then the port stays refused until bit 17 of 0x3101A8 is
  // set.
  ASSERT_EQ(d.SetVideoStandard(vstd::NtscM), 0);  // PLL at the 27 MHz value
  EXPECT_EQ(d.SetVideoPort(true), 1);             // VBOS bit 17 clear
  s.regs[0x3101A8] = 1u << 17;
  ASSERT_EQ(d.SetVideoPort(true), 0);
  EXPECT_TRUE(d.VideoPortOn());
  // 656 delays at their defaults are never written; others are.
  s.writes.clear();
  d.Set656Delays(46, 46, 32, 40);
  // The delays reach the chip when a standard is programmed. Of the two registers checked, only
  // 0x310134 is written, with the 40 given as the last argument.
  ASSERT_EQ(d.SetVideoStandard(vstd::NtscM), 0);
  EXPECT_FALSE(s.wrote(0x310138));
  EXPECT_TRUE(s.wrote(0x310134));
  EXPECT_EQ(s.regs[0x310134], 40u);
  // Register saver: 60 registers back in order; a second power-up writes nothing.
  EXPECT_EQ(Decoder::SavedRegisterList().size(), 60u);
  d.SaveRegisters();
  // Copied before regs is emptied; the clear stands for a chip that lost its registers, and the
  // copy is what the restored values are compared with.
  auto before = s.regs;
  s.regs.clear();
  s.writes.clear();
  d.RestoreRegisters();
  ASSERT_EQ(s.writes.size(), 60u);
  // A register that was never written was saved as 0, because that is what the space returns for
  // it, so 0 is also what the restore must write.
  for (uint32_t r : Decoder::SavedRegisterList()) EXPECT_EQ(s.regs[r], before.count(r) ? before[r] : 0u);
  s.writes.clear();
  // No save happened since the last restore, so the saved set is used up after one restore and
  // cannot overwrite registers changed later.
  d.RestoreRegisters();
  EXPECT_TRUE(s.writes.empty());
}

TEST(VideoScaler, WindowsBecomeScalerWords) {
  // Expected horizontal scale is source * 4096 / width - 4096, with 734 as the source width for
  // class 1 and 898 for classes 4 and 9. For class 1 at 360 wide: 734 * 4096 / 360 = 8351, less
  // 4096 is 4255. The vertical word is a negative number in 13 bits: for 60 lines, 512 - 240 * 512
  // / 60 = -1536, stored as 0x1A00.
  struct Case {
    uint32_t cls;
    bool pll27;
    int32_t w, h;
    uint32_t hactive, hscale, vscale, hfilter, single;
  } cases[] = {
      {4, false, 720, 288, 720, 898 * 4096 / 720 - 4096, 0, 0, 0},  // PAL full width
      {1, false, 720, 240, 720, 734 * 4096 / 720 - 4096, 0, 0, 0},  // NTSC full width
      {1, false, 360, 240, 360, 734 * 4096 / 360 - 4096, 0, 0, 0},
      {1, false, 320, 240, 320, 734 * 4096 / 320 - 4096, 0, 0, 1},  // one field, not interlaced
      {1, false, 80, 60, 80, 734 * 4096 / 80 - 4096, (512 - 240 * 512 / 60) & 0x1FFF, 2, 1},
      {1, false, 20, 20, 40, 0xFFFF, (512 - 240 * 512 / 40) & 0x1FFF, 2, 1},  // below 40, scale held
      {4, false, 20, 20, 40, 898 * 4096 / 40 - 4096 > 0xFFFF ? 0xFFFF : 898 * 4096 / 40 - 4096, (512 - 288 * 512 / 40) & 0x1FFF, 1, 1},
      {4, true, 768, 288, 720, 0, 0, 0, 0},  // wider than the 27 MHz row: no scaling, 720 at most
      {9, false, 88, 72, 88, 898 * 4096 / 88 - 4096, (512 - 288 * 512 / 72) & 0x1FFF, 1, 1},
  };
  for (auto& c : cases) {
    Space s;
    VideoScaler v(&s);
    // The clock has to be chosen before the lease, since setPll27 refuses while a path is in use.
    ASSERT_TRUE(v.setPll27(c.pll27));
    v.setFormatClass(c.cls);
    // Declared after the scaler, so it is destroyed first and is handed back while the scaler and
    // the register space still exist.
    std::unique_ptr<ScalerLease> l;
    // The height comes before the width in this argument list. Taking the lease alone programs the
    // scaler; no start is needed for the checks below.
    ASSERT_EQ(v.lease(0, c.h, c.w, 16, fourcc('Y', 'U', 'Y', '2'), &l), 0);
    EXPECT_EQ(s.bits(0x310140, 9, 0), c.hactive) << c.w;
    EXPECT_EQ(s.bits(0x310150, 15, 0), c.hscale) << c.w;
    EXPECT_EQ(s.bits(0x310158, 12, 0), c.vscale) << c.h;
    EXPECT_EQ(s.bits(0x310160, 2, 0), c.hfilter) << c.w;
    EXPECT_EQ(s.bits(0x310164, 8, 8), c.single) << c.w;
    EXPECT_EQ(s.bits(0x310160, 11, 10), c.cls == 9 ? 3u : 0u);
    // YUY2 in the odd-field colour nibble, no byte swap.
    EXPECT_EQ(s.bits(0x310184, 7, 4), 4u);
    EXPECT_EQ(s.bits(0x310184, 9, 9), 0u);
  }
}

TEST(VideoScaler, LeasesPathsAndColourFormats) {
  Space s;
  VideoScaler v(&s);
  std::unique_ptr<ScalerLease> both, vbi, again;
  ASSERT_EQ(v.lease(2, 240, 720, 16, fourcc('U', 'Y', 'V', 'Y'), &both), 0);
  EXPECT_EQ(s.bits(0x310184, 9, 8), 3u);  // UYVY: YUY2 with the byte swap, both fields
  EXPECT_EQ(s.bits(0x310184, 7, 0), 0x44u);
  // The two refusals differ: 1 means that the path is already leased, 3 that the path number is
  // not a known one.
  EXPECT_EQ(v.lease(0, 240, 720, 16, 0, &again), 1);  // first field taken
  EXPECT_EQ(v.lease(7, 240, 720, 16, 0, &again), 3);
  EXPECT_FALSE(v.setPll27(true));  // paths in use
  // Path 0 is accepted here although the video lease holds the first field, so VBI and video paths
  // are tracked separately.
  ASSERT_EQ(v.lease(0, 12, 1700, 8, kVbi, &vbi), 0);
  EXPECT_EQ(s.bits(0x310188, 9, 0), 1700u / 4);
  both->start();
  vbi->start();
  EXPECT_EQ(s.bits(0x310180, 3, 0), 0xFu);
  both->stop();
  // The video lease owns enable bits 1 and 0, the VBI lease bits 3 and 2. Stopping one must leave
  // the other running, hence 0xC.
  EXPECT_EQ(s.bits(0x310180, 3, 0), 0xCu);
  both->start();
  both.reset();  // giving a running lease back disables it
  EXPECT_EQ(s.bits(0x310180, 3, 0), 0xCu);
  EXPECT_FALSE(v.inUse(VideoScaler::FirstField));
  // Possible only because the reset above gave both fields back; while that lease lived, the
  // second field was taken as well.
  ASSERT_EQ(v.lease(1, 120, 160, 24, 0, &again), 0);
  EXPECT_EQ(s.bits(0x310184, 3, 0), 1u);  // RGB24 in the even-field nibble
  // Format indexes.
  EXPECT_EQ(FormatIndex(0, 16), 3);
  EXPECT_EQ(FormatIndex(3, 32), 0);
  EXPECT_EQ(FormatIndex(0, 8), 7);
  EXPECT_EQ(FormatIndex(fourcc('I', '4', '2', '0'), 12), 15);
  // A compression with no matching colour format yields -1, so a caller must test the result
  // before using it as an index.
  EXPECT_EQ(FormatIndex(fourcc('N', 'V', '1', '2'), 12), -1);
}

TEST(VideoScaler, SharingTheVideoPortRewiresRunningPaths) {
  Space s;
  VideoScaler v(&s);
  std::unique_ptr<ScalerLease> l;
  ASSERT_EQ(v.lease(0, 240, 360, 16, fourcc('Y', 'U', 'Y', '2'), &l), 0);
  l->start();
  EXPECT_EQ(s.bits(0x310180, 1, 0), 2u);
  // The path is already running and is moved without a new lease or start. The enable goes from
  // bit 1 to bit 0, the colour code changes nibble, and the scale word appears at 0x3101A0.
  v.setShared(true);
  EXPECT_EQ(s.bits(0x310180, 1, 0), 1u);  // the first field now on the other enable
  EXPECT_EQ(s.bits(0x310184, 3, 0), 4u);  // and on the other colour control
  // Shared mode scales from 692 instead of 734: 692 * 4096 / 360 = 7873, less 4096 is 3777.
  EXPECT_EQ(s.bits(0x3101A0, 15, 0), 692u * 4096 / 360 - 4096);
  EXPECT_EQ(s.bits(0x310194, 2, 2), 1u);
  v.setShared(false);
  EXPECT_EQ(s.bits(0x310180, 1, 0), 2u);
}

TEST(CaptureGeometry, FromHeadersAndBlanking) {
  KsVideoInfoHeader h{};
  h.bmiHeader.biWidth = 720;
  h.bmiHeader.biHeight = -480;
  h.bmiHeader.biBitCount = 24;
  auto g = GeometryFromVideo(h);
  EXPECT_EQ(g.width, 720u);
  EXPECT_EQ(g.stride, 2160u);
  // The sign of the height is kept through the conversion, so later code can still tell a top-down
  // picture from a bottom-up one.
  EXPECT_EQ(g.height, -480);
  h.rcTarget = {8, 0, 648, 480};
  // The width comes from the target rectangle, right minus left: 648 - 8 = 640. The left edge is
  // an offset and does not count towards the width.
  EXPECT_EQ(GeometryFromVideo(h).width, 640u);
  h.rcTarget = {8, 0, 8, 480};  // empty target: the bitmap's width
  EXPECT_EQ(GeometryFromVideo(h).width, 720u);
  h.bmiHeader.biWidth = 98;
  h.bmiHeader.biBitCount = 24;
  EXPECT_EQ(GeometryFromVideo(h).stride, 296u);  // 294 rounded up to whole words
  KsVbiInfoHeader vh{};
  vh.StartLine = 10;
  vh.EndLine = 21;
  vh.StrideInBytes = 1700;
  auto vg = GeometryFromVbi(vh);
  // Both end lines count: 21 - 10 + 1 = 12.
  EXPECT_EQ(vg.height, 12);
  EXPECT_EQ(vg.stride, 1700u);
  EXPECT_EQ(vg.compression, kVbi);

  // The height comes first here, then width, stride, bits per pixel and compression. The frame
  // buffer is exactly 1440 * 480 = 691200 bytes.
  Geometry yuy2{480, 720, 1440, 16, kYuy2};
  std::vector<uint8_t> frame(691200, 0xEE);
  // Blanking happens only for the NTSC standards here, and only when both fields are at 478 lines;
  // one complete field or a PAL standard leaves the buffer alone.
  struct Case {
    uint32_t standard, odd, even;
    bool blanks;
  } cases[] = {{vstd::NtscM, 478, 478, true},
               {vstd::NtscM, 480, 480, false},
               {vstd::NtscM, 478, 480, false},
               {vstd::PalB, 478, 478, false},
               {vstd::NtscMJ, 478, 478, true}};
  for (auto& c : cases) {
    std::fill(frame.begin(), frame.end(), 0xEE);
    EXPECT_EQ(BlankMissingLines(frame.data(), frame.size(), yuy2, c.standard, c.odd, c.even), c.blanks);
    const uint8_t black[4] = {16, 128, 16, 128};
    // 2880 bytes are the last two lines of 1440. Black in YUY2 alternates luma 16 with chroma 128,
    // so filling with zeros would not pass.
    for (size_t i = 0; i < 2880; ++i)
      ASSERT_EQ(frame[frame.size() - 2880 + i], c.blanks ? black[i % 4] : 0xEE) << i;
    // The byte just before those two lines must survive, which catches blanking that starts too
    // early.
    EXPECT_EQ(frame[frame.size() - 2881], 0xEE);
  }
  // Planar: luma lines end at the luma plane, chroma at each plane's end.
  Geometry i420{4, 8, 8, 12, fourcc('I', '4', '2', '0')};
  std::vector<uint8_t> p(48, 0xEE);
  ASSERT_TRUE(BlankMissingLines(p.data(), p.size(), i420, vstd::NtscM, 478, 478));
  std::vector<uint8_t> want(48, 0xEE);
  for (size_t i = 8; i < 32; ++i) want[i] = 16;   // n = 12 x 8 x 2 / 8 = 24 bytes ending at 32
  // The chroma fill comes after the luma fill, so bytes 28 to 31 end up as 128. Building the
  // expected buffer in another order would give 16 there.
  for (size_t i = 28; i < 40; ++i) want[i] = 128;  // 12 ending at 32 + 8 (overlapping the luma here)
  for (size_t i = 36; i < 48; ++i) want[i] = 128;
  for (size_t i = 0; i < 48; ++i) EXPECT_EQ(p[i], want[i]) << i;
  // A buffer shorter than the planes never gets a write outside it.
  std::vector<uint8_t> small(10, 0xEE);
  ASSERT_TRUE(BlankMissingLines(small.data(), small.size(), i420, vstd::NtscM, 478, 478));
}

}  // namespace

namespace formats {

using namespace cx88;

// Builds a consistent header for the tests. A line is rounded up to whole 32-bit words: 98 pixels
// of 24 bits are 2352 bits, (2352 + 31) >> 5 = 74 words, so 296 bytes. The absolute value is
// needed because a top-down picture has a negative height.
KsVideoInfoHeader header(int32_t w, int32_t h, uint16_t bits = 16, uint32_t compression = kYuy2) {
  KsVideoInfoHeader v{};
  v.AvgTimePerFrame = 333667;
  v.bmiHeader = {40, w, h, 1, bits, compression, 0, 0, 0, 0, 0};
  int64_t line = ((int64_t(bits) * w + 31) >> 5) * 4;
  v.bmiHeader.biSizeImage = uint32_t(std::llabs(line * h));
  return v;
}

TEST(CaptureFormats, VideoHeadersAgainstTheRanges) {
  const VideoRange &yuy2 = kVideoRanges[0], &rgb555 = kVideoRanges[2], &pal = kVideoRanges[3];
  // The rows pin size limits, steps and the sign rule. 82 x 61 fits RGB555, while YUY2 refuses
  // both the width 82 and the height 61. At 720 wide, 240 lines match YUY2 only when top-down, yet
  // 360 x 240 matches with a positive height.
  struct Case {
    const VideoRange* r;
    KsVideoInfoHeader h;
    bool match;
  } cases[] = {
      {&yuy2, header(720, -480), true},   {&yuy2, header(720, 480), true},   {&yuy2, header(720, 240), false},
      {&yuy2, header(720, -240), true},   {&yuy2, header(360, 240), true},   {&yuy2, header(720, 0), false},
      {&yuy2, header(82, 60), false},     {&yuy2, header(80, 61), false},    {&rgb555, header(82, 61, 16, 0), true},
      {&yuy2, header(724, 480), false},   {&yuy2, header(76, 60), false},    {&yuy2, header(720, 480, 24), false},
      {&pal, header(768, 576), true},     {&pal, header(720, 480), true},    {&pal, header(768, 578), false},
  };
  for (auto& c : cases) EXPECT_EQ(MatchVideoRange(*c.r, c.h), c.match) << c.h.bmiHeader.biWidth << "x" << c.h.bmiHeader.biHeight;
  // A target narrower than the bitmap sets the width; a wider one is refused.
  auto h = header(720, 480);
  h.rcTarget = {0, 0, 640, 480};
  EXPECT_TRUE(MatchVideoRange(yuy2, h));
  h = header(360, 240);
  h.rcTarget = {0, 0, 720, 240};
  EXPECT_FALSE(MatchVideoRange(yuy2, h));
}

TEST(CaptureFormats, RangesCarryTheirRatesAndDefaults) {
  auto b = BuildVideoRange(kVideoRanges[0]);
  // The checks copy words out of the byte buffer at fixed offsets: the capabilities begin at 80
  // and the default video header at 208. Rates are frame bytes times frames per second: 80 * 60 *
  // 2 * 30 = 288000 and 691200 * 30 = 20736000.
  uint32_t v;
  std::memcpy(&v, b.data() + 80 + 116, 4);
  EXPECT_EQ(v, 288000u);
  std::memcpy(&v, b.data() + 80 + 120, 4);
  EXPECT_EQ(v, 20736000u);
  std::memcpy(&v, b.data() + 208 + 32, 4);
  EXPECT_EQ(v, 20736000u);
  std::memcpy(&v, b.data() + 208 + 48 + 20, 4);
  EXPECT_EQ(v, 691200u);
  auto p = BuildVideoRange(kVideoRanges[3]);
  std::memcpy(&v, p.data() + 80 + 116, 4);
  // The 25-frame range follows the same rule: 88 * 72 * 2 * 25 = 316800, and 838656 * 25 =
  // 20966400.
  EXPECT_EQ(v, 316800u);
  std::memcpy(&v, p.data() + 208 + 32, 4);
  EXPECT_EQ(v, 20966400u);
  std::memcpy(&v, p.data() + 208 + 48 + 20, 4);
  EXPECT_EQ(v, 838656u);
}

TEST(CaptureFormats, VideoIntersection) {
  const VideoRange& r = kVideoRanges[0];
  auto caller = BuildVideoRange(r);
  // Replaces only the header that the caller proposes inside its range, so the rest keeps matching
  // the driver's own range.
  auto put = [&](const KsVideoInfoHeader& h) { std::memcpy(caller.data() + 208, &h, sizeof h); };
  put(header(360, -240));
  size_t needed = 0;
  // An empty output buffer is a size query: the call reports overflow and still fills in needed,
  // 64 bytes of format head plus an 88-byte video header. A buffer that is present but short gets
  // a different status.
  EXPECT_EQ(IntersectVideo(caller.data(), caller.size(), r, nullptr, 0, &needed), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed, 152u);
  std::vector<uint8_t> out(152);
  EXPECT_EQ(IntersectVideo(caller.data(), caller.size(), r, out.data(), 100, &needed), STATUS_BUFFER_TOO_SMALL);
  ASSERT_EQ(IntersectVideo(caller.data(), caller.size(), r, out.data(), out.size(), &needed), STATUS_SUCCESS);
  uint32_t v;
  std::memcpy(&v, out.data(), 4);
  EXPECT_EQ(v, 152u);
  std::memcpy(&v, out.data() + 8, 4);
  EXPECT_EQ(v, 360u * 240 * 2);
  KsVideoInfoHeader got;
  std::memcpy(&got, out.data() + 64, sizeof got);
  EXPECT_EQ(got.bmiHeader.biWidth, 360);
  EXPECT_EQ(got.bmiHeader.biHeight, -240);
  EXPECT_EQ(got.bmiHeader.biSizeImage, 360u * 240 * 2);
  // Refusals: short range, other specifier, other flags, a header out of range, a size that
  // does not match the header's.
  EXPECT_EQ(IntersectVideo(caller.data(), 200, r, out.data(), out.size(), &needed), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(IntersectVideo(caller.data(), 300, r, out.data(), out.size(), &needed), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(IntersectVideo(caller.data(), 10, r, out.data(), out.size(), &needed), STATUS_INVALID_PARAMETER);
  auto other = caller;
  // Offset 48 is where the specifier GUID starts, so flipping one bit there makes it a different
  // specifier. The buffer is copied afresh before the next change so that each refusal has a
  // single cause.
  other[48] ^= 1;
  EXPECT_EQ(IntersectVideo(other.data(), other.size(), r, out.data(), out.size(), &needed), STATUS_NO_MATCH);
  other = caller;
  other[64] = 0;
  EXPECT_EQ(IntersectVideo(other.data(), other.size(), r, out.data(), out.size(), &needed), STATUS_NO_MATCH);
  put(header(720, 240));
  EXPECT_EQ(IntersectVideo(caller.data(), caller.size(), r, out.data(), out.size(), &needed), STATUS_NO_MATCH);
  auto h = header(720, 480);
  // A header size under the 40 bytes of a bitmap header is an invalid parameter, not merely a
  // format that does not match.
  h.bmiHeader.biSize = 30;
  put(h);
  EXPECT_EQ(IntersectVideo(caller.data(), caller.size(), r, out.data(), out.size(), &needed), STATUS_INVALID_PARAMETER);
}

TEST(CaptureFormats, SetFormatOnAPin) {
  const VideoRange& r = kVideoRanges[0];
  std::vector<uint8_t> f(152);
  // Fills in only the specifier and the video header. The rest of the 64-byte format head stays
  // zero, which this check accepts.
  auto put = [&](const KsVideoInfoHeader& h) {
    std::memcpy(f.data() + 48, &KSDATAFORMAT_SPECIFIER_VIDEOINFO, 16);
    std::memcpy(f.data() + 64, &h, sizeof h);
  };
  auto cur = header(720, -480);
  put(cur);
  // A null current format means that there is nothing to compare with, so only the range and the
  // header's own consistency decide.
  EXPECT_EQ(CheckVideoFormat(f.data(), f.size(), r, nullptr, false), STATUS_SUCCESS);
  EXPECT_EQ(CheckVideoFormat(f.data(), 151, r, nullptr, false), STATUS_INVALID_PARAMETER);
  // Each row alters a copy of the current 720 x -480 header. Cropping or flipping is allowed, but
  // the same crop with outstanding set is refused for the device state. Changing the size or frame
  // interval does not match, while a zero interval or wrong image size is invalid.
  struct Case {
    void (*change)(KsVideoInfoHeader&);
    bool outstanding;
    NTSTATUS want;
  } cases[] = {
      {[](KsVideoInfoHeader& h) { h.rcSource = {8, 8, 700, 470}; }, false, STATUS_SUCCESS},
      {[](KsVideoInfoHeader& h) { h.rcSource = {8, 8, 700, 470}; }, true, STATUS_INVALID_DEVICE_STATE},
      {[](KsVideoInfoHeader& h) { h.bmiHeader.biHeight = 480; }, false, STATUS_SUCCESS},  // flipped only
      {[](KsVideoInfoHeader& h) { h.AvgTimePerFrame = 1000000; }, false, STATUS_NO_MATCH},
      {[](KsVideoInfoHeader& h) { h.AvgTimePerFrame = 0; }, false, STATUS_INVALID_PARAMETER},
      {[](KsVideoInfoHeader& h) { h.bmiHeader.biSizeImage += 2; }, false, STATUS_INVALID_PARAMETER},
      {[](KsVideoInfoHeader& h) { h.bmiHeader.biHeight = 0; }, false, STATUS_NO_MATCH},
      {[](KsVideoInfoHeader& h) { h = header(360, 240); }, false, STATUS_NO_MATCH},
  };
  for (auto& c : cases) {
    auto next = cur;
    c.change(next);
    put(next);
    EXPECT_EQ(CheckVideoFormat(f.data(), f.size(), r, &cur, c.outstanding), c.want);
  }
}

TEST(CaptureFormats, VbiHeadersByStandardAndClock) {
  // The buffer size is lines times samples with both end lines counted: 12 * 1700 = 20400 for
  // NTSC, and 24 - 6 + 1 = 19 lines times 2000 = 38000 for PAL.
  struct Case {
    uint32_t standard;
    bool pll27;
    uint32_t start, end, samples, buffer, rate;
  } cases[] = {{vstd::NtscM, false, 10, 21, 1700, 20400, 28636300},
               {vstd::NtscM, true, 10, 21, 1440, 17280, 27000000},
               {vstd::PalB, false, 6, 24, 2000, 38000, 35468950},
               {vstd::SecamL, true, 6, 24, 1440, 27360, 27000000}};
  for (auto& c : cases) {
    auto h = VbiHeaderFor(c.standard, c.pll27);
    EXPECT_EQ(h.StartLine, c.start);
    EXPECT_EQ(h.EndLine, c.end);
    EXPECT_EQ(h.SamplesPerLine, c.samples);
    EXPECT_EQ(h.BufferSize, c.buffer);
    EXPECT_EQ(h.SamplingFrequency, c.rate);
    EXPECT_EQ(CheckVbiFormat(KSDATAFORMAT_SPECIFIER_VBI, h, c.standard, c.pll27), STATUS_SUCCESS);
    EXPECT_EQ(CheckVbiFormat(KSDATAFORMAT_SPECIFIER_VIDEOINFO, h, c.standard, c.pll27), STATUS_NO_MATCH);
    // The other clock's sample count, a short buffer, a short stride: refused.
    auto other = VbiHeaderFor(c.standard, !c.pll27);
    EXPECT_EQ(CheckVbiFormat(KSDATAFORMAT_SPECIFIER_VBI, other, c.standard, c.pll27), STATUS_NO_MATCH);
    auto shortBuf = h;
    shortBuf.BufferSize -= 1;
    EXPECT_EQ(CheckVbiFormat(KSDATAFORMAT_SPECIFIER_VBI, shortBuf, c.standard, c.pll27), STATUS_NO_MATCH);
    auto shortStride = h;
    shortStride.StrideInBytes = 4;
    EXPECT_EQ(CheckVbiFormat(KSDATAFORMAT_SPECIFIER_VBI, shortStride, c.standard, c.pll27), STATUS_NO_MATCH);
  }
}

// Whole data-intersection requests: the pin identifier, a list of the caller's ranges (each
// 8-byte aligned), the first one a pin can make a format of wins; malformed lists are refused.
TEST(CaptureFormats, IntersectionRequests) {
  // Lays out pin identifier, list head, then the ranges. The list head is filled in last because
  // its size is known only then; that size covers the head itself and the padding, but not the pin
  // identifier.
  auto request = [](const std::vector<std::vector<uint8_t>>& ranges) {
    std::vector<uint8_t> r(sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM));
    for (const auto& x : ranges) {
      r.insert(r.end(), x.begin(), x.end());
      // Pads to the next multiple of 8 after a range, which is where the reader looks for the
      // following one.
      r.resize((r.size() + 7) & ~size_t(7));
    }
    const KSMULTIPLE_ITEM items{ULONG(r.size() - sizeof(KSP_PIN)), ULONG(ranges.size())};
    std::memcpy(r.data() + sizeof(KSP_PIN), &items, sizeof items);
    return r;
  };
  auto plain = [](const GUID& major, const GUID& sub, const GUID& specifier) {
    std::vector<uint8_t> b(sizeof(KSDATARANGE));
    const KSDATARANGE r{sizeof(KSDATARANGE), 0, 0, 0, major, sub, specifier};
    std::memcpy(b.data(), &r, sizeof r);
    return b;
  };
  const auto ntscYuy2 = cx88::BuildVideoRange(cx88::kVideoRanges[0]);
  const std::vector<uint8_t> video(ntscYuy2.begin(), ntscYuy2.end());
  const auto wildcard = plain(KSDATAFORMAT_TYPE_WILDCARD, KSDATAFORMAT_TYPE_WILDCARD, KSDATAFORMAT_TYPE_WILDCARD);
  using cx88::CapturePinKind;
  std::vector<uint8_t> out(512);
  size_t size = 0;
  // A PCM range that fits nothing first, then the video range: the video range answers.
  auto r = request({plain(cx88::KSDATAFORMAT_TYPE_AUDIO, cx88::KSDATAFORMAT_SUBTYPE_PCM,
                          cx88::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX),
                    video});
  EXPECT_EQ(cx88::IntersectRequest(CapturePinKind::Video, 1, false, r.data(), r.size(), out.data(), out.size(), &size),
            STATUS_SUCCESS);
  EXPECT_EQ(size, cx88::vlayout::kFormatMin);
  EXPECT_EQ(cx88::IntersectRequest(CapturePinKind::Video, 0x10, false, r.data(), r.size(), out.data(), out.size(), &size),
            STATUS_NO_MATCH);  // an NTSC range while the decoder is on PAL
  // The same request on the PCM pin is answered by the first range, which the video pin had to
  // skip.
  EXPECT_EQ(cx88::IntersectRequest(CapturePinKind::Pcm, 1, false, r.data(), r.size(), out.data(), out.size(), &size),
            STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + ptrdiff_t(size)), cx88::PcmFormatBytes());
  // Sizes: an empty answer learns it, a short one is refused.
  r = request({wildcard});
  EXPECT_EQ(cx88::IntersectRequest(CapturePinKind::Vbi, 0x10, true, r.data(), r.size(), nullptr, 0, &size),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size, cx88::VbiFormatBytes(0x10, true).size());
  EXPECT_EQ(cx88::IntersectRequest(CapturePinKind::Vbi, 0x10, true, r.data(), r.size(), out.data(), 8, &size),
            STATUS_BUFFER_TOO_SMALL);
  // Malformed lists: cut short, a list larger than the request, a range larger than the list,
  // a range smaller than its head.
  struct Bad {
    size_t cut;
    int at;
    ULONG value;
  } bad[] = {{sizeof(KSP_PIN) + 4, -1, 0}, {0, 0, 100000}, {0, 1, 0x7FFFFFFF}, {0, 1, 8}};
  for (const Bad& b : bad) {
    auto x = request({video});
    if (b.cut) x.resize(b.cut);
    if (b.at == 0) std::memcpy(x.data() + sizeof(KSP_PIN), &b.value, 4);
    if (b.at == 1) std::memcpy(x.data() + sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM), &b.value, 4);
    EXPECT_EQ(cx88::IntersectRequest(CapturePinKind::Video, 1, false, x.data(), x.size(), out.data(), out.size(), &size),
              STATUS_INVALID_BUFFER_SIZE)
        << b.cut << " " << b.at;
  }
}

TEST(CaptureFormats, FrameDecimatorKeepsEvenlySpreadFrames) {
  // The interval is in 100 ns units: 1000000 is 10 frames per second, so 10 of 30 source frames
  // stay, every third one. 2000000 is 5 out of 25, every fifth one.
  struct Case {
    bool is525;
    int64_t tpf;
    std::vector<int> kept;  // of one source cycle
  } cases[] = {
      {true, 1000000, {0, 3, 6, 9, 12, 15, 18, 21, 24, 27}},
      {true, 10000000, {0}},
      {true, 100000000, {0}},  // below 1 fps: one a cycle
      {false, 2000000, {0, 5, 10, 15, 20}},
  };
  for (auto& c : cases) {
    FrameDecimator d;
    ASSERT_TRUE(d.Create(c.is525, c.tpf));
    const int source = c.is525 ? 30 : 25;
    // The second cycle must keep the same positions, which shows that the pattern repeats and does
    // not drift across the cycle boundary.
    for (int cycle = 0; cycle < 2; ++cycle) {
      std::vector<int> kept;
      for (int i = 0; i < source; ++i)
        if (d.Next()) kept.push_back(i);
      EXPECT_EQ(kept, c.kept) << c.tpf;
    }
  }
  FrameDecimator all;
  ASSERT_TRUE(all.Create(true, 333667));
  // 333667 is about 29.97 frames per second, which rounds up to 30, so all 30 low bits of the mask
  // are set.
  EXPECT_EQ(all.Mask(), 0x3FFFFFFFu);
  ASSERT_TRUE(all.Create(false, 800000));  // 12.5 fps rounds up to 13
  EXPECT_EQ(__builtin_popcount(all.Mask()), 13);
  // An interval of zero or less has no frame rate, so Create reports failure.
  EXPECT_FALSE(all.Create(true, 0));
  EXPECT_FALSE(all.Create(true, -5));
}

}  // namespace formats
