// The PCIe revision's XC3028 + ZL10353 (type 19) on chip models: its twelve firmware sets, the
// analog set that follows the standard and its sound system, and the digital set and tables
// that follow the channel width and the demodulator's chip id.
#include <gtest/gtest.h>

#include <set>

#include "../../../chiplib/tests/rig.h"
#include "frontend/combinations.h"
#include "frontend/xc3028.h"

using namespace frontend;
using chiplib::Xc3028Channels;
using chiplib::Xc3028Table;

namespace {

const chiplib::Xc3028FirmwareSet* Set(Xc3028PcieSet s) { return Xc3028PcieFirmware(s); }

// The XC3028 at 0xC2 (reset on GPIO 0x10) and the ZL10353 at 0x1E with chip id `id`.
struct Type19 : Rig {
  hw::XceiveTuner xc{3028, 5800, 1};
  hw::Zl10353 demod;
  explicit Type19(uint8_t id = 0x14) : demod(board.bus, id) {
    board.bus.attach8(0xC2, xc);
    board.gpio.wire_reset(0x10, xc);
    xc.link(board.rf, xc);
    board.bus.attach8(0x1E, demod);
    demod.link(board.rf, xc);
  }
  CXc3028ZarlinkDvbtTuner& combo() {
    if (!tuner) make(256 + 19, 0, 0, nullptr, 0, Pcie885Profile());
    auto* c = dynamic_cast<CXc3028ZarlinkDvbtTuner*>(tuner->combination());
    EXPECT_NE(c, nullptr);
    return *c;
  }
};

}  // namespace

TEST(Xc3028Pcie, TwelveSetsWithTheirImages) {
  using S = Xc3028PcieSet;
  const S analog[] = {S::NtscBtsc, S::PalINicam, S::PalBgA2, S::PalBgNicam, S::SecamL1Nicam, S::PalDkA2, S::PalDkNicam};
  const S digital[] = {S::Atsc, S::Dvbt8A, S::Dvbt7A, S::Dvbt7B, S::Dvbt8B};
  std::set<const uint8_t*> scodes;
  for (S s : analog) {
    EXPECT_EQ(Set(s)->base->size, s == S::NtscBtsc ? 8708u : 8720u) << int(s);
    EXPECT_EQ(Set(s)->standard->size, 163u) << int(s);
    scodes.insert(Set(s)->scode);
  }
  EXPECT_EQ(scodes.size(), 6u);
  EXPECT_EQ(Set(S::PalDkNicam)->scode, Set(S::SecamL1Nicam)->scode);
  for (S s : digital) {
    EXPECT_EQ(Set(s)->base->size, s == S::Atsc ? 8708u : 8720u) << int(s);
    EXPECT_EQ(Set(s)->standard->size, 151u) << int(s);
  }
  EXPECT_EQ(Set(S::Dvbt8A)->standard, Set(S::Dvbt8B)->standard);
  EXPECT_EQ(Set(S::Dvbt7A)->standard, Set(S::Dvbt7B)->standard);
  EXPECT_NE(Set(S::Dvbt8A)->standard, Set(S::Dvbt7A)->standard);
  // The library's NTSC and ATSC sets, which types 27 and 28 download, are this table's.
  auto same = [](const chiplib::Xc3028FirmwareSet* x, chiplib::Xc3028Set y) {
    const auto* l = chiplib::Xc3028Firmware(y);
    return x->base == l->base && x->standard == l->standard && x->scode == l->scode;
  };
  EXPECT_TRUE(same(Set(S::NtscBtsc), chiplib::Xc3028Set::Ntsc));
  EXPECT_TRUE(same(Set(S::Atsc), chiplib::Xc3028Set::AtscB));
}

