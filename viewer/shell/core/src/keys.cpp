/*
 * Holds the shell's fixed tables and small rules for input and menus: key presses, remote codes,
 * input steps, volume text, and the state and captions of the master menu. Callers pass the
 * current facts in and get an action, an index, a text or a caption number back. The functions
 * keep no changing state between calls, so they can be called in any order. The menu functions are
 * tied together only by item names written as plain strings, so a renamed item must be changed
 * wherever its name appears.
 */
#include "shell/keys.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "shell/pip.h"
#include "shell/strings.h"

namespace vantra::shell {

namespace {
using K = KeyAction;
// A row holds one action for each of the states Alt, Ctrl and none, and K::None leaves the key
// without an action there. A key code may have only one row, since LookupKey takes the first
// match.
constexpr KeyRow kRows[] = {
    {13, K::FullScreen, K::None, K::ShowChannelOsd},
    {8, K::None, K::None, K::Replay},
    {32, K::None, K::Mute, K::PauseOrPlay},
    {33, K::None, K::None, K::Forward},
    {34, K::None, K::None, K::Rewind},
    {35, K::None, K::None, K::Up2End},
    {36, K::None, K::None, K::Up2Start},
    {37, K::None, K::None, K::VolumeDown},
    {39, K::None, K::None, K::VolumeUp},
    {38, K::None, K::None, K::ChannelUp},
    {40, K::None, K::None, K::ChannelDown},
    {45, K::None, K::None, K::AddChannel},
    {46, K::None, K::None, K::DeleteChannel},
    {66, K::None, K::NextAspect, K::NextAspect},
    {67, K::None, K::NextFixedAspect, K::NextFixedAspect},
    {68, K::None, K::Dvhs, K::KindD},
    {69, K::GuideWithSignal, K::Guide, K::Guide},
    {70, K::None, K::OpenFile, K::OpenFile},
    {72, K::None, K::Favourites, K::None},
    {73, K::ColourInverse, K::Snapshot, K::Snapshot},
    {75, K::SleepTime, K::None, K::None},
    {76, K::RecordList, K::LiveTv, K::LiveTv},
    {77, K::None, K::Settings, K::Settings},
    {79, K::None, K::RecallChannel, K::RecallChannel},
    {80, K::Pip, K::NextInput, K::Pip},
    {81, K::PipDevice, K::None, K::None},
    {82, K::ReserveList, K::Record, K::Record},
    {83, K::Subtitles, K::Stop, K::Stop},
    {84, K::TimeShift, K::AlwaysOnTop, K::TimeShift},
    {86, K::None, K::None, K::QuadView},
    {87, K::Wallpaper, K::Wallpaper, K::Wallpaper},
    {88, K::Teletext, K::None, K::None},
    {90, K::None, K::None, K::ClosedCaptions},
    {112, K::None, K::None, K::Help},
    {117, K::None, K::ToggleController, K::ToggleController},
    {118, K::None, K::None, K::SlowRewind},
    {119, K::None, K::None, K::SlowForward},
    {120, K::None, K::None, K::Mute},
    {188, K::None, K::None, K::SubtitleDelayMinus},
    {190, K::None, K::None, K::SubtitleDelayPlus},
};
}  // namespace

// The rows have static storage, so the pointer stays valid and the caller must not free it. The
// count pointer must not be null.
const KeyRow* KeyRows(size_t* count) {
  *count = std::size(kRows);
  return kRows;
}

// The special cases come first because the table has no column for Shift: Shift with 8 skips
// forward, and 65, which has no row, gives KindA when the state is not Shift, Alt or Ctrl. Other
// keys take the action from their row, and a key without a row gives None.
KeyAction LookupKey(int key, ShiftState shift) {
  if (key == 8 && shift == ShiftState::Shift) return K::SkipForward;
  if (key == 65 && shift != ShiftState::Shift && shift != ShiftState::Alt && shift != ShiftState::Ctrl) return K::KindA;
  if (key == 87) return K::Wallpaper;  // in any shift state
  const auto* row = std::find_if(std::begin(kRows), std::end(kRows), [key](const KeyRow& r) { return r.key == key; });
  if (row == std::end(kRows)) return K::None;
  switch (shift) {
    case ShiftState::Alt: return row->alt;
    case ShiftState::Ctrl: return row->ctrl;
    case ShiftState::None: return row->none;
    // Shift and Other land here. In this branch only 68 in the Other state still acts; the rest
    // give None.
    default: return key == 68 && shift == ShiftState::Other ? K::KindD : K::None;
  }
}

// An empty result means the code has no letter. Code 5156 depends on the display mode: with the
// advanced one it gives 'M', the same letter as 5205, and without it 'F'.
std::optional<char> RemoteCtrlKey(int code, bool advancedOsd) {
  switch (code) {
    case 5194: return 'R';
    case 5198: return 'E';
    case 5156: return advancedOsd ? 'M' : 'F';
    case 5205: return 'M';
    default: return std::nullopt;
  }
}

// Turns an input index into a source and a signal, with -1 where the source has no signal choice.
// Indexes 2 to 4 share source 2 and differ in the signal, so 4 gives {2, 2}. An index outside 0 to
// 6 gives {2, 1}, the same as index 3.
InputSourceChoice InputToSource(int index) {
  static constexpr InputSourceChoice kTable[] = {{0, -1}, {1, -1}, {2, 0}, {2, 1}, {2, 2}, {3, -1}, {4, -1}};
  return index >= 0 && index < int(std::size(kTable)) ? kTable[index] : InputSourceChoice{2, 1};
}

// The way back from InputToSource: {2, 2} becomes index 4 again. A source without its own case
// counts as source 2, and there a signal other than 0 or 2 gives index 3.
int SourceToInput(int source, int signal) {
  switch (source) {
    case 0: return 0;
    case 1: return 1;
    case 3: return 5;
    case 4: return 6;
    default: return signal == 0 ? 2 : signal == 2 ? 4 : 3;
  }
}

// Steps round 0 to 3, or 0 to 4 when tdmbAndDtv is set. With dvb, index 2 is passed over, so 1
// goes straight to 3.
int NextInputIndex(int current, bool tdmbAndDtv, bool dvb) {
  int next = current + 1;
  if (next > (tdmbAndDtv ? 4 : 3)) next = 0;
  if (dvb && next == 2) next = 3;
  return next;
}

int ClampVolume(int v) { return std::clamp(v, 0, 15); }

// Mute replaces the number. Otherwise the volume is clamped to 0 to 15 and padded to two digits,
// so 7 gives "VOL 07" and 20 gives "VOL 15".
std::string VolumeText(int v, bool mute) {
  if (mute) return "MUTE";
  char buf[16];
  std::snprintf(buf, sizeof buf, "VOL %2.2d", ClampVolume(v));
  return buf;
}

// Wraps at count, and a checked value of -1 leads to 0. The test on count keeps the remainder from
// dividing by zero for an empty list.
int NextAspect(int checked, int count) { return count <= 0 ? 0 : (checked + 1) % count; }

// The fixed choices are 2 to 5. Starting from 2, a digital device goes 3, 4, 5 and back to 2; for
// others 4 is turned into 2, so they switch between 2 and 3.
int NextFixedAspect(int checked, bool digitalDevice) {
  int i = checked + 1;
  if (i < 2 || i > 5) i = 2;
  if (i == 4 && !digitalDevice) i = 2;
  return i;
}

// Builds the state of the items from the facts on each call, so nothing carries over from an
// earlier menu. The general rules run first and the T-DMB block at the end overrides visibility.
// The subtitle delay items stop at the ends of their range: plus is disabled from 5000 on and
// minus at 0.
std::map<std::string, MenuItemState> MasterMenuRules(const MenuFacts& f) {
  std::map<std::string, MenuItemState> m;
  const bool digitalTuner = f.tuner && f.digitalMode;
  // Decides whether most analog items are shown at all, from what the hardware can do. Whether
  // they can be clicked depends on analogTuner, the mode in use right now.
  const bool analogCapable = (f.hasAtvTuner || f.hasCrossbar) && !f.digitalOnly;
  const bool analogTuner = f.tuner && !f.digitalMode;
  const bool blocked = !f.tuner || f.recording;
  // Replaces the whole entry, caption included, so a caption has to be assigned after the set call
  // for its item.
  auto set = [&](const char* name, bool visible, bool enabled, bool checked = false) {
    m[name] = MenuItemState{visible, enabled, checked, {}};
  };
  set("ItemCableMaster", !f.isDvb, true);
  set("ItemAnalogMultiaudio", analogCapable && f.has88X, analogTuner && f.pcmAudio);
  set("ItemAnalogDeinterlace", analogCapable, f.analogDeinterlaceCap && analogTuner && !f.recording);
  set("ItemDeinterlaceNone", true, true, f.analogDeinterlace == 0);
  set("ItemDeinterlaceSoft", true, true, f.analogDeinterlace == 1);
  set("ItemDeinterlaceSharp", true, true, f.analogDeinterlace == 2);
  set("ItemAnalogColorInverse", analogCapable, analogTuner && !f.recording);
  set("ItemAnalogClosedCaption", analogCapable, analogTuner && !f.recording);
  set("ItemTimeShift", (f.hasDtvTuner || f.hasTDmb) && f.hasTimeShift,
      digitalTuner && !f.multiview && f.livePlaying && !f.recording, f.previewOnly);
  set("ItemTeleText", f.isDvb && f.hasTeletext, f.digitalMode && !f.preview);
  set("ItemSubTitle", f.isDvb && f.hasSubtitle, f.digitalMode && !f.preview);
  set("ItemSubTitleSyncDelayPlus", f.country != 61, f.subtitlesOn && f.subtitleDelay < 5000);
  set("ItemSubTitleSyncDelayMinus", f.country != 61, f.subtitlesOn && f.subtitleDelay > 0);
  set("N3", f.isDvb && f.hasTeletext, true);
  set("ItemFavoritesChannel", true, !blocked);
  set("ItemAddFavorChannel", true, !blocked);
  set("ItemEpg", f.tuner, !f.multiview);
  // This caption follows the country flag, while MenuCaptionId knows just one number for the item.
  m["ItemEpg"].caption = Text(f.isKorea ? 58502 : 58522);
  set("ItemRecList", !f.isKorea || !f.streamingGuide, true);
  set("ItemReserveList", !f.isKorea || !f.streamingGuide, true);
  // The item whose number equals sleepChoice is checked, so a choice outside 0 to 9 leaves all ten
  // unchecked.
  for (int i = 0; i < 10; ++i) set(("ItemSleep" + std::to_string(i)).c_str(), true, true, f.sleepChoice == i);
  set("ItemWallPaper", !f.vistaConfig && f.hasWallpaper, !f.radio && !f.quadView && !f.multiviewPip, f.wallpaperActive);
  const bool inputs = f.hasCrossbar || f.tdmbAndDtv;
  set("ItemInputSourceSubMenu", inputs, !f.recording && inputs && f.inputButtonEnabled);
  // One device: the engine's multiview PIP of the same multiplex ("sPIP").
  const PipCaptionIds pip = PipCaptions(f.devices);
  set("ItemPip", true, !f.quadView, f.pipOn);
  set("ItemMultiView", true, !f.multiviewPip, f.quadView);
  set("ItemConfig", true, !f.quadView);
  set("ItemPipSelect", f.devices >= 2, true);
  set("ItemPipToggle", true, f.pipOn && f.pipToggle);
  // PipCaptions picks the number by device count, so it can differ from the fixed one in
  // MenuCaptionId.
  m["ItemPip"].caption = Text(static_cast<uint32_t>(pip.item));
  set("ItemSecondLanguage", !f.isPvrOrHdr, f.audioLanguages >= 2 && !f.quadView, f.digitalAudioLanguage != 0);
  set("ItemAbout", f.hasAbout, true);
  set("ItemBorderStyle", true, true, f.borderStyle);
  set("ItemDisplayStayOnTop", true, !f.wallpaperActive);
  set("ItemShowCtrl", true, !f.wallpaperActive);
  set("N8", f.hasAtvTuner || (f.hasCrossbar && f.tdmbAndDtv), true);
  set("ItemToLive", f.tdmbMode && f.tuner, true);
  set("ItemShowChList", true, !blocked && !(f.fullScreen && f.autoChListInFullScreen));
  set("ItemAddEpgChannel", !f.englishImages && !f.streamingGuide, analogTuner);
  set("N6", true, true);
  set("ItemCutModePlayback", false, true);
  // T-DMB reception hides items by clearing only the visible flag, so their enabled and checked
  // values stay as set above. This has to come last, because a later set call could make an item
  // visible again.
  if (f.tdmbMode && f.tuner) {
    for (const char* n : {"ItemEpg", "ItemRecList", "ItemAddEpgChannel", "ItemInputSourceSubMenu", "ItemFavoritesChannel",
                          "ItemAddFavorChannel", "ItemAnalogMultiaudio", "ItemAnalogDeinterlace", "ItemAnalogColorInverse",
                          "ItemSecondLanguage", "N6", "N8"})
      m[n].visible = false;
    // ItemReserveList shows here even when the streaming guide rule above has hidden it.
    m["ItemReserveList"].visible = m["ItemToLive"].visible = true;
  }
  return m;
}

// Built on the first call and shared afterwards, so the returned reference stays valid. An entry
// with an empty list has no fixed children.
const std::vector<MasterSubmenu>& MasterSubmenus() {
  static const std::vector<MasterSubmenu> k = {
      {"ItemInputSourceSubMenu", {}},
      {"ItemFavoritesChannel", {}},
      {"ItemPipSelect", {}},
      {"ItemAnalogDeinterlace", {"ItemDeinterlaceNone", "ItemDeinterlaceSoft", "ItemDeinterlaceSharp"}},
      {"ItemSubTitle", {"ItemSubTitleOnOff", "ItemSubTitleSyncDelayPlus", "ItemSubTitleSyncDelayMinus"}},
      {"ItemSleepMode",
       {"ItemSleep0", "ItemSleep1", "ItemSleep2", "ItemSleep3", "ItemSleep4", "ItemSleep5", "ItemSleep6", "ItemSleep7",
        "ItemSleep8", "ItemSleep9"}},
      {"ItemScrSize", {}},
      {"ItemScreenAspectRatio", {}},
      {"ItemPlace", {"ItemSaveing", "ItemReading"}},
  };
  return k;
}

// The two tables run in parallel: index 2 gives ItemCableMaster or ItemCableInput. A new input
// must be added at the same place in both, since the range check measures only one. An index
// outside the tables gives an empty view.
std::string_view InputItemName(int index, bool master) {
  static constexpr std::string_view kMaster[] = {"ItemSvhsMaster", "ItemVideoMaster", "ItemCableMaster", "ItemTunerMaster",
                                                 "ItemTDmbMaster"};
  static constexpr std::string_view kInput[] = {"ItemSvhsInput", "ItemVideoInput", "ItemCableInput", "ItemTunerInput",
                                                "ItemTDmbInput"};
  if (index < 0 || index >= int(std::size(kMaster))) return {};
  return master ? kMaster[index] : kInput[index];
}

// Finds the name by exact, case-sensitive comparison, one pair after another. An item without a
// row gives 0, so a new menu item needs a row here to get its caption.
int MenuCaptionId(std::string_view item) {
  static constexpr std::pair<std::string_view, int> kCaptions[] = {
    {"ItemToLive", 60081},
    {"ItemEpg", 58502},
    {"ItemConfig", 58500},
    {"ItemShowCtrl", 58501},
    {"ItemRecList", 58503},
    {"ItemReserveList", 58504},
    {"ItemInputSourceSubMenu", 58505},
    {"ItemScrSize", 58506},
    {"ItemScreenAspectRatio", 58516},
    {"ItemBorderStyle", 58531},
    {"ItemShowChList", 60060},
    {"ItemPlace", 60059},
    {"ItemSaveing", 60136},
    {"ItemAnalogDeinterlace", 58532},
    {"ItemDeinerlaceNone", 58533},
    {"ItemDeinterlaceNone", 58533},
    {"ItemFullScr", 58507},
    {"ItemDeinterlaceSoft", 58530},
    {"ItemDeinterlaceSharp", 58514},
    {"ItemAnalogMultiaudio", 60015},
    {"ItemAnalogColorInverse", 58527},
    {"ItemAnalogClosedCaption", 60083},
    {"ItemDisplayStayOnTop", 58508},
    {"ItemSecondLanguage", 58515},
    {"ItemWallPaper", 58518},
    {"ItemTimeShift", 55099},
    {"ItemFilePlayback", 58509},
    {"ItemCutModePlayback", 58513},
    {"ItemStop", 58510},
    {"ItemHelp", 58511},
    {"ItemExit", 58512},
    {"ItemTunerInput", 55003},
    {"ItemTunerMaster", 55003},
    {"ItemCableInput", 55048},
    {"ItemCableMaster", 55048},
    {"ItemVideoInput", 55004},
    {"ItemVideoMaster", 55004},
    {"ItemSvhsInput", 55005},
    {"ItemSvhsMaster", 55005},
    {"ItemTDmbInput", 60084},
    {"ItemTDmbMaster", 60084},
    {"ItemReading", 60137},
    {"ItemFavoritesChannel", 58523},
    {"ItemAddEpgChannel", 58525},
    {"ItemAddFavorChannel", 58526},
    {"ItemTeleText", 58528},
    {"ItemSubTitle", 58529},
    {"ItemSubTitleOnOff", 60129},
    {"ItemSubTitleSyncDelayPlus", 60130},
    {"ItemSubTitleSyncDelayMinus", 60131},
    {"ItemMultiView", 55791},
    {"ItemPipTitle", 55792},
    {"ItemPip", 55793},
    {"ItemPipToggle", 55794},
    {"ItemPipSelect", 55795},
    {"ItemSleepMode", 59961},
    {"ItemPipOff", 60016},
    {"ItemPipToggleProgram", 60023},
    {"ItemPipChannel", 60017},
    {"ItemPipTunerMode", 60018},
    {"ItemPipTunerAir", 55062},
    {"ItemPipTunerCable", 55063},
    {"ItemPipTunerTDmb", 60084},
    {"ItemPipAspectRatio", 60022},
    {"ItemPipAspectStreched", 55016},
    {"ItemPipAspectOriginal", 55017},
    {"ItemPipAspect16x9", 55018},
    {"ItemPipAspect4x3", 55019},
    {"ItemPipAspectpanscan", 55535},
    {"ItemPipPosition", 60019},
    {"ItemPipPosUpLeft", 55784},
    {"ItemPipPosUpRight", 55785},
    {"ItemPipPosBottomLeft", 55783},
    {"ItemPipPosBottomRight", 55782},
    {"ItemPipSize", 60020},
    {"ItemSizeSmall", 55789},
    {"ItemSizeNormal", 55788},
    {"ItemSizeLarge", 55787},
    {"ItemAbout", 58524},
    {"ItemSleep0", 59993},
    {"ItemSleep1", 59994},
    {"ItemSleep2", 59995},
    {"ItemSleep3", 59996},
    {"ItemSleep4", 60000},
    {"ItemSleep5", 60001},
    {"ItemSleep6", 60002},
    {"ItemSleep7", 60003},
    {"ItemSleep8", 60004},
    {"ItemSleep9", 60005},
  };
  for (const auto& [name, id] : kCaptions)
    if (name == item) return id;
  return 0;
}

}  // namespace vantra::shell
