// Picture in picture: panel rectangles, cycles, TV formats, availability and the swap steps.
#include <gtest/gtest.h>

#include <cstring>

#include "shell/pip.h"

using namespace vantra::shell;

TEST(Pip, PanelBySizePositionAndAspect) {
  struct Case {
    int w, h, size, position, aspect;
    Rect current, want;
  } cases[] = {
      // Normal on a 720-pixel 16:9 window: 255 x 135 at the bottom-right corner.
      {720, 405, 4, 2, 2, {}, {455, 260, 710, 395}},
      {720, 405, 4, 0, 2, {}, {10, 10, 265, 145}},
      {720, 405, 2, 1, 3, {}, {365, 10, 710, 268}},   // large 4:3: 345 x 258
      {720, 405, 6, 3, 4, {}, {10, 272, 175, 395}},   // small pan and scan: 165 x 123
      {720, 405, 4, 2, 5, {}, {455, 252, 710, 395}},  // 16:10: the start height 143
      // Stretched keeps the panel's height while the width stays, else starts again.
      {720, 405, 4, 0, 0, {10, 10, 265, 110}, {10, 10, 265, 110}},
      {720, 405, 4, 0, 0, {10, 10, 200, 110}, {10, 10, 265, 153}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PipPanelRect(c.w, c.h, c.size, c.position, c.aspect, c.current), c.want)
        << c.size << " " << c.position << " " << c.aspect;
  // Absurd sizes clamp to the table.
  EXPECT_EQ(PipSizeThousandths(0), 480);
  EXPECT_EQ(PipSizeThousandths(100), 230);
}

TEST(Pip, CyclesEngineValuesAndTvFormat) {
  EXPECT_EQ(NextPipPosition(3), 0);
  EXPECT_EQ(NextPipPosition(1), 2);
  EXPECT_EQ(NextPipSize(2), 4);
  EXPECT_EQ(NextPipSize(4), 6);
  EXPECT_EQ(NextPipSize(6), 2);
  // Up-left is the engine's left_top (2), bottom-right its right_bottom (0).
  EXPECT_EQ(PipArrangedPosition(0), 2);
  EXPECT_EQ(PipArrangedPosition(2), 0);
  EXPECT_EQ(PipArrangedSize(6), 2);
  EXPECT_EQ(TvFormatForCountry(33, true), 2);
  EXPECT_EQ(TvFormatForCountry(33, false), 0);
  EXPECT_EQ(TvFormatForCountry(61, true), 1);
}

TEST(Pip, AvailabilityAndCaptions) {
  PipConditions one;
  one.multiUseable = true;
  one.digitalMode = true;
  EXPECT_EQ(PipAvailable(one), PipKind::kMultiview);
  auto two = one;
  two.devices = 2;
  EXPECT_EQ(PipAvailable(two), PipKind::kSecondDevice);
  two.winVersion = 0x990;
  EXPECT_EQ(PipAvailable(two), PipKind::kNone);
  for (bool PipConditions::*off : {&PipConditions::fullScreen, &PipConditions::quadView, &PipConditions::tdmb,
                                    &PipConditions::subtitlesOrTeletext, &PipConditions::liveOnlyTimeShift}) {
    auto c = one;
    c.*off = true;
    EXPECT_EQ(PipAvailable(c), PipKind::kNone);
  }
  auto analog = one;
  analog.digitalMode = false;
  EXPECT_EQ(PipAvailable(analog), PipKind::kNone);
  EXPECT_EQ(PipCaptions(1).item, 60095);
  EXPECT_EQ(PipCaptions(2).hint, 57038);
}

TEST(Pip, ToggleSwapsOverItsStepsAndEndsWhenNothingChanges) {
  using C = TPipToggle::Channel;
  TPipToggle t;
  const C main{5006, 1}, pip{5008, 3};
  t.Start();
  auto a = t.Tick(main, pip);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, TPipToggle::Action::kMainTakes);
  EXPECT_EQ(a->channel, pip);
  EXPECT_FALSE(t.Tick(pip, pip));
  EXPECT_FALSE(t.Tick(pip, pip));
  a = t.Tick(pip, pip);  // three ticks after step 1
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, TPipToggle::Action::kPipTakes);
  EXPECT_EQ(a->channel, main);
  EXPECT_FALSE(t.Running());
  // The main device already shows the PIP's channel: the sequence ends, a new one may start.
  t.Start();
  EXPECT_FALSE(t.Tick(pip, pip));
  EXPECT_FALSE(t.Running());
  t.Start();
  EXPECT_TRUE(t.Running());
}

