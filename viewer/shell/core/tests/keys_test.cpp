// The key table, remote keys, volume texts, aspect steps and the master menu's rules.
#include <gtest/gtest.h>

#include "shell/keys.h"

using namespace vantra::shell;

// Checks the shell's input rules as plain functions from values to values: key and shift to
// action, remote codes to letters, volume to text, aspect and input cycles, and a set of facts to
// the state of the menu items. No window or device is needed, since each answer depends on the
// arguments alone. Most tests walk a table of rows, so a new rule usually means a new row, and the
// failure text names the row that broke.
TEST(ControlKeys, TableRows) {
  using S = ShiftState;
  using K = KeyAction;
  struct Case {
    int key;
    S shift;
    K want;
  } cases[] = {
      {13, S::Alt, K::FullScreen}, {13, S::None, K::ShowChannelOsd}, {13, S::Ctrl, K::None},
      {8, S::None, K::Replay},     {8, S::Shift, K::SkipForward},   {32, S::Ctrl, K::Mute},
      {32, S::None, K::PauseOrPlay}, {33, S::None, K::Forward},     {34, S::None, K::Rewind},
      {35, S::None, K::Up2End},    {36, S::None, K::Up2Start},      {37, S::None, K::VolumeDown},
      {39, S::None, K::VolumeUp},  {38, S::None, K::ChannelUp},     {40, S::None, K::ChannelDown},
      {66, S::Ctrl, K::NextAspect}, {67, S::None, K::NextFixedAspect}, {68, S::Ctrl, K::Dvhs},
      {68, S::None, K::KindD},     {68, S::Shift, K::None},         {65, S::None, K::KindA},
      {65, S::Alt, K::None},       {69, S::Alt, K::GuideWithSignal}, {72, S::Ctrl, K::Favourites},
      {72, S::None, K::None},      {73, S::Alt, K::ColourInverse},  {73, S::Ctrl, K::Snapshot},
      {75, S::Alt, K::SleepTime},  {76, S::Alt, K::RecordList},     {76, S::None, K::LiveTv},
      {77, S::Ctrl, K::Settings},  {79, S::None, K::RecallChannel}, {80, S::Ctrl, K::NextInput},
      {80, S::Alt, K::Pip},        {81, S::Alt, K::PipDevice},      {82, S::Alt, K::ReserveList},
      {82, S::Ctrl, K::Record},    {83, S::Alt, K::Subtitles},      {83, S::None, K::Stop},
      {84, S::Ctrl, K::AlwaysOnTop}, {84, S::Alt, K::TimeShift},    {86, S::None, K::QuadView},
      {87, S::Shift, K::Wallpaper}, {88, S::Alt, K::Teletext},      {90, S::None, K::ClosedCaptions},
      {112, S::None, K::Help},     {117, S::Ctrl, K::ToggleController}, {118, S::None, K::SlowRewind},
      {119, S::None, K::SlowForward}, {120, S::None, K::Mute},      {188, S::None, K::SubtitleDelayMinus},
      {190, S::None, K::SubtitleDelayPlus}, {190, S::Other, K::None}, {200, S::None, K::None},
  };
  // Key and shift both go into the failure text because a key code alone is ambiguous: 68 gives
  // Dvhs with Ctrl, KindD with no shift and None with Shift.
  for (const auto& c : cases) EXPECT_EQ(LookupKey(c.key, c.shift), c.want) << c.key << " " << int(c.shift);
}