// The standard, with the sound system the country gives it, picks the analog set; a change of
// set makes the next tune download the firmware again, the same set does not.
TEST(Xc3028Pcie, AnalogSetFollowsTheStandardAndSound) {
  Type19 b;
  auto& c = b.combo();
  auto& t = *b.tuner;
  struct {
    uint32_t country, ks_standard;
    Xc3028PcieSet set;
  } cases[] = {{1, 0x1, Xc3028PcieSet::NtscBtsc},      {44, 0x100, Xc3028PcieSet::PalINicam},
               {49, 0x40, Xc3028PcieSet::PalBgA2},      {44, 0x40, Xc3028PcieSet::PalBgNicam},
               {7, 0x20, Xc3028PcieSet::PalDkNicam},    {33, 0x80000, Xc3028PcieSet::SecamL1Nicam},
               {33, 0x40000, Xc3028PcieSet::SecamL1Nicam}};  // SECAM-L keeps the set
  for (const auto& k : cases) {
    t.setCountry(k.country);
    t.setStandard(k.ks_standard);
    EXPECT_EQ(c.analog_firmware(), Set(k.set)) << k.country << " " << std::hex << k.ks_standard;
  }
  // PAL-D/K with A2 is reached by the combination's own call.
  c.SetAtvStandard(chiplib::kKeyPalDK, chiplib::kAudioA2);
  EXPECT_EQ(c.analog_firmware(), Set(Xc3028PcieSet::PalDkA2));

  t.setMode(0);
  t.setCountry(49);
  t.setStandard(0x40);  // PAL-G, A2
  b.board.rf.add({175250000, hw::Standard::Analog});
  ASSERT_EQ(t.setFrequency(175250000, 0, 0), 1u);
  const int first = b.xc.downloads();
  EXPECT_GE(first, 1);
  t.setStandard(0x40);
  t.setFrequency(175250000, 0, 0);
  EXPECT_EQ(b.xc.downloads(), first) << "the same set: no download";
  t.setCountry(44);
  t.setStandard(0x40);  // NICAM now
  t.setFrequency(175250000, 0, 0);
  EXPECT_EQ(b.xc.downloads(), first + 1);
}

// Start-up takes the 7 MHz plan; the width chooses the digital set (A with chip id 0x13, known
// once the digital mode has run the demodulator) and both tables, and keeps the analog set.
TEST(Xc3028Pcie, WidthChoosesTheDigitalSetAndTables) {
  for (uint8_t id : {0x13, 0x14}) {
    SCOPED_TRACE(int(id));
    Type19 b(id);
    auto& c = b.combo();
    const bool a = id == 0x13;
    EXPECT_EQ(c.bandwidth(), 7u);
    EXPECT_EQ(c.digital_channels(), Xc3028Channels(Xc3028Table::Plan7MHz));
    EXPECT_EQ(c.analog_channels(), Xc3028Channels(Xc3028Table::Plan7MHz));
    b.tuner->setMode(1);
    b.tuner->setCountry(44);
    b.tuner->setStandard(0x20);  // PAL-D, NICAM
    b.tuner->setBandwidth(8);
    EXPECT_EQ(c.digital_firmware(), Set(a ? Xc3028PcieSet::Dvbt8A : Xc3028PcieSet::Dvbt8B));
    EXPECT_EQ(c.digital_channels(), Xc3028Channels(Xc3028Table::EuropeanFlat));
    EXPECT_EQ(c.analog_channels(), Xc3028Channels(Xc3028Table::European));
    EXPECT_EQ(c.analog_firmware(), Set(Xc3028PcieSet::PalDkNicam));
    b.board.rf.add({470625000, hw::Standard::Dvbt, 2000});
    EXPECT_EQ(b.tuner->setFrequency(474000000, 0, 0), 1u);
    uint32_t q = 0;
    EXPECT_EQ(b.tuner->getSignalStatus(&q), 1u) << "locked with the chosen set";
    b.tuner->setBandwidth(7);
    EXPECT_EQ(c.digital_firmware(), Set(a ? Xc3028PcieSet::Dvbt7A : Xc3028PcieSet::Dvbt7B));
    EXPECT_EQ(c.digital_channels(), Xc3028Channels(Xc3028Table::Plan7MHz));
    EXPECT_EQ(c.analog_channels(), Xc3028Channels(Xc3028Table::Plan7MHz));
    EXPECT_EQ(c.analog_firmware(), Set(Xc3028PcieSet::PalDkNicam));
  }
}
