// What the x86 drivers' library revisions add over the landed manager: library standard
// codes, FM radio mode, the second FIC item and the older revision's standby.
#include <gtest/gtest.h>

#include <cstring>

#include "chiplib/dmb.h"
#include "rig.h"

using namespace chiplib;

namespace {

// FE6600 board: ZL10353 and the analog IF demodulator at 0x8A answer; the tuner is not needed.
struct Fe6600Board : Rig {
  hw::RegisterSink demod, ifmod;
  Fe6600Board() {
    board.bus.attach8(0x1E, demod);
    board.bus.attach8(0x8A, ifmod);
  }
};

}  // namespace

// The newer revision takes library standard codes; the same numbers on the landed profile
// are KS standards (2 is NTSC-M Japan there, PAL-I here).
TEST(X86Revision, LibraryStandardCodes) {
  const struct {
    uint32_t code, key, audio;
  } cases[] = {{1, kKeyNtscM, kAudioBtsc}, {2, kKeyPalI, kAudioNicam},      {4, kKeyPalB, kAudioNicam},
               {8, kKeyPalG, kAudioNicam}, {16, kKeyPalDK, kAudioNicam},    {32, kKeySecamL, kAudioNicam},
               {64, kKeySecamL1, kAudioNicam}, {0, 0, 0},                   {3, 0, 0},
               {0x100, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Fe6600Board b;
    auto& t = b.make(256 + 20, 0, 0, nullptr, 0, Profile(ChipProfile::Build::X86New));
    EXPECT_EQ(t.setStandard(c.code), 1u);
    EXPECT_EQ(t.combination()->analog_key(), c.key);
    EXPECT_EQ(t.combination()->audio_system(), c.audio);
  }
  Fe6600Board b;
  auto& t = b.make(256 + 20);
  t.setStandard(2);
  EXPECT_EQ(t.combination()->analog_key(), kKeyNtscM);
  EXPECT_EQ(t.combination()->audio_system(), kAudioEiaj);
}

// Mode 2 reaches the combination as FM radio: the FE6600 switches its IF demodulator's
// radio line, and TV mode switches it back.
TEST(X86Revision, FmRadioMode) {
  Fe6600Board b;
  auto& t = b.make(256 + 20, 0, 0, nullptr, 0, Profile(ChipProfile::Build::X86New));
  b.clear();
  t.setMode(2);
  EXPECT_EQ(t.mode(), 2u);
  EXPECT_EQ(t.combination()->GetTvMode(), 2u);
  EXPECT_EQ(b.lines_for(0x8A).back(), "W 8A 03 04");
  t.setMode(0);
  EXPECT_EQ(b.lines_for(0x8A).back(), "W 8A 03 0C");
}

// The newer revision's second FIC item is a FIC read of the same form.
TEST(X86Revision, SecondFicItem) {
  Rig r;
  hw::Pnp3030 demod;
  hw::Itd3010 itd;
  hw::BoardController ctl;
  r.board.bus.attach8(0xD0, demod);
  r.board.bus.attach8(0xC2, itd, &demod);
  r.board.bus.attach8(0xFF, ctl);
  std::vector<uint8_t> fic(360, 0x5A);
  ctl.set_fic(fic, 0);
  auto& t = r.make(256 + 23, 0, 0, nullptr, 0, Profile(ChipProfile::Build::X86New));
  FicRecord rec{};
  ASSERT_EQ(t.getProperty(258, &rec, sizeof rec), 1u);
  EXPECT_EQ(rec.count, 360u);
  EXPECT_EQ(rec.data[359], 0x5A);
  EXPECT_EQ(t.getProperty(258, &rec, 100), 0u);  // too small for a FIC read
}

// Standby leaves the chips to be brought up again by the next initialize.
TEST(X86Revision, StandbyThenInitializeBringsTheChipsUp) {
  Rig r;
  hw::RegisterSink demod;
  r.board.bus.attach8(0x8E, demod);
  auto& t = r.make(256 + 13, 0, 0, nullptr, 0, Profile(ChipProfile::Build::X86Old));
  r.clear();
  t.initialize(0);
  EXPECT_TRUE(r.lines().empty());
  t.standby();
  t.initialize(0);
  EXPECT_TRUE(InOrder(r.lines(), {"G 01=00", "G 01=01", "W 8E 00 00"}));
  Rig none;
  auto& g = none.make(5, 0, 0, nullptr, 0, Profile(ChipProfile::Build::X86Old));
  g.standby();  // the generic analog tuner: nothing to do
}