TEST(ControlKeys, RemoteKeysVolumeAndAspects) {
  EXPECT_EQ(RemoteCtrlKey(5194, false), 'R');
  EXPECT_EQ(RemoteCtrlKey(5198, false), 'E');
  EXPECT_EQ(RemoteCtrlKey(5156, false), 'F');
  // The flag changes the letter for the same code: 5156 gives 'F' without it and 'M' with it, the
  // letter 5205 gives too.
  EXPECT_EQ(RemoteCtrlKey(5156, true), 'M');
  EXPECT_EQ(RemoteCtrlKey(5205, false), 'M');
  // A code outside the table gives an empty result, not a zero character, so callers must test it
  // before use.
  EXPECT_FALSE(RemoteCtrlKey(5180, false));
  // The text shows one less than the volume passed in, padded to two digits: 16 reads 15. Values
  // that would fall below zero stop at 00, as -2 does, and mute replaces the number altogether.
  EXPECT_EQ(VolumeText(16, false), "VOL 15");
  EXPECT_EQ(VolumeText(-2, false), "VOL 00");
  EXPECT_EQ(VolumeText(3, true), "MUTE");
  // The second argument is the number of aspects, so the step wraps after the last index: 4 + 1 =
  // 5 becomes 0.
  EXPECT_EQ(NextAspect(4, 5), 0);
  EXPECT_EQ(NextAspect(1, 5), 2);
  // "4:3 Fixed" (3) on an analog-only device jumps over pan and scan to "16:9 Fixed" (2).
  EXPECT_EQ(NextFixedAspect(3, false), 2);
  EXPECT_EQ(NextFixedAspect(3, true), 4);
  // The fixed aspects form a ring from 2 to 5, so 5 goes back to 2. An aspect outside the ring,
  // such as 0, also enters at 2.
  EXPECT_EQ(NextFixedAspect(5, true), 2);
  EXPECT_EQ(NextFixedAspect(0, true), 2);
}

TEST(ControlKeys, MasterMenuRules) {
  struct Case {
    const char* name;
    MenuFacts facts;
    const char* item;
    bool visible, enabled, checked;
  };
  // The other fact sets start as copies of this default one, directly or through another copy, so
  // changing a default in MenuFacts can shift many rows at once.
  MenuFacts live;
  MenuFacts recording = live;
  recording.recording = true;
  MenuFacts analog = live;
  analog.digitalMode = false;
  analog.hasAtvTuner = true;
  analog.analogDeinterlaceCap = true;
  // Value 2 is the choice that the ItemDeinterlaceSharp row expects to find checked.
  analog.analogDeinterlace = 2;
  MenuFacts dvb = live;
  dvb.isDvb = dvb.hasTeletext = dvb.hasSubtitle = true;
  dvb.preview = true;
  MenuFacts tdmb = live;
  tdmb.tdmbMode = tdmb.hasTDmb = true;
  // Copied from dvb after its fields are set, so it keeps the subtitle and teletext support; only
  // the preview has to be switched off again.
  MenuFacts subs = dvb;
  subs.preview = false;
  subs.subtitlesOn = true;
  // At 5000 the delay is at its upper end: the plus item is disabled while the minus item still
  // works.
  subs.subtitleDelay = 5000;
  MenuFacts onTop = live;
  onTop.previewOnly = true;
  onTop.wallpaperActive = true;
  onTop.hasWallpaper = true;
  const Case cases[] = {
      {"live", live, "ItemTimeShift", true, true, false},
      {"preview only", onTop, "ItemTimeShift", true, true, true},
      {"recording", recording, "ItemTimeShift", true, false, false},
      {"recording", recording, "ItemFavoritesChannel", true, false, false},
      {"recording", recording, "ItemShowChList", true, false, false},
      {"live", live, "ItemAnalogDeinterlace", false, false, false},
      {"analog", analog, "ItemAnalogDeinterlace", true, true, false},
      {"analog", analog, "ItemDeinterlaceSharp", true, true, true},
      {"analog", analog, "ItemTimeShift", true, false, false},
      {"analog", analog, "ItemAddEpgChannel", true, true, false},
      {"dvb preview", dvb, "ItemTeleText", true, false, false},
      {"dvb preview", dvb, "ItemCableMaster", false, true, false},
      {"subtitles", subs, "ItemSubTitle", true, true, false},
      {"subtitles", subs, "ItemSubTitleSyncDelayPlus", true, false, false},
      {"subtitles", subs, "ItemSubTitleSyncDelayMinus", true, true, false},
      {"t-dmb", tdmb, "ItemEpg", false, true, false},
      {"t-dmb", tdmb, "ItemToLive", true, true, false},
      {"t-dmb", tdmb, "ItemReserveList", true, true, false},
      {"wallpaper", onTop, "ItemWallPaper", true, true, true},
      {"wallpaper", onTop, "ItemDisplayStayOnTop", true, false, false},
      {"live", live, "ItemCutModePlayback", false, true, false},
  };
  for (const auto& c : cases) {
    const auto rules = MasterMenuRules(c.facts);
    // Stops the test with the item's name if the rules lack it; at() on the next line would throw
    // instead.
    ASSERT_TRUE(rules.contains(c.item)) << c.item;
    const MenuItemState& s = rules.at(c.item);
    // Visible and enabled are separate answers and must be compared separately: in T-DMB mode
    // ItemEpg is hidden yet still enabled.
    EXPECT_EQ(s.visible, c.visible) << c.name << " " << c.item;
    EXPECT_EQ(s.enabled, c.enabled) << c.name << " " << c.item;
    EXPECT_EQ(s.checked, c.checked) << c.name << " " << c.item;
  }
  MenuFacts korea = live;
  korea.isKorea = true;
  // The trailing space belongs to the caption, here and in "PIP On/Off " below; trimming it would
  // fail the comparison.
  EXPECT_EQ(MasterMenuRules(korea).at("ItemEpg").caption, "TV Program Guide ");
  EXPECT_EQ(MasterMenuRules(live).at("ItemEpg").caption, "Recording Scheduler ");
  // The PIP items: "sPIP" with one device, the second device's "PIP" with two; checked while on.
  MenuFacts one = live, two = live;
  one.pipOn = true;
  two.devices = 2;
  EXPECT_EQ(MasterMenuRules(one).at("ItemPip").caption, "sPIP On/Off");
  EXPECT_TRUE(MasterMenuRules(one).at("ItemPip").checked);
  EXPECT_EQ(MasterMenuRules(two).at("ItemPip").caption, "PIP On/Off ");
  EXPECT_FALSE(MasterMenuRules(two).at("ItemPip").checked);
  EXPECT_FALSE(MasterMenuRules(one).at("ItemPipSelect").visible);  // the device choice needs two
  EXPECT_TRUE(MasterMenuRules(two).at("ItemPipSelect").visible);
  EXPECT_FALSE(MasterMenuRules(one).at("ItemPipToggle").enabled);  // the toggle not offered
  one.pipToggle = true;
  EXPECT_TRUE(MasterMenuRules(one).at("ItemPipToggle").enabled);
  EXPECT_FALSE(MasterMenuRules(two).at("ItemPipToggle").enabled);  // no PIP
  // Quad view: no PIP and no settings; the multiview PIP: no quad view.
  MenuFacts quad = live, mvPip = live;
  quad.quadView = quad.multiview = true;
  mvPip.multiviewPip = true;
  EXPECT_FALSE(MasterMenuRules(quad).at("ItemPip").enabled);
  EXPECT_FALSE(MasterMenuRules(quad).at("ItemConfig").enabled);
  EXPECT_TRUE(MasterMenuRules(quad).at("ItemMultiView").checked);
  EXPECT_FALSE(MasterMenuRules(mvPip).at("ItemMultiView").enabled);
  EXPECT_TRUE(MasterMenuRules(live).at("ItemConfig").enabled);
}