namespace {
void AddProgramme(TChManager& t, int32_t code, int major, int program, int type, uint8_t modulation) {
  VirtualChannelBlock b;
  std::memset(&b, 0, sizeof b);
  auto& e = b.entries[b.count++];
  e.program_number = static_cast<uint16_t>(program);
  e.service_type = static_cast<uint8_t>(type);
  e.major = static_cast<uint16_t>(major);
  e.minor = 1;
  e.modulation = modulation;
  t.SetRfChannel(code, b);
}
int32_t Pack(int32_t code, int32_t program) { return static_cast<int32_t>(static_cast<uint32_t>(code) << 16 | program); }
}  // namespace

// A PIP device without QAM outside DVB: a QAM start channel gives way to the first sorted
// sub-channel that is neither QAM nor radio; without such one, or with QAM allowed, or for a
// channel that is not QAM, the channel stays. The label frame by kind and signal.
TEST(Pip, StartChannelAndLabelFrame) {
  TChManager pip;
  AddProgramme(pip, 5030, 30, 1, 1, 3);  // QAM
  AddProgramme(pip, 5031, 31, 2, 18, 4);  // radio on 8-VSB
  AddProgramme(pip, 5032, 32, 3, 1, 4);  // TV on 8-VSB
  struct Case {
    int32_t start;
    bool replace;
    int32_t want;
  } cases[] = {
      {Pack(5030, 1), true, Pack(5032, 3)},
      {Pack(5030, 1), false, Pack(5030, 1)},
      {Pack(5031, 2), true, Pack(5031, 2)},
      {Pack(7, 0), true, Pack(7, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(PipStartChannel(pip, c.start, c.replace), c.want) << c.start;
  TChManager onlyQam;
  AddProgramme(onlyQam, 5030, 30, 1, 1, 2);
  EXPECT_EQ(PipStartChannel(onlyQam, Pack(5030, 1), true), Pack(5030, 1));

  EXPECT_EQ(PipSelectFrame(true, true, false), 2);
  EXPECT_EQ(PipSelectFrame(true, false, false), 0);
  EXPECT_EQ(PipSelectFrame(false, true, false), 3);
  EXPECT_EQ(PipSelectFrame(false, false, false), 1);
  EXPECT_EQ(PipSelectFrame(true, true, true), 4);
}

// The pop-up's submenus by multiview and the PIP device's flags; the toggle by signal and kind.
TEST(Pip, PopupRulesAndToggle) {
  struct Case {
    bool multiview;
    uint32_t flags;
    bool tunerMode, aspect, dmb;
  } cases[] = {
      {false, 0, true, true, false},
      {false, 1u << 19, false, true, false},
      {false, 1u << 19 | 1u << 20, true, true, false},
      {true, 0, false, false, false},
      {false, 1u << 30, true, true, true},
  };
  for (const auto& c : cases) {
    const PipPopupShown r = PipPopupRules(c.multiview, c.flags);
    EXPECT_EQ(r.tunerMode, c.tunerMode) << c.flags;
    EXPECT_EQ(r.aspect, c.aspect) << c.flags;
    EXPECT_EQ(r.dmb, c.dmb) << c.flags;
  }
  EXPECT_TRUE(PipToggleEnabled(1, 1, true, true, false, false));
  EXPECT_FALSE(PipToggleEnabled(1, 0, true, true, true, true));   // other signals
  EXPECT_TRUE(PipToggleEnabled(1, 1, true, false, true, true));   // both tune analog
  EXPECT_FALSE(PipToggleEnabled(1, 1, true, false, true, false));  // a device without analog
  EXPECT_FALSE(PipToggleEnabled(1, 1, false, true, false, true));
}

// The device submenu: the main device never, a device another instance holds not, the chosen
// PIP device checked (its own binding holds it: still offered).
TEST(Pip, DeviceItemsOfferTheFreeDevices) {
  std::vector<TPvrDevice> d(4);
  d[2].present = d[2].inUse = true;
  d[3].present = true;
  d[1].present = d[1].inUse = true;  // held by the PIP's own binding
  const auto items = PipDeviceItems(d, 0, 1);
  ASSERT_EQ(items.size(), 4u);
  const bool enabled[] = {false, true, false, true}, checked[] = {false, true, false, false};
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].index, static_cast<int>(i));
    EXPECT_EQ(items[i].enabled, enabled[i]) << i;
    EXPECT_EQ(items[i].checked, checked[i]) << i;
  }
}