TEST(ControlKeys, InputSourcesAndTheirOrder) {
  // Index -> engine source and signal, and back.
  const struct {
    // Inputs 2, 3 and 4 share source 2 and differ only by signal 0, 1 or 2. For the other sources
    // the signal is -1, and both values are needed to get back to the index.
    int index, source, signal;
  } sources[] = {{0, 0, -1}, {1, 1, -1}, {2, 2, 0}, {3, 2, 1}, {4, 2, 2}, {5, 3, -1}, {6, 4, -1}};
  for (const auto& c : sources) {
    const InputSourceChoice got = InputToSource(c.index);
    EXPECT_EQ(got.source, c.source) << c.index;
    EXPECT_EQ(got.signal, c.signal) << c.index;
    EXPECT_EQ(SourceToInput(got.source, got.signal), c.index);
  }
  // Plain stepping runs from 0 up to 3 and back to 0. T-DMB adds input 4 after 3, DVB goes from 1
  // straight to 3, and an input outside the cycle, such as 6, returns to 0.
  const struct {
    int current;
    bool tdmb, dvb;
    int next;
  } steps[] = {{0, false, false, 1}, {1, false, false, 2}, {3, false, false, 0}, {3, true, false, 4},
               {4, true, false, 0},  {1, false, true, 3},  {3, false, true, 0},  {6, false, false, 0}};
  for (const auto& s : steps) EXPECT_EQ(NextInputIndex(s.current, s.tdmb, s.dvb), s.next) << s.current;
}
